/*
 * Opens a serial device as a raw, exclusively locked, non-blocking descriptor and runs a receive
 * thread on it. Open maps the port name to a path, applies the options' control block through
 * termios, and starts a TComRxThread that polls the descriptor and an eventfd; bytes go through
 * TComInputFilter to the handlers, directly or via a dispatcher on the main thread while the
 * receive thread waits. An optional watcher thread reports modem-line changes through the same
 * eventfd. Writes not taken at once are finished by the receive thread, writeDone_ admitting one
 * writer at a time.
 */
#include "shared/serial/ComRx.hpp"

#include "platform/core/System.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

// Sets a rate that has no Bxxx constant (ComBaud.cpp); false when refused.
bool ComSetCustomBaudRate(int fd, uint32_t rate);

EComSetOptions::EComSetOptions()
    : Exception("Unable to configure selected comunications port with the specified options!")
{
}

EComPortInUse::EComPortInUse()
    : Exception("The request could not be completed because the specified comunications port in currently in use!")
{
}

EComInvalidPort::EComInvalidPort()
    : Exception("The request could not be completed because the specified comunications port could not be accessed!")
{
}

namespace {

// One read delivers at most this many bytes to the handlers in one call.
constexpr size_t kReceiveBufferSize = 65536;

// Process-wide fallback for every port with SyncCallbacks and no Dispatcher of its own; set
// through SetMainThreadDispatcher.
IComDispatcher* g_mainThreadDispatcher = nullptr;

// The receive thread whose handed-over call runs on this thread, if any.
thread_local const TComRxThread* tl_handOverOf = nullptr;

// Interrupts the modem-line watcher's TIOCMIWAIT. The handler does nothing;
// it is installed without SA_RESTART so that the ioctl returns EINTR.
int ModemWakeSignal()
{
    // SIGRTMAX is a run-time value in glibc, so the signal number comes from a function rather
    // than a constant.
    return SIGRTMAX - 1;
}

void NoOpSignalHandler(int) {}

bool InstallModemWakeSignal()
{
    // Decided once per process by a static local; every later call returns the same answer.
    static const bool installed = [] {
        struct sigaction old{};
        if (sigaction(ModemWakeSignal(), nullptr, &old) != 0)
            return false;
        // Our own handler is already installed, by an earlier port.
        if (old.sa_handler == NoOpSignalHandler)
            return true;
        // Another handler or an SA_SIGINFO handler is in place: it is left alone and the modem
        // watch is not started.
        if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL)
            return false;  // the program uses this signal itself
        struct sigaction sa{};
        sa.sa_handler = NoOpSignalHandler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        return sigaction(ModemWakeSignal(), &sa, nullptr) == 0;
    }();
    return installed;
}

bool StandardSpeed(uint32_t rate, speed_t& speed)
{
    // Any rate not listed, such as 250000, goes through ComSetCustomBaudRate after tcsetattr.
    switch (rate) {
    case 50: speed = B50; return true;
    case 75: speed = B75; return true;
    case 110: speed = B110; return true;
    case 134: speed = B134; return true;
    case 150: speed = B150; return true;
    case 200: speed = B200; return true;
    case 300: speed = B300; return true;
    case 600: speed = B600; return true;
    case 1200: speed = B1200; return true;
    case 1800: speed = B1800; return true;
    case 2400: speed = B2400; return true;
    case 4800: speed = B4800; return true;
    case 9600: speed = B9600; return true;
    case 19200: speed = B19200; return true;
    case 38400: speed = B38400; return true;
    case 57600: speed = B57600; return true;
    case 115200: speed = B115200; return true;
    case 230400: speed = B230400; return true;
    case 460800: speed = B460800; return true;
    case 500000: speed = B500000; return true;
    case 576000: speed = B576000; return true;
    case 921600: speed = B921600; return true;
    default: return false;
    }
}

