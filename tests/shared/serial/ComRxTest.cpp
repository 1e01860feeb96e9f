/*
 * Exercises the serial receiver against a fake remote terminal: opening and closing, open failures
 * and their exception types, port-name resolution, raw byte delivery, pending writes, hang-ups and
 * handlers that close their own port. Handlers are wired through TRecorder, which collects bytes
 * and error calls under one mutex so the test thread can wait on them through its condition
 * variable. With SyncCallbacks off, handlers run on the port's receive thread. With it on,
 * hand-overs are posted to an IComDispatcher, here TTestLoop, and run only when the test pumps
 * that loop with RunUntil or RunPending. Before each test the fixture sets the link settings,
 * turns synchronous callbacks off and points the port at the fake remote's slave path.
 */
#include "shared/serial/ComRx.hpp"

#include "tests/support/TestSupport.hpp"
#include "tools/FakeRemote.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// The main loop of a program, as far as the port needs one.
class TTestLoop : public IComDispatcher {
public:
    // Only queues the call; nothing runs until the thread that owns the loop pumps it, which is
    // what lets the sync tests hold hand-overs back while they close or destroy the port.
    void Post(std::function<void()> call) override
    {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(call));
        }
        // Wakes a thread blocked in RunUntil so it picks up the new call before its deadline.
        cond_.notify_all();
    }

    // Runs posted calls on this thread until pred() holds or the time is up.
    bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout)
    {
        // One deadline for the whole run, so time spent inside calls shortens the remaining wait
        // instead of restarting it.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Checked before each call, so a predicate that already holds returns at once without
            // running anything queued.
            if (pred())
                return true;
            std::function<void()> call;
            {
                std::unique_lock lock(mutex_);
                // An empty queue at the deadline ends the run, but the predicate gets one last
                // look because other threads may have made it true meanwhile.
                if (!cond_.wait_until(lock, deadline, [this] { return !queue_.empty(); }))
                    return pred();
                call = std::move(queue_.front());
                queue_.pop_front();
            }
            // Runs outside the lock so the call may itself Post further calls without deadlocking
            // on the mutex.
            call();
        }
    }

    // Drains the queue without waiting and returns how many calls ran, counting any posted by
    // those calls during the drain; tests use it to run leftover hand-overs after a close.
    size_t RunPending()
    {
        size_t n = 0;
        for (;;) {
            std::function<void()> call;
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty())
                    return n;
                call = std::move(queue_.front());
                queue_.pop_front();
            }
            call();
            ++n;
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<std::function<void()>> queue_;
};

// Bytes and calls seen by handlers on any thread.
struct TRecorder {
    std::mutex mutex;
    std::condition_variable cond;
    std::string bytes;
    // Filled by OnDataBlock, kept apart from the per-byte string so a test can check that both
    // paths delivered the same data.
    std::string blockBytes;
    int errors = 0;
    int lastError = 0;
    // Thread of the last OnData call, compared with the test thread to tell the receive thread
    // from the main loop.
    std::thread::id dataThread;
    // First argument of the last OnData call, compared before and after a second SetActive(true).
    void* sender = nullptr;

    // Replaces all three handlers; a handler set after opening takes effect only at the next open,
    // so tests call this before SetActive(true).
    void Wire(TComRx& port)
    {
        port.OnData = [this](void* s, uint8_t b) {
            std::lock_guard lock(mutex);
            bytes += static_cast<char>(b);
            dataThread = std::this_thread::get_id();
            sender = s;
            cond.notify_all();
        };
        // Does not notify: waiters key on the per-byte string, and the block string is read only
        // after those bytes arrived.
        port.OnDataBlock = [this](void*, const uint8_t* d, unsigned n) {
            std::lock_guard lock(mutex);
            blockBytes.append(reinterpret_cast<const char*>(d), n);
        };
        // The bool argument is left as passed.
        port.OnError = [this](void*, int e, bool&) {
            std::lock_guard lock(mutex);
            ++errors;
            lastError = e;
            cond.notify_all();
        };
    }
    // Returns false if fewer than n bytes arrived within t; the predicate form also covers
    // spurious wake-ups.
    bool WaitBytes(size_t n, std::chrono::milliseconds t = 5s)
    {
        std::unique_lock lock(mutex);
        return cond.wait_for(lock, t, [&] { return bytes.size() >= n; });
    }
    bool WaitErrors(int n, std::chrono::milliseconds t = 5s)
    {
        std::unique_lock lock(mutex);
        return cond.wait_for(lock, t, [&] { return errors >= n; });
    }
    // Returns a copy under the lock, so callers can compare it while the receive thread keeps
    // appending.
    std::string Bytes()
    {
        std::lock_guard lock(mutex);
        return bytes;
    }
};

