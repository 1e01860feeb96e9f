/*
 * Tests TRemoteDisplayMod, a bridge between the player and a serial remote with a display, against
 * TFakeRemote, which offers a terminal path, records the frames it receives, and can hang up and
 * be plugged back. Text lines the device sends are mapped through a code map to standard codes and
 * reported through OnIrCode. Outgoing brightness, status and screen frames are queued by priority,
 * keep only the latest of each kind and are spaced in time. COM names are resolved through the
 * directory named by ZANDORPLAY_PORT_DIR, and a port is held by one bridge at a time. A lost
 * device is reported once through OnWarning and reopened every ReopenInterval. The fixtures
 * collect callbacks under a mutex and wake a condition variable, so tests wait for events instead
 * of guessing delays, and TComTxThread's wake timing and exception handling are tested on their
 * own.
 */
#include "service/remote/RmtDisplayMod.hpp"

#include "tests/support/TestSupport.hpp"
#include "tools/FakeRemote.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Stands in for the remote command table: command i has code 76890000 + i.
uint32_t StandardCode(int index)
{
    // The constant is hexadecimal, so index 16 gives 0x76890010; indices outside 0 to 40 give 0,
    // which marks a row without a standard code.
    return index >= 0 && index <= 40 ? 0x76890000u + static_cast<uint32_t>(index) : 0;
}

TRemoteCodeLists Lists()
{
    // Row 41 of the primary list maps to 0 because StandardCode stops at 40; row 1 holds the
    // longest line that is accepted, 256 characters.
    TRemoteCodeLists l{std::vector<std::string>(42), std::vector<std::string>(41)};
    l.Primary[0] = "7689";
    l.Primary[16] = "abc";
    l.Primary[1] = std::string(256, 'x');
    l.Primary[41] = "nocode";  // a row without a standard code
    l.Secondary[5] = "ABC";    // loses against the primary list
    l.Secondary[3] = "def";
    // Repeats the primary "7689", so this entry is dropped; together with the losing "ABC" this
    // leaves five map entries.
    l.Secondary[0] = "7689";
    return l;
}

// An 8-byte frame: the three header bytes A5 A6 A7, a type (3 for brightness and 4 for status in
// these tests), three bytes derived from the tag and a trailing zero.
std::array<uint8_t, 8> ShortFrame(uint8_t type, uint8_t tag)
{
    return {0xA5, 0xA6, 0xA7, type, tag, static_cast<uint8_t>(tag + 1), static_cast<uint8_t>(tag + 2), 0};
}

// A 1284-byte screen frame whose body depends on seed, so a frame that replaces another can be
// told apart from it.
std::array<uint8_t, 1284> ScreenFrame(uint8_t type, uint8_t seed)
{
    std::array<uint8_t, 1284> f{};
    f[0] = 0xA5;
    f[1] = 0xA6;
    f[2] = 0xA7;
    f[3] = type;
    for (size_t i = 4; i < f.size(); ++i)
        f[i] = static_cast<uint8_t>(i * 7 + seed);
    return f;
}

template <size_t N>
std::vector<uint8_t> Bytes(const std::array<uint8_t, N>& a, size_t n = N)
{
    // Copies the first n bytes, for comparison with what the fake recorded; a type-2 screen is
    // compared over its first 1156 bytes.
    return std::vector<uint8_t>(a.begin(), a.begin() + static_cast<long>(n));
}

class RmtDisplayModTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Points the bridge at the fake's device path directly; each test switches it on itself.
        mod.PortName = remote.SlavePath();
        mod.SetCodeMap(Lists(), StandardCode);
        // The callback may run on a thread other than the test's, so the list is guarded by mutex
        // and waiters are woken on each code.
        mod.OnIrCode = [this](TRemoteDisplayMod* sender, uint32_t code) {
            std::lock_guard lock(mutex);
            EXPECT_EQ(sender, &mod);
            codes.push_back(code);
            cond.notify_all();
        };
    }

    bool WaitCodes(size_t n)
    {
        std::unique_lock lock(mutex);
        // Returns false if fewer than n codes have arrived after 5 s.
        return cond.wait_for(lock, 5s, [&] { return codes.size() >= n; });
    }

    TFakeRemote remote;
    TRemoteDisplayMod mod;
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<uint32_t> codes;
};

}  // namespace

