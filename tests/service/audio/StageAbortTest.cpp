// An abort given to the top of a stage chain reaches a source whose read
// waits for data, as a network source's does, for every kind of chain the
// channels build.

#include "platform/acm/Acm.hpp"
#include "platform/core/Thread.hpp"
#include "service/audio/AudioToPcmStream.hpp"
#include "service/audio/EndianSwap16Stream.hpp"
#include "service/audio/PcmVolumeSeekStream.hpp"
#include "service/audio/StreamReaderStats.hpp"
#include "tests/mp3dec/Mp3Fixtures.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Serves its bytes up to stallAt, then holds the reader inside Read until it
// is aborted; from then on every read returns 0 at once. Forward-only; a seek
// from the end answers the full size.
class TStallingSource : public TStream {
public:
    // stallAt_ must not exceed the data size. Reads serve bytes only up to stallAt_, but a seek
    // from the end still reports the whole vector's size.
    TStallingSource(Bytes data, size_t stallAt) : data_(std::move(data)), stallAt_(stallAt) {}

    using TStream::Seek;
    // Once pos_ reaches stallAt_, the reader sets stalled_, wakes WaitStalled and sleeps until
    // Abort sets aborted_. The wait releases mutex_, so Abort and WaitStalled can take it
    // meanwhile. Reads before that point are cut at stallAt_, so the stall comes exactly there:
    // with stallAt 32023, a 4096-byte read at position 28672 returns 3351.
    int32_t Read(void* buffer, int32_t count) override
    {
        std::unique_lock lock(mutex_);
        if (pos_ >= stallAt_) {
            stalled_ = true;
            cond_.notify_all();
            cond_.wait(lock, [this] { return aborted_; });
        }
        // Checked again outside the stall branch, so every read after an abort returns 0 at once,
        // whether or not it had stalled.
        if (aborted_)
            return 0;
        const size_t n = std::min(static_cast<size_t>(count), stallAt_ - pos_);
        std::memcpy(buffer, data_.data() + pos_, n);
        pos_ += n;
        return static_cast<int32_t>(n);
    }
    int32_t Write(const void*, int32_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override
    {
        std::lock_guard lock(mutex_);
        // Only (0, soEnd) answers the full size, so a stage probing the length sees the whole file
        // although only half is ever served. Any other seek moves nothing and reports the current
        // position.
        return offset == 0 && origin == TSeekOrigin::soEnd ? static_cast<int64_t>(data_.size())
                                                            : static_cast<int64_t>(pos_);
    }
    // The flag is set under the lock that the waiting reader checks it under, so the notify after
    // the lock is released cannot be missed.
    void Abort() override
    {
        {
            std::lock_guard lock(mutex_);
            aborted_ = true;
        }
        cond_.notify_all();
    }

    // True once a reader waits inside Read at the stall.
    bool WaitStalled(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        // stalled_ is never cleared, so once a reader has reached the stall this returns true at
        // once. It returns false only when the timeout passes first.
        return cond_.wait_for(lock, timeout, [this] { return stalled_; });
    }

private:
    const Bytes data_;
    const size_t stallAt_;
    std::mutex mutex_;
    std::condition_variable cond_;
    size_t pos_ = 0;
    bool stalled_ = false;
    bool aborted_ = false;
};

// The stages of one chain, the first reading the source (which it owns);
// freed from the top down.
struct TChain {
    // Index 0 reads the source, and each later stage is built over the one before it, so the back
    // is the top.
    std::vector<std::unique_ptr<TStream>> Stages;