// Raw mode from the control block: no echo, no line-end translation, no
// signals, every byte as it comes. DSR flow, DSR sensitivity, DTR handshake,
// RTS toggle, the abort-on-error flag, the EOF and event characters and the
// queue sizes have no termios counterpart and are kept in the options only.
bool Configure(int fd, const TComOptions& options)
{
    const TComDcb& dcb = options.Dcb();
    // Accepted ranges: nonzero rate, ByteSize 5..8, StopBits 0..2, Parity 0..4; anything else
    // makes Open throw EComSetOptions.
    if (dcb.BaudRate == 0 || dcb.ByteSize < 5 || dcb.ByteSize > 8 || dcb.StopBits > 2 || dcb.Parity > 4)
        return false;

    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return false;

    // Every input translation, parity check and software flow flag is cleared first; only what the
    // block asks for is set again below.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                        IXANY | INPCK | IGNPAR | IUCLC | IMAXBEL);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= CREAD | CLOCAL;
    // A read returns as soon as one byte is there; the descriptor is non-blocking anyway, so
    // waiting happens in poll.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;

    switch (dcb.ByteSize) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    // The range check above leaves only 8 for the default branch.
    default: t.c_cflag |= CS8; break;
    }
    if (dcb.StopBits != 0)
        t.c_cflag |= CSTOPB;  // one and a half and two stop bits
    // Parity needs both the flag and a nonzero Parity: 1 odd, 2 even (PARENB alone), 3 mark, 4
    // space.
    if ((dcb.Flags & ComDcbFlag::Parity) && dcb.Parity != 0) {
        t.c_cflag |= PARENB;
        t.c_iflag |= INPCK;
        if (dcb.Parity == 1)
            t.c_cflag |= PARODD;
        else if (dcb.Parity == 3)
            t.c_cflag |= CMSPAR | PARODD;
        else if (dcb.Parity == 4)
            t.c_cflag |= CMSPAR;
    }
    if (dcb.Flags & ComDcbFlag::ErrorChar)
        t.c_iflag |= INPCK | PARMRK;
    const uint32_t rts = (dcb.Flags & ComDcbFlag::RtsControlMask) >> ComDcbFlag::RtsControlShift;
    // Hardware flow in either direction sets CRTSCTS, and RTS is then not driven by hand below.
    if ((dcb.Flags & ComDcbFlag::OutxCtsFlow) || rts == Com_rtsHandshake)
        t.c_cflag |= CRTSCTS;
    if (dcb.Flags & ComDcbFlag::OutX)
        t.c_iflag |= IXON;
    if (dcb.Flags & ComDcbFlag::InX)
        t.c_iflag |= IXOFF;
    // XON and XOFF characters are stored even when neither software flow flag is set.
    t.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
    t.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);

    speed_t speed{};
    const bool standard = StandardSpeed(dcb.BaudRate, speed);
    // Standard rates go into the termios block before tcsetattr; a custom rate is set after it
    // because the termios2 call reads back the applied settings and changes only the rate.
    if (standard && (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0))
        return false;
    if (tcsetattr(fd, TCSANOW, &t) != 0)
        return false;
    // On failure here the other settings stay applied to the descriptor, which Open then closes.
    if (!standard && !ComSetCustomBaudRate(fd, dcb.BaudRate))
        return false;

    // DTR and RTS, where the device has them (a pseudo-terminal has not).
    const uint32_t dtr = (dcb.Flags & ComDcbFlag::DtrControlMask) >> ComDcbFlag::DtrControlShift;
    int bit = TIOCM_DTR;
    // Results ignored, so a device without modem lines still configures.
    ioctl(fd, dtr == Com_dtrDisabled ? TIOCMBIC : TIOCMBIS, &bit);
    if (rts != Com_rtsHandshake) {
        bit = TIOCM_RTS;
        ioctl(fd, rts == Com_rtsDisabled ? TIOCMBIC : TIOCMBIS, &bit);
    }
    return true;
}

