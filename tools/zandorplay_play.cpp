// zandorplay-play: plays one source through one playback channel, to check
// that sound works on a machine. See README.md.

#include "platform/core/Exception.hpp"
#include "platform/core/Stream.hpp"
#include "platform/waveout/WaveOut.hpp"
#include "service/audio/EndianSwap16Stream.hpp"
#include "service/audio/PlayerModule.hpp"
#include "service/net/HttpHelpers.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <map>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cctype>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>

namespace {

// Printed to stdout for --help and -h with exit 0, and to stderr with exit 2 for an unknown
// option, an option missing its value, a second SOURCE or no SOURCE at all.
const char* const kUsage =
    "usage: zandorplay-play [--device N] [--pcm RATE,CHANNELS,be|le] [--volume DB] SOURCE\n"
    "  SOURCE   an MP3, FLAC or WAV file (PCM or compressed: A-law, mu-law, IMA and Microsoft ADPCM,\n"
    "           GSM 6.10, MPEG), a raw 16-bit PCM file (with --pcm), or an http:// URL to one;\n"
    "           FLAC and WAV are told by the name (.flac, .wav) or the server's content type\n"
    "  --device N      wave-out device number (default -1, the default device)\n"
    "  --pcm R,C,E     SOURCE is raw 16-bit PCM: rate, channels, byte order be or le\n"
    "  --volume DB     channel volume in decibels (default 0)\n"
    "  --list          list the devices and exit\n"
    "measuring options: --pause AT_MS,FOR_MS  --volume-at AT_MS,DB  --stats\n";

// Prints the message on stderr with the tool's prefix and returns 1, so every error path can end
// main with return Fail(...) and the process exits with status 1.
int Fail(const std::string& what)
{
    std::fprintf(stderr, "zandorplay-play: %s\n", what.c_str());
    return 1;
}

// CLOCK_MONOTONIC does not jump when the wall clock is changed, so differences measure elapsed
// play time; for example tv_sec 12 and tv_nsec 345678901 give 12345 ms.
int64_t MonotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Sums user and system time of the whole process across all its threads; the microsecond parts are
// added before dividing, so 900000 and 300000 microseconds correctly add up to 1.2 seconds.
double CpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Peak resident memory of this process in KiB (VmHWM), 0 when unknown.
long PeakRssKiB()
{
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    char line[256];
    long kib = 0;
    // Scanning stops at the first line that matches the VmHWM pattern; if no line matches, kib
    // keeps its initial 0.
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    std::fclose(f);
    return kib;
}

// CPU seconds of each thread by name, as last seen (threads that have ended
// keep their last figure).
void SampleThreadCpu(std::map<std::string, std::map<long, double>>& out)
{
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return;
    // Each entry under /proc/self/task is named by a thread id; "." and ".." are skipped by the
    // leading-dot test.
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        char comm[64] = {};
        if (FILE* f = std::fopen((base + "/comm").c_str(), "r")) {
            if (!std::fgets(comm, sizeof comm, f))
                comm[0] = 0;
            std::fclose(f);
        }
        // The comm file ends its name with a newline, which is cut here so the name can serve as a
        // map key and be printed on one line.
        comm[std::strcspn(comm, "\n")] = 0;
        // The first field of schedstat is the time on the CPU in nanoseconds.
        if (FILE* f = std::fopen((base + "/schedstat").c_str(), "r")) {
            unsigned long long ns = 0;
            if (std::fscanf(f, "%llu", &ns) == 1)
                out[comm][std::atol(e->d_name)] = static_cast<double>(ns) / 1e9;
            std::fclose(f);
        }
    }
    closedir(dir);
}

bool EndsWithNoCase(std::string text, const std::string& tail)
{
    if (const size_t q = text.find_first_of("?#"); q != std::string::npos)
        text.erase(q);
    if (text.size() < tail.size())
        return false;
    for (size_t i = 0; i < tail.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - tail.size() + i])) != tail[i])
            return false;
    return true;
}

// "500,2000" gives a=500 and b=2000; "500," fails because strtod reads nothing (end == rest), and
// "500,2x" fails on the trailing text; ",5" passes with a=0.
bool ParsePair(const char* text, long& a, double& b)
{
    char* end = nullptr;
    a = std::strtol(text, &end, 10);
    if (!end || *end != ',')
        return false;
    const char* rest = end + 1;
    b = std::strtod(rest, &end);
    return end && end != rest && *end == '\0';
}

}  // namespace

