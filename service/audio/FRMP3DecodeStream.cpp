/*
 * Sets up the decoder library in the constructor. OpenDecoder runs InitDecoder, which skips an
 * ID3v2 tag, scans the first InBufferSize bytes for the audio format, allocates the output buffer
 * and derives the PCM format, ratio and size estimate; then it opens the library. Read calls
 * DecodeStep whenever the decoded bytes are used up. Each step tops up the input buffer, converts
 * it into outBuffer_ and keeps the unconsumed tail. Positions are the compressed bytes consumed
 * times ratio_.
 */
#include "service/audio/FRMP3DecodeStream.hpp"

#include "mp3dec/loader/FrMp3DecDll.hpp"
#include "service/audio/Syncsafe.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

TFRMP3DecodeStream::TFRMP3DecodeStream(TStream* source, int64_t sourceSize, bool seekable, bool ownsSource)
    : source_(source, ownsSource), sourceSize_(sourceSize), seekable_(seekable),
      inBuffer_(new uint8_t[InBufferSize]())
{
    decoderConfig_.StructSize = sizeof(Mp3DecoderConfig);
    inDesc_.StructSize = sizeof(Mp3BufferDesc);
    outDesc_.StructSize = sizeof(Mp3BufferDesc);
    OpenDecoder();
}

TFRMP3DecodeStream::~TFRMP3DecodeStream()
{
    if (decoderOpen_) {
        decoderOpen_ = false;
        try {
            FrMp3Close(&decoderConfig_);
        } catch (const Exception&) {
            // The library was loaded when the decoder opened; nothing to close otherwise.
        }
    }
}

void TFRMP3DecodeStream::SkipId3Tag()
{
    tagSize_ = 0;
    inFill_ = 0;
    if (!source_)
        return;
    // Read until 10 bytes are there: a network source may hand them over in pieces.
    inFill_ = source_->ReadFully(inBuffer_.get(), 10);
    // Without a tag, the bytes already read stay in inBuffer_ with inFill_ counting them, so
    // InitDecoder scans them as audio.
    if (inFill_ != 10 || std::memcmp(inBuffer_.get(), "ID3", 3) != 0)
        return;
    // The tag size from header bytes 6 to 9 does not count the 10-byte header, which is added
    // below.
    const int64_t size = DecodeSyncsafe(inBuffer_.get() + 6);
    inFill_ = 0;
    if (seekable_) {
        tagSize_ = source_->Seek(10 + size, TSeekOrigin::soBeginning);
        return;
    }
    int64_t left = size;
    while (left > 0) {
        const int32_t n = source_->Read(inBuffer_.get(), static_cast<int32_t>(std::min<int64_t>(left, InBufferSize)));
        if (n <= 0)
            break;
        left -= n;
    }
    tagSize_ = 10 + size;
}