bool IsHangUpEvent(short revents)
{
    return (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

std::string ComPortDevicePath(const std::string& portName)
{
    // Matches "COM" in any letter case followed by 1..9 digits (so stoul stays in range); "COM"
    // alone and any other name pass through unchanged as a device path.
    if (portName.size() > 3 && strncasecmp(portName.c_str(), "COM", 3) == 0 &&
        portName.find_first_not_of("0123456789", 3) == std::string::npos && portName.size() <= 3 + 9) {
        const unsigned long n = std::stoul(portName.substr(3));
        // "COM0" gives an empty path, which Open turns into EComInvalidPort.
        if (n == 0)
            return std::string();
        std::string dir = GetEnv("ZANDORPLAY_PORT_DIR");
        if (dir.empty())
            dir = "/etc/zandorplay/ports";
        const std::string alias = dir + "/COM" + std::to_string(n);
        struct stat st{};
        // lstat, so an alias that is a dangling link still counts. Example: "com3" gives dir/COM3
        // if it exists, else /dev/ttyS2.
        if (lstat(alias.c_str(), &st) == 0)
            return alias;
        return "/dev/ttyS" + std::to_string(n - 1);
    }
    return portName;
}

// Compacts the buffer in place and returns the new length; out never passes i. marked_ survives
// between calls, so a mark sequence split across two reads is still recognised.
size_t TComInputFilter::Apply(uint8_t* data, size_t count)
{
    size_t out = 0;
    auto keep = [&](uint8_t b) {
        if (!(discardNulls_ && b == 0))
            data[out++] = b;
    };
    for (size_t i = 0; i < count; ++i) {
        const uint8_t b = data[i];
        if (!replaceErrors_) {
            // Without error replacement every byte is kept except NULs when they are discarded.
            keep(b);
            continue;
        }
        switch (marked_) {
        case 0:
            // Examples with replacement on: FF FF 41 gives FF 41, FF 00 58 gives errorChar_, FF 42
            // gives FF 42.
            if (b == 0xFF)
                marked_ = 1;
            else
                keep(b);
            break;
        case 1:
            if (b == 0xFF) {
                marked_ = 0;
                keep(0xFF);
            } else if (b == 0x00) {
                marked_ = 2;
            } else {
                marked_ = 0;
                keep(0xFF);
                keep(b);
            }
            break;
        // State 2: this is the byte that arrived with the error, and it is replaced; an errorChar_
        // of 0 is itself dropped when NULs are discarded.
        default:
            marked_ = 0;
            keep(errorChar_);
            break;
        }
    }
    return out;
}

// A call handed over to the main thread. Only the receive thread and the
// posted call touch it; the posted call keeps it alive, so a call that runs
// after its port closed finds it cancelled and does nothing.
struct TComHandOver {
    // Queued until the main thread starts it; the waiting receive thread may switch it to
    // Cancelled, after which Run does nothing.
    enum class State { Queued, Running, Done, Cancelled };

    std::mutex mutex;  // guards state
    std::condition_variable cond;
    State state = State::Queued;
    const TComRxThread* thread = nullptr;  // identity only
    std::function<void(TComHandOver&)> call;
    // In/out value for the handler's bool argument, copied back to the caller only when the call
    // finished.
    bool flag = false;
    // Exception thrown by the call, rethrown on the receive thread by Call.
    std::exception_ptr error;

    static void Run(const std::shared_ptr<TComHandOver>& h)
    {
        {
            std::lock_guard lock(h->mutex);
            // A cancelled hand-over is dropped without running.
            if (h->state != State::Queued)
                return;
            h->state = State::Running;
        }
        // Saved and restored so nested hand-overs keep the right mark; Close reads it to learn it
        // runs inside this thread's handler.
        const TComRxThread* outer = tl_handOverOf;
        tl_handOverOf = h->thread;
        try {
            h->call(*h);
        } catch (...) {
            h->error = std::current_exception();
        }
        tl_handOverOf = outer;
        {
            std::lock_guard lock(h->mutex);
            h->state = State::Done;
            // Notified under the lock so the waiting receive thread cannot miss it.
            h->cond.notify_all();
        }
    }
};

TComRxThread::TComRxThread(TComRx& owner, int fd, IComDispatcher* dispatcher, THandlers handlers,
                           TComInputFilter filter)
    : owner_(owner),
      fd_(fd),
      dispatcher_(dispatcher),
      handlers_(std::make_shared<const THandlers>(std::move(handlers))),
      filter_(filter),
      stop_(std::make_shared<std::atomic<bool>>(false)),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      buffer_(kReceiveBufferSize)
{
    // Throwing here makes Open fail before the port is stored, so Open's own descriptor closes.
    if (!wakeFd_)
        throw Exception(Format("Unable to create the wake-up descriptor of the serial receive thread: %s.",
                               std::strerror(errno)));
}

TComRxThread::~TComRxThread()
{
    // Stop and wake first, then join the receive thread, then end the watcher.
    RequestStop(false);
    TerminateAndWait();
    StopModemWatch();
}

void TComRxThread::RequestStop(bool fromHandler)
{
    // Lets Call stop waiting for a running hand-over that is itself the one closing the port.
    if (fromHandler)
        stopFromHandler_ = true;
    stop_->store(true);
    Terminate();
    Wake();
    // Wakes a Call waiting on the current hand-over so its predicate sees the stop.
    std::lock_guard lock(handOverMutex_);
    if (current_) {
        std::lock_guard handLock(current_->mutex);
        current_->cond.notify_all();
    }
}

void TComRxThread::Wake()
{
    const uint64_t one = 1;
    // Adds to the eventfd counter; the result is ignored because a counter that cannot grow is
    // already readable.
    [[maybe_unused]] const ssize_t n = write(wakeFd_.Get(), &one, sizeof one);
}

void TComRxThread::Execute()
{
    threadId_ = std::this_thread::get_id();
    // Terminate requested before the thread started.
    if (Terminated())
        stop_->store(true);
    // Ends the watcher however Execute leaves.
    struct WatchGuard {
        TComRxThread& t;
        ~WatchGuard() { t.StopModemWatch(); }
    } watchGuard{*this};
    StartModemWatch();

    while (!Stopping()) {
        pollfd fds[2] = {};
        fds[0].fd = fd_;
        // POLLOUT only while a write remainder is queued; a writable port would otherwise end
        // every poll at once.
        fds[0].events = static_cast<short>(POLLIN | (owner_.TxPending() ? POLLOUT : 0));
        fds[1].fd = wakeFd_.Get();
        fds[1].events = POLLIN;
        // Waits without limit; only the port or the eventfd (stop, modem event, new write
        // remainder) end the wait.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            Fail(errno);
            break;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            // Reading resets the counter so the eventfd stops being readable.
            [[maybe_unused]] const ssize_t n = read(wakeFd_.Get(), &count, sizeof count);
        }
        if (Stopping())
            break;
        // Takes and clears every event the watcher gathered since the last pass, so several
        // changes arrive in one call.
        if (const uint8_t bits = modemEvents_.exchange(0); bits != 0) {
            const TComModemEvents events(bits);
            const auto handlers = handlers_;
            if (handlers->OnModemSignal)
                Call([handlers, events](TComHandOver& h) {
                    handlers->OnModemSignal(const_cast<TComRxThread*>(h.thread), events);
                });
            if (Stopping())
                break;
        }
        // A queued write remainder is sent before reading.
        if (fds[0].revents & POLLOUT)
            owner_.ContinueWrite(fd_);
        // Hang-up and error also go through ReadWaiting, so bytes still buffered are delivered
        // before the failure is reported.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
            if (!ReadWaiting(fds[0].revents))
                break;
        }
    }
}

