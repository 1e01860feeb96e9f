/*
 * Builds the wave-out device list: each ALSA card's playback PCMs as plughw names, then PCM names
 * taken from an environment variable, then the virtual device when its directory exists. A device
 * id is an index into this list. The list is rebuilt on every count or caps query, so an id keeps
 * its meaning only while the cards and the environment stay the same.
 */
#include "platform/waveout/WaveOut.hpp"

#include "platform/core/System.hpp"

#include <alsa/asoundlib.h>
#include <map>
#include <memory>
#include <sys/stat.h>

namespace {

// ALSA prints its own diagnostics to stderr; the service reports through its event log.
void SilentAlsaErrorHandler(const char*, int, const char*, int, const char*, ...) {}

struct CtlCloser {
    void operator()(snd_ctl_t* ctl) const { snd_ctl_close(ctl); }
};

void AddCardDevices(std::vector<WaveOutDeviceInfo>& out)
{
    snd_lib_error_set_handler(SilentAlsaErrorHandler);
    std::map<std::string, int> seen;
    int card = -1;
    while (snd_card_next(&card) == 0 && card >= 0) {
        const std::string hw = "hw:" + std::to_string(card);
        snd_ctl_t* raw = nullptr;
        if (snd_ctl_open(&raw, hw.c_str(), 0) < 0)
            continue;
        // The control handle closes on every continue and at the end of each card's pass.
        std::unique_ptr<snd_ctl_t, CtlCloser> ctl(raw);

        snd_ctl_card_info_t* cardInfo;
        snd_ctl_card_info_alloca(&cardInfo);
        if (snd_ctl_card_info(ctl.get(), cardInfo) < 0)
            continue;
        const std::string cardId = snd_ctl_card_info_get_id(cardInfo);
        const std::string cardName = snd_ctl_card_info_get_name(cardInfo);

        int dev = -1;
        while (snd_ctl_pcm_next_device(ctl.get(), &dev) == 0 && dev >= 0) {
            snd_pcm_info_t* pcmInfo;
            snd_pcm_info_alloca(&pcmInfo);
            snd_pcm_info_set_device(pcmInfo, static_cast<unsigned>(dev));
            snd_pcm_info_set_subdevice(pcmInfo, 0);
            snd_pcm_info_set_stream(pcmInfo, SND_PCM_STREAM_PLAYBACK);
            if (snd_ctl_pcm_info(ctl.get(), pcmInfo) < 0)
                continue;  // no playback side
            // Card id and device number keep the name stable when cards are
            // enumerated in another order; a repeat gets a number.
            std::string name = cardName + ": " + snd_pcm_info_get_name(pcmInfo);
            // A name's first use counts 1 and keeps the bare name; a second "Card: PCM" becomes
            // "Card: PCM #2", a third "#3".
            const int n = ++seen[name];
            if (n > 1)
                name += " #" + std::to_string(n);
            // The PCM name is built from the card id and device number, not the card index.
            out.push_back({name, "plughw:CARD=" + cardId + ",DEV=" + std::to_string(dev), false});
        }
    }
}

// Splits the variable at commas and trims bytes up to and including space from both ends of each
// piece; empty pieces are skipped, and each name is both the shown name and the PCM name.
void AddNamedDevices(std::vector<WaveOutDeviceInfo>& out)
{
    const std::string list = GetEnv("ZANDORPLAY_ALSA_DEVICES");
    size_t start = 0;
    // Using <= lets the piece after the last comma be read; an empty variable gives one empty
    // piece, which is dropped.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos)
            comma = list.size();
        std::string name = list.substr(start, comma - start);
        while (!name.empty() && static_cast<unsigned char>(name.front()) <= ' ')
            name.erase(name.begin());
        while (!name.empty() && static_cast<unsigned char>(name.back()) <= ' ')
            name.pop_back();
        if (!name.empty())
            out.push_back({name, name, false});
        start = comma + 1;
    }
}

}  // namespace

// An empty result, meaning the variable is unset or names no directory, leaves the virtual device
// out.
std::string VirtualAudioDirectory()
{
    const std::string dir = GetEnv("ZANDORPLAY_VIRTUAL_AUDIO");
    struct stat st{};
    if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {};
    return dir;
}

std::vector<WaveOutDeviceInfo> WaveOutEnumerate()
{
    std::vector<WaveOutDeviceInfo> out;
    AddCardDevices(out);
    AddNamedDevices(out);
    if (!VirtualAudioDirectory().empty())
        out.push_back({kVirtualDeviceName, {}, true});
    return out;
}

unsigned waveOutGetNumDevs()
{
    return static_cast<unsigned>(WaveOutEnumerate().size());
}

MMRESULT waveOutGetDevCaps(int deviceId, WaveOutCaps* caps)
{
    if (!caps)
        return MMSYSERR_INVALPARAM;
    const auto devices = WaveOutEnumerate();
    // The mapper is handled before the range check and gets "default" or the virtual name,
    // whatever the list holds.
    if (deviceId == WAVE_MAPPER) {
        caps->ProductName = VirtualAudioDirectory().empty() ? "default" : kVirtualDeviceName;
        return MMSYSERR_NOERROR;
    }
    if (deviceId < 0 || static_cast<size_t>(deviceId) >= devices.size())
        return MMSYSERR_BADDEVICEID;
    caps->ProductName = devices[static_cast<size_t>(deviceId)].Name;
    return MMSYSERR_NOERROR;
}
