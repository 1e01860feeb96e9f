#include "service/control/SBPControlMod.hpp"

#include "platform/core/System.hpp"
#include "shared/config/SPConfigObject.hpp"
#include "tests/service/control/ControlFakes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

namespace {

constexpr uint32_t kBytesPerSecond = 176400;

bool Contains(const std::vector<std::string>& codes, const std::string& code)
{
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

class ControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        control = std::make_unique<TSBPControl>(TSBPControlParts{&session, &channels, nullptr, &opener});
        control->Settings->ServerAddress = "music.local";
        control->Settings->ServerPort = "9000";
    }

    static TStrmCommand Strm(char command, uint32_t value = 0)
    {
        TStrmCommand c;
        c.Command = command;
        c.Interval = value;
        return c;
    }

    static TStrmCommand Start(char transitionType = '0', uint8_t period = 0)
    {
        TStrmCommand c = Strm('s');
        c.Autostart = '1';
        c.Format = 'm';
        c.Threshold = 25;
        c.TransitionType = transitionType;
        c.TransitionPeriod = period;
        c.ServerPort = 9100;
        c.HttpRequest = "GET /stream.mp3?player=1 HTTP/1.0\r\n";
        return c;
    }

    // Plays a track up to its "STMs"; returns its channel, the other one
    // than before.
    uint16_t PlayTrack()
    {
        const uint16_t before = control->CurrentChannel();
        const size_t from = session.Count();
        control->HandleStrm(Start());
        EXPECT_TRUE(session.WaitFor("STMs", from));
        EXPECT_EQ(control->CurrentChannel(), before ^ 1);
        // The cue thread ends just after its report.
        const auto limit = Clock::now() + 5s;
        while (control->CueRunning() && Clock::now() < limit)
            std::this_thread::sleep_for(1ms);
        EXPECT_FALSE(control->CueRunning());
        return control->CurrentChannel();
    }

    // Makes the channel's track one whose source has been read, with the
    // given time left to play.
    void OldTrackLeft(uint16_t channel, uint32_t ms)
    {
        channels.Set(channel, [ms](FakeChannels::Channel& c) {
            c.SourceFinished = true;
            c.BytesPerSecond = kBytesPerSecond;
            c.PcmPosition = int64_t{kBytesPerSecond} * ms / 1000;
            c.PlayedBytes = 0;
        });
    }

    // Runs f on another thread; false when it has not returned in time.
    static bool Returns(const std::function<void()>& f, std::chrono::milliseconds limit = 5s)
    {
        auto done = std::async(std::launch::async, f);
        const bool returned = done.wait_for(limit) == std::future_status::ready;
        if (!returned)
            ADD_FAILURE() << "the call did not return within " << limit.count() << " ms";
        return returned;
    }

    FakeSession session;
    FakeChannels channels;
    FakeOpener opener;
    std::unique_ptr<TSBPControl> control;
};

TEST_F(ControlTest, ATrackStartsOnTheOtherChannelAndIsFetchedFromTheConfiguredServer)
{
    EXPECT_EQ(PlayTrack(), 1);
    EXPECT_EQ(session.Codes(), (std::vector<std::string>{"STMc", "STMe", "STMs"}));
    EXPECT_EQ(opener.Urls(), (std::vector<std::string>{"http://music.local:9100/stream.mp3?player=1"}));
    const auto c = channels.Get(1);
    EXPECT_TRUE(c.Busy);
    EXPECT_FALSE(c.Paused);
}

TEST_F(ControlTest, StreamsThatCannotBePlayedAreRefusedWithoutAFetch)
{
    struct Case {
        char Format, SampleSize;
    } cases[] = {{'a', '1'}, {'x', '1'}, {'p', '3'}, {'p', '0'}};
    for (const auto& c : cases) {
        const size_t from = session.Count();
        TStrmCommand s = Start();
        s.Format = c.Format;
        s.PcmSampleSize = c.SampleSize;
        control->HandleStrm(s);
        EXPECT_EQ(session.CodesSince(from), (std::vector<std::string>{"STMc", "STMn"})) << c.Format << c.SampleSize;
    }
    EXPECT_TRUE(opener.Urls().empty());
}

TEST_F(ControlTest, AFailedFetchLeavesThePlayingTrackAlone)
{
    ASSERT_EQ(PlayTrack(), 1);
    opener.SetMode(FakeOpener::Mode::Fail);
    const size_t from = session.Count();
    control->HandleStrm(Start());
    ASSERT_TRUE(session.WaitFor("STMn", from));
    EXPECT_EQ(session.CodesSince(from), (std::vector<std::string>{"STMc", "STMn"}));
    EXPECT_TRUE(channels.Get(1).Busy);
    EXPECT_EQ(control->CurrentChannel(), 1);
}