bool TComRxThread::ReadWaiting(short revents)
{
    for (;;) {
        if (Stopping())
            return false;
        // Loops until EAGAIN so one wake-up drains the port; each chunk up to the buffer size is
        // delivered separately.
        const ssize_t n = read(fd_, buffer_.data(), buffer_.size());
        if (n > 0) {
            Deliver(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Nothing left to read. A hang-up that reads nothing would make
            // poll() return at once for ever: end here.
            if (IsHangUpEvent(revents))
                return Fail(EIO);
            return true;
        }
        // End of file (a terminal that hung up) or a failed read (EIO when the
        // device went away).
        return Fail(n == 0 ? EIO : errno);
    }
}

void TComRxThread::Deliver(size_t count)
{
    // The filter may drop every byte, for example a run of discarded NULs.
    count = filter_.Apply(buffer_.data(), count);
    if (count == 0)
        return;
    const auto handlers = handlers_;
    if (!handlers->OnDataBlock && !handlers->OnData)
        return;
    // Without a dispatcher the handlers run on this thread on buffer_ itself, which the next read
    // overwrites.
    if (!dispatcher_) {
        if (handlers->OnDataBlock)
            handlers->OnDataBlock(this, buffer_.data(), static_cast<unsigned>(count));
        if (handlers->OnData) {
            // The per-byte loop stops once a stop is requested, for example by a handler that
            // closed the port.
            for (size_t i = 0; i < count && !Stopping(); ++i)
                handlers->OnData(this, buffer_[i]);
        }
        return;
    }
    auto data = std::make_shared<std::vector<uint8_t>>(buffer_.begin(), buffer_.begin() + static_cast<long>(count));
    const auto stop = stop_;
    Call([handlers, data, stop](TComHandOver& h) {
        auto* sender = const_cast<TComRxThread*>(h.thread);
        if (handlers->OnDataBlock)
            handlers->OnDataBlock(sender, data->data(), static_cast<unsigned>(data->size()));
        if (handlers->OnData) {
            // The shared stop flag is checked per byte, as in the direct path.
            for (size_t i = 0; i < data->size() && !stop->load(); ++i)
                handlers->OnData(sender, (*data)[i]);
        }
    });
}

bool TComRxThread::Fail(int error)
{
    // Errors after a stop are not reported; false ends the read loop either way.
    if (Stopping())
        return false;
    LastError = error;
    const auto handlers = handlers_;
    if (handlers->OnError) {
        bool abort = false;
        Call([handlers, error](TComHandOver& h) {
            handlers->OnError(const_cast<TComRxThread*>(h.thread), error, h.flag);
        }, &abort);
    }
    // Nothing more can be read from this descriptor: the thread ends whatever
    // the handler answered.
    return false;
}

bool TComRxThread::Call(std::function<void(TComHandOver&)> call, bool* flag)
{
    // No dispatcher: runs at once on this thread with a hand-over on the stack and always counts
    // as done.
    if (!dispatcher_) {
        TComHandOver h;
        h.thread = this;
        h.flag = flag ? *flag : false;
        call(h);
        if (flag)
            *flag = h.flag;
        return true;
    }

    auto h = std::make_shared<TComHandOver>();
    h->thread = this;
    h->call = std::move(call);
    h->flag = flag ? *flag : false;
    {
        std::lock_guard lock(handOverMutex_);
        // Published so RequestStop from another thread can wake the wait below.
        current_ = h;
    }
    dispatcher_->Post([h] { TComHandOver::Run(h); });

    bool done = false;
    {
        std::unique_lock lock(h->mutex);
        using S = TComHandOver::State;
        // A call still queued is cancelled when the port closes. One that runs
        // is waited for, unless it is the one closing the port.
        h->cond.wait(lock, [&] {
            // A stop while Queued cancels the call; a stop while Running ends the wait only when
            // the stop came from a handler, leaving that call running on the main thread.
            return h->state == S::Done || h->state == S::Cancelled ||
                   (stop_->load() && (h->state == S::Queued || stopFromHandler_.load()));
        });
        // Cancelled under the lock, so Run sees it before it can switch to Running.
        if (h->state == S::Queued)
            h->state = S::Cancelled;
        done = h->state == S::Done;
    }
    {
        std::lock_guard lock(handOverMutex_);
        current_.reset();
    }
    if (done) {
        if (flag)
            *flag = h->flag;
        if (h->error)
            std::rethrow_exception(h->error);
    }
    // False when cancelled or abandoned; flag and exception are taken only from a finished call.
    return done;
}

void TComRxThread::StartModemWatch()
{
    // No watcher is started without a modem handler.
    if (!handlers_->OnModemSignal)
        return;
    int lines = 0;
    // Probes the lines first, as ModemWatch does again on its own thread.
    if (ioctl(fd_, TIOCMGET, &lines) != 0)
        return;  // the device reports no modem lines
    if (!InstallModemWakeSignal())
        return;
    {
        std::lock_guard lock(modemMutex_);
        modemDone_ = false;
    }
    // Runs until stop_ is set or the device fails; the end is marked through modemDone_ so
    // StopModemWatch knows when to stop signalling.
    modemThread_ = std::thread([this] {
        try {
            ModemWatch();
        } catch (...) {
        }
        std::lock_guard lock(modemMutex_);
        modemDone_ = true;
        modemDoneCond_.notify_all();
    });
}

void TComRxThread::StopModemWatch()
{
    if (!modemThread_.joinable())
        return;
    // Set first so the watcher ends once its ioctl is interrupted.
    stop_->store(true);
    std::unique_lock lock(modemMutex_);
    while (!modemDone_) {
        // The signal may land just before the ioctl starts: repeat it.
        pthread_kill(modemThread_.native_handle(), ModemWakeSignal());
        // Re-sends the signal every 20 ms until the watcher reports it has ended.
        modemDoneCond_.wait_for(lock, std::chrono::milliseconds(20));
    }
    lock.unlock();
    modemThread_.join();
}

void TComRxThread::ModemWatch()
{
    int lines = 0;
    if (ioctl(fd_, TIOCMGET, &lines) != 0)
        return;
    serial_icounter_struct base{};
    // Interrupt counters let a line that changed and changed back before TIOCMGET, such as a short
    // ring pulse, still be reported.
    const bool counters = ioctl(fd_, TIOCGICOUNT, &base) == 0;
    while (!stop_->load()) {
        // Blocks until one of the four lines changes; EINTR from the wake signal goes back to
        // check stop_.
        if (ioctl(fd_, TIOCMIWAIT, TIOCM_RNG | TIOCM_DSR | TIOCM_CD | TIOCM_CTS) != 0) {
            if (errno == EINTR)
                continue;
            return;  // not supported, or the device went away
        }
        int now = 0;
        if (ioctl(fd_, TIOCMGET, &now) != 0)
            return;
        // XOR leaves set the lines whose level differs from the last reading.
        const int changed = lines ^ now;
        lines = now;
        TComModemEvents events;
        if (changed & TIOCM_RNG)
            events.Include(cme_RING);
        if (changed & TIOCM_CTS)
            events.Include(cme_CTS);
        if (changed & TIOCM_DSR)
            events.Include(cme_DSR);
        if (changed & TIOCM_CD)
            events.Include(cme_RLSD);
        serial_icounter_struct cur{};
        if (counters && ioctl(fd_, TIOCGICOUNT, &cur) == 0) {
            if (cur.rng != base.rng)
                events.Include(cme_RING);
            if (cur.cts != base.cts)
                events.Include(cme_CTS);
            if (cur.dsr != base.dsr)
                events.Include(cme_DSR);
            if (cur.dcd != base.dcd)
                events.Include(cme_RLSD);
            base = cur;
        }
        if (!events.Empty()) {
            // Merged with events the receive loop has not taken yet, then the loop is woken.
            modemEvents_.fetch_or(events.Bits());
            Wake();
        }
    }
}

TComRx::TComRx() = default;

TComRx::~TComRx()
{
    // Closes, then deletes a thread left behind by a close from its own handler.
    Close();
    ReapZombie();
}

void TComRx::SetMainThreadDispatcher(IComDispatcher* dispatcher)
{
    // One setting for all ports and not locked; set it before ports open.
    g_mainThreadDispatcher = dispatcher;
}

bool TComRx::Active() const
{
    // While loading, the requested state is reported instead of the port's.
    if (loading_)
        return pendingActive_;
    std::lock_guard lock(portMutex_);
    return ActiveLocked();
}

bool TComRx::ActiveLocked() const
{
    // A thread that ended on its own, or a close in progress, counts as inactive.
    return thread_ && !threadEnded_.load() && !closing_;
}

void TComRx::SetActive(bool value)
{
    if (loading_) {
        pendingActive_ = value;
        return;
    }
    // Same state: a port can be inactive yet still hold its descriptor after a read error ended
    // the thread, and that is closed here.
    if (value == Active()) {
        bool open = false;
        {
            std::lock_guard lock(portMutex_);
            open = fd_ || thread_;
        }
        if (!value && open)
            Close();
        return;
    }
    if (value)
        Open();
    else
        Close();
}

void TComRx::BeginLoading()
{
    // SetActive calls are only recorded until Loaded.
    loading_ = true;
    pendingActive_ = false;
}

void TComRx::Loaded()
{
    if (!loading_)
        return;
    loading_ = false;
    if (pendingActive_)
        SetActive(true);
}

void TComRx::Open()
{
    // Reopening closes the current port first.
    Close();
    IComDispatcher* dispatcher = nullptr;
    if (SyncCallbacks) {
        // The port's own Dispatcher comes first, then the process-wide one.
        dispatcher = Dispatcher ? Dispatcher : g_mainThreadDispatcher;
        if (!dispatcher)
            throw Exception("The serial port \"" + PortName +
                            "\" cannot hand its events to the main thread: no dispatcher is set. Set a "
                            "dispatcher, or clear SyncCallbacks to receive on the port's own thread.");
    }

    const std::string path = ComPortDevicePath(PortName);
    int error = ENOENT;
    bool configureFailed = false;
    // Non-blocking, so reads and writes never wait; an empty path skips open and leaves ENOENT,
    // which gives EComInvalidPort.
    TFileDescriptor fd(path.empty() ? -1 : open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (!path.empty())
            error = errno;
    } else if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        // The exclusive flock refuses a second open that also locks, from any process; EWOULDBLOCK
        // becomes EBUSY and so EComPortInUse.
        error = errno == EWOULDBLOCK ? EBUSY : errno;
        fd.Reset();
    } else if (!Configure(fd.Get(), options_)) {
        configureFailed = true;
        fd.Reset();
    } else {
        // Further opens are refused (except for a privileged process, which
        // the lock above stops).
        ioctl(fd.Get(), TIOCEXCL);
    }

    if (!fd) {
        if (configureFailed)
            throw EComSetOptions();
        if (error == EBUSY || error == EACCES || error == EPERM)
            throw EComPortInUse();
        throw EComInvalidPort();
    }

    // Handlers are copied now; changing them later does not affect the running port.
    TComRxThread::THandlers handlers{OnData, OnDataBlock, OnModemSignal, OnError};
    const TComDcb& dcb = options_.Dcb();
    auto thread = std::make_unique<TComRxThread>(
        *this, fd.Get(), dispatcher, std::move(handlers),
        TComInputFilter((dcb.Flags & ComDcbFlag::Null) != 0, (dcb.Flags & ComDcbFlag::ErrorChar) != 0,
                        dcb.ErrorChar));
    thread->OnTerminate = [this](TThread* sender) { ThreadEnded(static_cast<TComRxThread*>(sender)); };
    {
        std::lock_guard lock(txMutex_);
        txPending_.clear();
        txOffset_ = 0;
    }
    // Set means no write is in progress.
    writeDone_.SetEvent();
    {
        std::lock_guard lock(portMutex_);
        fd_ = std::move(fd);
        threadEnded_ = false;
        closing_ = false;
        thread_ = std::move(thread);
        // Started under portMutex_, so ThreadEnded, which takes the same lock, cannot run before
        // thread_ is stored.
        thread_->Start();
    }
}

