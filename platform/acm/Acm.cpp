// The acm* calls: argument checks, the table of open streams and the
// bookkeeping of prepared headers. The conversions themselves are the
// converters' (Codec.hpp).
//
// A stream handle is a number, never a pointer to memory: numbers are not
// reused, so a closed handle stays invalid even when another stream opens.
// A prepared header records, in dwReservedDriver, the stream it was prepared
// on and the buffers and lengths it was prepared with.

#include "platform/acm/Acm.hpp"

#include "platform/acm/Codec.hpp"

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

struct Stream {
    std::unique_ptr<acm::Converter> Converter;
};

class StreamTable {
public:
    HACMSTREAM Add(std::shared_ptr<Stream> s)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        next_ += 0x10;
        streams_.emplace(next_, std::move(s));
        return reinterpret_cast<HACMSTREAM>(next_);
    }
    std::shared_ptr<Stream> Find(HACMSTREAM h)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = streams_.find(reinterpret_cast<uintptr_t>(h));
        return it == streams_.end() ? nullptr : it->second;
    }
    // The stream, out of the table; the caller ends it outside the lock.
    std::shared_ptr<Stream> Remove(HACMSTREAM h)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = streams_.find(reinterpret_cast<uintptr_t>(h));
        if (it == streams_.end())
            return nullptr;
        auto s = std::move(it->second);
        streams_.erase(it);
        return s;
    }

private:
    std::mutex mutex_;
    std::unordered_map<uintptr_t, std::shared_ptr<Stream>> streams_;
    uintptr_t next_ = 0xAC0000;
};

StreamTable& Streams()
{
    static StreamTable table;
    return table;
}

// dwReservedDriver slots of a prepared header.
enum Slot { kSlotStream, kSlotSrc, kSlotSrcLength, kSlotDst, kSlotDstLength };

bool HeaderShapeValid(const ACMSTREAMHEADER* h)
{
    return h && h->cbStruct == sizeof(ACMSTREAMHEADER);
}

bool PreparedOn(const ACMSTREAMHEADER& h, HACMSTREAM stream)
{
    return (h.fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED) &&
           h.dwReservedDriver[kSlotStream] == reinterpret_cast<uintptr_t>(stream);
}

bool SameBuffers(const ACMSTREAMHEADER& h)
{
    return h.dwReservedDriver[kSlotSrc] == reinterpret_cast<uintptr_t>(h.pbSrc) &&
           h.dwReservedDriver[kSlotDst] == reinterpret_cast<uintptr_t>(h.pbDst);
}

constexpr uint32_t kSuggestFlags = ACM_FORMATSUGGESTF_WFORMATTAG | ACM_FORMATSUGGESTF_NCHANNELS |
                                   ACM_FORMATSUGGESTF_NSAMPLESPERSEC | ACM_FORMATSUGGESTF_WBITSPERSAMPLE;

// Whether the fields of `dst` that `flags` fix agree with `proposed`.
bool FixedFieldsAgree(const WAVEFORMATEX& dst, const WAVEFORMATEX& proposed, uint32_t flags)
{
    if ((flags & ACM_FORMATSUGGESTF_WFORMATTAG) && dst.wFormatTag != proposed.wFormatTag)
        return false;
    if ((flags & ACM_FORMATSUGGESTF_NCHANNELS) && dst.nChannels != proposed.nChannels)
        return false;
    if ((flags & ACM_FORMATSUGGESTF_NSAMPLESPERSEC) && dst.nSamplesPerSec != proposed.nSamplesPerSec)
        return false;
    if ((flags & ACM_FORMATSUGGESTF_WBITSPERSAMPLE) && dst.wBitsPerSample != proposed.wBitsPerSample)
        return false;
    return true;
}

}  // namespace

MMRESULT acmMetrics(HACMOBJ /*hao*/, unsigned metric, void* value)
{
    if (!value)
        return MMSYSERR_INVALPARAM;
    if (metric != ACM_METRIC_MAX_SIZE_FORMAT)
        return MMSYSERR_NOTSUPPORTED;
    const uint32_t size = sizeof(WAVEFORMATEX) + acm::kMaxSuggestedExtra;
    std::memcpy(value, &size, sizeof size);
    return MMSYSERR_NOERROR;
}