// Every way of ending a cue that waits, while it fetches the next track or
// while it waits for the old track to run out: the call returns at once and
// no "STMn" reaches the server.
TEST_F(ControlTest, EndingAWaitingCueNeitherHangsNorReportsAFailure)
{
    enum class Stage { Fetching, RunningOut };
    struct Case {
        Stage When;
        const char* Action;  // "q", "f", "s" or "off"
        // The code that must follow, or "". A new "s" while fetching goes
        // on to wait for the old track; one while the old track runs out
        // ends that track (the waiting cue stops the channels) and starts.
        const char* Expect;
    } cases[] = {
        {Stage::Fetching, "q", "STMu"},   {Stage::Fetching, "f", "STMd"},   {Stage::Fetching, "s", "STMe"},
        {Stage::Fetching, "off", ""},     {Stage::RunningOut, "q", "STMu"}, {Stage::RunningOut, "f", "STMd"},
        {Stage::RunningOut, "s", "STMs"}, {Stage::RunningOut, "off", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.When == Stage::Fetching ? "fetching, " : "running out, ") + c.Action);
        session.active_ = true;
        opener.SetMode(FakeOpener::Mode::Answer);
        control->HandleStrm(Strm('q'));
        const uint16_t playing = PlayTrack();

        const size_t waiting = session.Count();
        if (c.When == Stage::Fetching) {
            opener.SetMode(FakeOpener::Mode::HoldUntilAborted);
            control->HandleStrm(Start());
            ASSERT_TRUE(opener.WaitHolding());
        } else {
            control->HandleStrm(Start());
            ASSERT_TRUE(session.WaitFor("STMe", waiting));
            ASSERT_TRUE(channels.WaitFor(playing ^ 1, [](const FakeChannels::Channel& ch) { return ch.Busy; }));
        }
        EXPECT_TRUE(control->CueRunning());

        opener.SetMode(FakeOpener::Mode::Answer);
        const size_t from = session.Count();
        const std::string action = c.Action;
        ASSERT_TRUE(Returns([&] {
            if (action == "off")
                control->SetActive(false);
            else if (action == "s")
                control->HandleStrm(Start());
            else
                control->HandleStrm(Strm(action[0]));
        }));
        if (*c.Expect) {
            EXPECT_TRUE(session.WaitFor(c.Expect, from));
        }
        // A stray report would come from a cue thread as it ends.
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(Contains(session.CodesSince(waiting), "STMn")) << ::testing::PrintToString(session.Codes());
    }
}

TEST_F(ControlTest, SkipAheadStopsTheOldTrackThatMuchEarlier)
{
    ASSERT_EQ(PlayTrack(), 1);
    OldTrackLeft(1, 10000);
    control->HandleStrm(Strm('a', 4000));
    const auto start = Clock::now();
    control->HandleStrm(Start());
    ASSERT_TRUE(channels.WaitFor(1, [](const FakeChannels::Channel& c) { return !c.Busy; }, 10s));
    const auto stoppedAfter =
        std::chrono::duration_cast<std::chrono::milliseconds>(channels.Get(1).StoppedAt - start).count();
    EXPECT_GE(stoppedAfter, 6000);
    EXPECT_LT(stoppedAfter, 7500);
    EXPECT_TRUE(session.WaitFor("STMs", 3));
}

TEST_F(ControlTest, FadeOutRunsOverWhatIsLeftInWholeSteps)
{
    control->HandleAudg({100, 100});  // -7 dB
    ASSERT_EQ(PlayTrack(), 1);
    OldTrackLeft(1, 2000);
    const auto start = Clock::now();
    control->HandleStrm(Start('3', 3));  // 3000 ms + 375 ms of fade-out, 2000 ms left
    ASSERT_TRUE(channels.WaitFor(
        1, [start](const FakeChannels::Channel& c) { return !c.Volumes.empty() && c.Volumes.back().first > start && c.Volumes.back().second <= -31; }, 5s));
    std::this_thread::sleep_for(300ms);  // no step after the last
    channels.Set(1, [](FakeChannels::Channel& c) { c.Busy = false; });
    ASSERT_TRUE(session.WaitFor("STMs", 3));

    std::vector<std::pair<Clock::time_point, double>> steps;
    for (const auto& v : channels.Get(1).Volumes)
        if (v.first > start)
            steps.push_back(v);
    ASSERT_EQ(steps.size(), 20u);
    const double end = -7 + control->Settings->FadeOutEndLevel;
    for (size_t i = 0; i < steps.size(); ++i)
        EXPECT_NEAR(steps[i].second, -7 + (end + 7) * static_cast<double>(i + 1) / 20, 1e-9) << i;
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(steps.back().first - start).count();
    EXPECT_GE(span, 2000);
}