// Polls pred every few milliseconds until it holds or the time is up; returns
// its last value.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        // Sleeps between polls because the predicates read atomics or state without a condition
        // variable to wait on.
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// 115200 baud, eight data bits, no parity, one stop bit; a port created without this keeps its
// unset options, which the "unusable options" case relies on.
void UseLinkSettings(TComRx& port)
{
    TComOptions& o = port.Options();
    o.SetBaudRate(Com_br115200);
    o.SetParity(Com_pNone);
    o.SetDataBits(Com_dbEight);
    o.SetStopBits(Com_sbOne);
}

// Each test gets a fresh fake remote, an unopened port and an empty recorder.
class ComRxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseLinkSettings(port);
        // Without a dispatcher an open with synchronous callbacks throws, so the fixture runs
        // handlers on the receive thread.
        port.SyncCallbacks = false;
        port.PortName = remote.SlavePath();
    }

    // Declared before the port, so the port is destroyed first and closes while the fake device
    // still exists.
    TFakeRemote remote;
    TComRx port;
    TRecorder rec;
};

}  // namespace

TEST_F(ComRxTest, OpenFailuresRaiseTheirErrorAndLeaveThePortClosed)
{
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.File("plain"), "not a terminal");

    TComRx holder;
    UseLinkSettings(holder);
    holder.SyncCallbacks = false;
    holder.PortName = remote.SlavePath();
    // The holder keeps the remote's slave open, so the "held by another" case below finds the
    // device in use.
    holder.SetActive(true);

    TFakeRemote other;
    TComRx unconfigured;  // options as created: no baud rate, no byte size

    // Each case must throw with exactly its message, stay closed and refuse a write; the cases
    // reuse one fixture port, so a failed open must leave it reusable.
    const struct {
        const char* what;
        TComRx* port;
        std::string name;
        std::string message;
    } cases[] = {
        {"missing device", &port, dir.File("nothing"),
         "The request could not be completed because the specified comunications port could not be accessed!"},
        {"regular file", &port, dir.File("plain"),
         "Unable to configure selected comunications port with the specified options!"},
        {"not a terminal", &port, "/dev/null",
         "Unable to configure selected comunications port with the specified options!"},
        {"held by another", &port, remote.SlavePath(),
         "The request could not be completed because the specified comunications port in currently in use!"},
        {"unusable options", &unconfigured, other.SlavePath(),
         "Unable to configure selected comunications port with the specified options!"},
    };
    // Setting SyncCallbacks here also covers the unconfigured port, which has no dispatcher.
    for (const auto& c : cases) {
        c.port->SyncCallbacks = false;
        c.port->PortName = c.name;
        try {
            c.port->SetActive(true);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), c.message) << c.what;
        }
        EXPECT_FALSE(c.port->Active()) << c.what;
        // A write on a closed port reports false rather than throwing.
        EXPECT_FALSE(c.port->Write("x", 1, 10)) << c.what;
    }
    // Besides the message, the thrown type tells a missing device, a device that cannot be
    // configured and one that is taken apart.
    EXPECT_THROW({ port.PortName = dir.File("nothing"); port.SetActive(true); }, EComInvalidPort);
    EXPECT_THROW({ port.PortName = dir.File("plain"); port.SetActive(true); }, EComSetOptions);
    port.PortName = remote.SlavePath();
    EXPECT_THROW(port.SetActive(true), EComPortInUse);

    // Once the holder lets go, the same component opens.
    holder.SetActive(false);
    // The fixture port failed to open several times above and still opens once the device is free.
    port.SetActive(true);
    EXPECT_TRUE(port.Active());
}

