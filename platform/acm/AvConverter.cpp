// Streams through libavcodec: every WAVE format tag its RIFF table maps to a
// decoder, and encoding where it has an encoder.

#include "platform/acm/AvLib.hpp"
#include "platform/acm/Converters.hpp"
#include "platform/acm/SampleFormat.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace acm {

namespace {

// PcmCodec accepts this tag only at 32 or 64 bits; ChooseCodec also reads it as an extensible
// sub-format.
constexpr uint16_t kTagIeeeFloat = 0x0003;
constexpr uint16_t kTagExtensible = 0xFFFE;
// Formats whose extra bytes this layer suggests stay within this many bytes.
constexpr size_t kMaxExtra = kMaxSuggestedExtra;
// Packets handed to a decoder at once, in bytes (several small blocks each).
constexpr size_t kPacketBytes = 8192;
// The most samples one frame of a stream codec yields, as far as its output
// bound has to assume.
constexpr size_t kStreamFrameSamples = 8192;
// Frames of PCM handed to an encoder that takes any frame size.
constexpr size_t kVariableFrameSamples = 4096;

// The tag, bits and extra bytes that select the codec: an extensible format
// stands for its sub-format.
struct CodecChoice {
    // Stays AV_CODEC_ID_NONE when no codec fits; each opener treats that as failure and returns
    // nullptr or false.
    AVCodecID Id = AV_CODEC_ID_NONE;
    // The extra bytes left after any extensible header; SetExtraData hands them to the codec
    // context as extradata.
    std::vector<uint8_t> ExtraData;
};

// Raw formats go to libavcodec's little-endian raw codecs by bit depth: PCM at 24 bits gives
// AV_CODEC_ID_PCM_S24LE, while PCM at 12 bits gives NONE, so that format cannot open.
AVCodecID PcmCodec(uint16_t tag, uint16_t bits)
{
    if (tag == WAVE_FORMAT_PCM) {
        switch (bits) {
        case 8:
            return AV_CODEC_ID_PCM_U8;
        case 16:
            return AV_CODEC_ID_PCM_S16LE;
        case 24:
            return AV_CODEC_ID_PCM_S24LE;
        case 32:
            return AV_CODEC_ID_PCM_S32LE;
        default:
            return AV_CODEC_ID_NONE;
        }
    }
    if (tag == kTagIeeeFloat)
        return bits == 64 ? AV_CODEC_ID_PCM_F64LE : bits == 32 ? AV_CODEC_ID_PCM_F32LE : AV_CODEC_ID_NONE;
    return AV_CODEC_ID_NONE;
}

CodecChoice ChooseCodec(const AvApi& av, const WaveFormat& f)
{
    CodecChoice c;
    uint16_t tag = f.Header.wFormatTag;
    size_t extraOffset = 0;
    // An extensible header with fewer than 22 extra bytes leaves Id at NONE. With 22 bytes and a
    // PCM sub-format, the raw path uses wBitsPerSample and ExtraData ends up empty, since the
    // offset equals the size.
    if (tag == kTagExtensible) {
        // WAVEFORMATEXTENSIBLE: valid bits, channel mask, then the sub-format
        // GUID whose first two bytes are the tag.
        if (f.Extra.size() < 22)
            return c;
        tag = f.ExtraU16(6, 0);
        extraOffset = 22;
    }
    if (tag == WAVE_FORMAT_PCM || tag == kTagIeeeFloat)
        c.Id = PcmCodec(tag, f.Header.wBitsPerSample);
    else
        c.Id = CodecForWaveTag(av, tag);
    // Without an extensible header the offset is 0 and all extra bytes are passed on.
    c.ExtraData.assign(f.Extra.begin() + static_cast<ptrdiff_t>(extraOffset), f.Extra.end());
    return c;
}

// Codecs whose WAVE data is a stream of frames of varying size, cut into
// packets by libavcodec's parser.
bool IsFrameStream(AVCodecID id)
{
    // Init gives these codecs a parser whatever nBlockAlign says, so their input is cut at frame
    // boundaries and not at block boundaries.
    switch (id) {
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_AC3:
    case AV_CODEC_ID_EAC3:
    case AV_CODEC_ID_DTS:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_AAC_LATM:
    case AV_CODEC_ID_AMR_NB:
    case AV_CODEC_ID_AMR_WB:
    case AV_CODEC_ID_FLAC:
        return true;
    default:
        return false;
    }
}

// PCM bytes per compressed byte, from the formats' byte rates, with room to spare.
size_t EstimatedExpansion(const WAVEFORMATEX& f)
{
    // Bytes per second of the 16-bit output. At 44100 Hz stereo that is 176400; against 16000
    // bytes per second of input the ratio is ceil(352800 / 16000) = 23. The result is kept in
    // 1..256, and it is 64 when the byte rate is 0.
    const uint64_t pcm = uint64_t{f.nSamplesPerSec} * f.nChannels * 2;
    if (f.nAvgBytesPerSec == 0)
        return 64;
    return static_cast<size_t>(std::clamp<uint64_t>(CeilDiv(2 * pcm, f.nAvgBytesPerSec), 1, 256));
}

bool HasCapability(const AVCodec* codec, int capability)
{
    return (codec->capabilities & capability) != 0;
}

bool SetExtraData(const AvApi& av, AVCodecContext* ctx, const std::vector<uint8_t>& extra)
{
    // Empty extra bytes leave extradata untouched and succeed. mallocz zeroes the allocation, so
    // the padding libavcodec may read past the data is zero.
    if (extra.empty())
        return true;
    auto* p = static_cast<uint8_t*>(av.mallocz(extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!p)
        return false;
    std::memcpy(p, extra.data(), extra.size());
    ctx->extradata = p;  // freed with the context
    ctx->extradata_size = static_cast<int>(extra.size());
    return true;
}

class AvDecoder final : public Converter {
public:
    AvDecoder(const AvApi& av, const AVCodec* codec, CodecContextPtr ctx, unsigned channels)
        : av_(av), codec_(codec), ctx_(std::move(ctx)), channels_(channels)
    {
    }

    bool Init(const WAVEFORMATEX& f)
    {
        packet_.reset(av_.packet_alloc());
        frame_.reset(av_.frame_alloc());
        if (!packet_ || !frame_)
            return false;
        const AVCodecID id = codec_->id;
        // At least 1, so MaxOutput, SourceFor and the packet sizing never divide by zero.
        block_ = std::max<size_t>(1, f.nBlockAlign);
        // Samples in one block of block_ bytes; this is 0 or less when libavcodec cannot tell them
        // from the context.
        const int perBlock = av_.get_audio_frame_duration(ctx_.get(), static_cast<int>(block_));
        ParserPtr parser(av_.parser_init(id));
        // A parser is used when one exists and the codec is a frame stream, the block size is at
        // most 1, or the samples per block are unknown; otherwise the data is cut into fixed
        // blocks.
        if (parser && (IsFrameStream(id) || f.nBlockAlign <= 1 || perBlock <= 0)) {
            // A stream of frames: whole bytes are whole blocks; the parser
            // holds a frame until it is complete.
            parser_ = std::move(parser);
            block_ = 1;
            perBlockPcm_ = EstimatedExpansion(f);
            // Room for two frames of output held back by parser and decoder. Stereo with
            // frame_size 1152 gives 2 * max(8192, 1152) * 2 * 2 = 65536 bytes.
            slack_ = 2 * std::max<size_t>(kStreamFrameSamples, static_cast<size_t>(std::max(0, ctx_->frame_size))) *
                     channels_ * 2;
        } else if (perBlock > 0) {
            // Exact output per block: 500 samples per block in stereo gives 2000 bytes.
            perBlockPcm_ = static_cast<size_t>(perBlock) * channels_ * 2;
            // Only a codec that can hold output back needs room for one more block of it.
            slack_ = HasCapability(codec_, AV_CODEC_CAP_DELAY) ? perBlockPcm_ : 0;
        } else {
            // Blocks of a codec whose samples per block libavcodec cannot tell
            // beforehand: estimated from the byte rates and the frame size.
            const size_t frame = static_cast<size_t>(std::max(0, ctx_->frame_size)) * channels_ * 2;
            perBlockPcm_ = block_ * EstimatedExpansion(f) + frame;
            slack_ = std::max<size_t>(frame, kStreamFrameSamples * channels_ * 2);
        }
        // 1024-byte blocks give 8 blocks per packet; a block larger than kPacketBytes gives 1.
        blocksPerPacket_ = std::max<size_t>(1, kPacketBytes / block_);
        // Holds one packet of whole blocks, or kPacketBytes for the parser, plus the padding that
        // each copy zeroes.
        staging_.assign(std::max(block_ * blocksPerPacket_, kPacketBytes) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        return true;
    }

    uint32_t SourceBlock() const override { return static_cast<uint32_t>(block_); }
    // Blocks of 1024 bytes giving 4096 bytes each with no slack: 3000 bytes makes 3 blocks, 12288
    // bytes.
    uint64_t MaxOutput(uint64_t bytes) const override { return CeilDiv(bytes, block_) * perBlockPcm_ + slack_; }
    uint64_t SourceFor(uint64_t bytes) const override
    {
        // The inverse of MaxOutput in whole blocks: 12288 bytes gives 3 * 1024 = 3072. It is 0
        // when the room does not exceed the slack, which acmStreamSize reports as
        // ACMERR_NOTPOSSIBLE.
        return bytes <= slack_ ? 0 : (bytes - slack_) / perBlockPcm_ * block_;
    }

    void Reset() override
    {
        // Drops the decoder's held state; a new parser also drops any partial frame the old one
        // kept.
        av_.flush_buffers(ctx_.get());
        if (parser_)
            parser_.reset(av_.parser_init(codec_->id));
    }

protected:
    size_t Run(const uint8_t* src, size_t length, Sink& sink, bool end) override
    {
        return parser_ ? RunParsed(src, length, sink, end) : RunBlocks(src, length, sink, end);
    }

private:
    // Blocks that fit the sink's room, at most `limit`.
    size_t BlocksThatFit(const Sink& sink, size_t limit) const
    {
        // A block is taken only when the room holds its estimated output plus the slack. On the
        // parser path block_ is 1, so the count is in bytes.
        if (sink.Room() < slack_ + perBlockPcm_)
            return 0;
        return std::min(limit, (sink.Room() - slack_) / perBlockPcm_);
    }

    size_t RunBlocks(const uint8_t* src, size_t length, Sink& sink, bool end)
    {
        size_t used = 0;
        // Up to blocksPerPacket_ whole blocks go in as one packet; when the sink runs out of room
        // the loop stops and the rest stays with the caller.
        while (length - used >= block_) {
            const size_t k = BlocksThatFit(sink, std::min((length - used) / block_, blocksPerPacket_));
            if (k == 0)
                break;
            DecodeCopy(src + used, k * block_, sink);
            used += k * block_;
        }
        // The end is handled only after every whole block is in and there is room for one more
        // block. Otherwise used stays short of length and the caller calls again.
        if (end && length - used < block_ && BlocksThatFit(sink, 1) == 1) {
            if (used < length)
                DecodeCopy(src + used, length - used, sink);
            used = length;
            Drain(sink);
        }
        return used;
    }

    size_t RunParsed(const uint8_t* src, size_t length, Sink& sink, bool end)
    {
        size_t used = 0;
        while (used < length) {
            // A chunk of input bytes, sized to the room left by the per-byte estimate.
            const size_t chunk = BlocksThatFit(sink, std::min(length - used, kPacketBytes));
            if (chunk == 0)
                break;
            std::memcpy(staging_.data(), src + used, chunk);
            std::memset(staging_.data() + chunk, 0, AV_INPUT_BUFFER_PADDING_SIZE);
            size_t offset = 0;
            while (offset < chunk) {
                uint8_t* out = nullptr;
                int outSize = 0;
                const int n = av_.parser_parse2(parser_.get(), ctx_.get(), &out, &outSize, staging_.data() + offset,
                                                static_cast<int>(chunk - offset), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
                // A parser error drops the rest of this chunk, which still counts as used below.
                if (n < 0)
                    break;
                offset += static_cast<size_t>(n);
                if (outSize > 0)
                    Decode(out, outSize, sink);
                // Neither progress nor output: stop rather than loop forever.
                if (n == 0 && outSize == 0)
                    break;
            }
            // The whole chunk counts as used: bytes of an unfinished frame now sit in the parser,
            // not with the caller.
            used += chunk;
        }
        // Only once all input is consumed and the slack fits, because the flushed frames go
        // straight into the sink.
        if (end && used == length && sink.Room() >= slack_) {
            // What the parser holds is the last frame, complete or not.
            for (int i = 0; i < 4; ++i) {
                uint8_t* out = nullptr;
                int outSize = 0;
                av_.parser_parse2(parser_.get(), ctx_.get(), &out, &outSize, nullptr, 0, AV_NOPTS_VALUE,
                                  AV_NOPTS_VALUE, 0);
                if (outSize <= 0)
                    break;
                Decode(out, outSize, sink);
            }
            Drain(sink);
            // The next stream starts with a parser that holds nothing.
            parser_.reset(av_.parser_init(codec_->id));
        }
        return used;
    }

    // Decodes a packet out of the caller's buffer, copied behind zeroed padding.
    void DecodeCopy(const uint8_t* data, size_t size, Sink& sink)
    {
        // The tail at the end is shorter than a block and a run of blocks is at most
        // blocksPerPacket_ blocks, so size fits the staging buffer before its padding.
        std::memcpy(staging_.data(), data, size);
        std::memset(staging_.data() + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        Decode(staging_.data(), static_cast<int>(size), sink);
    }

    // Decodes a packet whose buffer carries the input padding. A packet the
    // decoder refuses is dropped.
    void Decode(uint8_t* data, int size, Sink& sink)
    {
        // The packet only borrows the data; it is cleared afterwards so that it points at no
        // buffer between calls.
        AVPacket* p = packet_.get();
        p->data = data;
        p->size = size;
        int r = av_.send_packet(ctx_.get(), p);
        // EAGAIN means frames are waiting: they are taken out and the packet is sent once more. A
        // second refusal drops the packet.
        if (r == AVERROR(EAGAIN)) {
            ReceiveAll(sink);
            r = av_.send_packet(ctx_.get(), p);
        }
        p->data = nullptr;
        p->size = 0;
        ReceiveAll(sink);
    }

    // The end of the stream: what the decoder still holds, then a decoder
    // ready for a new stream.
    void Drain(Sink& sink)
    {
        // The null packet starts draining. flush_buffers then readies the decoder for new packets,
        // which it refuses once drained.
        if (av_.send_packet(ctx_.get(), nullptr) == 0)
            ReceiveAll(sink);
        av_.flush_buffers(ctx_.get());
    }

    void ReceiveAll(Sink& sink)
    {
        AVFrame* f = frame_.get();
        // Runs until receive_frame returns non-zero, for example when it needs more input or has
        // reached the end.
        while (av_.receive_frame(ctx_.get(), f) == 0) {
            Emit(*f, sink);
            av_.frame_unref(f);
        }
    }

    void Emit(const AVFrame& f, Sink& sink)
    {
        const auto format = static_cast<AVSampleFormat>(f.format);
        const int inChannels = f.ch_layout.nb_channels;
        // Empty frames and frames in sample formats that ToS16 cannot convert are dropped without
        // output.
        if (f.nb_samples <= 0 || inChannels <= 0)
            return;
        const size_t samples = static_cast<size_t>(f.nb_samples);
        if (!SampleFormatSupported(format))
            return;
        // The output carries the WAVE header's channel count; ToS16 maps the frame's inChannels
        // onto it, interleaved.
        const size_t count = samples * channels_;
        // pcm_ only grows and is reused from frame to frame.
        if (pcm_.size() < count)
            pcm_.resize(count);
        ToS16(format, f.extended_data, inChannels, samples, static_cast<int>(channels_), pcm_.data());
        sink.Put(pcm_.data(), count * 2);
    }

    const AvApi& av_;
    const AVCodec* codec_;
    CodecContextPtr ctx_;
    PacketPtr packet_;
    FramePtr frame_;
    ParserPtr parser_;
    unsigned channels_;
    size_t block_ = 1;
    size_t perBlockPcm_ = 0;
    size_t slack_ = 0;
    size_t blocksPerPacket_ = 1;
    std::vector<uint8_t> staging_;
    std::vector<int16_t> pcm_;
};

// An encoder context for `pcm` and the target's codec; blockAlign, when not
// 0, asks for that block size; bitRate, when not 0, for that rate.
CodecContextPtr OpenEncoderContext(const AvApi& av, const AVCodec* codec, const WAVEFORMATEX& pcm,
                                   uint16_t blockAlign, uint32_t bitRate)
{
    CodecContextPtr ctx(av.alloc_context3(codec));
    if (!ctx)
        return nullptr;
    ctx->sample_rate = static_cast<int>(pcm.nSamplesPerSec);
    av.channel_layout_default(&ctx->ch_layout, pcm.nChannels);
    AVSampleFormat format = AV_SAMPLE_FMT_NONE;
    // Without a list the encoder is assumed to take 16-bit samples.
    if (!codec->sample_fmts) {
        format = AV_SAMPLE_FMT_S16;
    } else {
        // S16 wins wherever it appears; otherwise the first format SampleFormatSupported accepts
        // is used. For the list {FLTP, S16} the result is S16.
        for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f) {
            if (*f == AV_SAMPLE_FMT_S16) {
                format = *f;
                break;
            }
            if (format == AV_SAMPLE_FMT_NONE && SampleFormatSupported(*f))
                format = *f;
        }
    }
    if (format == AV_SAMPLE_FMT_NONE)
        return nullptr;
    ctx->sample_fmt = format;
    // A bit rate of 0 keeps the codec's default.
    if (bitRate > 0)
        ctx->bit_rate = bitRate;
    // The ADPCM encoders take their block size as an option; others have none
    // and set block_align themselves.
    if (blockAlign > 0)
        av.opt_set_int(ctx.get(), "block_size", blockAlign, AV_OPT_SEARCH_CHILDREN);
    // A context that fails to open yields nullptr, as do unusable sample formats.
    if (av.open2(ctx.get(), codec, nullptr) < 0)
        return nullptr;
    return ctx;
}

// Bytes of one encoded frame of `ctx` at most, and the samples it holds (0 for
// an encoder of any frame size, where the bytes are those of one sample).
struct EncodedFrame {
    size_t Samples = 0;
    size_t MaxBytes = 0;
};

EncodedFrame EncodedFrameOf(const AvApi& av, const AVCodecContext& ctx, unsigned channels)
{
    EncodedFrame e;
    // An encoder of any frame size: MaxBytes is one sample frame, either block_align or bits times
    // channels over 8. At 8 bits in stereo that is 2 bytes.
    if (ctx.frame_size <= 0) {
        const int bits = av.get_bits_per_sample(ctx.codec_id);
        e.MaxBytes = ctx.block_align > 0 ? static_cast<size_t>(ctx.block_align)
                                         : static_cast<size_t>(std::max(0, bits)) * channels / 8;
        return e;
    }
    e.Samples = static_cast<size_t>(ctx.frame_size);
    if (ctx.block_align > 0) {
        e.MaxBytes = static_cast<size_t>(ctx.block_align);
    } else {
        // A codec of frames of varying size: its bit rate with room to spare,
        // and never less than the frame's PCM.
        const uint64_t byRate = ctx.bit_rate > 0 && ctx.sample_rate > 0
                                    ? CeilDiv(static_cast<uint64_t>(ctx.bit_rate) * e.Samples,
                                              8 * static_cast<uint64_t>(ctx.sample_rate))
                                    : 0;
        // Example: 128000 bit/s, 44100 Hz and 1152 samples give byRate 418. The PCM size 4608 is
        // larger than 836, so MaxBytes = 4608 + 1024 = 5632.
        e.MaxBytes = static_cast<size_t>(std::max<uint64_t>(2 * byRate, e.Samples * channels * 2)) + 1024;
    }
    return e;
}

class AvEncoder final : public Converter {
public:
    AvEncoder(const AvApi& av, const AVCodec* codec, const WAVEFORMATEX& pcm, uint16_t blockAlign, uint32_t bitRate)
        : av_(av), codec_(codec), pcmFormat_(pcm), blockAlign_(blockAlign), bitRate_(bitRate),
          channels_(pcm.nChannels)
    {
    }

    bool Init()
    {
        // Packet and frame are allocated even when the context fails; any failure makes
        // OpenAvEncoder return nullptr.
        ctx_ = OpenEncoderContext(av_, codec_, pcmFormat_, blockAlign_, bitRate_);
        packet_.reset(av_.packet_alloc());
        frame_.reset(av_.frame_alloc());
        if (!ctx_ || !packet_ || !frame_)
            return false;
        const EncodedFrame e = EncodedFrameOf(av_, *ctx_, channels_);
        // With no bound on a packet, output room cannot be sized.
        if (e.MaxBytes == 0)
            return false;
        variable_ = e.Samples == 0;
        // For an any-size encoder one sample frame is a source block, so whole samples are the
        // unit.
        frameSamples_ = variable_ ? 1 : e.Samples;
        maxPacket_ = e.MaxBytes;
        // The last frame of a fixed-size encoder is filled up with silence
        // unless the encoder takes a short one.
        padLast_ = !variable_ && !HasCapability(codec_, AV_CODEC_CAP_SMALL_LAST_FRAME) &&
                   !HasCapability(codec_, AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
        delay_ = HasCapability(codec_, AV_CODEC_CAP_DELAY);
        // A delaying encoder can hold back initial_padding samples plus some frames: the slack is
        // that many frames plus two, times maxPacket_. With padding 0 and 5632-byte packets that
        // is 11264 bytes.
        slack_ = delay_ ? (CeilDiv(static_cast<size_t>(std::max(0, ctx_->initial_padding)), frameSamples_) + 2) *
                              maxPacket_
                        : 0;
        AVFrame* f = frame_.get();
        f->format = ctx_->sample_fmt;
        f->sample_rate = ctx_->sample_rate;
        av_.channel_layout_default(&f->ch_layout, static_cast<int>(channels_));
        // The frame buffer holds one batch of kVariableFrameSamples samples for an any-size
        // encoder and one frame for the others.
        allocated_ = variable_ ? kVariableFrameSamples : frameSamples_;
        f->nb_samples = static_cast<int>(allocated_);
        return av_.frame_get_buffer(f, 0) == 0;
    }

    // OpenAvEncoder compares this with the target's nBlockAlign.
    uint16_t BlockAlign() const { return static_cast<uint16_t>(ctx_->block_align); }
    size_t FrameSamples() const { return frameSamples_; }

    // Bytes of 16-bit interleaved PCM in one frame.
    uint32_t SourceBlock() const override { return static_cast<uint32_t>(frameSamples_ * channels_ * 2); }
    uint64_t MaxOutput(uint64_t bytes) const override { return CeilDiv(bytes, SourceBlock()) * maxPacket_ + slack_; }
    uint64_t SourceFor(uint64_t bytes) const override
    {
        return bytes <= slack_ ? 0 : (bytes - slack_) / maxPacket_ * SourceBlock();
    }

    void Reset() override
    {
        // A failed reopen keeps the old context.
        if (CodecContextPtr fresh = OpenEncoderContext(av_, codec_, pcmFormat_, blockAlign_, bitRate_))
            ctx_ = std::move(fresh);
    }

protected:
    size_t Run(const uint8_t* src, size_t length, Sink& sink, bool end) override
    {
        const size_t frameBytes = SourceBlock();
        // An any-size encoder takes up to kVariableFrameSamples sample frames per call; a fixed
        // one takes exactly one frame.
        const size_t maxFrames = variable_ ? kVariableFrameSamples : 1;
        size_t used = 0;
        while (length - used >= frameBytes) {
            const size_t k = FramesThatFit(sink, std::min((length - used) / frameBytes, maxFrames));
            if (k == 0)
                break;
            // For an any-size encoder frameSamples_ is 1, so k counts samples.
            Encode(src + used, k * frameSamples_, k * frameSamples_, sink);
            used += k * frameBytes;
        }
        if (end && length - used < frameBytes && FramesThatFit(sink, 1) == 1) {
            // Stray bytes short of one sample frame count as used but are never encoded.
            const size_t samples = (length - used) / (channels_ * 2);
            if (samples > 0)
                Encode(src + used, samples, padLast_ ? frameSamples_ : samples, sink);
            used = length;
            // Only a delaying encoder holds packets back, so only that one is drained.
            if (delay_) {
                if (av_.send_frame(ctx_.get(), nullptr) == 0)
                    ReceiveAll(sink);
                // A drained encoder takes no more frames: a fresh one follows.
                Reset();
            }
        }
        return used;
    }

private:
    size_t FramesThatFit(const Sink& sink, size_t limit) const
    {
        if (sink.Room() < slack_ + maxPacket_)
            return 0;
        return std::min(limit, (sink.Room() - slack_) / maxPacket_);
    }

    // Encodes `samples` frames of src, filled up with silence to `total`.
    void Encode(const uint8_t* src, size_t samples, size_t total, Sink& sink)
    {
        AVFrame* f = frame_.get();
        // A buffer still held by the encoder is replaced by one of full size.
        f->nb_samples = static_cast<int>(allocated_);
        if (av_.frame_make_writable(f) < 0)
            return;
        f->nb_samples = static_cast<int>(total);
        const uint8_t* in = src;
        // Silence after the real samples, in a separate buffer, since src holds only `samples`.
        if (total > samples) {
            padded_.assign(total * channels_ * 2, 0);
            std::memcpy(padded_.data(), src, samples * channels_ * 2);
            in = padded_.data();
        }
        FromS16(in, total, static_cast<int>(channels_), static_cast<AVSampleFormat>(f->format), f->extended_data);
        // A frame the encoder refuses is dropped.
        if (av_.send_frame(ctx_.get(), f) == 0)
            ReceiveAll(sink);
    }

    void ReceiveAll(Sink& sink)
    {
        AVPacket* p = packet_.get();
        while (av_.receive_packet(ctx_.get(), p) == 0) {
            sink.Put(p->data, static_cast<size_t>(p->size));
            av_.packet_unref(p);
        }
    }

    const AvApi& av_;
    const AVCodec* codec_;
    WAVEFORMATEX pcmFormat_;
    uint16_t blockAlign_;
    uint32_t bitRate_;
    unsigned channels_;
    CodecContextPtr ctx_;
    PacketPtr packet_;
    FramePtr frame_;
    bool variable_ = false;
    bool padLast_ = false;
    bool delay_ = false;
    size_t frameSamples_ = 1;
    size_t maxPacket_ = 0;
    size_t slack_ = 0;
    size_t allocated_ = 0;
    std::vector<uint8_t> padded_;
};

// An encoder keeps the rate and channel count; only the coding changes.
bool SameStream(const WAVEFORMATEX& pcm, const WAVEFORMATEX& f)
{
    return pcm.nChannels == f.nChannels && pcm.nSamplesPerSec == f.nSamplesPerSec;
}

}  // namespace

std::unique_ptr<Converter> OpenAvDecoder(const WaveFormat& src)
{
    const AvApi* av = Av();
    const WAVEFORMATEX& h = src.Header;
    // Channel counts outside 1..8 and rates of 0 or above 768000 are refused before libavcodec
    // sees them.
    if (!av || h.nChannels < 1 || h.nChannels > 8 || h.nSamplesPerSec == 0 || h.nSamplesPerSec > 768000)
        return nullptr;
    const CodecChoice choice = ChooseCodec(*av, src);
    if (choice.Id == AV_CODEC_ID_NONE)
        return nullptr;
    const AVCodec* codec = av->find_decoder(choice.Id);
    if (!codec || codec->type != AVMEDIA_TYPE_AUDIO)
        return nullptr;
    CodecContextPtr ctx(av->alloc_context3(codec));
    if (!ctx)
        return nullptr;
    ctx->sample_rate = static_cast<int>(h.nSamplesPerSec);
    av->channel_layout_default(&ctx->ch_layout, h.nChannels);
    ctx->block_align = h.nBlockAlign;
    ctx->bits_per_coded_sample = h.wBitsPerSample;
    // The WAVE byte rate as bits per second.
    ctx->bit_rate = int64_t{h.nAvgBytesPerSec} * 8;
    ctx->codec_tag = h.wFormatTag;
    // Extra bytes are attached before opening, as many decoders read them during open.
    if (!SetExtraData(*av, ctx.get(), choice.ExtraData) || av->open2(ctx.get(), codec, nullptr) < 0)
        return nullptr;
    auto d = std::make_unique<AvDecoder>(*av, codec, std::move(ctx), h.nChannels);
    if (!d->Init(h))
        return nullptr;
    return d;
}

std::unique_ptr<Converter> OpenAvEncoder(const WAVEFORMATEX& pcm, const WaveFormat& dst)
{
    const AvApi* av = Av();
    if (!av || !SameStream(pcm, dst.Header))
        return nullptr;
    const CodecChoice choice = ChooseCodec(*av, dst);
    if (choice.Id == AV_CODEC_ID_NONE)
        return nullptr;
    const AVCodec* codec = av->find_encoder(choice.Id);
    if (!codec || codec->type != AVMEDIA_TYPE_AUDIO)
        return nullptr;
    // The target's byte rate as bits per second; 0 keeps the codec's default.
    auto e = std::make_unique<AvEncoder>(*av, codec, pcm, dst.Header.nBlockAlign, dst.Header.nAvgBytesPerSec * 8);
    if (!e->Init())
        return nullptr;
    // The encoder must write the blocks the target describes.
    if (dst.Header.nBlockAlign != 0 && e->BlockAlign() != 0 && e->BlockAlign() != dst.Header.nBlockAlign)
        return nullptr;
    return e;
}

bool SuggestAv(const WAVEFORMATEX& pcm, uint16_t tag, WaveFormat& out)
{
    const AvApi* av = Av();
    if (!av)
        return false;
    WaveFormat probe;
    probe.Header = pcm;
    probe.Header.wFormatTag = tag;
    const CodecChoice choice = ChooseCodec(*av, probe);
    if (choice.Id == AV_CODEC_ID_NONE)
        return false;
    const AVCodec* codec = av->find_encoder(choice.Id);
    if (!codec || codec->type != AVMEDIA_TYPE_AUDIO)
        return false;
    // The encoder is probed with AdpcmBlockAlign's size and the default bit rate; the header is
    // built from what it chose.
    CodecContextPtr ctx = OpenEncoderContext(*av, codec, pcm, AdpcmBlockAlign(pcm.nChannels, pcm.nSamplesPerSec), 0);
    if (!ctx)
        return false;
    const EncodedFrame e = EncodedFrameOf(*av, *ctx, pcm.nChannels);
    // Extra bytes beyond kMaxExtra are refused, keeping every suggestion within the size
    // acmMetrics reports.
    if (e.MaxBytes == 0 || static_cast<size_t>(std::max(0, ctx->extradata_size)) > kMaxExtra)
        return false;
    WAVEFORMATEX& h = out.Header;
    h = WAVEFORMATEX{};
    h.wFormatTag = tag;
    h.nChannels = pcm.nChannels;
    h.nSamplesPerSec = pcm.nSamplesPerSec;
    const int bits = av->get_bits_per_sample(choice.Id);
    // The context's coded bits win; otherwise libavcodec's bits per sample for the codec, or 0.
    h.wBitsPerSample = static_cast<uint16_t>(ctx->bits_per_coded_sample > 0 ? ctx->bits_per_coded_sample
                                                                           : std::max(0, bits));
    // Any-size encoder: a block is one sample frame. 2 bytes at 8000 Hz give 16000 bytes per
    // second.
    if (e.Samples == 0) {
        h.nBlockAlign = static_cast<uint16_t>(e.MaxBytes);
        h.nAvgBytesPerSec = static_cast<uint32_t>(e.MaxBytes * pcm.nSamplesPerSec);
    } else if (ctx->block_align > 0) {
        h.nBlockAlign = static_cast<uint16_t>(ctx->block_align);
        // Fixed blocks: 8000 Hz, 256-byte blocks and 505 samples per block give 8000 * 256 / 505 =
        // 4055 bytes per second, rounded down.
        h.nAvgBytesPerSec = static_cast<uint32_t>(uint64_t{pcm.nSamplesPerSec} * h.nBlockAlign / e.Samples);
    } else {
        // Frames of varying size: block 1 and the byte rate from the bit rate.
        h.nBlockAlign = 1;
        h.nAvgBytesPerSec = static_cast<uint32_t>(std::max<int64_t>(0, ctx->bit_rate) / 8);
    }
    out.Extra.assign(ctx->extradata, ctx->extradata + std::max(0, ctx->extradata_size));
    // The count is stored low byte first, so 320 samples give the bytes 0x40, 0x01.
    if (out.Extra.empty() && choice.Id == AV_CODEC_ID_GSM_MS) {
        // WAVE GSM 6.10 carries its samples per block.
        out.Extra = {static_cast<uint8_t>(e.Samples & 0xff), static_cast<uint8_t>(e.Samples >> 8)};
    }
    // cbSize always equals the extra bytes stored in out.
    h.cbSize = static_cast<uint16_t>(out.Extra.size());
    return true;
}

}  // namespace acm