TEST_F(ControlTest, TimedPausesAndUnpausesNeverHoldTheConnectionThread)
{
    ASSERT_EQ(PlayTrack(), 1);
    const size_t from = session.Count();
    auto c = channels.Get(1);

    // "p" 1500: paused and resumed at once.
    ASSERT_TRUE(Returns([&] { control->HandleStrm(Strm('p', 1500)); }, 200ms));
    c = channels.Get(1);
    EXPECT_EQ(c.Pauses, 1);
    EXPECT_FALSE(c.Paused);
    EXPECT_FALSE(c.RestartDue);

    // "p" 500: paused, and the channel restarts itself 500 ms later.
    auto before = Clock::now();
    ASSERT_TRUE(Returns([&] { control->HandleStrm(Strm('p', 500)); }, 200ms));
    c = channels.Get(1);
    EXPECT_TRUE(c.Paused);
    EXPECT_TRUE(c.RestartDue);
    EXPECT_GE(c.RestartAt, before + 500ms);
    EXPECT_LE(c.RestartAt, Clock::now() + 500ms);

    // A plain "p" while the restart is due pauses for good.
    control->HandleStrm(Strm('p'));
    c = channels.Get(1);
    EXPECT_TRUE(c.Paused);
    EXPECT_FALSE(c.RestartDue);
    EXPECT_EQ(session.CodesSince(from), (std::vector<std::string>{"STMp"}));

    // "u" with a time 300 ms ahead: the restart is due then, no report.
    before = Clock::now();
    ASSERT_TRUE(Returns([&] { control->HandleStrm(Strm('u', GetTickCount() + 300)); }, 200ms));
    c = channels.Get(1);
    EXPECT_TRUE(c.RestartDue);
    EXPECT_GE(c.RestartAt, before + 250ms);
    EXPECT_LE(c.RestartAt, Clock::now() + 300ms);

    // "u" with a time past: resumed at once, no report; a plain "u" reports.
    channels.PauseChannel(1);
    control->HandleStrm(Strm('u', GetTickCount() - 5000));
    EXPECT_FALSE(channels.Get(1).Paused);
    channels.PauseChannel(1);
    control->HandleStrm(Strm('u'));
    EXPECT_FALSE(channels.Get(1).Paused);
    EXPECT_EQ(session.CodesSince(from), (std::vector<std::string>{"STMp", "STMr"}));
}

TEST_F(ControlTest, StatusAfterATrackEndsAndWhileTheNextIsFetched)
{
    ASSERT_EQ(PlayTrack(), 1);
    TStatRecord record{};
    auto status = [&] {
        bool skip = false;
        control->HandleStatusRequest(record, skip);
        return skip ? std::string("-") : std::string(reinterpret_cast<const char*>(record.data() + 8), 4);
    };
    EXPECT_EQ(status(), "STMt");
    channels.Set(1, [](FakeChannels::Channel& c) { c.SourceFinished = true; });
    EXPECT_EQ(status(), "STMd");
    EXPECT_EQ(status(), "STMt");
    channels.Set(1, [](FakeChannels::Channel& c) { c.Busy = false; });

    // The next track is being fetched: no "STMu" until it has failed or started.
    opener.SetMode(FakeOpener::Mode::HoldUntilAborted);
    control->HandleStrm(Start());
    ASSERT_TRUE(opener.WaitHolding());
    EXPECT_EQ(status(), "-");
    EXPECT_EQ(status(), "-");
    control->HandleStrm(Strm('q'));
    EXPECT_EQ(status(), "-");

    // A track that played out: one "STMd", one "STMu", then nothing.
    opener.SetMode(FakeOpener::Mode::Answer);
    PlayTrack();
    channels.Set(control->CurrentChannel(), [](FakeChannels::Channel& c) { c.Busy = false; });
    EXPECT_EQ(status(), "STMd");
    EXPECT_EQ(status(), "STMu");
    EXPECT_EQ(status(), "-");
}

}  // namespace
