/*
 * Supplies the default behaviour of the TStream base and two concrete streams, one over a growable
 * byte vector and one over a file descriptor. The base Seek and SetSize each have a 32-bit and a
 * 64-bit form that hand on to each other, so a derived class overrides just one of them. The
 * inDefaultSeek_ flag catches a class that overrides neither Seek form and turns the endless
 * back-and-forth into an EStreamError. GetSize, and the header's Position and SetPosition, are all
 * built on Seek.
 */
#include "platform/core/Stream.hpp"

#include "platform/core/Exception.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <cxxabi.h>
#include <fcntl.h>
#include <typeinfo>
#include <unistd.h>

int64_t TStream::GetSize()
{
    // The position is saved first because measuring the size moves it to the end; the last seek
    // puts it back.
    const int64_t pos = Seek(int64_t{0}, TSeekOrigin::soCurrent);
    const int64_t size = Seek(int64_t{0}, TSeekOrigin::soEnd);
    Seek(pos, TSeekOrigin::soBeginning);
    return size;
}

// Doing nothing here means a class that overrides neither SetSize form silently ignores size
// changes.
void TStream::SetSize(int32_t) {}

void TStream::SetSize(int64_t newSize)
{
    // The value is checked before narrowing so it cannot wrap; e.g. 3000000000 exceeds INT32_MAX
    // (2147483647) and throws.
    if (newSize < INT32_MIN || newSize > INT32_MAX)
        throw ERangeError("Range check error");
    SetSize(static_cast<int32_t>(newSize));
}

int32_t TStream::Seek(int32_t offset, uint16_t origin)
{
    // Entered from the default 64-bit form: neither form is overridden.
    if (inDefaultSeek_)
        throw EStreamError(Format("%s.Seek not implemented", ClassName().c_str()));
    // Marks that the 32-bit default is forwarding. When the 64-bit form is also the base one, it
    // sees the flag and throws EStreamError instead of calling back here without end. The guard
    // below clears the flag on return and on throw.
    inDefaultSeek_ = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{inDefaultSeek_};
    return static_cast<int32_t>(Seek(int64_t{offset}, static_cast<TSeekOrigin>(origin)));
}

int64_t TStream::Seek(int64_t offset, TSeekOrigin origin)
{
    // The range check comes before the recursion check, so an out-of-range offset reports
    // ERangeError even on a stream that cannot seek.
    if (offset < INT32_MIN || offset > INT32_MAX)
        throw ERangeError("Range check error");
    if (inDefaultSeek_)
        throw EStreamError(Format("%s.Seek not implemented", ClassName().c_str()));
    return Seek(static_cast<int32_t>(offset), static_cast<uint16_t>(origin));
}

bool TStream::GetBufferFigures(uint32_t&, uint32_t&) const
{
    return false;
}

// Read may return fewer bytes than asked for, so the loop keeps asking for the rest. It stops at
// the first result of 0 or less, so the total falls short of count only when the data ran out.
int32_t TStream::ReadFully(void* buffer, int32_t count)
{
    auto* p = static_cast<uint8_t*>(buffer);
    int32_t done = 0;
    while (done < count) {
        const int32_t n = Read(p + done, count - done);
        if (n <= 0)
            break;
        done += n;
    }
    return done;
}

std::string TStream::ClassName() const
{
    const char* mangled = typeid(*this).name();
    int status = 0;
    // __cxa_demangle allocates with malloc, so the result is freed with std::free; if demangling
    // fails, the mangled name is used instead.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
    // Keeps only the part after the last "::"; e.g. "media::TFileStream" gives "TFileStream".
    const auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

int32_t TMemoryStream::Read(void* buffer, int32_t count)
{
    // A position at or past the end, which Seek allows, reads nothing.
    if (count <= 0 || pos_ >= static_cast<int64_t>(data_.size()))
        return 0;
    const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(data_.size()) - pos_);
    std::memcpy(buffer, data_.data() + pos_, static_cast<size_t>(n));
    pos_ += n;
    return static_cast<int32_t>(n);
}

int32_t TMemoryStream::Write(const void* buffer, int32_t count)
{
    if (count <= 0)
        return 0;
    // Writing past the end grows the vector, and resize fills any gap with zeros; e.g. size 4,
    // position 10, writing 2 bytes gives size 12 with bytes 4 to 9 zero.
    if (pos_ + count > static_cast<int64_t>(data_.size()))
        data_.resize(static_cast<size_t>(pos_ + count));
    std::memcpy(data_.data() + pos_, buffer, static_cast<size_t>(count));
    pos_ += count;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin)
{
    int64_t base = 0;
    if (origin == TSeekOrigin::soCurrent)
        base = pos_;
    else if (origin == TSeekOrigin::soEnd)
        base = static_cast<int64_t>(data_.size());
    // A negative target is clamped to 0, but a target beyond the end is kept; e.g. on 4 bytes,
    // Seek(10, soBeginning) returns 10.
    pos_ = std::max<int64_t>(0, base + offset);
    return pos_;
}

void TMemoryStream::SetSize(int64_t newSize)
{
    data_.resize(static_cast<size_t>(std::max<int64_t>(0, newSize)));
    // A position past the new end is pulled back to it.
    pos_ = std::min<int64_t>(pos_, newSize);
}

TFileStream::TFileStream(const std::string& path, Mode mode)
{
    int flags = O_RDONLY;
    if (mode == Mode::OpenReadWrite)
        flags = O_RDWR;
    else if (mode == Mode::Create)
        flags = O_RDWR | O_CREAT | O_TRUNC;
    // O_CLOEXEC keeps the descriptor out of child programs; mode 0644 matters only when Create
    // makes a new file.
    fd_.Reset(::open(path.c_str(), flags | O_CLOEXEC, 0644));
    if (!fd_) {
        // The message names the action from the mode and appends the system's text for errno.
        const char* what = mode == Mode::Create ? "Cannot create file" : "Cannot open file";
        throw EFileError(Format("%s \"%s\". %s", what, path.c_str(), std::strerror(errno)));
    }
}

int32_t TFileStream::Read(void* buffer, int32_t count)
{
    if (count <= 0)
        return 0;
    ssize_t n;
    do {
        // A read interrupted by a signal is retried; any other error is reported as 0, which
        // ReadFully takes as end of data.
        n = ::read(fd_.Get(), buffer, static_cast<size_t>(count));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? 0 : static_cast<int32_t>(n);
}

int32_t TFileStream::Write(const void* buffer, int32_t count)
{
    if (count <= 0)
        return 0;
    ssize_t n;
    do {
        n = ::write(fd_.Get(), buffer, static_cast<size_t>(count));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? 0 : static_cast<int32_t>(n);
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin)
{
    const int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
                       : origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                          : SEEK_END;
    const off_t r = ::lseek(fd_.Get(), offset, whence);
    // An lseek failure comes back as -1 rather than as an exception.
    return r < 0 ? -1 : r;
}

void TFileStream::SetSize(int64_t newSize)
{
    // ftruncate both shortens and lengthens; added bytes read as zero.
    if (::ftruncate(fd_.Get(), newSize) != 0)
        throw EFileError(Format("Cannot set the file size. %s", std::strerror(errno)));
}