TEST_F(RmtDisplayModTest, CodeLinesBecomeStandardCodes)
{
    const struct {
        const char* what;
        std::string sent;
        std::vector<uint32_t> expected;
    } cases[] = {
        {"LF ignored", "7689\n\r", {0x76890000}},
        {"other control bytes ignored", "76\x01\t89\r", {0x76890000}},
        {"two CRs", "\r\r", {}},
        {"primary wins, case ignored", "ABC\r", {0x76890010}},
        {"secondary list", "DeF\r", {0x76890003}},
        {"unknown code", "7689 \r", {}},
        {"command without a standard code", "nocode\r", {}},
        {"longest line", std::string(256, 'x') + "\r", {0x76890001}},
        {"too long a line is dropped up to its CR", std::string(257, 'x') + "7689\r", {}},
        {"too long a line does not spoil the next", std::string(5000, 'y') + "\r7689\r", {0x76890000}},
    };
    // The cases show that CR ends a line, that LF and other control bytes are skipped, that
    // lookups ignore case, and that a line over 256 characters is thrown away up to its CR.
    mod.SetActive(true);
    for (const auto& c : cases) {
        {
            std::lock_guard lock(mutex);
            codes.clear();
        }
        // A known line after each case shows that the case has been read.
        remote.Send(c.sent + "def\r");
        // Waits for the case's codes plus the marker 0x76890003 from the "def" line.
        ASSERT_TRUE(WaitCodes(c.expected.size() + 1)) << c.what;
        std::lock_guard lock(mutex);
        std::vector<uint32_t> expected = c.expected;
        expected.push_back(0x76890003);
        EXPECT_EQ(codes, expected) << c.what;
    }
}

// Bytes handed over without a port take the way of received ones; a line may
// come in pieces.
TEST(RmtDisplayCodeMap, ReceivedBytesWithoutAPort)
{
    TRemoteDisplayMod mod;
    mod.SetCodeMap(Lists(), StandardCode);
    std::vector<uint32_t> codes;
    mod.OnIrCode = [&](TRemoteDisplayMod*, uint32_t code) { codes.push_back(code); };
    // "aB" and "c" come in separate calls yet form "abc", and \x02 is skipped; "76" has no CR, so
    // it yields no code.
    const std::string first = "aB";
    const std::string rest = "c\r\x02" "dEf\r76";
    mod.ReceiveBytes(std::span(reinterpret_cast<const uint8_t*>(first.data()), first.size()));
    mod.ReceiveBytes(std::span(reinterpret_cast<const uint8_t*>(rest.data()), rest.size()));
    EXPECT_EQ(codes, (std::vector<uint32_t>{0x76890010, 0x76890003}));
}

TEST(RmtDisplayCodeMap, FirstEntryOfATextWinsAndAReplacementStartsAfresh)
{
    TRemoteDisplayMod mod;
    mod.SetCodeMap(Lists(), StandardCode);
    // The five entries are "7689", "abc", the 256 x's, "nocode" and "def".
    EXPECT_EQ(mod.CodeMapCount(), 5u);  // empty rows and the second "7689"/"ABC" left out
    EXPECT_EQ(mod.FindCode("abc"), 0x76890010u);
    EXPECT_EQ(mod.FindCode("aBc"), 0x76890010u);
    // A known text without a standard code gives 0, while an unknown text gives std::nullopt.
    EXPECT_EQ(mod.FindCode("nocode"), 0u);
    EXPECT_EQ(mod.FindCode(""), std::nullopt);

    // Primary row 1 here is "ABC", so after the replacement "abc" maps to 0x76890001 and the old
    // entries are gone.
    TRemoteCodeLists other{{"", "ABC"}, {}};
    mod.SetCodeMap(other, StandardCode);
    EXPECT_EQ(mod.CodeMapCount(), 1u);
    EXPECT_EQ(mod.FindCode("abc"), 0x76890001u);
    EXPECT_EQ(mod.FindCode("7689"), std::nullopt);
}

