/*
 * Parses a RIFF WAVE header in the constructor and afterwards serves only the data chunk.
 * ParseHeader finds "RIFF", checks the "WAVE" form, walks to "fmt ", keeps that record, skips its
 * remainder and then walks to "data". Every move goes through sourcePos_, which counts the bytes
 * read or skipped. A forward-only source is advanced by reading into a scratch buffer, and a
 * seekable one by Seek. Read clamps each request to dataEnd_, and Seek translates between
 * data-chunk offsets and source positions.
 */
#include "service/audio/WaveReaderStream.hpp"

#include <algorithm>
#include <cstring>

namespace {

// Result codes of the header walk.
enum : int {
    kOk = 0,
    kNoSource = 3,
    kBadPosition = 4,
    kShortChunkHeader = 5,
    kNotRiff = 6,
    kInvalidWave = 7,
    kPastLimit = 8,
    kIncompleteFormat = 8,
    kShortFormat = 14,
};

// Little-endian 32-bit value from four bytes: the bytes 10 00 00 00 give 16.
uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// Code 3 (kNoSource) and any unlisted code fall to the default text.
const char* TWaveReaderStream::ResultText(int code)
{
    switch (code) {
    case 0: return "";
    case 2: return "Unable to read the wave stream!";
    case 4: return "Unable to position the wave stream!";
    case 5: return "End of the wave stream reached!";
    case 6: return "Invalid riff format in stream!";
    case 7: return "Invalid wave format in stream!";
    case 8: return "Incomplete wave format information in stream!";
    case 14: return "Unable to read from wave stream";
    default: return "Unable to read wave stream!";
    }
}

TWaveReaderStream::TWaveReaderStream(TStream* source, bool seekable, bool ownsSource)
    : source_(source, ownsSource), seekable_(seekable)
{
    int64_t dataOffset = 0;
    uint32_t dataSize = 0;
    int code = ParseHeader(dataOffset, dataSize);
    if (code == kOk) {
        // After the "data" search the reader already stands at dataOffset, so MoveTo returns at
        // once. A mismatch is raised as kShortChunkHeader.
        if (MoveTo(dataOffset) != dataOffset) {
            code = kShortChunkHeader;
        } else {
            dataSize_ = dataSize;
            dataStart_ = dataOffset;
            sourcePos_ = dataOffset;
            // dataEnd_ is an absolute source position, so Read compares it with sourcePos_
            // directly.
            dataEnd_ = dataOffset + dataSize;
        }
    }
    // Throwing here still frees an owned source, because the already constructed source_ member is
    // destroyed.
    if (code != kOk)
        throw Exception(ResultText(code));
}

int32_t TWaveReaderStream::ReadSource(void* buffer, int32_t count)
{
    if (!source_ || count <= 0)
        return 0;
    // A negative result counts as nothing read, so sourcePos_ never goes backwards.
    const int32_t n = std::max(source_->Read(buffer, count), 0);
    sourcePos_ += n;
    return n;
}

int32_t TWaveReaderStream::ReadSourceFully(void* buffer, int32_t count)
{
    if (!source_ || count <= 0)
        return 0;
    // A network source may hand a chunk header over in pieces.
    const int32_t n = std::max(source_->ReadFully(buffer, count), 0);
    sourcePos_ += n;
    return n;
}

int64_t TWaveReaderStream::SkipForward(int64_t target)
{
    // The reader never skips backwards: a target at or behind the position just returns the
    // position.
    if (!source_ || target <= sourcePos_)
        return sourcePos_;
    if (!skipBuffer_)
        skipBuffer_ = std::make_unique<uint8_t[]>(SkipBufferSize);
    int64_t remaining = target - sourcePos_;
    while (remaining > 0) {
        // Each pass reads at most SkipBufferSize bytes into the buffer made on first use. Skipping
        // 20000 bytes takes passes of 8192, 8192 and 3616.
        const int32_t n = ReadSource(skipBuffer_.get(), static_cast<int32_t>(std::min<int64_t>(remaining, SkipBufferSize)));
        // If the source ended or failed, the returned position falls short of the target, and
        // callers treat the mismatch as failure.
        if (n <= 0)
            break;
        remaining -= n;
    }
    return sourcePos_;
}

int64_t TWaveReaderStream::MoveTo(int64_t target)
{
    if (!source_ || target == sourcePos_)
        return sourcePos_;
    // Takes the position the source reports after its seek. A forward-only reader cannot go back,
    // so a target behind sourcePos_ leaves the position unchanged.
    if (seekable_)
        sourcePos_ = source_->Seek(target, TSeekOrigin::soBeginning);
    else if (target > sourcePos_)
        sourcePos_ = SkipForward(target);
    return sourcePos_;
}

int TWaveReaderStream::FindRiff(uint32_t& size)
{
    if (!source_)
        return kNoSource;
    // Positions count from the start of the RIFF stream, so its header must be the first bytes
    // read.
    if (sourcePos_ != 0)
        return kBadPosition;
    uint8_t head[8];
    if (ReadSourceFully(head, 8) < 8)
        return kShortChunkHeader;
    if (std::memcmp(head, "RIFF", 4) != 0)
        return kNotRiff;
    size = Le32(head + 4);
    return kOk;
}

int TWaveReaderStream::FindChunk(const char* id, int64_t parentSize, uint32_t& size, int64_t& start)
{
    if (!source_)
        return kNoSource;
    // The limit is the end of the parent's body, counted from where this search starts: the reader
    // at 12 with a parent size of 1000 gives 1012.
    const int64_t limit = sourcePos_ + parentSize;
    for (;;) {
        start = sourcePos_;
        uint8_t head[8];
        if (ReadSourceFully(head, 8) < 8)
            return kShortChunkHeader;
        size = Le32(head + 4);
        if (std::memcmp(head, id, 4) == 0)
            return kOk;
        // Odd-sized bodies carry a pad byte: a chunk of size 25 whose body starts at 20 puts the
        // next header at 20 + 25 + 1 = 46.
        const int64_t target = sourcePos_ + size + (size & 1);
        // A chunk that reaches past the parent ends the search at once,
        // rather than after reading through it.
        if (target >= limit)
            return kPastLimit;
        if (MoveTo(target) != target)
            return kBadPosition;
    }
}

int TWaveReaderStream::ParseHeader(int64_t& dataOffset, uint32_t& dataSize)
{
    uint32_t riffSize = 0;
    if (FindRiff(riffSize) != kOk)
        return kInvalidWave;
    uint8_t form[4];
    if (ReadSourceFully(form, 4) != 4 || std::memcmp(form, "WAVE", 4) != 0)
        return kInvalidWave;
    // A RIFF size of 0 bounds both chunk searches by UnsizedRiffLimit instead.
    const int64_t parent = riffSize != 0 ? riffSize : UnsizedRiffLimit;

    uint32_t fmtSize = 0;
    int64_t fmtStart = 0;
    if (FindChunk("fmt ", parent, fmtSize, fmtStart) != kOk)
        return kInvalidWave;
    // At most MaxFormatSize bytes are kept. The 256 zeroed bytes behind them make a 16-byte PCM
    // record read cbSize as 0, so formatLength_ becomes 18.
    const uint32_t keep = std::min(fmtSize, MaxFormatSize);
    format_ = std::make_unique<uint8_t[]>(keep + 256);
    std::memset(format_.get(), 0, keep + 256);
    formatSize_ = keep;
    if (ReadSourceFully(format_.get(), static_cast<int32_t>(keep)) < static_cast<int32_t>(keep))
        return kShortFormat;
    // A record with cbSize 22 gives a length of 40.
    formatLength_ = Format()->cbSize + 18u;
    // A record without its sample size, or whose extra bytes reach past what
    // the chunk holds, cannot describe the audio.
    if (keep < 16 || (Format()->wFormatTag != WAVE_FORMAT_PCM && formatLength_ > keep))
        return kIncompleteFormat;
    // The rest of a fmt chunk larger than what is kept, and a pad byte.
    const int64_t fmtEnd = fmtStart + 8 + fmtSize + (fmtSize & 1);
    // A "fmt " header at 12 with size 18 ends at 12 + 8 + 18 = 38, and the reader skips to there.
    if (MoveTo(fmtEnd) != fmtEnd)
        return kShortChunkHeader;

    int64_t dataStart = 0;
    if (FindChunk("data", parent, dataSize, dataStart) != kOk)
        return kInvalidWave;
    // The data body starts after its 8-byte header.
    dataOffset = dataStart + 8;
    return kOk;
}

int32_t TWaveReaderStream::Read(void* buffer, int32_t count)
{
    if (!source_)
        return 0;
    // Clamps to what is left of the data chunk: with 100 bytes left, a request of 4096 reads 100,
    // and at the end the read returns 0.
    if (sourcePos_ + count > dataEnd_)
        count = static_cast<int32_t>(std::max<int64_t>(dataEnd_ - sourcePos_, 0));
    if (count <= 0)
        return 0;
    return ReadSource(buffer, count);
}

int64_t TWaveReaderStream::Seek(int64_t offset, TSeekOrigin origin)
{
    // A forward-only reader never seeks; it only reports its offset.
    if (seekable_ && source_) {
        switch (origin) {
        case TSeekOrigin::soBeginning:
            sourcePos_ = source_->Seek(offset + dataStart_, TSeekOrigin::soBeginning);
            break;
        case TSeekOrigin::soEnd:
            // From the end, a positive offset counts back from the last data byte's end.
            sourcePos_ = source_->Seek(dataStart_ + dataSize_ - offset, TSeekOrigin::soBeginning);
            break;
        default:
            // Seeks from the current position are passed through unchanged.
            sourcePos_ = source_->Seek(offset, origin);
            break;
        }
    }
    // Answers relative to the data chunk: the source at dataStart_ + 500 gives 500.
    return sourcePos_ - dataStart_;
}