void TComRx::Close()
{
    // A zombie from an earlier close is deleted first.
    ReapZombie();
    TComRxThread* thread = nullptr;
    {
        std::lock_guard lock(portMutex_);
        // Makes Active and Write report false at once.
        closing_ = true;
        thread = thread_.get();
    }
    if (thread) {
        // True when Close runs on the receive thread, which cannot join itself.
        const bool self = thread->IsCurrentThread();
        // True when called from a hand-over of this thread on the main thread, so its Call stops
        // waiting.
        thread->RequestStop(tl_handOverOf == thread);
        if (self) {
            // Closed from its own handler: the thread returns from the handler,
            // sees the stop and ends without touching the port again; it is
            // joined later.
            thread->StopModemWatch();
        } else {
            thread->WaitFor();
        }
    }
    std::unique_ptr<TComRxThread> ended;
    {
        std::lock_guard lock(portMutex_);
        // A thread closing its own port is parked in zombie_ and deleted later by Close,
        // ReapZombie or the destructor from another thread.
        if (thread_ && thread_->IsCurrentThread())
            zombie_ = std::move(thread_);
        ended = std::move(thread_);
        // The descriptor is closed only after the thread has stopped or been parked.
        fd_.Reset();
        closing_ = false;
        threadEnded_ = false;
    }
    // Destroyed outside the lock, since its destructor joins the thread.
    ended.reset();
    {
        std::lock_guard lock(txMutex_);
        txPending_.clear();
        txOffset_ = 0;
    }
    // Releases any writer waiting for its turn.
    writeDone_.SetEvent();
}