TEST_F(ComRxTest, APortHeldByAnotherProcessIsInUse)
{
    // The pipe tells the parent when the child holds the lock, so the open attempt cannot race
    // ahead of it.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const std::string path = remote.SlavePath();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child takes an exclusive flock on the device and only then writes to the pipe; if
        // either step fails nothing is written and the parent's read fails the test.
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
        if (fd >= 0 && flock(fd, LOCK_EX) == 0)
            [[maybe_unused]] auto n = write(ready[1], "k", 1);
        // The child waits for signals until it is killed, keeping the lock held for as long as the
        // parent needs.
        for (;;)
            pause();
    }
    char k = 0;
    ASSERT_EQ(read(ready[0], &k, 1), 1);
    EXPECT_THROW(port.SetActive(true), EComPortInUse);
    EXPECT_FALSE(port.Active());
    // Killing and reaping the child drops its descriptor and with it the lock, so the next open
    // succeeds.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    port.SetActive(true);
    EXPECT_TRUE(port.Active());
}

TEST(ComRxNoDevice, SyncCallbacksNeedADispatcher)
{
    TFakeRemote remote;
    TComRx port;
    UseLinkSettings(port);
    port.PortName = remote.SlavePath();
    // Synchronous callbacks are on by default, so a port opened with no dispatcher must refuse.
    ASSERT_TRUE(port.SyncCallbacks);
    try {
        port.SetActive(true);
        ADD_FAILURE() << "opened without a dispatcher";
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("no dispatcher is set"), std::string::npos);
    }
    EXPECT_FALSE(port.Active());
}

