#include "platform/core/AtomicFile.hpp"

#include "platform/core/Exception.hpp"
#include "platform/core/FileDescriptor.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::string DirectoryOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

[[noreturn]] void Fail(const char* what, const std::string& path, int error)
{
    throw EFileError(Format("%s \"%s\". %s", what, path.c_str(), std::strerror(error)));
}

// Owns the temporary file until it has been renamed into place.
class TempFile {
public:
    explicit TempFile(const std::string& path)
    {
        static std::atomic<unsigned> counter{0};
        // O_EXCL with a name no other writer of this process or another one uses;
        // a leftover of a crashed run only costs a retry.
        for (int attempt = 0; attempt < 100; ++attempt) {
            name_ = Format("%s.tmp.%ld.%u", path.c_str(), static_cast<long>(::getpid()), counter++);
            fd_.Reset(::open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (fd_ || errno != EEXIST)
                break;
        }
        if (!fd_)
            Fail("Cannot create file", path, errno);
    }
    ~TempFile()
    {
        fd_.Reset();
        if (!name_.empty())
            ::unlink(name_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int Fd() const { return fd_.Get(); }
    const std::string& Name() const { return name_; }
    // Closes the descriptor; returns the close error, 0 on success.
    int Close()
    {
        return fd_.Close() == 0 ? 0 : errno;
    }
    // The file is in place: nothing is left to remove.
    void Release() { name_.clear(); }

private:
    std::string name_;
    TFileDescriptor fd_;
};

}  // namespace

void WriteFileAtomically(const std::string& path, const std::string& bytes)
{
    TempFile temp(path);

    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(temp.Fd(), p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            Fail("Cannot write file", path, errno);
        }
        if (n == 0)
            Fail("Cannot write file", path, ENOSPC);
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(temp.Fd()) != 0)
        Fail("Cannot write file", path, errno);
    if (const int error = temp.Close(); error != 0)
        Fail("Cannot write file", path, error);
    if (::rename(temp.Name().c_str(), path.c_str()) != 0)
        Fail("Cannot replace file", path, errno);
    temp.Release();

    // Makes the rename itself durable. Some file systems refuse fsync on a
    // directory; the file is in place either way, so that is not a failure.
    const TFileDescriptor dir(::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir)
        ::fsync(dir.Get());
}
