// libavcodec is mapped only once a stream needs it. An executable of its own:
// no earlier test may have opened a stream.

#include "platform/acm/Acm.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Searches the text of the process's memory map, so a name such as libavcodec.so matches any
// versioned file.
bool Mapped(const char* library)
{
    return testsupport::ReadFile("/proc/self/maps").find(library) != std::string::npos;
}

TEST(AcmLazyLoad, LibavcodecArrivesWithTheFirstStreamThatNeedsIt)
{
    // Nothing may have loaded the libraries before the first stream.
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
    // Neither the metrics query above nor the IMA ADPCM stream may have mapped libavcodec.
    EXPECT_FALSE(Mapped("libavcodec.so"));

    // Four threads open their first A-law streams at once: one load, four
    // working streams.
    const WAVEFORMATEX alaw{WAVE_FORMAT_ALAW, 1, 8000, 8000, 1, 8, 0};
    std::atomic<int> ready{0};
    MMRESULT results[4];
    uint32_t decoded[4] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            // A spin barrier: each thread waits until all four have started, so their first opens
            // overlap as closely as possible.
            ready.fetch_add(1);
            while (ready.load() < 4) {
            }
            HACMSTREAM s = nullptr;
            results[i] = acmStreamOpen(&s, nullptr, &alaw, &pcm, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME);
            // A failed open is reported through results and skips the conversion.
            if (results[i] != MMSYSERR_NOERROR)
                return;
            uint8_t src[100], dst[200];
            // 100 A-law bytes decode to 200 bytes of 16-bit mono PCM, exactly the destination's
            // size, which the check below expects.
            std::memset(src, 0xD5, sizeof src);
            ACMSTREAMHEADER hdr{};
            hdr.cbStruct = sizeof hdr;
            hdr.pbSrc = src;
            hdr.cbSrcLength = sizeof src;
            hdr.pbDst = dst;
            hdr.cbDstLength = sizeof dst;
            acmStreamPrepareHeader(s, &hdr, 0);
            acmStreamConvert(s, &hdr, ACM_STREAMCONVERTF_END);
            decoded[i] = hdr.cbDstLengthUsed;
            acmStreamUnprepareHeader(s, &hdr, 0);
            acmStreamClose(s, 0);
        });
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(MMSYSERR_NOERROR, results[i]) << i;
        EXPECT_EQ(200u, decoded[i]) << i;
    }
    // The versioned library files must now be in the map.
    EXPECT_TRUE(Mapped("libavcodec.so.59"));
    EXPECT_TRUE(Mapped("libavformat.so.59"));
}

}  // namespace