void TComRx::ReapZombie()
{
    std::unique_ptr<TComRxThread> zombie;
    {
        std::lock_guard lock(portMutex_);
        // A thread cannot delete itself; the zombie waits for a call from another thread.
        if (!zombie_ || zombie_->IsCurrentThread())
            return;
        zombie = std::move(zombie_);
    }
    zombie.reset();
}

// True when every byte was written or the remainder was queued; false when the port is inactive or
// the turn did not come in time; on a write error, whatever OnError answers.
bool TComRx::Write(const void* buffer, uint16_t count, uint32_t timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto* data = static_cast<const uint8_t*>(buffer);
    for (;;) {
        {
            std::lock_guard lock(portMutex_);
            if (!ActiveLocked() || !fd_)
                return false;
        }
        const auto now = std::chrono::steady_clock::now();
        const auto left = deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                         : std::chrono::milliseconds(0);
        // Waits for the previous write to finish within the time left; 0 ms does not wait.
        if (!writeDone_.WaitFor(left))
            return false;

        std::unique_lock lock(portMutex_);
        if (!ActiveLocked() || !fd_)
            return false;
        if (!writeDone_.IsSet()) {
            // Another writer took the turn meanwhile.
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            continue;
        }
        // Taking the turn under portMutex_ means two writers cannot both pass.
        writeDone_.ResetEvent();
        size_t done = 0;
        int error = 0;
        while (done < count) {
            const ssize_t n = ::write(fd_.Get(), data + done, count - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                error = n < 0 ? errno : EIO;
                break;
            }
        }
        if (error != 0) {
            writeDone_.SetEvent();
            lock.unlock();
            bool result = false;
            // OnError runs on the writer's thread with the lock released; its flag is the result.
            if (OnError)
                OnError(this, error, result);
            return result;
        }
        if (done == count) {
            writeDone_.SetEvent();
            return true;
        }
        // The port took part of it: the receive thread finishes the rest
        // before the next write may start.
        {
            std::lock_guard txLock(txMutex_);
            // The remainder is copied so the caller's buffer may be reused; writeDone_ stays reset
            // until ContinueWrite finishes it.
            txPending_.assign(data + done, data + count);
            txOffset_ = 0;
        }
        // Wakes the poll loop so it adds POLLOUT.
        thread_->Wake();
        return true;
    }
}

