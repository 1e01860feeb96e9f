/*
 * Imitates a serial device on a pseudo-terminal: the program under test opens the slave side,
 * while this object writes to and reads from the master side. A reader thread does all the
 * reading: it polls the master and an eventfd, appends what arrives to pending_, and Parse cuts
 * complete frames out of it and can log each to a file. Other methods change the shared state
 * under mutex_ and then call Wake so that the reader rebuilds its poll set. Hangup has the reader
 * close the master and waits on changed_ for that; Replug then installs a new pseudo-terminal
 * pair.
 */
#include "tools/FakeRemote.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

namespace {

size_t FrameLength(uint8_t type)
{
    // 0 marks an unknown type, which Parse treats as no frame header at all.
    switch (type) {
    case 1:
        return 1284;
    case 2:
        return 1156;
    case 3:
    case 4:
        return 8;
    default:
        return 0;
    }
}

}  // namespace

void TFakeRemote::OpenPseudoTerminal(int& master, int& slave, std::string& slavePath)
{
    // Each step throws on failure; m and s hand their descriptors to the caller only after every
    // step has succeeded.
    TFileDescriptor m(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!m || grantpt(m.Get()) != 0 || unlockpt(m.Get()) != 0)
        throw std::runtime_error(std::string("fake remote: no pseudo-terminal: ") + std::strerror(errno));
    char name[128] = {};
    // ptsname_r fills the caller's buffer rather than a shared static one.
    if (ptsname_r(m.Get(), name, sizeof name) != 0)
        throw std::runtime_error("fake remote: ptsname failed");
    // The slave side is opened at once and kept open, so the master reports no hang-up before the
    // program has opened the port.
    TFileDescriptor s(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!s)
        throw std::runtime_error(std::string("fake remote: cannot open ") + name + ": " + std::strerror(errno));
    // Raw from the start, so that nothing is echoed before the port is configured.
    termios t{};
    tcgetattr(s.Get(), &t);
    cfmakeraw(&t);
    tcsetattr(s.Get(), TCSANOW, &t);
    // With the master non-blocking, a full buffer makes write fail with EAGAIN, which Send and
    // TrySend handle, instead of stalling the caller.
    fcntl(m.Get(), F_SETFL, fcntl(m.Get(), F_GETFL) | O_NONBLOCK);
    slavePath = name;
    master = m.Release();
    slave = s.Release();
}

TFakeRemote::TFakeRemote()
{
    int master = -1;
    // master_ is atomic and cannot bind to an int&, hence the local.
    OpenPseudoTerminal(master, slave_, slavePath_);
    master_ = master;
    wake_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // The thread starts last, after wake_ exists, because ReaderLoop polls it on its first pass.
    reader_ = std::thread([this] { ReaderLoop(); });
}

TFakeRemote::~TFakeRemote()
{
    {
        std::lock_guard lock(mutex_);
        // stop_ is set under the lock and Wake breaks the reader out of poll; join comes before
        // the closes, so the reader is done with every descriptor first.
        stop_ = true;
    }
    Wake();
    reader_.join();
    if (!link_.empty())
        unlink(link_.c_str());
    if (master_ >= 0)
        close(master_.load());
    if (slave_ >= 0)
        close(slave_);
}

double TFakeRemote::NowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 2 s and 500000 ns give 2000.5 ms.
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void TFakeRemote::LinkAs(const std::string& path)
{
    // symlink fails on an existing path, so whatever is there is removed first.
    unlink(path.c_str());
    if (symlink(slavePath_.c_str(), path.c_str()) != 0)
        throw std::runtime_error("fake remote: cannot link " + path + ": " + std::strerror(errno));
    link_ = path;
}

void TFakeRemote::RecordTo(const std::string& path)
{
    std::lock_guard lock(mutex_);
    recordPath_ = path;
}