TEST_F(RmtDisplayModTest, StatusGoesOutBeforeScreenAndFramesAreSpaced)
{
    mod.SetActive(true);
    // A brightness frame goes first whatever waits with it; the status and
    // screen frames are queued together behind it.
    const auto brightness = ShortFrame(3, 1);
    const auto status = ShortFrame(4, 10);
    const auto screen = ScreenFrame(1, 3);
    mod.QueueBrightnessFrame(brightness);
    mod.QueueScreenFrame(screen);
    mod.QueueStatusFrame(status);
    ASSERT_TRUE(remote.WaitFrames(3, 5s));
    // Waits a little longer, so that a fourth frame or extra bytes would be caught.
    std::this_thread::sleep_for(50ms);
    const auto frames = remote.Frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].bytes, Bytes(brightness));
    EXPECT_EQ(frames[1].bytes, Bytes(status));
    EXPECT_EQ(frames[2].bytes, Bytes(screen));
    // Zero stray bytes means every byte the fake received belonged to a whole frame.
    EXPECT_EQ(remote.StrayBytes(), 0u);
}

TEST_F(RmtDisplayModTest, FramesGoOutAtMostOnePer33Ms)
{
    mod.SetActive(true);
    // Offer a new screen every 2 ms for 400 ms.
    const auto start = std::chrono::steady_clock::now();
    uint8_t seed = 0;
    // Offers about 200 screens, far more than can go out; only the latest waiting one is kept.
    while (std::chrono::steady_clock::now() - start < 400ms) {
        mod.QueueScreenFrame(ScreenFrame(1, seed++));
        std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(100ms);
    const auto frames = remote.Frames();
    ASSERT_GE(frames.size(), 3u);
    // Arrival times jitter with the reader's scheduling; over a run of frames
    // only the first and the last arrival add to the error.
    const double span = frames.back().timeMs - frames.front().timeMs;
    // With n frames at least 33 ms apart, the span must be at least 33*(n-1) ms, less 20 ms of
    // jitter; for example, 12 frames need 343 ms.
    EXPECT_GE(span, 33.0 * static_cast<double>(frames.size() - 1) - 20.0) << frames.size() << " frames";
    EXPECT_EQ(remote.StrayBytes(), 0u);
}

TEST_F(RmtDisplayModTest, BrightnessThenStatusThenScreenAndOnlyTheLatestOfEach)
{
    mod.SetActive(true);
    // Occupy the transmitter, so that the rest is queued while it waits.
    const auto first = ShortFrame(3, 1);
    mod.QueueBrightnessFrame(first);
    const auto screenOld = ScreenFrame(1, 1);
    const auto screen = ScreenFrame(1, 2);
    const auto statusOld = ShortFrame(4, 20);
    const auto status = ShortFrame(4, 30);
    const auto brightness = ShortFrame(3, 40);
    mod.QueueScreenFrame(screenOld);
    mod.QueueStatusFrame(statusOld);
    mod.QueueScreenFrame(screen);
    mod.QueueStatusFrame(status);
    mod.QueueBrightnessFrame(brightness);

    ASSERT_TRUE(remote.WaitFrames(3, 5s));
    std::this_thread::sleep_for(150ms);
    auto frames = remote.Frames();
    // The first brightness frame went out, or was replaced before it could.
    if (frames.size() == 4) {
        EXPECT_EQ(frames[0].bytes, Bytes(first));
        frames.erase(frames.begin());
    }
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].bytes, Bytes(brightness));
    EXPECT_EQ(frames[1].bytes, Bytes(status));
    EXPECT_EQ(frames[2].bytes, Bytes(screen));
    EXPECT_EQ(remote.StrayBytes(), 0u);
}