bool TComRx::TxPending()
{
    std::lock_guard lock(txMutex_);
    return txOffset_ < txPending_.size();
}

void TComRx::ContinueWrite(int fd)
{
    std::lock_guard lock(txMutex_);
    // Nothing queued: writeDone_ is left as it is.
    if (txPending_.empty())
        return;
    while (txOffset_ < txPending_.size()) {
        const ssize_t n = ::write(fd, txPending_.data() + txOffset_, txPending_.size() - txOffset_);
        if (n > 0) {
            txOffset_ += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The port is full again: the rest stays queued for the next POLLOUT.
            return;
        } else {
            break;  // the device went away; reading reports it
        }
    }
    // Reached when everything is written or the device failed; either way the next writer is let
    // in.
    txPending_.clear();
    txOffset_ = 0;
    writeDone_.SetEvent();
}

void TComRx::ThreadEnded(TComRxThread* thread)
{
    std::lock_guard lock(portMutex_);
    if (thread != thread_.get())
        return;  // a thread that closed its own port; a newer one may run
    // A thread that ended on its own: Active reports false, the queued write is dropped and
    // waiting writers are released.
    threadEnded_ = true;
    {
        std::lock_guard txLock(txMutex_);
        txPending_.clear();
        txOffset_ = 0;
    }
    writeDone_.SetEvent();
}