void TFakeRemote::Send(const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // Partial writes advance done; on EAGAIN it waits up to 100 ms for room and tries again;
        // any other failure, including a master already closed by a hang-up, ends the call with
        // the rest unsent.
        const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{master_, POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            return;  // hung up
        }
    }
}

size_t TFakeRemote::TrySend(const std::string& bytes)
{
    // A single write: 0 when the buffer is full or the master is closed.
    const ssize_t n = write(master_, bytes.data(), bytes.size());
    return n > 0 ? static_cast<size_t>(n) : 0;
}

void TFakeRemote::SetReading(bool on)
{
    {
        std::lock_guard lock(mutex_);
        reading_ = on;
    }
    // Wake makes the reader poll again with or without the master, so the change takes effect at
    // once.
    Wake();
}

void TFakeRemote::Hangup()
{
    {
        std::lock_guard lock(mutex_);
        hungUp_ = true;
    }
    Wake();
    // The reader stops using the master once it sees hungUp_; wait for that.
    std::unique_lock lock(mutex_);
    // Returns at once if the master is already closed; stop_ also ends the wait, so it cannot hang
    // during destruction.
    changed_.wait(lock, [this] { return master_ < 0 || stop_; });
}

void TFakeRemote::Replug()
{
    Hangup();
    int master = -1;
    int slave = -1;
    std::string path;
    // The old slave side stays open until the link has moved, so that its
    // number cannot be handed to the new one.
    OpenPseudoTerminal(master, slave, path);
    if (!link_.empty()) {
        // The new link is made under a temporary name and renamed over the old one, so the path
        // always points at one slave side or the other.
        const std::string temp = link_ + ".replug";
        unlink(temp.c_str());
        if (symlink(path.c_str(), temp.c_str()) != 0 || rename(temp.c_str(), link_.c_str()) != 0) {
            close(master);
            close(slave);
            throw std::runtime_error("fake remote: cannot link " + link_ + ": " + std::strerror(errno));
        }
    }
    int oldSlave = -1;
    {
        std::lock_guard lock(mutex_);
        oldSlave = slave_;
        slave_ = slave;
        slavePath_ = path;
        // Clearing pending_ drops a frame cut off by the hang-up; with hungUp_ false the reader
        // takes up the new master after the Wake below.
        pending_.clear();
        hungUp_ = false;
        master_ = master;
    }
    if (oldSlave >= 0)
        close(oldSlave);
    Wake();
}

void TFakeRemote::Wake()
{
    // Adds 1 to the eventfd counter, making it readable; the result is ignored, as one pending
    // wake-up is enough.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_.Get(), &one, sizeof one);
}

void TFakeRemote::ReaderLoop()
{
    std::vector<uint8_t> buf(65536);
    for (;;) {
        bool reading = false;
        int master = -1;
        {
            std::lock_guard lock(mutex_);
            if (stop_)
                return;
            // The master is closed here on the reader thread, under the lock, so no poll or read
            // is using it when it goes; changed_ releases Hangup.
            if (hungUp_ && master_ >= 0) {
                close(master_.load());
                master_ = -1;
                changed_.notify_all();
            }
            master = master_;
            // The state is copied under the lock and poll runs without it; with reading off only
            // the eventfd is polled, so written bytes stay in the terminal's buffers.
            reading = reading_ && master >= 0;
        }
        pollfd fds[2] = {{wake_.Get(), POLLIN, 0}, {master, static_cast<short>(reading ? POLLIN : 0), 0}};
        if (poll(fds, reading ? 2 : 1, -1) < 0 && errno != EINTR)
            return;
        if (fds[0].revents & POLLIN) {
            uint64_t v = 0;
            // Reading the eventfd resets its counter to zero, so the next poll blocks again.
            [[maybe_unused]] const ssize_t n = read(wake_.Get(), &v, sizeof v);
        }
        // POLLHUP and POLLERR also lead to a read, whose result then tells data from end of file.
        if (!reading || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        const ssize_t n = read(master, buf.data(), buf.size());
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            // No slave side open any more (cannot happen while slave_ is open).
            std::unique_lock lock(mutex_);
            // Rather than polling a master that keeps reporting end of file, the reader sleeps
            // until a stop or a hang-up is requested.
            changed_.wait(lock, [this] { return stop_ || hungUp_; });
            continue;
        }
        // The time is taken once per read, so every frame completed by this read gets the time its
        // last chunk arrived.
        const double now = NowMs();
        std::lock_guard lock(mutex_);
        pending_.insert(pending_.end(), buf.begin(), buf.begin() + n);
        received_ += static_cast<size_t>(n);
        all_.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
        Parse(now);
        changed_.notify_all();
    }
}