int main(int argc, char** argv)
{
    // WAVE_MAPPER is the default device, which the usage text gives as -1.
    int device = WAVE_MAPPER;
    bool pcm = false;
    bool bigEndian = false;
    WAVEFORMATEX format{};
    double volume = 0;
    long pauseAt = -1;
    double pauseFor = 0;
    long volumeAt = -1;
    double volumeTo = 0;
    bool stats = false;
    std::string source;

    // An option that takes a value consumes the next argument through ++i; when that value is
    // missing, hasValue is false and the option falls through to the usage error.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--device" && hasValue) {
            device = std::atoi(argv[++i]);
        } else if (a == "--pcm" && hasValue) {
            unsigned rate = 0, channels = 0;
            char order[3] = {};
            // "44100,2,le" yields rate 44100, channels 2 and order "le"; %2s stores at most two
            // characters, which order[3] holds together with its terminator.
            if (std::sscanf(argv[++i], "%u,%u,%2s", &rate, &channels, order) != 3 || rate == 0 || channels == 0 ||
                (std::strcmp(order, "be") != 0 && std::strcmp(order, "le") != 0))
                return Fail("--pcm wants RATE,CHANNELS,be|le, for example --pcm 44100,2,le");
            pcm = true;
            bigEndian = order[0] == 'b';
            // Samples are 16-bit, so a frame is two bytes per channel: 44100,2 gives a block align
            // of 4 and 176400 bytes per second, and cbSize is 0.
            const auto align = static_cast<uint16_t>(channels * 2);
            format = {WAVE_FORMAT_PCM, static_cast<uint16_t>(channels), rate, rate * align, align, 16, 0};
        } else if (a == "--volume" && hasValue) {
            volume = std::strtod(argv[++i], nullptr);
        } else if (a == "--pause" && hasValue) {
            if (!ParsePair(argv[++i], pauseAt, pauseFor))
                return Fail("--pause wants AT_MS,FOR_MS");
        } else if (a == "--volume-at" && hasValue) {
            if (!ParsePair(argv[++i], volumeAt, volumeTo))
                return Fail("--volume-at wants AT_MS,DB");
        } else if (a == "--stats") {
            stats = true;
        } else if (a == "--list") {
            const auto devices = WaveOutEnumerate();
            for (size_t d = 0; d < devices.size(); ++d)
                std::printf("%zu\t%s\n", d, devices[d].Name.c_str());
            if (devices.empty())
                std::printf("no devices: no sound card, no ZANDORPLAY_ALSA_DEVICES, no ZANDORPLAY_VIRTUAL_AUDIO\n");
            return 0;
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (!a.empty() && a[0] != '-' && source.empty()) {
            source = a;
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (source.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    std::unique_ptr<TStream> stream;
    // The file name decides first; for HTTP the content type can add FLAC or WAV but never clear a
    // match, and when both are set FLAC wins in the container choice below.
    bool flac = EndsWithNoCase(source, ".flac");
    bool wave = EndsWithNoCase(source, ".wav");
    try {
        if (source.rfind("http://", 0) == 0) {
            auto http = std::make_unique<TClientHttpStream>(32768);
            if (!http->Get(source, false))
                return Fail("cannot fetch " + source + ": no response from the server; check the address");
            // Any status other than 200, including redirects, is treated as a failure, and the
            // server's status line is shown.
            if (http->StatusCode != 200)
                return Fail("cannot fetch " + source + ": the server answered \"" + http->StatusLine + "\"");
            const std::string type = http->ResponseHeaderValue("Content-Type");
            flac = flac || type.find("flac") != std::string::npos;
            wave = wave || type.find("wav") != std::string::npos;
            stream = std::move(http);
        } else {
            stream = std::make_unique<TFileStream>(source, TFileStream::Mode::OpenRead);
        }
    } catch (const std::exception& e) {
        return Fail("cannot open " + source + ": " + e.what());
    }
    // Only big-endian raw PCM is wrapped in TEndianSwap16Stream; little-endian raw PCM and encoded
    // sources reach the player unchanged.
    if (pcm && bigEndian)
        stream = std::make_unique<TEndianSwap16Stream>(stream.release(), true);

    TPlayerMod player;
    constexpr uint16_t kChannel = 0;
    player.ConfigureChannel(kChannel, device, 10, 25, true);
    // The volume is set before the channel is opened; --volume-at can change it later during
    // playback.
    player.SetChannelVolume(kChannel, volume);
    try {
        if (pcm)
            player.OpenPcmChannel(kChannel, format, std::move(stream), false, 0, 0, 0);
        else
            player.OpenEncodedChannel(kChannel, std::move(stream),
                                      flac   ? TAudioContainer::Flac
                                      : wave ? TAudioContainer::Wave
                                             : TAudioContainer::Mp3,
                                      false, 0, 0, 0);
    } catch (const std::exception& e) {
        return Fail(std::string("cannot play ") + source + ": " + e.what());
    }

    using namespace std::chrono_literals;
    // Polls every 20 ms until the channel reports its threshold reached or stops being busy, then
    // restarts it; start is taken afterwards, so playingMs and the event times count from the
    // restart.
    while (player.ChannelBusy(kChannel) && !player.ThresholdReached(kChannel))
        std::this_thread::sleep_for(20ms);
    player.RestartChannel(kChannel);
    const int64_t start = MonotonicMs();
    bool paused = false, resumed = false, volumeSet = false;
    std::map<std::string, std::map<long, double>> threadCpu;
    double cpuAtPause = 0;
    // Starting at -5000 makes the first pass, with t near 0, take a thread sample at once, because
    // t - (-5000) >= 5000.
    int64_t lastSample = -5000;
    while (player.ChannelBusy(kChannel)) {
        const int64_t t = MonotonicMs() - start;
        // Each event fires at most once, guarded by its flag; the process CPU time is noted when
        // the pause begins.
        if (pauseAt >= 0 && !paused && t >= pauseAt) {
            cpuAtPause = CpuSeconds();
            player.PauseChannel(kChannel);
            paused = true;
        }
        // Resumes at pauseAt plus pauseFor, with pauseFor truncated to whole milliseconds, and
        // reports only the CPU the process used while paused.
        if (paused && !resumed && t >= pauseAt + static_cast<long>(pauseFor)) {
            const double cpu = CpuSeconds() - cpuAtPause;
            player.RestartChannel(kChannel);
            resumed = true;
            if (stats)
                std::printf("paused-cpu-seconds %.4f\n", cpu);
        }
        if (volumeAt >= 0 && !volumeSet && t >= volumeAt) {
            // The printed stamp is absolute monotonic time taken just before the call, not time
            // since start.
            const int64_t at = MonotonicMs();
            player.SetChannelVolume(kChannel, volumeTo);
            volumeSet = true;
            if (stats)
                std::printf("volume-call-ms %lld\n", static_cast<long long>(at));
        }
        player.UpdateChannelStats(kChannel);
        // Reading /proc costs CPU of its own, which the figures should not show.
        if (stats && t - lastSample >= 5000) {
            SampleThreadCpu(threadCpu);
            lastSample = t;
        }
        // Few wake-ups: the figures are for the end, and the events are coarse.
        int64_t next = MonotonicMs() - start + 1000;
        if (paused && !resumed)
            next = pauseAt + static_cast<long>(pauseFor);
        else if (pauseAt >= 0 && !paused)
            next = std::min<int64_t>(next, pauseAt);
        if (volumeAt >= 0 && !volumeSet)
            next = std::min<int64_t>(next, volumeAt);
        // The wait is at least 1 ms, so a target already passed never yields a zero or negative
        // wait.
        const int64_t wait = std::max<int64_t>(1, next - (MonotonicMs() - start));
        // The wait ends at the latest after the timeout, and the loop then checks ChannelBusy
        // again before the next round.
        player.WaitChannelIdle(kChannel, std::chrono::milliseconds(wait), nullptr);
    }
    const int64_t playingMs = MonotonicMs() - start;
    uint32_t total = 0, freeBytes = 0;
    int32_t error = 0;
    player.GetPlayerFigures(kChannel, total, freeBytes, error);
    const int64_t played = player.GetPlayedBytes(kChannel);
    int64_t size = 0;
    uint32_t rate = 0;
    player.GetStreamInfo(kChannel, size, rate);
    if (stats) {
        SampleThreadCpu(threadCpu);
        // Per-name totals add the figures of every thread id ever seen with that name, for example
        // two threads at 1.2 and 0.8 s print 2.0.
        for (const auto& [name, byTid] : threadCpu) {
            double sum = 0;
            for (const auto& [tid, cpu] : byTid)
                sum += cpu;
            std::printf("thread-cpu-seconds %s %.3f\n", name.c_str(), sum);
        }
    }
    const uint32_t underruns = player.GetChannelUnderruns(kChannel);
    if (stats)
        std::printf("played-bytes %lld\nplaying-ms %lld\nunderruns %u\ncpu-seconds %.4f\npeak-rss-kib %ld\n",
                    static_cast<long long>(played), static_cast<long long>(playingMs), underruns, CpuSeconds(),
                    PeakRssKiB());
    // Underruns only warn; they do not change the exit status.
    if (underruns > 0)
        std::fprintf(stderr,
                     "zandorplay-play: warning: the sound broke off %u time%s because the audio data came too late; "
                     "check the network and the load on this machine, or try another --device\n",
                     underruns, underruns == 1 ? "" : "s");
    // A device error is checked before the played-bytes check, so a failed device reports its code
    // rather than "nothing was played".
    if (error != 0)
        return Fail("playback on device " + std::to_string(device) + " failed with code " + std::to_string(error) +
                    " (-8 device busy, -9 no such device, -10 format not supported, -19 device error); "
                    "try another --device (see --list)");
    if (played == 0)
        return Fail("nothing was played: the source held no audio");
    // Divides the played bytes by the rate from GetStreamInfo; a rate of 0 prints 0.0 instead of
    // dividing by zero.
    std::printf("played %.1f s from %s\n", rate ? static_cast<double>(played) / rate : 0.0, source.c_str());
    return 0;
}