    // Popping from the back destroys each stage before the stage it reads from, rather than
    // leaving the order to the vector's own destructor.
    ~TChain()
    {
        while (!Stages.empty())
            Stages.pop_back();
    }
    // Needs a non-empty chain; each case's Build adds at least one stage.
    TStream* Top() const { return Stages.back().get(); }
    template <typename T>
    T* Add(std::unique_ptr<T> stage)
    {
        // The raw pointer is taken before the move so the caller can build the next stage on it
        // while the chain keeps ownership.
        T* p = stage.get();
        Stages.push_back(std::move(stage));
        return p;
    }
};

// Appends the low n bytes of v, least significant first: Put(b, 18, 4) appends 18, 0, 0, 0.
void Put(Bytes& b, uint32_t v, int n)
{
    for (int i = 0; i < n; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes WaveFile(const WAVEFORMATEX& format, const Bytes& data)
{
    Bytes b{'R', 'I', 'F', 'F'};
    // The RIFF size counts WAVE (4), the fmt header (8), the 18-byte record, the data header (8)
    // and the data. With 64000 data bytes it is 64038, and the file is 64046 bytes.
    Put(b, 4 + 8 + 18 + 8 + static_cast<uint32_t>(data.size()), 4);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    Put(b, 18, 4);
    const auto* f = reinterpret_cast<const uint8_t*>(&format);
    b.insert(b.end(), f, f + 18);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    Put(b, static_cast<uint32_t>(data.size()), 4);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes Noise(size_t n)
{
    Bytes b(n);
    // The fixed seed gives the same bytes on every run. Each byte is the low 8 bits of the state
    // after one xorshift step.
    uint32_t x = 2463534242u;
    for (auto& v : b) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        v = static_cast<uint8_t>(x);
    }
    return b;
}

// Stereo 16-bit at 8000 Hz has a block align of 2 × 2 = 4 and a byte rate of 8000 × 4 = 32000. The
// A-law format has 8-bit samples, a block align of 2 and 16000 bytes a second.
const WAVEFORMATEX kPcm{WAVE_FORMAT_PCM, 2, 8000, 32000, 4, 16, 0};
const WAVEFORMATEX kALaw{WAVE_FORMAT_ALAW, 2, 8000, 16000, 2, 8, 0};

// The channel's chain over an encoded source: statistics wrapper, format
// converter, volume stage.
void EncodedChain(TChain& chain, TStream* source, TAudioContainer container, const WAVEFORMATEX* target = nullptr)
{
    auto* stats = chain.Add(std::make_unique<TStreamReaderStats>(source, true));
    // With a target format the converter is the top and no volume stage is added. Without one, the
    // volume stage takes the converter's own PCM format.
    auto* pcm = chain.Add(std::make_unique<TAudioToPcmStream>(stats, container, false, target));
    if (!target)
        chain.Add(std::make_unique<TPcmVolumeSeekStream>(pcm, false, false, pcm->PcmFormat()));
}

class StageAbort : public ::testing::Test {
protected:
    // Builds the compressed inputs once for the suite. If the sox or flac command fails, flac_
    // stays null and the test stops at its first assertion.
    static void SetUpTestSuite()
    {
        dir_ = new testsupport::TempDir();
        mp3_ = new Bytes(mp3fixtures::ReadBytes(
            mp3fixtures::EncodeMp3({44100, 2, 1000, "-b 128", false}, dir_->Path(), "in.mp3")));
        const std::string wav = dir_->File("in.wav"), flac = dir_->File("in.flac");
        // A one-second synthesized stereo signal at 44.1 kHz and 16 bits, 20 dB down, encoded to
        // FLAC. The -R option makes sox's output repeatable.
        const std::string make = "sox -R -n -r 44100 -c 2 -b 16 " + wav + " synth 1 sine 440 whitenoise gain -20" +
                                 " && flac --totally-silent -f -o " + flac + " " + wav;
        if (std::system(make.c_str()) == 0)
            flac_ = new Bytes(mp3fixtures::ReadBytes(flac));
    }
    static void TearDownTestSuite()
    {
        // Deleted in reverse order of creation; deleting a null flac_ does nothing.
        delete flac_;
        delete mp3_;
        delete dir_;
    }

    static testsupport::TempDir* dir_;
    static Bytes* mp3_;
    static Bytes* flac_;
};

testsupport::TempDir* StageAbort::dir_ = nullptr;
Bytes* StageAbort::mp3_ = nullptr;
Bytes* StageAbort::flac_ = nullptr;

TEST_F(StageAbort, AnAbortOnTheTopEndsAReadWaitingAtTheSource)
{
    ASSERT_NE(nullptr, flac_) << "sox or flac failed";
    struct Case {
        const char* Name;
        Bytes Data;
        std::function<void(TChain&, TStream*)> Build;
    };
    const Case cases[] = {
        {"big-endian PCM: byte swap under the statistics wrapper", Noise(64000),
         [](TChain& c, TStream* s) {
             // The byte swap is created with new and handed to the statistics wrapper rather than
             // added as a chain stage. An abort on the top must still pass through it to reach the
             // source.
             auto* stats = c.Add(std::make_unique<TStreamReaderStats>(new TEndianSwap16Stream(s, true), true));
             c.Add(std::make_unique<TPcmVolumeSeekStream>(stats, false, false, kPcm));
         }},
        {"WAVE PCM", WaveFile(kPcm, Noise(64000)),
         [](TChain& c, TStream* s) { EncodedChain(c, s, TAudioContainer::Wave); }},
        {"WAVE A-law through the decoder", WaveFile(kALaw, Noise(32000)),
         [](TChain& c, TStream* s) { EncodedChain(c, s, TAudioContainer::Wave); }},
        {"WAVE PCM through the encoder", WaveFile(kPcm, Noise(64000)),
         [](TChain& c, TStream* s) { EncodedChain(c, s, TAudioContainer::Wave, &kALaw); }},
        {"MP3", *mp3_, [](TChain& c, TStream* s) { EncodedChain(c, s, TAudioContainer::Mp3); }},
        {"FLAC", *flac_, [](TChain& c, TStream* s) { EncodedChain(c, s, TAudioContainer::Flac); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Stalls at half the file, so the stages are past the headers and inside a source read
        // when the abort comes.
        auto* source = new TStallingSource(c.Data, c.Data.size() / 2);
        TChain chain;
        c.Build(chain, source);  // the first stage owns the source

        TEvent returned;
        // Reads until a read returns 0 or less or throws, then sets returned. That event alone
        // tells the main thread whether the abort got through.
        std::thread reader([&] {
            std::vector<uint8_t> buffer(4096);
            try {
                while (chain.Top()->Read(buffer.data(), static_cast<int32_t>(buffer.size())) > 0) {
                }
            } catch (...) {
                // A decoder may raise on data cut short; the read has returned.
            }
            returned.SetEvent();
        });
        // Waiting first makes the abort hit a reader already parked in the source. If it never
        // stalls, the abort is still sent and the reader is joined before the assertion fails.
        const bool stalled = source->WaitStalled(10s);
        chain.Top()->Abort();
        const bool ended = returned.WaitFor(10s);
        if (!ended)
            source->Abort();  // the stages did not pass it on; free the reader all the same
        // The thread is joined before any ASSERT can return, since destroying a joinable
        // std::thread calls std::terminate.
        reader.join();
        ASSERT_TRUE(stalled) << "the reader never reached the stall";
        EXPECT_TRUE(ended) << "the abort did not reach the source";

        // Later reads return at once.
        uint8_t buffer[4096];
        int32_t n = -1;
        try {
            // After the abort the source answers 0 to every read. A stage that throws instead also
            // counts as returning at once.
            n = chain.Top()->Read(buffer, sizeof buffer);
        } catch (...) {
            n = 0;
        }
        EXPECT_EQ(0, n);
    }
}

}  // namespace
