// libmp3dec.so: the seven mp3dec2* entry points over libmpg123.
//
// Each opened decoder is an mpg123 handle in feed mode, found through the id
// that Open leaves in the caller's configuration record. Convert keeps this
// promise: when it returns having consumed all of its input, the handle holds
// no complete frame, so nothing decoded is ever held back for a later call.
// It feeds all input but the last byte, decodes frame by frame while the output
// has room for a frame of any shape, and feeds the last byte only when a frame
// that it completes is sure to fit. When the output fills first, input stays
// unconsumed and the caller calls again, which drains the waiting frames first.

#include "mp3dec/FrameHeader.hpp"
#include "mp3dec/Mp3DecApi.hpp"

#include <mpg123.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#define MP3DEC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using mp3dec::FrameHeader;

struct HandleDeleter {
    void operator()(mpg123_handle* h) const { mpg123_delete(h); }
};
using HandlePtr = std::unique_ptr<mpg123_handle, HandleDeleter>;

struct Decoder {
    HandlePtr Handle;
    // The most PCM that one frame can yield in the output format, whatever
    // the stream does: a frame of 1152 samples at 16 kHz resampled to the
    // output rate is the largest case.
    size_t FrameBound = 0;
};

size_t FrameBound(int32_t outRate, int32_t outChannels)
{
    const int64_t samples = std::max<int64_t>(1152, (int64_t{1152} * outRate + 15999) / 16000) + 16;
    return static_cast<size_t>(samples * outChannels * 2);
}

bool ValidConfig(const Mp3DecoderConfig* c)
{
    return c && c->StructSize == static_cast<int32_t>(sizeof(Mp3DecoderConfig)) && c->SampleRate > 0 &&
           c->SampleRate <= 96000 && c->OutSampleRate > 0 &&
           c->OutSampleRate <= 96000 && (c->OutChannels == 1 || c->OutChannels == 2) &&
           c->OutBitsPerSample == 16;
}

bool ValidDesc(const Mp3BufferDesc* d)
{
    return d && d->StructSize == static_cast<int32_t>(sizeof(Mp3BufferDesc)) && d->Length >= 0 &&
           (d->Length == 0 || d->Data);
}

// Open decoders by id. The lock guards the map only: a decoder itself is used
// by one thread at a time, as its configuration record is.
class Registry {
public:
    int32_t Add(std::unique_ptr<Decoder> d)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        do {
            nextId_ = nextId_ == INT32_MAX ? 1 : nextId_ + 1;
        } while (decoders_.count(nextId_));
        decoders_.emplace(nextId_, std::move(d));
        return nextId_;
    }
    Decoder* Find(int32_t id)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = decoders_.find(id);
        return it == decoders_.end() ? nullptr : it->second.get();
    }
    std::unique_ptr<Decoder> Remove(int32_t id)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = decoders_.find(id);
        if (it == decoders_.end())
            return nullptr;
        auto d = std::move(it->second);
        decoders_.erase(it);
        return d;
    }

private:
    std::mutex mutex_;
    std::unordered_map<int32_t, std::unique_ptr<Decoder>> decoders_;
    int32_t nextId_ = 0;
};

Registry& Decoders()
{
    static Registry r;
    return r;
}

Decoder* FindDecoder(const Mp3DecoderConfig* c)
{
    return c && c->DecoderId != 0 ? Decoders().Find(c->DecoderId) : nullptr;
}

}  // namespace

MP3DEC_EXPORT int32_t mp3dec2GetVersion()
{
    return kMp3DecInterfaceVersion;
}

MP3DEC_EXPORT int32_t mp3dec2ScanBufferFormat(const void* buffer, int32_t length, MPEGLAYER3WAVEFORMAT* format,
                                              int32_t /*reserved*/)
{
    if (!buffer || !format || length < 4)
        return -1;
    const auto* p = static_cast<const uint8_t*>(buffer);
    for (int32_t i = 0; i + 4 <= length; ++i) {
        FrameHeader h;
        if (!mp3dec::ParseFrameHeader(p + i, h))
            continue;
        // A frame counts when the next one follows it with the same layout, or
        // when the buffer ends before the next header could begin.
        const int64_t next = int64_t{i} + h.FrameBytes;
        if (next + 4 <= length) {
            FrameHeader n;
            if (!mp3dec::ParseFrameHeader(p + next, n) || n.Version != h.Version ||
                n.SampleRate != h.SampleRate)
                continue;
        }
        uint32_t avg = static_cast<uint32_t>(h.BitRate / 8);
        if (next <= length) {
            if (const uint32_t tagAvg = mp3dec::TagAverageBytesPerSec(p + i, h))
                avg = tagAvg;
        }
        std::memset(format, 0, sizeof *format);
        format->wfx.wFormatTag = WAVE_FORMAT_MPEGLAYER3;
        format->wfx.nChannels = static_cast<uint16_t>(h.Channels);
        format->wfx.nSamplesPerSec = static_cast<uint32_t>(h.SampleRate);
        format->wfx.nAvgBytesPerSec = avg;
        format->wfx.nBlockAlign = 1;
        format->wfx.wBitsPerSample = 0;
        format->wfx.cbSize = sizeof(MPEGLAYER3WAVEFORMAT) - sizeof(WAVEFORMATEX);
        format->wID = 1;
        format->fdwFlags = 0;
        format->nBlockSize = static_cast<uint16_t>(h.FrameBytes - (h.Padding ? 1 : 0));
        format->nFramesPerBlock = 1;
        format->nCodecDelay = 0;
        return i;
    }
    return -1;
}

