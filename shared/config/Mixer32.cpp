/*
 * Fills a caller's list with wave-out device names through the platform layer, skipping unreadable
 * ones, and returns the layer's device count.
 */
#include "shared/config/Mixer32.hpp"

#include "platform/waveout/WaveOut.hpp"

int EnumWaveOutDevices(std::vector<std::string>* list)
{
    if (!list)
        return 0;
    list->clear();
    const unsigned count = waveOutGetNumDevs();
    for (unsigned id = 0; id < count; ++id) {
        WaveOutCaps caps;
        if (waveOutGetDevCaps(static_cast<int>(id), &caps) == MMSYSERR_NOERROR)
            list->push_back(caps.ProductName);
    }
    return static_cast<int>(count);
}
