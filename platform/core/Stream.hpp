#pragma once

#include "platform/core/FileDescriptor.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class TSeekOrigin : uint16_t { soBeginning = 0, soCurrent = 1, soEnd = 2 };

// Byte-stream base class. The seven virtual operations, in slot order:
// GetSize, SetSize (32), SetSize (64), Read, Write, Seek (32), Seek (64).
//
// A class that overrides one form of Seek or SetSize should bring the other
// into scope with "using TStream::Seek;" so that callers see both overloads.
// A stream is used by one thread at a time unless a class says otherwise.
class TStream {
public:
    TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;
    virtual ~TStream() = default;

    // Default: remembers the position, seeks to the end for the size, seeks back.
    virtual int64_t GetSize();
    // Default: does nothing.
    virtual void SetSize(int32_t newSize);
    // Default: outside the 32-bit signed range throws ERangeError, else the 32-bit form.
    virtual void SetSize(int64_t newSize);
    // Returns the number of bytes placed in buffer; 0 means no more data.
    virtual int32_t Read(void* buffer, int32_t count) = 0;
    // Returns the number of bytes taken.
    virtual int32_t Write(const void* buffer, int32_t count) = 0;
    // Default: hands on to the 64-bit form; when a class overrides neither form
    // throws EStreamError "<ClassName>.Seek not implemented".
    virtual int32_t Seek(int32_t offset, uint16_t origin);
    // Default: an offset outside the 32-bit signed range throws ERangeError,
    // else the 32-bit form.
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin);

    int64_t Position() { return Seek(int64_t{0}, TSeekOrigin::soCurrent); }
    void SetPosition(int64_t pos) { Seek(pos, TSeekOrigin::soBeginning); }
    int64_t Size() { return GetSize(); }

    // A stream that buffers what it receives over a network reports the
    // buffer's size and the bytes waiting in it, and true; wrappers pass the
    // question on to their source. Default: false. Any thread, also while
    // another one reads.
    virtual bool GetBufferFigures(uint32_t& size, uint32_t& fill) const;

    // Any thread, also while another one reads: ends a wait for data at once,
    // and every later read returns at once. A stage passes it on to its
    // source; a network stream cuts its waits. Default: nothing to cut.
    virtual void Abort() {}

    // Reads until count bytes arrived or Read returned 0; returns the bytes read.
    int32_t ReadFully(void* buffer, int32_t count);

    // The class name of the most derived object ("TEndianSwap16Stream").
    std::string ClassName() const;

private:
    bool inDefaultSeek_ = false;
};

// A growable in-memory stream; reads and writes at the current position.
class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::vector<uint8_t> data) : data_(std::move(data)) {}

    using TStream::Seek;
    using TStream::SetSize;
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    void SetSize(int64_t newSize) override;

    const std::vector<uint8_t>& Data() const { return data_; }

private:
    std::vector<uint8_t> data_;
    int64_t pos_ = 0;
};

// A stream over a file descriptor of a regular file. Throws EFileError when the
// file cannot be opened.
class TFileStream : public TStream {
public:
    enum class Mode { OpenRead, OpenReadWrite, Create };
    TFileStream(const std::string& path, Mode mode);

    using TStream::Seek;
    using TStream::SetSize;
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    void SetSize(int64_t newSize) override;

private:
    TFileDescriptor fd_;
};