// COM names resolve through the alias directory whatever their case or leading zeros, else COMn
// maps to /dev/ttyS(n-1), so COM4 gives /dev/ttyS3; COM0 and an empty name give an empty path and
// any other name passes through unchanged.
TEST(ComRxPortNames, ComNamesUseTheAliasDirectoryThenTheSerialDevices)
{
    testsupport::TempDir dir;
    TFakeRemote remote;
    remote.LinkAs(dir.File("COM3"));
    // Points port-name resolution at the temporary alias directory for this test only.
    setenv("ZANDORPLAY_PORT_DIR", dir.Path().c_str(), 1);
    const struct {
        std::string name;
        std::string path;
    } cases[] = {
        {"COM3", dir.File("COM3")}, {"com3", dir.File("COM3")}, {"Com03", dir.File("COM3")},
        {"COM4", "/dev/ttyS3"},     {"COM1", "/dev/ttyS0"},     {"COM0", ""},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"}, {"COMX", "COMX"},     {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ComPortDevicePath(c.name), c.path) << c.name;

    TComRx port;
    UseLinkSettings(port);
    port.SyncCallbacks = false;
    port.PortName = "Com3";
    TRecorder rec;
    rec.Wire(port);
    port.SetActive(true);
    // Four digits sent as a line; the wait for five bytes counts the line's terminator as well.
    remote.SendLine("7689");
    EXPECT_TRUE(rec.WaitBytes(5));
    port.SetActive(false);
    unsetenv("ZANDORPLAY_PORT_DIR");
}

TEST_F(ComRxTest, EveryByteArrivesAsSentWithoutEchoOrTranslation)
{
    rec.Wire(port);
    port.SetActive(true);
    // CR, LF, interrupt, XON/XOFF, erase, null, FF: raw mode passes them all.
    const std::string sent("a\r\nb\x03\x11\x13\x7f\x00\xff\x1a" "c\r", 13);
    remote.Send(sent);
    ASSERT_TRUE(rec.WaitBytes(sent.size()));
    EXPECT_EQ(rec.Bytes(), sent);
    {
        std::lock_guard lock(rec.mutex);
        // All block calls came before the per-byte calls, so once every byte is seen the block
        // string is complete too.
        EXPECT_EQ(rec.blockBytes, sent);  // blocks first, then bytes
        EXPECT_NE(rec.dataThread, std::this_thread::get_id());
    }
    // Gives an echo time to come back before checking that the remote received nothing.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(remote.ReceivedBytes(), 0u);  // nothing echoed
}

TEST_F(ComRxTest, OpeningTwiceKeepsThePortAndClosingWhenClosedDoesNothing)
{
    port.SetActive(false);  // closed already
    EXPECT_FALSE(port.Active());
    rec.Wire(port);
    port.SetActive(true);
    remote.Send("a");
    ASSERT_TRUE(rec.WaitBytes(1));
    // Kept to check that the second SetActive(true) leaves the running receiver in place.
    void* first = rec.sender;
    port.SetActive(true);  // no reopen: the same receive thread goes on
    remote.Send("b");
    ASSERT_TRUE(rec.WaitBytes(2));
    EXPECT_EQ(rec.sender, first);
    port.SetActive(false);
    EXPECT_FALSE(port.Active());
    port.SetActive(false);
}

TEST_F(ComRxTest, AHandlerSetAfterOpeningWaitsForTheNextOpen)
{
    port.SetActive(true);
    rec.Wire(port);
    remote.Send("ab");
    // Long enough for the bytes to arrive, which the handlers wired after opening must not see.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(rec.Bytes(), "");
    port.SetActive(false);
    port.SetActive(true);
    remote.Send("cd");
    ASSERT_TRUE(rec.WaitBytes(2));
    EXPECT_EQ(rec.Bytes(), "cd");
}

TEST_F(ComRxTest, LoadingRemembersActiveUntilLoaded)
{
    port.BeginLoading();
    port.SetActive(true);
    EXPECT_TRUE(port.Active());
    EXPECT_TRUE(remote.SlavePath().size() > 0);
    // Wired after SetActive(true) but before Loaded, the handlers still get bytes, unlike after a
    // plain open.
    rec.Wire(port);
    port.Loaded();
    EXPECT_TRUE(port.Active());
    remote.Send("z");
    EXPECT_TRUE(rec.WaitBytes(1));
}

// A write the port cannot take at once is pending: it is finished whole before
// the next one starts, and a write that finds one pending waits only for its
// time-out and sends nothing.
TEST_F(ComRxTest, PartialWritesFinishWholeAndTheNextWriteTimesOut)
{
    port.SetActive(true);
    // The remote stops reading so the terminal's buffer fills and writes start to stay pending.
    remote.SetReading(false);

    std::string expected;
    bool refused = false;
    std::chrono::milliseconds refusedAfter{};
    // Up to eight frames of 60000 bytes (480000 in all), each fitting the 16-bit length; the loop
    // stops at the first refused write.
    for (int i = 0; i < 8 && !refused; ++i) {
        std::string frame(60000, static_cast<char>('a' + i));
        // An upper-case first letter marks where each frame starts, so a cut or mixed frame shows
        // in the received data.
        frame[0] = static_cast<char>('A' + i);
        const auto t0 = std::chrono::steady_clock::now();
        if (port.Write(frame.data(), static_cast<uint16_t>(frame.size()), 150)) {
            expected += frame;
        } else {
            refused = true;
            refusedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        }
    }
    ASSERT_TRUE(refused) << "the terminal took 480000 bytes without reading";
    // A refused write must have waited out its 150 ms time-out; 140 leaves room for timer slack.
    EXPECT_GE(refusedAfter.count(), 140);

    // Once the remote reads again, every accepted frame must arrive whole before the next write.
    remote.SetReading(true);
    ASSERT_TRUE(remote.WaitBytes(expected.size(), 5s));
    EXPECT_TRUE(port.Write("!", 1, 1000));
    ASSERT_TRUE(remote.WaitBytes(expected.size() + 1, 5s));
    // Lets any repeated or extra bytes arrive before the exact comparison.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(remote.ReceivedData() == expected + "!") << "writes cut, mixed or repeated";
}

TEST_F(ComRxTest, ClosingWhileTheDeviceSendsWithoutPauseReturnsSoon)
{
    std::atomic<bool> sending{true};
    std::atomic<size_t> calls{0};
    port.OnData = [&](void*, uint8_t) { ++calls; };
    port.SetActive(true);
    std::thread flood([&] {
        const std::string chunk(4096, 'x');
        while (sending) {
            // TrySend returns zero when the terminal takes nothing; the short sleep keeps the
            // flood from spinning.
            if (remote.TrySend(chunk) == 0)
                std::this_thread::sleep_for(1ms);
        }
    });
    // About 10000 bytes proves the receive thread is busy when the close starts.
    const bool flooded = WaitUntil([&] { return calls >= 10000; });
    if (!flooded) {
        sending = false;
        flood.join();
        FAIL() << "only " << calls.load() << " bytes arrived from the flooding device";
    }
    const auto t0 = std::chrono::steady_clock::now();
    port.SetActive(false);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_FALSE(port.Active());
    // No handler call may come after SetActive(false) returns, checked over a further 20 ms.
    const size_t after = calls;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls, after);
    sending = false;
    flood.join();
}