TEST_F(RmtDisplayModTest, SmallAndLargeScreenFramesGoOutWithTheirLength)
{
    mod.SetActive(true);
    const auto small = ScreenFrame(2, 5);
    const auto large = ScreenFrame(1, 6);
    mod.QueueScreenFrame(small);
    ASSERT_TRUE(remote.WaitFrames(1, 5s));
    mod.QueueScreenFrame(large);
    ASSERT_TRUE(remote.WaitFrames(2, 5s));
    std::this_thread::sleep_for(50ms);
    const auto frames = remote.Frames();
    ASSERT_EQ(frames.size(), 2u);
    // A type-2 screen goes out as its first 1156 bytes only.
    EXPECT_EQ(frames[0].bytes, Bytes(small, 1156));
    EXPECT_EQ(frames[1].bytes, Bytes(large));
    // The byte total 1156 + 1284 = 2440 shows that nothing was sent beyond the two frame lengths.
    EXPECT_EQ(remote.ReceivedBytes(), 1156u + 1284u);
}

TEST_F(RmtDisplayModTest, FramesOfferedWhileInactiveAreDropped)
{
    // Offered before SetActive(true); these are thrown away, not held until activation.
    mod.QueueScreenFrame(ScreenFrame(1, 0));
    mod.QueueStatusFrame(ShortFrame(4, 0));
    mod.SetActive(true);
    mod.QueueBrightnessFrame(ShortFrame(3, 9));
    ASSERT_TRUE(remote.WaitFrames(1, 5s));
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(remote.FrameCount(), 1u);
    EXPECT_EQ(remote.Frames()[0].type, 3);
}

TEST(RmtDisplayActivation, OpensComNamesThroughTheAliasDirectoryAndReleasesThePort)
{
    testsupport::TempDir dir;
    TFakeRemote remote;
    // Links the fake's device as "COM7" inside the temp directory, which the environment variable
    // makes the bridge look in.
    remote.LinkAs(dir.File("COM7"));
    setenv("ZANDORPLAY_PORT_DIR", dir.Path().c_str(), 1);

    TRemoteDisplayMod mod;
    mod.PortName = "COM9";  // no such entry, and no /dev/ttyS8 here
    // The failure is checked only when no /dev/ttyS8 exists on this machine.
    if (!testsupport::FileExists("/dev/ttyS8")) {
        EXPECT_THROW(mod.SetActive(true), EComInvalidPort);
        EXPECT_FALSE(mod.IsActive());
    }

    mod.PortName = "COM7";
    mod.SetActive(true);
    EXPECT_TRUE(mod.IsActive());
    mod.SetActive(true);  // nothing happens
    mod.QueueStatusFrame(ShortFrame(4, 1));
    EXPECT_TRUE(remote.WaitFrames(1, 5s));

    TRemoteDisplayMod second;
    second.PortName = "COM7";
    try {
        // Must fail while the first bridge holds COM7; once that bridge is switched off, the same
        // call succeeds.
        second.SetActive(true);
        ADD_FAILURE() << "opened a port in use";
    } catch (const EComPortInUse& e) {
        EXPECT_EQ(e.Message(),
                  "The request could not be completed because the specified comunications port in currently in use!");
    }
    EXPECT_FALSE(second.IsActive());

    mod.SetActive(false);
    EXPECT_FALSE(mod.IsActive());
    second.SetActive(true);
    EXPECT_TRUE(second.IsActive());
    unsetenv("ZANDORPLAY_PORT_DIR");
}

