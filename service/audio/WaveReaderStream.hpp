#pragma once

#include "platform/core/Exception.hpp"
#include "platform/waveout/WaveFormat.hpp"
#include "service/audio/StageSource.hpp"

#include <cstdint>
#include <memory>

// Opens a RIFF WAVE stream: the constructor walks the chunks, keeps the "fmt "
// record and stops at the first byte of the "data" chunk; Read then delivers
// the data chunk's bytes and nothing after them, and Size is its size.
//
// Works on forward-only sources (chunks are skipped by reading) and on
// seekable ones. The reader never asks the source where it stands: it takes
// the source to be at the first byte of the RIFF stream and counts every byte
// it reads or skips.
//
// A header walk that fails raises Exception with one of the texts of
// TWaveReaderStream::ResultText. Used by one thread at a time.
class TWaveReaderStream : public TStream {
public:
    static constexpr uint32_t MaxFormatSize = 4096;
    static constexpr int32_t SkipBufferSize = 8192;
    // The "data" search of a stream whose RIFF size is 0 gives up after this many bytes.
    static constexpr int64_t UnsizedRiffLimit = 65536;

    TWaveReaderStream(TStream* source, bool seekable, bool ownsSource);

    using TStream::Seek;
    // Bytes of the data chunk; never past its end. 0 without a source.
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void*, int32_t) override { return 0; }
    int64_t GetSize() override { return dataSize_; }
    // Offsets into the data chunk. A forward-only reader never moves and
    // reports where it stands; a seekable one moves the source (not clamped
    // to the data chunk; Read keeps to it).
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    // Any thread: passed on to the source.
    void Abort() override { source_.Abort(); }

    // The kept bytes of the fmt chunk (at most MaxFormatSize, with 256 zero
    // bytes behind them), or nullptr.
    const WAVEFORMATEX* Format() const { return reinterpret_cast<const WAVEFORMATEX*>(format_.get()); }
    uint32_t FormatSize() const { return formatSize_; }
    // cbSize of the kept record + 18.
    uint32_t FormatLength() const { return formatLength_; }
    uint16_t FormatTag() const { return formatLength_ > 0 && format_ ? Format()->wFormatTag : 0; }
    int64_t DataStart() const { return dataStart_; }

    // The text raised for a result code of the header walk ("" for 0).
    static const char* ResultText(int code);

private:
    int32_t ReadSource(void* buffer, int32_t count);
    // Reads until count bytes came or the source ended.
    int32_t ReadSourceFully(void* buffer, int32_t count);
    int64_t SkipForward(int64_t target);
    int64_t MoveTo(int64_t target);
    int FindRiff(uint32_t& size);
    int FindChunk(const char* id, int64_t parentSize, uint32_t& size, int64_t& start);
    int ParseHeader(int64_t& dataOffset, uint32_t& dataSize);

    TStageSource source_;
    std::unique_ptr<uint8_t[]> skipBuffer_;
    int64_t sourcePos_ = 0;
    int64_t dataSize_ = 0;
    int64_t dataEnd_ = 0;
    bool seekable_;
    std::unique_ptr<uint8_t[]> format_;
    uint32_t formatSize_ = 0;
    uint32_t formatLength_ = 0;
    int64_t dataStart_ = 0;
};