TEST(ComRxHangUp, AHangUpEndsReceptionAfterAtMostOneErrorCall)
{
    const struct {
        const char* what;
        bool errorHandler;
    } cases[] = {{"with an error handler", true}, {"without an error handler", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TFakeRemote remote;
        TComRx port;
        UseLinkSettings(port);
        port.SyncCallbacks = false;
        port.PortName = remote.SlavePath();
        TRecorder rec;
        rec.Wire(port);
        // Without an error handler the receive thread must still stop on its own after the
        // hang-up.
        if (!c.errorHandler)
            port.OnError = nullptr;
        port.SetActive(true);
        remote.Send("ok");
        ASSERT_TRUE(rec.WaitBytes(2));
        remote.Hangup();
        if (c.errorHandler) {
            ASSERT_TRUE(rec.WaitErrors(1));
        }
        // The receive thread ends by itself, so Active turns false without any call from the test.
        EXPECT_TRUE(WaitUntil([&] { return !port.Active(); })) << "the receive thread goes on after the hang-up";
        if (c.errorHandler) {
            // Leaves time for a second error call so the count of one means the receive thread
            // stopped reporting.
            std::this_thread::sleep_for(100ms);  // room for a second call, which must not come
            std::lock_guard lock(rec.mutex);
            EXPECT_EQ(rec.errors, 1);
            EXPECT_EQ(rec.lastError, EIO);
        }
        EXPECT_FALSE(port.Write("x", 1, 100));
        // Still called after the port went inactive by itself, so the descriptor is closed before
        // the next case.
        port.SetActive(false);  // releases the descriptor
    }
}

TEST(ComRxHangUp, ThePortNameOpensTheDeviceAgainOnceItIsBack)
{
    testsupport::TempDir dir;
    TFakeRemote remote;
    remote.LinkAs(dir.File("COM3"));
    setenv("ZANDORPLAY_PORT_DIR", dir.Path().c_str(), 1);
    TComRx port;
    UseLinkSettings(port);
    port.SyncCallbacks = false;
    port.PortName = "COM3";
    TRecorder rec;
    rec.Wire(port);
    port.SetActive(true);
    remote.Send("a");
    ASSERT_TRUE(rec.WaitBytes(1));

    remote.Hangup();
    ASSERT_TRUE(rec.WaitErrors(1));
    ASSERT_TRUE(WaitUntil([&] { return !port.Active(); }));
    // Unplugged: the alias names a device that is gone.
    EXPECT_THROW(port.SetActive(true), EComInvalidPort);
    EXPECT_FALSE(port.Active());

    // Plugged in again (a new device behind the same alias): the same name
    // opens it.
    remote.Replug();
    port.SetActive(true);
    EXPECT_TRUE(port.Active());
    remote.Send("b");
    ASSERT_TRUE(rec.WaitBytes(2));
    // The byte sent before the hang-up and the one after it arrive in order on the same recorder.
    EXPECT_EQ(rec.Bytes(), "ab");
    EXPECT_TRUE(port.Write("c", 1, 1000));
    EXPECT_TRUE(remote.WaitBytes(1, 5s));
    EXPECT_EQ(remote.ReceivedData(), "c");
    {
        std::lock_guard lock(rec.mutex);
        // Reopening adds no error calls; the one from the hang-up stays the only one.
        EXPECT_EQ(rec.errors, 1);
    }
    port.SetActive(false);
    unsetenv("ZANDORPLAY_PORT_DIR");
}

TEST_F(ComRxTest, AnAsyncHandlerMayCloseItsOwnPortAndItReopens)
{
    std::atomic<int> calls{0};
    // Closes from the receive thread while that thread is still delivering "abc".
    port.OnData = [&](void*, uint8_t) {
        ++calls;
        port.SetActive(false);
    };
    port.SetActive(true);
    remote.Send("abc");
    EXPECT_TRUE(WaitUntil([&] { return !port.Active(); }));
    // Only the first byte reaches the handler; the close stops delivery of the rest.
    EXPECT_EQ(calls, 1);

    rec.Wire(port);
    port.SetActive(true);
    remote.Send("d");
    EXPECT_TRUE(rec.WaitBytes(1));
}

class ComRxSyncTest : public ComRxTest {
protected:
    void SetUp() override
    {
        ComRxTest::SetUp();
        // Hand-overs now go to the loop and run only when the test pumps it on this thread.
        port.SyncCallbacks = true;
        port.Dispatcher = &loop;
    }
    // The loop goes before the port would: close the port first.
    void TearDown() override { port.SetActive(false); }
    // Declared after the port, so it is destroyed before it; see TearDown.
    TTestLoop loop;
};

TEST_F(ComRxSyncTest, HandlersRunOnTheMainThreadInOrder)
{
    rec.Wire(port);
    port.SetActive(true);
    remote.Send("hello\r");
    // The bytes reach the handlers only while this thread pumps the loop.
    ASSERT_TRUE(loop.RunUntil([&] { return rec.Bytes().size() >= 6; }, 5s));
    EXPECT_EQ(rec.Bytes(), "hello\r");
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.dataThread, std::this_thread::get_id());
    EXPECT_EQ(rec.blockBytes, "hello\r");
}

