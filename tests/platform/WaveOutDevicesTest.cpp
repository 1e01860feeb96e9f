/*
 * Checks how the device count and names follow two environment variables: a comma-separated list
 * of named ALSA devices, trimmed with empty items dropped, and a directory that adds one virtual
 * device. Both kinds come after the sound cards.
 */
#include "platform/waveout/WaveOut.hpp"
#include "tests/support/TestSupport.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

using testsupport::EnvGuard;

TEST(WaveOutDevices, NamedAndVirtualDevicesFollowTheCards)
{
    testsupport::TempDir dir;
    // The card count is taken with both variables empty, inside a lambda, so those guards are gone
    // before the real values are set.
    const unsigned cards = [] {
        EnvGuard a("ZANDORPLAY_ALSA_DEVICES", "");
        EnvGuard v("ZANDORPLAY_VIRTUAL_AUDIO", "");
        return waveOutGetNumDevs();
    }();
    EnvGuard a("ZANDORPLAY_ALSA_DEVICES", " pipewire ,, mydmix");
    EnvGuard v("ZANDORPLAY_VIRTUAL_AUDIO", dir.Path());
    // " pipewire ,, mydmix" gives two names and the directory one virtual device: three above the
    // cards.
    ASSERT_EQ(cards + 3, waveOutGetNumDevs());
    WaveOutCaps caps;
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetDevCaps(static_cast<int>(cards), &caps));
    EXPECT_EQ("pipewire", caps.ProductName);
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetDevCaps(static_cast<int>(cards + 1), &caps));
    EXPECT_EQ("mydmix", caps.ProductName);
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetDevCaps(static_cast<int>(cards + 2), &caps));
    EXPECT_EQ("Virtual Output", caps.ProductName);
    // Ids run from 0 to cards + 2; the next one is refused.
    EXPECT_EQ(MMSYSERR_BADDEVICEID, waveOutGetDevCaps(static_cast<int>(cards + 3), &caps));
    // With a virtual device present, WAVE_MAPPER reports it.
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetDevCaps(WAVE_MAPPER, &caps));
    EXPECT_EQ("Virtual Output", caps.ProductName);
}

TEST(WaveOutDevices, VirtualDeviceNeedsAnExistingDirectory)
{
    EnvGuard a("ZANDORPLAY_ALSA_DEVICES", "");
    const unsigned base = [] {
        EnvGuard v("ZANDORPLAY_VIRTUAL_AUDIO", "");
        return waveOutGetNumDevs();
    }();
    EnvGuard v("ZANDORPLAY_VIRTUAL_AUDIO", "/nonexistent/zandorplay");
    // A directory that does not exist adds no device.
    EXPECT_EQ(base, waveOutGetNumDevs());
}

}  // namespace