MMRESULT acmFormatSuggest(HACMDRIVER had, const WAVEFORMATEX* src, WAVEFORMATEX* dst, uint32_t dstSize,
                          uint32_t flags)
{
    if (had)
        return MMSYSERR_INVALHANDLE;
    if (!src || !dst || dstSize < sizeof(WAVEFORMATEX))
        return MMSYSERR_INVALPARAM;
    if (flags & ~kSuggestFlags)
        return MMSYSERR_INVALFLAG;

    const bool wantsCoded = (flags & ACM_FORMATSUGGESTF_WFORMATTAG) && dst->wFormatTag != WAVE_FORMAT_PCM;
    if (acm::IsPcm16(*src) && wantsCoded) {
        acm::WaveFormat coded;
        if (!acm::SuggestEncoded(*src, dst->wFormatTag, coded) || !FixedFieldsAgree(*dst, coded.Header, flags))
            return ACMERR_NOTPOSSIBLE;
        if (sizeof(WAVEFORMATEX) + coded.Extra.size() > dstSize)
            return MMSYSERR_INVALPARAM;
        std::memcpy(dst, &coded.Header, sizeof(WAVEFORMATEX));
        if (!coded.Extra.empty())
            std::memcpy(reinterpret_cast<uint8_t*>(dst) + sizeof(WAVEFORMATEX), coded.Extra.data(),
                        coded.Extra.size());
        return MMSYSERR_NOERROR;
    }

    // Anything else converts to 16-bit PCM of the same rate and channels.
    // Whether a codec can do it, the open says ("no decoder is installed"),
    // so that the suggestion does not load the codec library for nothing.
    const WAVEFORMATEX pcm = acm::Pcm16(src->nChannels, src->nSamplesPerSec);
    if (!FixedFieldsAgree(*dst, pcm, flags))
        return ACMERR_NOTPOSSIBLE;
    *dst = pcm;
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamOpen(HACMSTREAM* stream, HACMDRIVER had, const WAVEFORMATEX* src, const WAVEFORMATEX* dst,
                       const void* filter, uintptr_t callback, uintptr_t instance, uint32_t flags)
{
    if (stream)
        *stream = nullptr;
    if (had)
        return MMSYSERR_INVALHANDLE;
    if (flags & ~(ACM_STREAMOPENF_QUERY | ACM_STREAMOPENF_ASYNC | ACM_STREAMOPENF_NONREALTIME))
        return MMSYSERR_INVALFLAG;
    if (!src || !dst || (!stream && !(flags & ACM_STREAMOPENF_QUERY)))
        return MMSYSERR_INVALPARAM;
    if (filter || callback || instance || (flags & ACM_STREAMOPENF_ASYNC))
        return MMSYSERR_NOTSUPPORTED;

    std::unique_ptr<acm::Converter> converter;
    if (acm::IsPcm16(*dst))
        converter = acm::OpenDecoder(acm::WaveFormat::From(*src), *dst);
    else if (acm::IsPcm16(*src))
        converter = acm::OpenEncoder(*src, acm::WaveFormat::From(*dst));
    if (!converter)
        return ACMERR_NOTPOSSIBLE;
    if (flags & ACM_STREAMOPENF_QUERY)
        return MMSYSERR_NOERROR;
    auto s = std::make_shared<Stream>();
    s->Converter = std::move(converter);
    *stream = Streams().Add(std::move(s));
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamSize(HACMSTREAM stream, uint32_t bytes, uint32_t* result, uint32_t flags)
{
    const auto s = Streams().Find(stream);
    if (!s)
        return MMSYSERR_INVALHANDLE;
    if (!result)
        return MMSYSERR_INVALPARAM;
    if (flags & ~ACM_STREAMSIZEF_DESTINATION)
        return MMSYSERR_INVALFLAG;
    const uint64_t size = (flags & ACM_STREAMSIZEF_DESTINATION) ? s->Converter->SourceFor(bytes)
                                                                 : s->Converter->MaxOutput(bytes);
    // No whole block fits, or the answer does not fit the result.
    if ((size == 0 && bytes > 0) || size > UINT32_MAX)
        return ACMERR_NOTPOSSIBLE;
    *result = static_cast<uint32_t>(size);
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamPrepareHeader(HACMSTREAM stream, ACMSTREAMHEADER* header, uint32_t flags)
{
    if (!Streams().Find(stream))
        return MMSYSERR_INVALHANDLE;
    if (!HeaderShapeValid(header) || !header->pbSrc || !header->pbDst)
        return MMSYSERR_INVALPARAM;
    if (flags != 0)
        return MMSYSERR_INVALFLAG;
    if (header->fdwStatus & ACMSTREAMHEADER_STATUSF_INQUEUE)
        return ACMERR_BUSY;
    header->fdwStatus = ACMSTREAMHEADER_STATUSF_PREPARED;
    header->dwReservedDriver[kSlotStream] = reinterpret_cast<uintptr_t>(stream);
    header->dwReservedDriver[kSlotSrc] = reinterpret_cast<uintptr_t>(header->pbSrc);
    header->dwReservedDriver[kSlotSrcLength] = header->cbSrcLength;
    header->dwReservedDriver[kSlotDst] = reinterpret_cast<uintptr_t>(header->pbDst);
    header->dwReservedDriver[kSlotDstLength] = header->cbDstLength;
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamConvert(HACMSTREAM stream, ACMSTREAMHEADER* header, uint32_t flags)
{
    const auto s = Streams().Find(stream);
    if (!s)
        return MMSYSERR_INVALHANDLE;
    if (!HeaderShapeValid(header))
        return MMSYSERR_INVALPARAM;
    if (flags & ~(ACM_STREAMCONVERTF_BLOCKALIGN | ACM_STREAMCONVERTF_START | ACM_STREAMCONVERTF_END))
        return MMSYSERR_INVALFLAG;
    if (!PreparedOn(*header, stream))
        return ACMERR_UNPREPARED;
    if (header->fdwStatus & ACMSTREAMHEADER_STATUSF_INQUEUE)
        return ACMERR_BUSY;
    // The buffers stay those prepared; the lengths may shrink, never grow.
    if (!SameBuffers(*header) || header->cbSrcLength > header->dwReservedDriver[kSlotSrcLength] ||
        header->cbDstLength > header->dwReservedDriver[kSlotDstLength])
        return MMSYSERR_INVALPARAM;

    header->fdwStatus &= ~ACMSTREAMHEADER_STATUSF_DONE;
    acm::Converter& c = *s->Converter;
    if (flags & ACM_STREAMCONVERTF_START)
        c.Reset();
    size_t written = 0;
    // Without END only whole blocks convert, BLOCKALIGN or not: a partial
    // block stays with the caller until more data or the end arrives.
    const size_t used = c.Convert(header->pbSrc, header->cbSrcLength, header->pbDst, header->cbDstLength,
                                  (flags & ACM_STREAMCONVERTF_END) != 0, written);
    header->cbSrcLengthUsed = static_cast<uint32_t>(used);
    header->cbDstLengthUsed = static_cast<uint32_t>(written);
    header->fdwStatus |= ACMSTREAMHEADER_STATUSF_DONE;
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamUnprepareHeader(HACMSTREAM stream, ACMSTREAMHEADER* header, uint32_t flags)
{
    if (!Streams().Find(stream))
        return MMSYSERR_INVALHANDLE;
    if (!HeaderShapeValid(header))
        return MMSYSERR_INVALPARAM;
    if (flags != 0)
        return MMSYSERR_INVALFLAG;
    if (!PreparedOn(*header, stream))
        return ACMERR_UNPREPARED;
    if (header->fdwStatus & ACMSTREAMHEADER_STATUSF_INQUEUE)
        return ACMERR_BUSY;
    if (!SameBuffers(*header) || header->cbSrcLength != header->dwReservedDriver[kSlotSrcLength] ||
        header->cbDstLength != header->dwReservedDriver[kSlotDstLength])
        return MMSYSERR_INVALPARAM;
    header->fdwStatus &= ~(ACMSTREAMHEADER_STATUSF_PREPARED | ACMSTREAMHEADER_STATUSF_DONE);
    for (uintptr_t& r : header->dwReservedDriver)
        r = 0;
    return MMSYSERR_NOERROR;
}

MMRESULT acmStreamClose(HACMSTREAM stream, uint32_t flags)
{
    if (flags != 0)
        return MMSYSERR_INVALFLAG;
    // The converter ends here, outside the table's lock, unless a call on
    // another thread still holds the stream.
    return Streams().Remove(stream) ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;
}
