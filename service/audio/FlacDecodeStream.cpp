#include "service/audio/FlacDecodeStream.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "PCM is handed over in the machine's byte order");

namespace {

const char* const kNoFlacAudio = "The FLAC decoder found no FLAC audio at the start of the stream!";

// Without a frame for this many source bytes the rest is not FLAC audio: the
// largest frame the stream can hold (65535 samples of two 24-bit channels,
// stored verbatim) is well below it. libFLAC would search an endless body for
// the next frame within a single decoding step.
constexpr int64_t kMaxBytesWithoutFrame = int64_t{4} << 20;
// Decoding steps in a row that neither produced PCM nor took a byte from the
// source before the stream is given up. libFLAC makes progress over what it
// has buffered, so this only stops a decoder that would not.
constexpr int32_t kMaxIdleSteps = 64;

bool Decoding(FLAC__StreamDecoderState state)
{
    return state == FLAC__STREAM_DECODER_SEARCH_FOR_METADATA || state == FLAC__STREAM_DECODER_READ_METADATA ||
           state == FLAC__STREAM_DECODER_SEARCH_FOR_FRAME_SYNC || state == FLAC__STREAM_DECODER_READ_FRAME;
}

// Samples that already have 16 bits.
template <int Channels>
void Copy16(const FLAC__int32* const in[], uint32_t n, int16_t* out)
{
    if constexpr (Channels == 1) {
        const FLAC__int32* a = in[0];
        for (uint32_t i = 0; i < n; ++i)
            out[i] = static_cast<int16_t>(a[i]);
    } else {
        const FLAC__int32* a = in[0];
        const FLAC__int32* b = in[1];
        for (uint32_t i = 0; i < n; ++i) {
            out[2 * i] = static_cast<int16_t>(a[i]);
            out[2 * i + 1] = static_cast<int16_t>(b[i]);
        }
    }
}

// Fewer than 16 bits: the sample moves to the top of the 16-bit word.
template <int Channels>
void Widen(const FLAC__int32* const in[], uint32_t n, int16_t* out, uint32_t shift)
{
    const int32_t scale = int32_t{1} << shift;
    for (uint32_t i = 0; i < n; ++i)
        for (int c = 0; c < Channels; ++c)
            out[Channels * i + static_cast<uint32_t>(c)] = static_cast<int16_t>(in[c][i] * scale);
}

// More than 16 bits: the sample is reduced to 16 bits after adding triangular
// dither, the sum of two independent uniform values of +-1/2 step of the
// 16-bit result each, then rounded and saturated. The sum is formed with 16
// bits below the result's step, one xorshift draw giving both values (its low
// and high half): rounding the dithered value there leaves an offset of
// 2^-17 step, where rounding at the source's own resolution would leave one
// of half a source step (1/32 of a step for a 20-bit source).
template <int Channels>
void Dither(const FLAC__int32* const in[], uint32_t n, int16_t* out, uint32_t shift, uint32_t& state)
{
    const int64_t scale = int64_t{1} << (16 - shift);
    uint32_t x = state;
    for (uint32_t i = 0; i < n; ++i) {
        for (int c = 0; c < Channels; ++c) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            const int64_t noise = static_cast<int64_t>(x & 0xFFFFu) + static_cast<int64_t>(x >> 16) - 0xFFFF;
            const int64_t v = (static_cast<int64_t>(in[c][i]) * scale + noise + 0x8000) >> 16;
            out[Channels * i + static_cast<uint32_t>(c)] =
                static_cast<int16_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX));
        }
    }
    state = x;
}

template <int Channels>
void Convert(const FLAC__int32* const in[], uint32_t n, uint32_t bits, int16_t* out, uint32_t& state)
{
    if (bits == 16)
        Copy16<Channels>(in, n, out);
    else if (bits < 16)
        Widen<Channels>(in, n, out, 16 - bits);
    else
        Dither<Channels>(in, n, out, bits - 16, state);
}

}  // namespace

TFlacDecodeStream::TFlacDecodeStream(TStream* source, int64_t sourceSize, bool seekable, bool ownsSource)
    : source_(source, ownsSource), sourceSize_(sourceSize), seekable_(seekable), decoder_(FLAC__stream_decoder_new())
{
    if (!decoder_)
        throw EFlacStream("The FLAC decoder could not be started: free some memory and play the track again!");
    if (!source_)
        throw EFlacStream(kNoFlacAudio);
    ReadMetadata();
}