TEST_F(RmtDisplayModTest, TheDeviceGoingAwayStopsNothingElse)
{
    mod.SetActive(true);
    remote.SendLine("7689");
    ASSERT_TRUE(WaitCodes(1));
    remote.Hangup();
    // Polls for up to 2 s (400 times 5 ms) until the receive side notices the hangup.
    for (int i = 0; i < 400 && mod.ComRx1.Active(); ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(mod.ComRx1.Active());
    mod.QueueScreenFrame(ScreenFrame(1, 0));  // dropped
    EXPECT_TRUE(mod.IsActive());              // the transmit thread still runs
    mod.SetActive(false);
    EXPECT_FALSE(mod.IsActive());
}

namespace {

// Descriptors of this process open on the device at path (also after the
// device node has gone).
int DescriptorsOn(const std::string& path)
{
    // Each entry of /proc/self/fd is a link to what that descriptor has open; Linux appends "
    // (deleted)" once the node is gone. Returns -1 if the directory cannot be opened.
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    while (const dirent* e = readdir(dir)) {
        char target[512] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink writes no terminator; the zero-filled buffer and the size minus one keep the
        // target a terminated string.
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && (std::string(target) == path || std::string(target) == path + " (deleted)"))
            ++count;
    }
    closedir(dir);
    return count;
}

// Polls every 5 ms and checks once more at the deadline, so a predicate that becomes true just
// then still counts.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A bridge on "COM5" of a private alias directory, with a device that can be
// unplugged and plugged back, and what the bridge reports.
class RmtDisplayReplugTest : public ::testing::Test {
protected:
    // The bridge tries to reopen the port at this interval; the tests sleep five intervals so that
    // several attempts happen.
    static constexpr auto kReopenInterval = 50ms;

    void SetUp() override
    {
        remote.LinkAs(dir.File("COM5"));
        setenv("ZANDORPLAY_PORT_DIR", dir.Path().c_str(), 1);
        mod.PortName = "COM5";
        mod.ReopenInterval = kReopenInterval;
        mod.SetCodeMap(Lists(), StandardCode);
        mod.OnIrCode = [this](TRemoteDisplayMod*, uint32_t code) {
            std::lock_guard lock(mutex);
            codes.push_back(code);
            cond.notify_all();
        };
        mod.OnWarning = [this](TRemoteDisplayMod* sender, const std::string& text) {
            std::lock_guard lock(mutex);
            EXPECT_EQ(sender, &mod);
            warnings.push_back(text);
        };
    }
    void TearDown() override
    {
        // Switching off here stops the bridge's threads before the members their callbacks use are
        // destroyed.
        mod.SetActive(false);
        unsetenv("ZANDORPLAY_PORT_DIR");
    }

    bool WaitCodes(size_t n)
    {
        std::unique_lock lock(mutex);
        return cond.wait_for(lock, 5s, [&] { return codes.size() >= n; });
    }
    std::vector<std::string> Warnings()
    {
        std::lock_guard lock(mutex);
        return warnings;
    }

    testsupport::TempDir dir;
    TFakeRemote remote;
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<uint32_t> codes;
    std::vector<std::string> warnings;
    // Last: its threads use the members above until it is switched off.
    TRemoteDisplayMod mod;
};

}  // namespace

TEST_F(RmtDisplayReplugTest, ADeviceUnpluggedAndPluggedBackIsReportedOnceAndOpenedAgain)
{
    mod.SetActive(true);
    for (size_t cycle = 1; cycle <= 3; ++cycle) {
        SCOPED_TRACE(cycle);
        remote.SendLine("7689");
        ASSERT_TRUE(WaitCodes(cycle));
        const std::string device = remote.SlavePath();
        // One descriptor is the fake's and one is the bridge's; after the loss only the fake's may
        // remain.
        EXPECT_EQ(DescriptorsOn(device), 2);  // the fake's own and the bridge's port

        remote.Hangup();
        ASSERT_TRUE(WaitUntil([&] { return mod.PortLost(); })) << "the loss was not noticed";
        EXPECT_EQ(DescriptorsOn(device), 1) << "the port still holds the vanished device";
        EXPECT_TRUE(mod.IsActive());
        mod.QueueScreenFrame(ScreenFrame(1, 0));  // dropped: nowhere to go
        // Several attempts find nothing to open; the loss is reported once.
        std::this_thread::sleep_for(5 * kReopenInterval);
        EXPECT_TRUE(mod.PortLost());
        EXPECT_EQ(Warnings().size(), cycle);

        remote.Replug();
        ASSERT_TRUE(WaitUntil([&] { return !mod.PortLost(); })) << "the device that came back was not opened";
        EXPECT_TRUE(mod.ComRx1.Active());
        mod.QueueStatusFrame(ShortFrame(4, static_cast<uint8_t>(cycle)));
        ASSERT_TRUE(remote.WaitFrames(cycle, 5s));
        EXPECT_EQ(remote.Frames().back().bytes, Bytes(ShortFrame(4, static_cast<uint8_t>(cycle))));
    }
    remote.SendLine("7689");
    ASSERT_TRUE(WaitCodes(4));
    // Exactly the three status frames arrived; the screens offered while the device was away were
    // never sent.
    EXPECT_EQ(remote.FrameCount(), 3u);  // no screen frame from the times the device was away
    const auto texts = Warnings();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0],
              "The Zandor Remote on com port \"COM5\" stopped working (Input/output error): the device was unplugged "
              "or its port failed. The player closed the port and opens it again by itself when the device is back; "
              "plug the device in again.");
}