// Under mutex_.
void TFakeRemote::Parse(double timeMs)
{
    // pos walks pending_ while a whole 4-byte header still fits. Example: pending_ holding an
    // 8-byte type-4 frame followed by "zz": the frame is taken at 0, pos becomes 8, and the 2
    // bytes left are fewer than 4, so they stay in pending_, not yet counted as stray.
    size_t pos = 0;
    size_t stray = 0;
    while (pending_.size() - pos >= 4) {
        // A byte that starts no known header counts as one stray byte, and the scan moves on by
        // one.
        if (pending_[pos] != 0xA5 || pending_[pos + 1] != 0xA6 || pending_[pos + 2] != 0xA7 ||
            FrameLength(pending_[pos + 3]) == 0) {
            ++pos;
            ++stray;
            continue;
        }
        const size_t len = FrameLength(pending_[pos + 3]);
        // An incomplete frame stays in pending_ until a later read completes it.
        if (pending_.size() - pos < len)
            break;
        TFrame f;
        f.type = pending_[pos + 3];
        f.bytes.assign(pending_.begin() + static_cast<long>(pos), pending_.begin() + static_cast<long>(pos + len));
        f.timeMs = timeMs;
        pos += len;
        if (!recordPath_.empty()) {
            std::string hex;
            char b[4];
            // Bytes 4 to 19, the first 16 after the header; a type-4 frame has 4 of them, giving 8
            // hex digits.
            for (size_t i = 4; i < f.bytes.size() && i < 20; ++i) {
                std::snprintf(b, sizeof b, "%02x", f.bytes[i]);
                hex += b;
            }
            char line[128];
            std::snprintf(line, sizeof line, "%.3f %u %zu %s", timeMs, f.type, f.bytes.size(), hex.c_str());
            Log(line);
        }
        frames_.push_back(std::move(f));
    }
    if (stray > 0) {
        stray_ += stray;
        if (!recordPath_.empty()) {
            char line[64];
            std::snprintf(line, sizeof line, "%.3f stray %zu", timeMs, stray);
            Log(line);
        }
    }
    // Only bytes consumed as frames or stray are removed; the tail waits for the next Parse.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(pos));
}

// Under mutex_.
void TFakeRemote::Log(const std::string& line)
{
    // The file is opened per line in append mode, so each line is written out when Log returns; if
    // it cannot be opened, the line is dropped.
    if (FILE* f = std::fopen(recordPath_.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

std::vector<TFakeRemote::TFrame> TFakeRemote::Frames() const
{
    std::lock_guard lock(mutex_);
    // The copy is taken under the lock, so the caller gets a consistent snapshot while the reader
    // goes on.
    return frames_;
}

size_t TFakeRemote::FrameCount() const
{
    std::lock_guard lock(mutex_);
    return frames_.size();
}

size_t TFakeRemote::StrayBytes() const
{
    std::lock_guard lock(mutex_);
    return stray_;
}

size_t TFakeRemote::ReceivedBytes() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

std::string TFakeRemote::ReceivedData() const
{
    std::lock_guard lock(mutex_);
    return all_;
}

bool TFakeRemote::WaitFrames(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    // The predicate is checked under the lock, and again after each notify from ReaderLoop; false
    // when the time-out passes first.
    return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
}

bool TFakeRemote::WaitBytes(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return received_ >= n; });
}