TEST_F(ComRxSyncTest, ClosingWhileBytesArriveCancelsTheHandOver)
{
    std::atomic<size_t> calls{0};
    port.OnData = [&](void*, uint8_t) { ++calls; };
    port.SetActive(true);
    std::atomic<bool> sending{true};
    std::thread flood([&] {
        const std::string chunk(512, 'y');
        while (sending) {
            if (remote.TrySend(chunk) == 0)
                std::this_thread::sleep_for(1ms);
        }
    });
    // Pumping stops here, so hand-overs posted after this point stay queued while the port closes.
    ASSERT_TRUE(loop.RunUntil([&] { return calls > 1000; }, 5s));
    // The receive thread now waits for a hand-over that this thread does not
    // run while it closes.
    std::this_thread::sleep_for(10ms);
    const auto t0 = std::chrono::steady_clock::now();
    // Must return promptly even though the receive thread waits on a hand-over nobody runs.
    port.SetActive(false);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    const size_t atClose = calls;
    // Hand-overs queued before the close run now and must call no handler.
    loop.RunPending();  // stale hand-overs do nothing
    EXPECT_EQ(calls, atClose);
    sending = false;
    flood.join();
}

TEST_F(ComRxSyncTest, AHandlerMayCloseThePortFromTheMainThread)
{
    int calls = 0;
    port.OnData = [&](void*, uint8_t) {
        ++calls;
        port.SetActive(false);
    };
    port.SetActive(true);
    remote.Send("xyz");
    // The handler closes the port during the first hand-over; pumping stops once the port is
    // inactive.
    ASSERT_TRUE(loop.RunUntil([&] { return !port.Active(); }, 5s));
    // Runs the hand-overs still queued for the other bytes; they must not reach the handler.
    loop.RunPending();
    EXPECT_EQ(calls, 1);
}

TEST(ComRxSyncLifetime, HandOversPostedBeforeDestructionDoNothingAfterIt)
{
    TTestLoop loop;
    TFakeRemote remote;
    std::atomic<int> calls{0};
    {
        TComRx port;
        UseLinkSettings(port);
        // SyncCallbacks is left at its default of true, so every byte goes through the loop.
        port.Dispatcher = &loop;
        port.PortName = remote.SlavePath();
        port.OnData = [&](void*, uint8_t) { ++calls; };
        port.SetActive(true);
        remote.Send("abc");
        // Nothing pumps the loop here, so the port is destroyed with a hand-over still queued.
        std::this_thread::sleep_for(50ms);  // a hand-over is queued, not run
    }
    // Runs the hand-overs after their port is gone; they must neither call the handler nor touch
    // the destroyed port.
    loop.RunPending();
    EXPECT_EQ(calls, 0);
}