TEST_F(RmtDisplayReplugTest, SwitchingOffWhileTheDeviceIsAwayEndsTheAttempts)
{
    mod.SetActive(true);
    remote.Hangup();
    ASSERT_TRUE(WaitUntil([&] { return mod.PortLost(); }));
    mod.SetActive(false);
    EXPECT_FALSE(mod.IsActive());
    // Switching off also clears the lost state and stops the reopen attempts.
    EXPECT_FALSE(mod.PortLost());

    // Back, but the bridge is off: it must not take the port again.
    remote.Replug();
    std::this_thread::sleep_for(5 * kReopenInterval);
    TRemoteDisplayMod other;
    other.PortName = "COM5";
    // Succeeds only if the switched-off bridge did not reopen the device after it came back.
    EXPECT_NO_THROW(other.SetActive(true));
    other.SetActive(false);

    // Switched on again, it opens the device as it is now.
    mod.SetActive(true);
    EXPECT_FALSE(mod.PortLost());
    remote.SendLine("7689");
    EXPECT_TRUE(WaitCodes(1));
    EXPECT_EQ(Warnings().size(), 1u);
}

TEST(ComTxThread, AWaitForWorkEndsAtTheTimeGiven)
{
    std::mutex m;
    std::condition_variable c;
    int polls = 0;
    TComTxThread t;
    t.OnPoll = [&](TComTxThread*, bool&) {
        std::lock_guard lock(m);
        ++polls;
        c.notify_all();
    };
    // With no work, the thread sleeps until WakeAt's time and then polls; five polls prove that it
    // keeps waking about every 20 ms.
    t.HasWork = [] { return false; };
    t.WakeAt = [] { return TComTxThread::TClock::now() + 20ms; };
    t.Start();
    {
        std::unique_lock lock(m);
        EXPECT_TRUE(c.wait_for(lock, 5s, [&] { return polls >= 5; })) << "no poll after the given time";
    }
    t.Stop();
    t.WaitFor();
}

TEST(ComTxThread, APollThatThrowsIsAbsorbedAndTheEndIsReported)
{
    std::mutex m;
    std::condition_variable c;
    int polls = 0;
    bool ended = false;
    TComTxThread t;
    t.OnPoll = [&](TComTxThread*, bool& busy) {
        std::lock_guard lock(m);
        ++polls;
        c.notify_all();
        busy = true;
        if (polls == 1)
            throw std::runtime_error("poll failed");
    };
    t.OnTerminated = [&](TComTxThread*) {
        std::lock_guard lock(m);
        ended = true;
    };
    t.Start();
    {
        std::unique_lock lock(m);
        // Reaching three polls shows that the thread went on after the first poll threw;
        // OnTerminated must still run once it is stopped.
        ASSERT_TRUE(c.wait_for(lock, 5s, [&] { return polls >= 3; }));
    }
    t.Stop();
    t.WaitFor();
    EXPECT_TRUE(ended);
}
