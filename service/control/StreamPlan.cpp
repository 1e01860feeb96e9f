/*
 * Turns server commands and timing figures into plain values for the player. It derives a wave
 * format from the PCM characters of a "strm", and a fetch URL with header lines from its request
 * text. It also gives fade lengths for a transition character, a fade and stop schedule for the
 * old track, a dB volume from an "audg" gain pair, and restart delays for timed pause and unpause.
 * Each function reads only its arguments and the shared constants and keeps nothing between calls,
 * so the functions can be called in any order.
 */
#include "service/control/StreamPlan.hpp"

#include <algorithm>

namespace {

// Strips every byte up to and including the space from both ends, so tabs and other control bytes
// go as well as blanks; an all-blank string gives an empty one.
std::string TrimBlanks(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ')
        --e;
    return s.substr(b, e - b);
}

// A CR LF pair ends one line, and a lone CR or a lone LF each ends a line too. Empty lines in the
// middle are kept: "a\r\n\r\nb" gives "a", "", "b". Text after the last break becomes a last line,
// but a trailing break adds no empty line.
std::vector<std::string> SplitRequestLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(line);
            line.clear();
            // Skips the LF of a CR LF pair so the pair does not also end an empty line.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            line += c;
        }
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

}  // namespace

uint32_t SampleRateOf(char c)
{
    switch (c) {
    case '0': return 11025;
    case '1': return 22050;
    case '2': return 32000;
    case '3': return 44100;
    case '4': return 48000;
    case '5': return 8000;
    case '6': return 12000;
    case '7': return 16000;
    case '8': return 24000;
    case '9': return 96000;
    default: return 44100;
    }
}

// Clears the whole struct first, so fields not set below, such as cbSize, stay zero.
bool PcmFormatOf(const TStrmCommand& command, WAVEFORMATEX& format)
{
    format = {};
    const uint32_t rate = SampleRateOf(command.PcmSampleRate);
    // Any character but '1' means stereo.
    const uint16_t channels = command.PcmChannels == '1' ? 1 : 2;
    uint16_t bits = 0, bytesPerSample = 0;
    switch (command.PcmSampleSize) {
    case '0': bits = 8, bytesPerSample = 1; break;
    case '1': bits = 16, bytesPerSample = 2; break;
    // Twenty-bit samples take four bytes each, yet only 16-bit samples make the function return
    // true.
    case '2': bits = 20, bytesPerSample = 4; break;
    case '3': bits = 32, bytesPerSample = 4; break;
    default: break;
    }
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = channels;
    format.nSamplesPerSec = rate;
    format.wBitsPerSample = bits;
    // Worked through for rate '3', two channels and size '1': block align 2 * 2 = 4, and 44100 * 4
    // = 176400 bytes a second.
    format.nBlockAlign = static_cast<uint16_t>(channels * bytesPerSample);
    format.nAvgBytesPerSec = rate * format.nBlockAlign;
    return format.nAvgBytesPerSec > 0 && rate > 0 && channels > 0 && bits == 16;
}

TAudioRequest AudioRequestOf(const TStrmCommand& command, const std::string& serverAddress,
                             const std::string& serverPort)
{
    const std::vector<std::string> lines = SplitRequestLines(command.HttpRequest);
    // With no text, or a blank first line, the path falls back to "/".
    std::string path = lines.empty() ? std::string() : TrimBlanks(lines[0]);
    if (path.empty()) {
        path = "/";
    } else {
        // The target is taken as the second blank-separated word, so "GET /x?y=1 HTTP/1.0" gives
        // "/x?y=1". A first line without a blank is used whole as the path.
        const size_t blank = path.find(' ');
        if (blank != std::string::npos) {
            path.erase(0, blank + 1);
            const size_t next = path.find(' ');
            if (next != std::string::npos)
                path.erase(next);
        }
    }
    const auto& ip = command.ServerIp;
    // All four bytes zero stands for the configured address; any other value is written as four
    // decimal numbers joined by dots.
    const bool anyAddress = ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0;
    const std::string host = !anyAddress ? std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." +
                                               std::to_string(ip[2]) + "." + std::to_string(ip[3])
                                         : serverAddress;
    const std::string port = command.ServerPort != 0 ? std::to_string(command.ServerPort) : serverPort;

    TAudioRequest request;
    request.Url = "http://" + host + ":" + port + path;
    // Every line after the first is sent as a header, trimmed; blank lines are dropped, so a
    // terminating empty line in the text adds nothing.
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string header = TrimBlanks(lines[i]);
        if (!header.empty())
            request.Headers.push_back(header);
    }
    return request;
}

TTransitionFades TransitionFadesOf(char transitionType, uint32_t fadeInMs, uint32_t fadeOutMs)
{
    switch (transitionType) {
    case '1':
    // Types '1' and '4' plan both fades; for example a fade-out of 2000 becomes 2000 + 375 = 2375.
    case '4': return {fadeInMs, fadeOutMs + kFadeOutExtraMs};
    case '2': return {fadeInMs, 0};
    case '3': return {0, fadeOutMs + kFadeOutExtraMs};
    // Any other type gives no fades at all.
    default: return {};
    }
}

TRunOutPlan PlanRunOut(uint32_t remainingMs, uint32_t fadeOutMs, double levelDb, int32_t fadeOutEndDb,
                       uint32_t skipOffsetMs)
{
    TRunOutPlan plan;
    // A fade is planned only when both a fade-out time and some remaining time exist.
    if (fadeOutMs != 0 && remainingMs != 0) {
        // A fade longer than what remains is cut to fit and starts at once. For example, 1500
        // remaining with a 2000 fade gives FadeMs 1500 and DelayMs 0.
        if (remainingMs < fadeOutMs) {
            plan.FadeMs = remainingMs;
            plan.DelayMs = 0;
        } else {
            plan.FadeMs = fadeOutMs;
            plan.DelayMs = remainingMs - fadeOutMs;
        }
        // At least one step is kept. For example, remaining 5000, fade 2000, level -10 and end -60
        // give a delay of 3000, 20 steps and a StepDb of -50 / 20 = -2.5.
        plan.Steps = std::max<uint32_t>(1, plan.FadeMs / kFadeStepMs);
        plan.StepDb = (fadeOutEndDb - levelDb) / plan.Steps;
        plan.Fading = true;
    }
    if (skipOffsetMs != 0)
        plan.StopAfterMs = skipOffsetMs >= remainingMs ? 1 : remainingMs - skipOffsetMs;
    return plan;
}

int32_t VolumeDbOf(const TAudgCommand& command)
{
    const int64_t m = std::max(command.LeftGain, command.RightGain);
    // The division truncates toward zero. A larger gain of 64 gives -64 / 4 = -16 dB, 200 gives 18
    // dB, and 126 gives 0.
    return static_cast<int32_t>((128 - m) / -4);
}

uint32_t PauseIntervalDelayMs(uint32_t intervalMs)
{
    return intervalMs < 1000 ? intervalMs : 0;
}

uint32_t UnpauseDelayMs(uint32_t unpauseTick, uint32_t nowTick)
{
    // Unsigned subtraction makes a tick already passed wrap to a huge value. For example, unpause
    // 5000 and now 5100 gives 4294967096, which falls to 0 below; unpause 5000 and now 4700 gives
    // 300.
    const uint32_t wait = unpauseTick - nowTick;
    return wait < 1000 ? wait : 0;
}