MP3DEC_EXPORT int32_t mp3dec2BufferSize(Mp3DecoderConfig* config, Mp3BufferDesc* in, Mp3BufferDesc* out,
                                        int32_t inLength)
{
    if (!ValidConfig(config) || !out || inLength < 0)
        return -1;
    (void)in;
    // Room for every frame that inLength bytes of this stream can complete,
    // with two frames of any shape to spare.
    const int64_t frames = (inLength + mp3dec::MinFrameBytes(config->SampleRate) - 1) /
                               mp3dec::MinFrameBytes(config->SampleRate) +
                           2;
    const int64_t perFrame = int64_t{config->SampleRate >= 32000 ? 1152 : 576} * config->OutChannels * 2;
    const int64_t size = frames * perFrame + 2 * static_cast<int64_t>(FrameBound(config->OutSampleRate,
                                                                                   config->OutChannels));
    if (size > INT32_MAX)
        return -1;
    out->Length = static_cast<int32_t>(size);
    return 0;
}

MP3DEC_EXPORT int32_t mp3dec2Open(Mp3DecoderConfig* config, int32_t /*reserved*/)
{
    if (!ValidConfig(config))
        return -1;
    static std::once_flag initOnce;
    std::call_once(initOnce, [] { mpg123_init(); });

    if (config->DecoderId != 0)
        Decoders().Remove(config->DecoderId);
    config->DecoderId = 0;

    int err = MPG123_OK;
    HandlePtr h(mpg123_new(nullptr, &err));
    if (!h)
        return -1;
    const long channels = config->OutChannels == 1 ? MPG123_MONO : MPG123_STEREO;
    if (mpg123_param(h.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0) != MPG123_OK ||
        mpg123_param(h.get(), MPG123_RESYNC_LIMIT, -1, 0) != MPG123_OK ||
        mpg123_format_none(h.get()) != MPG123_OK ||
        mpg123_format(h.get(), config->OutSampleRate, static_cast<int>(channels), MPG123_ENC_SIGNED_16) !=
            MPG123_OK ||
        mpg123_open_feed(h.get()) != MPG123_OK)
        return -1;

    auto d = std::make_unique<Decoder>();
    d->Handle = std::move(h);
    d->FrameBound = FrameBound(config->OutSampleRate, config->OutChannels);
    config->DecoderId = Decoders().Add(std::move(d));
    return 0;
}

MP3DEC_EXPORT int32_t mp3dec2Convert(Mp3DecoderConfig* config, Mp3BufferDesc* in, Mp3BufferDesc* out)
{
    Decoder* d = FindDecoder(config);
    if (!d || !ValidDesc(in) || !ValidDesc(out))
        return -1;
    in->Used = 0;
    out->Used = 0;
    mpg123_handle* h = d->Handle.get();
    const auto* src = static_cast<const unsigned char*>(in->Data);
    auto* dst = static_cast<unsigned char*>(out->Data);
    const size_t inLength = static_cast<size_t>(in->Length);
    const size_t capacity = static_cast<size_t>(out->Length);
    const size_t bound = d->FrameBound;
    size_t fed = 0;
    size_t produced = 0;

    // Decodes every complete frame while a frame of any shape fits.
    // 0: the handle needs more input; 1: the output is full; -1: failure.
    auto drain = [&]() -> int {
        for (;;) {
            if (capacity - produced < bound)
                return 1;
            off_t frameNum = 0;
            unsigned char* audio = nullptr;
            size_t bytes = 0;
            const int r = mpg123_decode_frame(h, &frameNum, &audio, &bytes);
            if (r == MPG123_NEED_MORE)
                return 0;
            if (r != MPG123_OK && r != MPG123_NEW_FORMAT)
                return -1;
            if (bytes > capacity - produced)
                return -1;
            if (bytes > 0)
                std::memcpy(dst + produced, audio, bytes);
            produced += bytes;
        }
    };

    int state = 0;
    for (;;) {
        state = drain();
        if (state != 0 || fed == inLength)
            break;
        const size_t remaining = inLength - fed;
        size_t piece = remaining - 1;
        if (remaining == 1) {
            // The last byte completes at most one frame: take it only when
            // that frame fits and the handle can then report that it needs more.
            if (capacity - produced < 2 * bound)
                break;
            piece = 1;
        }
        if (mpg123_feed(h, src + fed, piece) != MPG123_OK) {
            state = -1;
            break;
        }
        fed += piece;
    }
    in->Used = static_cast<int32_t>(fed);
    out->Used = static_cast<int32_t>(produced);
    return state < 0 ? -1 : 0;
}

MP3DEC_EXPORT int32_t mp3dec2Reset(Mp3DecoderConfig* config)
{
    Decoder* d = FindDecoder(config);
    if (!d)
        return -1;
    mpg123_close(d->Handle.get());
    return mpg123_open_feed(d->Handle.get()) == MPG123_OK ? 0 : -1;
}

MP3DEC_EXPORT int32_t mp3dec2Close(Mp3DecoderConfig* config)
{
    if (!config || config->DecoderId == 0)
        return -1;
    auto d = Decoders().Remove(config->DecoderId);
    config->DecoderId = 0;
    return d ? 0 : -1;
}