bool TFRMP3DecodeStream::InitDecoder()
{
    endOfInput_ = true;
    if (!source_)
        return false;
    SkipId3Tag();
    inFill_ += source_->ReadFully(inBuffer_.get() + inFill_, InBufferSize - inFill_);

    MPEGLAYER3WAVEFORMAT scan{};
    if (FrMp3ScanBufferFormat(inBuffer_.get(), inFill_, &scan, 0) == -1)
        return false;

    // Bit rate in bits per second from the scanned byte rate: 16000 bytes per second gives 128000.
    decoderConfig_.BitRate = static_cast<int32_t>(scan.wfx.nAvgBytesPerSec * 8);
    decoderConfig_.Channels = scan.wfx.nChannels;
    decoderConfig_.SampleRate = static_cast<int32_t>(scan.wfx.nSamplesPerSec);
    decoderConfig_.BlockSize = scan.nBlockSize;
    decoderConfig_.FramesPerBlock = scan.nFramesPerBlock;
    decoderConfig_.OutChannels = decoderConfig_.Channels;
    decoderConfig_.OutSampleRate = decoderConfig_.SampleRate;
    decoderConfig_.OutBitsPerSample = 16;

    inDesc_ = Mp3BufferDesc{static_cast<int32_t>(sizeof(Mp3BufferDesc)), inFill_, 0, inBuffer_.get()};
    outDesc_ = Mp3BufferDesc{static_cast<int32_t>(sizeof(Mp3BufferDesc)), 0, 0, nullptr};
    // The library reports the output buffer size it needs in outDesc_.Length; a failure or a
    // length of 0 or less makes OpenDecoder raise.
    if (FrMp3BufferSize(&decoderConfig_, &inDesc_, &outDesc_, inFill_) != 0 || outDesc_.Length <= 0)
        return false;
    outBuffer_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(outDesc_.Length)]);
    if (!outBuffer_)
        return false;
    outDesc_.Data = outBuffer_.get();
    outBufferSize_ = outDesc_.Length;

    const int32_t channels = decoderConfig_.OutChannels;
    const int32_t bits = decoderConfig_.OutBitsPerSample;
    pcmFormat_ = WAVEFORMATEX{};
    pcmFormat_.wFormatTag = WAVE_FORMAT_PCM;
    pcmFormat_.nChannels = static_cast<uint16_t>(channels);
    pcmFormat_.nSamplesPerSec = static_cast<uint32_t>(decoderConfig_.OutSampleRate);
    // Stereo at 16 bits gives (16 + 7) / 8 * 2 = 4 bytes per block; at 44100 Hz that is 176400
    // bytes per second.
    pcmFormat_.nBlockAlign = static_cast<uint16_t>((bits + 7) / 8 * channels);
    pcmFormat_.nAvgBytesPerSec = pcmFormat_.nBlockAlign * pcmFormat_.nSamplesPerSec;
    pcmFormat_.wBitsPerSample = static_cast<uint16_t>(bits);
    pcmFormat_.cbSize = 0;

    const double compressed = decoderConfig_.BitRate / 8.0;
    // With a 128000 bit rate the compressed rate is 16000 bytes per second, so stereo 44100 Hz PCM
    // gives 176400 / 16000 = 11.025 PCM bytes per compressed byte.
    ratio_ = compressed > 1.0 ? pcmFormat_.nAvgBytesPerSec / compressed : 0.0;
    // A source of unknown size (0 or less) gives no estimate rather than a negative one.
    estimatedSize_ = std::max<int64_t>(0, static_cast<int64_t>(ratio_ * static_cast<double>(sourceSize_ - tagSize_)));
    return true;
}

void TFRMP3DecodeStream::OpenDecoder()
{
    if (!InitDecoder())
        throw EFRMP3Stream("The mp3 decoder is unable to locate the start of valid MP3 audio!");
    if (FrMp3Open(&decoderConfig_, 0) != 0)
        throw EFRMP3Stream("The mp3 decoder is unable to decode the audio!");
    decoderOpen_ = true;
    // The bytes read by InitDecoder stay in inBuffer_ with inFill_ unchanged, so the first
    // DecodeStep decodes them from the start.
    inDesc_.Length = 0;
    inDesc_.Used = 0;
    outDesc_.Used = 0;
    outPos_ = 0;
    endOfInput_ = false;
}

void TFRMP3DecodeStream::FillInput()
{
    if (!source_ || endOfInput_ || inFill_ >= InBufferSize)
        return;
    const int32_t n = source_->Read(inBuffer_.get() + inFill_, InBufferSize - inFill_);
    if (n > 0)
        inFill_ += n;
    endOfInput_ = n <= 0;
}

