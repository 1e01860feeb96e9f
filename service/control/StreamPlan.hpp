#pragma once

// The player control's decisions that depend on nothing but their inputs:
// the PCM format of a "strm", the HTTP request of a track, the fade times of a
// transition, the run-out plan of the old track, the volume of an "audg" and
// the delays of a timed pause or unpause.

#include "platform/waveout/WaveFormat.hpp"
#include "service/protocol/ServerMessages.hpp"

#include <cstdint>
#include <string>
#include <vector>

// Sample rate of a "strm" rate character; 44100 for a character outside '0'..'9'.
uint32_t SampleRateOf(char c);

// The wave format of a PCM "strm"; false when the player cannot play it
// (anything but 16-bit samples, or no rate or channels).
bool PcmFormatOf(const TStrmCommand& command, WAVEFORMATEX& format);

// What to fetch for a track: the URL and the extra request header lines.
struct TAudioRequest {
    std::string Url;
    std::vector<std::string> Headers;
};

// The request of a "strm" "s": its text's first line gives the target, the
// further lines the headers. Address 0 means the configured server, port 0
// the configured port.
TAudioRequest AudioRequestOf(const TStrmCommand& command, const std::string& serverAddress,
                             const std::string& serverPort);

// Fade-in and fade-out times a transition type asks for.
struct TTransitionFades {
    uint32_t FadeInMs = 0;
    uint32_t FadeOutMs = 0;
};
// Extra fade-out time of a transition and the step of a fade.
constexpr uint32_t kFadeOutExtraMs = 375;
constexpr uint32_t kFadeStepMs = 100;
TTransitionFades TransitionFadesOf(char transitionType, uint32_t fadeInMs, uint32_t fadeOutMs);

// How the old track runs out once its source has been read: a fade-out of
// Steps steps of StepDb each, starting DelayMs from now and lasting FadeMs,
// and a stop StopAfterMs from now (0: none).
struct TRunOutPlan {
    bool Fading = false;
    uint32_t DelayMs = 0;
    uint32_t FadeMs = 0;
    uint32_t Steps = 0;
    double StepDb = 0;
    uint32_t StopAfterMs = 0;
};
TRunOutPlan PlanRunOut(uint32_t remainingMs, uint32_t fadeOutMs, double levelDb, int32_t fadeOutEndDb,
                       uint32_t skipOffsetMs);

// The volume in dB of an "audg": from the larger gain, 128 = 0 dB, 4 a dB.
int32_t VolumeDbOf(const TAudgCommand& command);

// Delay of the restart after a "p" with an interval: the interval when under
// a second, else none (the pause ends at once).
uint32_t PauseIntervalDelayMs(uint32_t intervalMs);
// Delay of the restart after a "u" with a time: until that tick count when it
// is less than a second away, else none (a time past or far ahead restarts at once).
uint32_t UnpauseDelayMs(uint32_t unpauseTick, uint32_t nowTick);
