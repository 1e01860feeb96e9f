#include "service/control/StreamPlan.hpp"

#include <gtest/gtest.h>

namespace {

TStrmCommand Pcm(char size, char rate, char channels)
{
    TStrmCommand c;
    c.Command = 's';
    c.Format = 'p';
    c.PcmSampleSize = size;
    c.PcmSampleRate = rate;
    c.PcmChannels = channels;
    return c;
}

TEST(StreamPlanTest, EveryRateCharacterAndAnInvalidOne)
{
    const std::pair<char, uint32_t> rates[] = {{'0', 11025}, {'1', 22050}, {'2', 32000}, {'3', 44100},
                                               {'4', 48000}, {'5', 8000},  {'6', 12000}, {'7', 16000},
                                               {'8', 24000}, {'9', 96000}, {'a', 44100}, {0, 44100}};
    for (const auto& [c, rate] : rates) {
        WAVEFORMATEX f{};
        EXPECT_TRUE(PcmFormatOf(Pcm('1', c, '2'), f)) << c;
        EXPECT_EQ(f.nSamplesPerSec, rate) << c;
        EXPECT_EQ(f.nAvgBytesPerSec, rate * 4) << c;
    }
}

TEST(StreamPlanTest, PcmFormatsThePlayerTakesAndRefuses)
{
    struct Case {
        char Size, Channels;
        bool Playable;
        uint16_t Channels_, Bits, Align;
    } cases[] = {
        {'1', '1', true, 1, 16, 2},   // mono
        {'1', '2', true, 2, 16, 4},   // stereo
        {'1', 'x', true, 2, 16, 4},   // anything but '1' is stereo
        {'0', '2', false, 2, 8, 2},   // 8 bits
        {'2', '2', false, 2, 20, 8},  // 20 bits in 4 bytes
        {'3', '2', false, 2, 32, 8},  // 32 bits
        {'9', '2', false, 2, 0, 0},   // unknown size
    };
    for (const auto& c : cases) {
        WAVEFORMATEX f{};
        EXPECT_EQ(PcmFormatOf(Pcm(c.Size, '3', c.Channels), f), c.Playable) << c.Size << c.Channels;
        EXPECT_EQ(f.wFormatTag, WAVE_FORMAT_PCM);
        EXPECT_EQ(f.nChannels, c.Channels_);
        EXPECT_EQ(f.wBitsPerSample, c.Bits);
        EXPECT_EQ(f.nBlockAlign, c.Align);
    }
}

TEST(StreamPlanTest, RequestGoesToTheConfiguredServerWhereTheFrameSaysZero)
{
    struct Case {
        std::array<uint8_t, 4> Ip;
        uint16_t Port;
        const char* Url;
    } cases[] = {
        {{0, 0, 0, 0}, 9100, "http://music.local:9100/stream.mp3?player=1"},
        {{10, 1, 2, 3}, 0, "http://10.1.2.3:9000/stream.mp3?player=1"},
        {{10, 1, 2, 3}, 8080, "http://10.1.2.3:8080/stream.mp3?player=1"},
        {{0, 0, 0, 0}, 0, "http://music.local:9000/stream.mp3?player=1"},
    };
    for (const auto& c : cases) {
        TStrmCommand s;
        s.ServerIp = c.Ip;
        s.ServerPort = c.Port;
        s.HttpRequest = "GET /stream.mp3?player=1 HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n  Range: x \r\n";
        const TAudioRequest r = AudioRequestOf(s, "music.local", "9000");
        EXPECT_EQ(r.Url, c.Url);
        EXPECT_EQ(r.Headers, (std::vector<std::string>{"Icy-MetaData: 1", "Range: x"}));
    }
}

TEST(StreamPlanTest, RequestTargetFromOddFirstLines)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", "http://h:1/"},
        {"   \r\n", "http://h:1/"},
        {"/only-a-target", "http://h:1/only-a-target"},
        {"GET /a", "http://h:1/a"},
        {"  GET /a HTTP/1.0  \n", "http://h:1/a"},
    };
    for (const auto& [text, url] : cases) {
        TStrmCommand s;
        s.HttpRequest = text;
        EXPECT_EQ(AudioRequestOf(s, "h", "1").Url, url) << text;
    }
}

TEST(StreamPlanTest, TransitionFades)
{
    struct Case {
        char Type;
        uint32_t In, Out;
    } cases[] = {{'0', 0, 0}, {'1', 2000, 3375}, {'2', 2000, 0}, {'3', 0, 3375}, {'4', 2000, 3375}, {'9', 0, 0}};
    for (const auto& c : cases) {
        const TTransitionFades f = TransitionFadesOf(c.Type, 2000, 3000);
        EXPECT_EQ(f.FadeInMs, c.In) << c.Type;
        EXPECT_EQ(f.FadeOutMs, c.Out) << c.Type;
    }
}

TEST(StreamPlanTest, RunOutPlans)
{
    struct Case {
        const char* What;
        uint32_t Remaining, FadeOut, Skip;
        bool Fading;
        uint32_t Delay, Fade, Steps, StopAfter;
    } cases[] = {
        {"fade-out longer than what is left", 2000, 3375, 0, true, 0, 2000, 20, 0},
        {"crossfade with 10 s left", 10000, 3375, 0, true, 6625, 3375, 33, 0},
        {"skip-ahead of 4 s with 10 s left", 10000, 0, 4000, false, 0, 0, 0, 6000},
        {"skip-ahead beyond what is left", 3000, 0, 4000, false, 0, 0, 0, 1},
        {"nothing left to fade", 0, 3375, 0, false, 0, 0, 0, 0},
        {"a fade shorter than a step", 10000, 50, 0, true, 9950, 50, 1, 0},
    };
    for (const auto& c : cases) {
        const TRunOutPlan p = PlanRunOut(c.Remaining, c.FadeOut, -6.0, -30, c.Skip);
        EXPECT_EQ(p.Fading, c.Fading) << c.What;
        EXPECT_EQ(p.DelayMs, c.Delay) << c.What;
        EXPECT_EQ(p.FadeMs, c.Fade) << c.What;
        EXPECT_EQ(p.Steps, c.Steps) << c.What;
        EXPECT_EQ(p.StopAfterMs, c.StopAfter) << c.What;
        if (p.Fading) {
            EXPECT_DOUBLE_EQ(-6.0 + p.StepDb * p.Steps, -30.0) << c.What;
        }
    }
}

TEST(StreamPlanTest, VolumeAndTimedRestarts)
{
    EXPECT_EQ(VolumeDbOf({64, 96}), -8);
    EXPECT_EQ(VolumeDbOf({128, 0}), 0);
    EXPECT_EQ(VolumeDbOf({0, 0}), -32);
    EXPECT_EQ(VolumeDbOf({100, 100}), -7);

    EXPECT_EQ(PauseIntervalDelayMs(500), 500u);
    EXPECT_EQ(PauseIntervalDelayMs(1500), 0u);
    EXPECT_EQ(UnpauseDelayMs(10300, 10000), 300u);
    EXPECT_EQ(UnpauseDelayMs(9000, 10000), 0u);   // already past
    EXPECT_EQ(UnpauseDelayMs(50000, 10000), 0u);  // far ahead
    EXPECT_EQ(UnpauseDelayMs(100, 0xFFFFFF00u), 356u);  // across the tick count's wrap
}

}  // namespace