TFlacDecodeStream::~TFlacDecodeStream() = default;

void TFlacDecodeStream::ReadMetadata()
{
    FLAC__StreamDecoder* d = decoder_.get();
    FLAC__stream_decoder_set_md5_checking(d, false);
    // Only STREAMINFO comes to the callback; libFLAC skips tags, pictures and
    // padding without storing them (it still reads a seek table for itself).
    FLAC__stream_decoder_set_metadata_ignore_all(d);
    FLAC__stream_decoder_set_metadata_respond(d, FLAC__METADATA_TYPE_STREAMINFO);
    if (FLAC__stream_decoder_init_stream(d, ReadCallback, SeekCallback, TellCallback, LengthCallback, EofCallback,
                                         WriteCallback, MetadataCallback, ErrorCallback,
                                         this) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        throw EFlacStream("The FLAC decoder could not be started: free some memory and play the track again!");

    readingMetadata_ = true;
    FLAC__stream_decoder_process_until_end_of_metadata(d);
    readingMetadata_ = false;
    frameSourcePos_ = sourceRead_;
    if (failure_) {
        const std::exception_ptr e = failure_;
        failure_ = nullptr;
        std::rethrow_exception(e);
    }
    if (!haveStreamInfo_ || pcmFormat_.nSamplesPerSec == 0)
        throw EFlacStream(kNoFlacAudio);
    if (pcmFormat_.nChannels > MaxChannels)
        throw EFlacStream(Format("The FLAC stream has %u channels, but only mono and stereo can be played: convert "
                                 "the track to stereo!",
                                 static_cast<unsigned>(pcmFormat_.nChannels)));
    if (sourceBits_ < MinSourceBits || sourceBits_ > MaxSourceBits)
        throw EFlacStream(Format("The FLAC stream has %u bits per sample, but only 8 to 24 bits can be played: "
                                 "convert the track to 16 or 24 bits!",
                                 sourceBits_));

    const uint32_t channels = pcmFormat_.nChannels;
    pcmFormat_.wFormatTag = WAVE_FORMAT_PCM;
    pcmFormat_.wBitsPerSample = 16;
    pcmFormat_.nBlockAlign = static_cast<uint16_t>(2 * channels);
    pcmFormat_.nAvgBytesPerSec = pcmFormat_.nBlockAlign * pcmFormat_.nSamplesPerSec;
    pcmFormat_.cbSize = 0;
    pcm_.resize(static_cast<size_t>(std::max<uint32_t>(maxBlockSize_, 4096)) * channels);
    ended_ = !Decoding(FLAC__stream_decoder_get_state(d));
}

FLAC__StreamDecoderReadStatus TFlacDecodeStream::ReadCallback(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                                              size_t* bytes, void* self)
{
    auto& s = *static_cast<TFlacDecodeStream*>(self);
    const size_t room = *bytes;
    *bytes = 0;
    // An error before STREAMINFO means the stream does not start as FLAC: stop
    // there rather than search the whole body for something that looks like it.
    if (s.readingMetadata_ && s.metadataError_)
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    if (s.sourceEnded_)
        return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    // While seeking libFLAC decodes frames without handing them over.
    if (!s.readingMetadata_ && !s.seeking_ && s.sourceRead_ - s.frameSourcePos_ > kMaxBytesWithoutFrame)
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    try {
        const auto want = static_cast<int32_t>(std::min<size_t>(room, INT32_MAX));
        const int32_t n = s.source_->Read(buffer, want);
        // Only a read of nothing ends the source; a short one is a network body's usual answer.
        if (n <= 0) {
            s.sourceEnded_ = true;
            return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
        }
        *bytes = static_cast<size_t>(std::min(n, want));
        s.sourceRead_ += n;
        return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    } catch (...) {
        s.failure_ = std::current_exception();
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
}

FLAC__StreamDecoderSeekStatus TFlacDecodeStream::SeekCallback(const FLAC__StreamDecoder*, FLAC__uint64 offset,
                                                              void* self)
{
    auto& s = *static_cast<TFlacDecodeStream*>(self);
    if (!s.seekable_)
        return FLAC__STREAM_DECODER_SEEK_STATUS_UNSUPPORTED;
    if (offset > static_cast<FLAC__uint64>(INT64_MAX))
        return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    try {
        const auto target = static_cast<int64_t>(offset);
        if (s.source_->Seek(target, TSeekOrigin::soBeginning) != target)
            return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
        s.sourceEnded_ = false;
        return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
    } catch (...) {
        s.failure_ = std::current_exception();
        return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    }
}

FLAC__StreamDecoderTellStatus TFlacDecodeStream::TellCallback(const FLAC__StreamDecoder*, FLAC__uint64* offset,
                                                              void* self)
{
    auto& s = *static_cast<TFlacDecodeStream*>(self);
    if (!s.seekable_)
        return FLAC__STREAM_DECODER_TELL_STATUS_UNSUPPORTED;
    try {
        const int64_t p = s.source_->Seek(int64_t{0}, TSeekOrigin::soCurrent);
        if (p < 0)
            return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
        *offset = static_cast<FLAC__uint64>(p);
        return FLAC__STREAM_DECODER_TELL_STATUS_OK;
    } catch (...) {
        s.failure_ = std::current_exception();
        return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
    }
}

FLAC__StreamDecoderLengthStatus TFlacDecodeStream::LengthCallback(const FLAC__StreamDecoder*, FLAC__uint64* length,
                                                                  void* self)
{
    const auto& s = *static_cast<const TFlacDecodeStream*>(self);
    if (s.sourceSize_ <= 0)
        return FLAC__STREAM_DECODER_LENGTH_STATUS_UNSUPPORTED;
    *length = static_cast<FLAC__uint64>(s.sourceSize_);
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool TFlacDecodeStream::EofCallback(const FLAC__StreamDecoder*, void* self)
{
    return static_cast<const TFlacDecodeStream*>(self)->sourceEnded_;
}

FLAC__StreamDecoderWriteStatus TFlacDecodeStream::WriteCallback(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                                const FLAC__int32* const buffer[], void* self)
{
    auto& s = *static_cast<TFlacDecodeStream*>(self);
    try {
        s.TakeFrame(*frame, buffer);
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    } catch (...) {
        s.failure_ = std::current_exception();
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
}

void TFlacDecodeStream::MetadataCallback(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* self)
{
    auto& s = *static_cast<TFlacDecodeStream*>(self);
    // The first STREAMINFO describes the stream for good. libFLAC reports
    // another one when it meets a new "fLaC" header in the body (streams
    // joined end to end, or damaged data); taking it would change the format
    // and the size under a reader that already has them.
    if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO || s.haveStreamInfo_)
        return;
    const FLAC__StreamMetadata_StreamInfo& info = metadata->data.stream_info;
    s.haveStreamInfo_ = true;
    s.pcmFormat_.nSamplesPerSec = info.sample_rate;
    s.pcmFormat_.nChannels = static_cast<uint16_t>(info.channels);
    s.sourceBits_ = info.bits_per_sample;
    s.maxBlockSize_ = info.max_blocksize;
    s.totalSamples_ = static_cast<int64_t>(std::min<FLAC__uint64>(info.total_samples, INT64_MAX / 8));
}

void TFlacDecodeStream::ErrorCallback(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* self)
{
    // After STREAMINFO libFLAC recovers by itself: it finds the next frame,
    // and a frame with a bad checksum comes out as silence.
    auto& s = *static_cast<TFlacDecodeStream*>(self);
    if (s.readingMetadata_ && !s.haveStreamInfo_)
        s.metadataError_ = true;
}

void TFlacDecodeStream::TakeFrame(const FLAC__Frame& frame, const FLAC__int32* const buffer[])
{
    const uint32_t channels = pcmFormat_.nChannels;
    const uint32_t bits = frame.header.bits_per_sample;
    // A frame that does not fit the stream's format (damaged data that passed
    // the header checksum) is dropped.
    if (frame.header.channels != channels || bits < 4 || bits > 32)
        return;
    int64_t n = frame.header.blocksize;
    if (totalSamples_ > 0)
        n = std::clamp<int64_t>(totalSamples_ - decodedSamples_, 0, n);
    if (n <= 0)
        return;
    const auto samples = static_cast<uint32_t>(n);
    if (static_cast<size_t>(samples) * channels > pcm_.size())
        pcm_.resize(static_cast<size_t>(samples) * channels);
    if (channels == 1)
        Convert<1>(buffer, samples, bits, pcm_.data(), dither_);
    else
        Convert<2>(buffer, samples, bits, pcm_.data(), dither_);
    pcmFill_ = static_cast<int32_t>(samples * channels * 2);
    pcmPos_ = 0;
    decodedSamples_ += n;
    frameSourcePos_ = sourceRead_;
}

void TFlacDecodeStream::DecodeStep()
{
    const int64_t readBefore = sourceRead_;
    FLAC__StreamDecoder* d = decoder_.get();
    const bool ok = FLAC__stream_decoder_process_single(d);
    if (!ok || failure_ || !Decoding(FLAC__stream_decoder_get_state(d)))
        ended_ = true;
    if (totalSamples_ > 0 && decodedSamples_ >= totalSamples_)
        ended_ = true;
    idleSteps_ = Waiting() > 0 || sourceRead_ != readBefore ? 0 : idleSteps_ + 1;
    if (idleSteps_ >= kMaxIdleSteps)
        ended_ = true;
}

int32_t TFlacDecodeStream::Read(void* buffer, int32_t count)
{
    const int32_t align = pcmFormat_.nBlockAlign;
    if (count < align)
        return 0;
    const int32_t want = count - count % align;
    auto* out = static_cast<uint8_t*>(buffer);
    int32_t done = 0;
    while (done < want) {
        if (Waiting() > 0) {
            const int32_t n = std::min(want - done, Waiting());
            std::memcpy(out + done, reinterpret_cast<const uint8_t*>(pcm_.data()) + pcmPos_, static_cast<size_t>(n));
            pcmPos_ += n;
            done += n;
            continue;
        }
        if (failure_) {
            // Raised once what was decoded before it has been delivered.
            if (done > 0)
                break;
            const std::exception_ptr e = failure_;
            failure_ = nullptr;
            std::rethrow_exception(e);
        }
        if (ended_)
            break;
        DecodeStep();
    }
    deliveredSamples_ += done / align;
    return done;
}

void TFlacDecodeStream::MoveTo(int64_t sample)
{
    pcmFill_ = 0;
    pcmPos_ = 0;
    failure_ = nullptr;
    idleSteps_ = 0;
    frameSourcePos_ = sourceRead_;
    decodedSamples_ = sample;
    deliveredSamples_ = sample;
    if (totalSamples_ > 0 && sample >= totalSamples_) {
        ended_ = true;
        return;
    }
    FLAC__StreamDecoder* d = decoder_.get();
    // A failed seek or an aborted read leaves the decoder waiting for a flush.
    if (!Decoding(FLAC__stream_decoder_get_state(d)) &&
        FLAC__stream_decoder_get_state(d) != FLAC__STREAM_DECODER_END_OF_STREAM)
        FLAC__stream_decoder_flush(d);
    ended_ = false;
    seeking_ = true;
    const bool found = FLAC__stream_decoder_seek_absolute(d, static_cast<FLAC__uint64>(sample));
    seeking_ = false;
    frameSourcePos_ = sourceRead_;
    if (!found) {
        // The sample could not be found: nothing plays from here.
        pcmFill_ = 0;
        ended_ = true;
        FLAC__stream_decoder_flush(d);
    }
    if (totalSamples_ > 0 && decodedSamples_ >= totalSamples_)
        ended_ = true;
}

int64_t TFlacDecodeStream::Seek(int64_t offset, TSeekOrigin origin)
{
    const int64_t size = GetSize();
    if (!seekable_)
        return ForwardOnlySeekAnswer(offset, origin, CurrentPosition(), size);
    int64_t target;
    switch (origin) {
    case TSeekOrigin::soBeginning:
        target = offset;
        break;
    case TSeekOrigin::soCurrent:
        if (offset == 0)
            return CurrentPosition();
        target = CurrentPosition() + offset;
        break;
    case TSeekOrigin::soEnd:
        target = size - offset;
        break;
    default:
        return CurrentPosition();
    }
    target = std::max<int64_t>(target, 0);
    if (size > 0)
        target = std::min(target, size);
    MoveTo(target / pcmFormat_.nBlockAlign);
    if (failure_) {
        const std::exception_ptr e = failure_;
        failure_ = nullptr;
        std::rethrow_exception(e);
    }
    return CurrentPosition();
}