void TFRMP3DecodeStream::DecodeStep()
{
    FillInput();
    if (inFill_ <= 0)
        return;
    // The descriptors are rebuilt each step over all the filled input and an empty output buffer;
    // resetting outPos_ is why Read calls this only once the previous output was delivered.
    inDesc_.Length = inFill_;
    inDesc_.Used = 0;
    inDesc_.Data = inBuffer_.get();
    outDesc_.Length = outBufferSize_;
    outDesc_.Used = 0;
    outDesc_.Data = outBuffer_.get();
    outPos_ = 0;
    if (FrMp3Convert(&decoderConfig_, &inDesc_, &outDesc_) != 0) {
        outDesc_.Used = 0;
        throw EFRMP3Stream("The mp3 decoder is unable to decode the remaining audio!");
    }
    // The library's counts are clamped to the buffers, so a stray count cannot move reads or the
    // memmove outside them.
    const int32_t used = std::clamp(inDesc_.Used, 0, inFill_);
    outDesc_.Used = std::clamp(outDesc_.Used, 0, outBufferSize_);
    inputPos_ += used;
    if (used == 0 && outDesc_.Used == 0) {
        // No progress although the input buffer is full or the source has
        // ended: the rest can never decode, so the stream ends here rather
        // than call the library again with the same bytes.
        if (inFill_ >= InBufferSize || endOfInput_) {
            inFill_ = 0;
            inDesc_.Length = 0;
            endOfInput_ = true;
        }
        return;
    }
    if (used > 0) {
        if (used < inFill_) {
            std::memmove(inBuffer_.get(), inBuffer_.get() + used, static_cast<size_t>(inFill_ - used));
            inFill_ -= used;
        } else {
            inFill_ = 0;
        }
        inDesc_.Used = 0;
        inDesc_.Length = inFill_;
    }
}

int32_t TFRMP3DecodeStream::Read(void* buffer, int32_t count)
{
    if (!outBuffer_ || !source_ || count <= 0)
        return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    int32_t delivered = 0;
    // Decoding goes on while output waits, input is buffered or the source may give more.
    // DecodeStep empties inFill_ once a full or ended input makes no progress, which ends the
    // loop.
    while (delivered < count && (Waiting() > 0 || inFill_ > 0 || !endOfInput_)) {
        if (Waiting() <= 0)
            DecodeStep();
        const int32_t n = std::min(count - delivered, Waiting());
        if (n > 0) {
            std::memcpy(out + delivered, outBuffer_.get() + outPos_, static_cast<size_t>(n));
            outPos_ += n;
            delivered += n;
        }
    }
    return delivered;
}

int64_t TFRMP3DecodeStream::CurrentPosition()
{
    if (!source_)
        return 0;
    const auto p = static_cast<int64_t>(ratio_ * static_cast<double>(inputPos_));
    // Decoding past the estimate raises estimatedSize_, so GetSize grows as the stream is read.
    if (p > estimatedSize_)
        estimatedSize_ = p;
    return p;
}

void TFRMP3DecodeStream::SetPcmPosition(int64_t target)
{
    if (!source_)
        return;
    // Without a usable ratio no PCM position maps to the source: only the
    // start of the audio can be reached.
    const int64_t offset = ratio_ > 0.0 ? std::llrint(static_cast<double>(target) / ratio_) : 0;
    // For example, a target of 1,102,500 with ratio 11.025 gives 100,000 compressed bytes; with a
    // 10,000-byte tag the source is moved to 110,000.
    const int64_t src = offset + tagSize_;
    source_->Seek(src, TSeekOrigin::soBeginning);
    // FrMp3Reset is called and both buffers are emptied, so bytes buffered from the old position
    // are not decoded after the jump.
    FrMp3Reset(&decoderConfig_);
    inDesc_.Used = 0;
    inDesc_.Length = 0;
    outDesc_.Used = 0;
    outPos_ = 0;
    inFill_ = 0;
    inputPos_ = src - tagSize_;
    endOfInput_ = false;
}

int64_t TFRMP3DecodeStream::Seek(int64_t offset, TSeekOrigin origin)
{
    // Any non-zero offset just answers the current position; with offset 0, soBeginning answers 0
    // and soEnd the estimate.
    if (!seekable_) {
        if (offset != 0)
            return CurrentPosition();
        switch (origin) {
        case TSeekOrigin::soBeginning:
            return 0;
        case TSeekOrigin::soEnd:
            return estimatedSize_;
        default:
            return CurrentPosition();
        }
    }
    int64_t target;
    switch (origin) {
    case TSeekOrigin::soBeginning:
        target = offset;
        break;
    case TSeekOrigin::soCurrent:
        target = CurrentPosition() + offset;
        if (offset == 0)
            return target;
        break;
    case TSeekOrigin::soEnd:
        // The offset counts back from the end: an estimate of 1000 and an offset of 200 give 800.
        target = estimatedSize_ - offset;
        break;
    default:
        return CurrentPosition();
    }
    target = std::clamp<int64_t>(target, 0, estimatedSize_);
    SetPcmPosition(target);
    return target;
}
