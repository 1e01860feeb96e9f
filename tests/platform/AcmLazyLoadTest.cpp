// libavcodec is mapped only once a stream needs it. An executable of its own:
// no earlier test may have opened a stream.

#include "platform/acm/Acm.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

namespace {

bool Mapped(const char* library)
{
    return testsupport::ReadFile("/proc/self/maps").find(library) != std::string::npos;
}

TEST(AcmLazyLoad, LibavcodecArrivesWithTheFirstStreamThatNeedsIt)
{
    ASSERT_FALSE(Mapped("libavcodec.so"));
    ASSERT_FALSE(Mapped("libavformat.so"));

    uint32_t size = 0;
    EXPECT_EQ(MMSYSERR_NOERROR, acmMetrics(nullptr, ACM_METRIC_MAX_SIZE_FORMAT, &size));
    // IMA ADPCM decodes without libavcodec.
    const WAVEFORMATEX ima{WAVE_FORMAT_IMA_ADPCM, 1, 8000, 4055, 256, 4, 0};
    const WAVEFORMATEX pcm{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    HACMSTREAM h = nullptr;
    ASSERT_EQ(MMSYSERR_NOERROR, acmStreamOpen(&h, nullptr, &ima, &pcm, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME));
    EXPECT_EQ(MMSYSERR_NOERROR, acmStreamClose(h, 0));
    EXPECT_FALSE(Mapped("libavcodec.so"));

    const WAVEFORMATEX alaw{WAVE_FORMAT_ALAW, 1, 8000, 8000, 1, 8, 0};
    ASSERT_EQ(MMSYSERR_NOERROR, acmStreamOpen(&h, nullptr, &alaw, &pcm, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME));
    EXPECT_TRUE(Mapped("libavcodec.so.59"));
    EXPECT_TRUE(Mapped("libavformat.so.59"));
    EXPECT_EQ(MMSYSERR_NOERROR, acmStreamClose(h, 0));
}

}  // namespace
