// MP3 through the decoder library: the channel's chain (statistics wrapper,
// format converter, MP3 decode stream) against libmpg123's own decoding.

#include "service/audio/AudioToPcmStream.hpp"
#include "service/audio/FRMP3DecodeStream.hpp"
#include "service/audio/StreamReaderStats.hpp"
#include "tests/mp3dec/Mp3Fixtures.hpp"
#include "tests/service/audio/SourceFakes.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>

namespace {

using mp3fixtures::Bytes;
using mp3fixtures::TEncoding;

// These are uneven chunk sizes handed to the forward-only fake. They mix single bytes, sizes just
// off 4096 and one larger than 4096.
const std::vector<int32_t> kOddChunks = {1, 4095, 333, 4096, 7, 2048, 1500, 9000};
// This is the exact text that every input without decodable audio must raise.
const char* const kNoAudio = "The mp3 decoder is unable to locate the start of valid MP3 audio!";

// Reference holds libmpg123's PCM for Path, and ReferenceDecode fills Rate and Channels from the
// same decode.
struct TFile {
    std::string Name;
    TEncoding Encoding;
    std::string Path{};
    Bytes Data{};
    Bytes Reference{};
    long Rate = 0;
    int Channels = 0;
};

class Mp3DecodeStream : public ::testing::Test {
protected:
    // The fixtures are encoded and reference-decoded once for the whole suite. They are kept
    // behind static pointers so that every test reads the same files.
    static void SetUpTestSuite()
    {
        dir_ = new testsupport::TempDir();
        // These are seven encodings mixing CBR and VBR, 32/44.1/48 kHz, mono and stereo, with and
        // without the flag the names mark as id3. Index 0 is the plain 128 kbit/s stereo file
        // other tests rely on.
        files_ = new std::vector<TFile>{
            {"cbr128-44k-stereo", {44100, 2, 2000, "-b 128", false}},
            {"vbr-44k-stereo-id3", {44100, 2, 2000, "-V 2", true}},
            {"cbr320-48k-stereo-id3", {48000, 2, 1500, "-b 320", true}},
            {"cbr64-32k-mono", {32000, 1, 2000, "-b 64", false}},
            {"vbr-48k-mono", {48000, 1, 1500, "-V 5", false}},
            {"vbr-32k-stereo-id3", {32000, 2, 1500, "-V 0", true}},
            {"cbr96-44k-mono-id3", {44100, 1, 1500, "-b 96", true}},
        };
        for (auto& f : *files_) {
            f.Path = mp3fixtures::EncodeMp3(f.Encoding, dir_->Path(), f.Name + ".mp3");
            f.Data = mp3fixtures::ReadBytes(f.Path);
            f.Reference = mp3fixtures::ReferenceDecode(f.Path, &f.Rate, &f.Channels);
        }
    }
    static void TearDownTestSuite()
    {
        delete files_;
        delete dir_;
    }
    // File(0) is the 128 kbit/s, 44.1 kHz stereo encoding with no tag.
    static const TFile& File(size_t i) { return (*files_)[i]; }

    static testsupport::TempDir* dir_;
    static std::vector<TFile>* files_;
};

testsupport::TempDir* Mp3DecodeStream::dir_ = nullptr;
std::vector<TFile>* Mp3DecodeStream::files_ = nullptr;

// Decodes through the channel's chain; the statistics wrapper owns the source.
Bytes DecodeChain(TStream* source, bool seekable, WAVEFORMATEX* format = nullptr, int64_t* bytesRead = nullptr)
{
    // The true argument hands ownership of source to the wrapper.
    TStreamReaderStats stats(source, true);
    TAudioToPcmStream pcm(&stats, true, seekable, nullptr);
    if (format)
        *format = pcm.PcmFormat();
    Bytes out = fakes::ReadAll(pcm, 10007);
    EXPECT_TRUE(stats.EndOfStream());
    if (bytesRead)
        *bytesRead = stats.BytesRead();
    return out;
}

TEST_F(Mp3DecodeStream, DecodesAsLibmpg123DoesThroughEitherKindOfSource)
{
    // Each file goes through both a TMemoryStream and the forward-only fake. The PCM must match
    // the reference byte for byte.
    for (const auto& f : *files_) {
        for (const bool seekable : {true, false}) {
            TStream* source = seekable ? static_cast<TStream*>(new TMemoryStream(f.Data))
                                       : new fakes::TForwardOnlySource(f.Data, kOddChunks);
            WAVEFORMATEX format{};
            int64_t bytesRead = 0;
            const Bytes pcm = DecodeChain(source, seekable, &format, &bytesRead);
            const std::string what = f.Name + (seekable ? " seekable" : " forward-only");
            EXPECT_EQ(f.Reference.size(), pcm.size()) << what;
            EXPECT_TRUE(f.Reference == pcm) << what;
            EXPECT_EQ(WAVE_FORMAT_PCM, +format.wFormatTag) << what;
            EXPECT_EQ(f.Channels, +format.nChannels) << what;
            EXPECT_EQ(f.Rate, static_cast<long>(+format.nSamplesPerSec)) << what;
            EXPECT_EQ(16, +format.wBitsPerSample) << what;
            // With 16-bit samples, a frame is 2 bytes per channel. Stereo at 44100 Hz gives 4 ×
            // 44100 = 176400 bytes per second.
            EXPECT_EQ(2 * f.Channels, +format.nBlockAlign) << what;
            EXPECT_EQ(format.nBlockAlign * +format.nSamplesPerSec, +format.nAvgBytesPerSec) << what;
            EXPECT_EQ(0, +format.cbSize) << what;
            if (!seekable) {
                // A forward-only source must be read to its last byte.
                EXPECT_EQ(static_cast<int64_t>(f.Data.size()), bytesRead) << what;
            }
        }
    }
}

TEST_F(Mp3DecodeStream, SkipsATagOfSyncsafeSize257)
{
    const TFile& plain = File(0);
    Bytes tagged = mp3fixtures::Id3v2Tag(257);
    // The tag header is 10 bytes. Its size bytes are syncsafe, 7 bits each, so 0x02 0x01 means 2 ×
    // 128 + 1 = 257.
    ASSERT_EQ((Bytes{'I', 'D', '3', 3, 0, 0, 0x00, 0x00, 0x02, 0x01}), Bytes(tagged.begin(), tagged.begin() + 10));
    tagged.insert(tagged.end(), plain.Data.begin(), plain.Data.end());

    TMemoryStream seekable(tagged);
    TFRMP3DecodeStream a(&seekable, seekable.Size(), true, false);
    // 267 is the 10-byte header plus the 257-byte body.
    EXPECT_EQ(267, a.TagSize());
    // By the end of construction, the decoder has skipped the tag and read exactly one input
    // buffer.
    EXPECT_EQ(267 + TFRMP3DecodeStream::InBufferSize, seekable.Position());
    EXPECT_TRUE(plain.Reference == fakes::ReadAll(a, 4096));

    // The forward-only source delivers 5, 3 and 4000 bytes, so the tag header arrives split. It
    // must still consume the same amount.
    fakes::TForwardOnlySource forward(tagged, {5, 3, 4000});
    TFRMP3DecodeStream b(&forward, 0, false, false);
    EXPECT_EQ(267, b.TagSize());
    EXPECT_EQ(267u + TFRMP3DecodeStream::InBufferSize, forward.Consumed());
    EXPECT_TRUE(plain.Reference == fakes::ReadAll(b, 4096));
}

// None of these may hang or call the library again without progress: each
// ends the stream or raises the stream's own text.
TEST_F(Mp3DecodeStream, BrokenInputsEndTheStreamOrRaise)
{
    const TFile& plain = File(0);
    // A fixed seed keeps the noise the same from run to run.
    std::mt19937 rng(11);
    auto noise = [&](size_t n) {
        Bytes b(n);
        for (auto& x : b)
            x = static_cast<uint8_t>(rng());
        return b;
    };
    // This input cuts the last 200 bytes, so the output must be an exact prefix of the reference.
    Bytes truncated(plain.Data.begin(), plain.Data.end() - 200);
    // This input inserts 3000 random bytes at offset 12000 of the plain file. Only more than half
    // of the reference is required, not a prefix.
    Bytes junkInside(plain.Data.begin(), plain.Data.begin() + 12000);
    const Bytes junk = noise(3000);
    junkInside.insert(junkInside.end(), junk.begin(), junk.end());
    junkInside.insert(junkInside.end(), plain.Data.begin() + 12000, plain.Data.end());

    enum Outcome { Prefix, Ends, EndsOrNoAudio, NoAudio };
    struct Case {
        const char* name;
        Bytes data;
        Outcome outcome;
    };
    // Random bytes may either end the stream or raise. The three inputs without a complete frame
    // must raise.
    const std::vector<Case> cases = {
        {"truncated last frame", truncated, Prefix},
        {"garbage between frames", junkInside, Ends},
        {"random bytes", noise(20000), EndsOrNoAudio},
        {"empty source", {}, NoAudio},
        {"ends right after its tag", mp3fixtures::Id3v2Tag(300), NoAudio},
        {"shorter than a tag header", Bytes{0xFF, 0xFB, 0x90}, NoAudio},
    };
    for (const auto& c : cases) {
        for (const bool seekable : {true, false}) {
            const std::string what = std::string(c.name) + (seekable ? " seekable" : " forward-only");
            TStream* source = seekable ? static_cast<TStream*>(new TMemoryStream(c.data))
                                       : new fakes::TForwardOnlySource(c.data, kOddChunks);
            try {
                const Bytes pcm = DecodeChain(source, seekable);
                // Decoding without an exception is a failure for the NoAudio cases.
                EXPECT_NE(NoAudio, c.outcome) << what;
                if (c.outcome == Prefix) {
                    EXPECT_GT(pcm.size(), plain.Reference.size() / 2) << what;
                    EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), plain.Reference.begin())) << what;
                }
                if (c.outcome == Ends) {
                    EXPECT_GT(pcm.size(), plain.Reference.size() / 2) << what;
                }
            } catch (const EFRMP3Stream& e) {
                // Only the no-audio text may escape, and only where the case allows it.
                EXPECT_TRUE(c.outcome == NoAudio || c.outcome == EndsOrNoAudio) << what;
                EXPECT_STREQ(kNoAudio, e.what()) << what;
            }
        }
    }
}

TEST_F(Mp3DecodeStream, SeekRulesOnSeekableAndForwardOnlySources)
{
    const TFile& f = File(0);  // 128 kbit/s, 44.1 kHz stereo: 11.025 PCM bytes per MP3 byte
    TMemoryStream memory(f.Data);
    TFRMP3DecodeStream s(&memory, memory.Size(), true, false);
    // 44.1 kHz stereo 16-bit is 176400 bytes per second, and 128 kbit/s is 16000 bytes per second.
    // The ratio is 11.025.
    EXPECT_DOUBLE_EQ(176400.0 / 16000.0, s.Ratio());
    const int64_t estimate = static_cast<int64_t>(s.Ratio() * static_cast<double>(f.Data.size()));
    // The size estimate is the ratio times the source size, truncated.
    EXPECT_EQ(estimate, s.Size());

    struct Case {
        int64_t offset;
        TSeekOrigin origin;
        int64_t seekable;  // -1: the current position estimate
        int64_t forwardOnly;
    };
    // On a seekable source, negative targets clamp to 0 and targets past the estimate clamp to it.
    // A positive soEnd offset counts back from the end. The forward-only stream keeps its position
    // for every move except the two that land where it already is or at the estimate.
    const Case cases[] = {
        {0, TSeekOrigin::soBeginning, 0, 0},
        {0, TSeekOrigin::soCurrent, -1, -1},
        {0, TSeekOrigin::soEnd, estimate, estimate},
        {100000, TSeekOrigin::soBeginning, 100000, -1},
        {4410, TSeekOrigin::soCurrent, -2, -1},  // -2: the position before, plus 4410
        {-5, TSeekOrigin::soBeginning, 0, -1},
        {estimate + 9, TSeekOrigin::soBeginning, estimate, -1},
        {1000, TSeekOrigin::soEnd, estimate - 1000, -1},
    };
    fakes::TForwardOnlySource forward(f.Data, kOddChunks, 0);
    TFRMP3DecodeStream fwd(&forward, static_cast<int64_t>(f.Data.size()), false, false);
    for (const auto& c : cases) {
        // Each case first reads 30000 more bytes from both streams, so every seek starts from a
        // new, nonzero position.
        Bytes some(30000);
        s.Read(some.data(), 30000);
        fwd.Read(some.data(), 30000);
        const int64_t before = s.Position();
        const int64_t fwdBefore = fwd.Position();
        const int64_t want = c.seekable == -1 ? before : c.seekable == -2 ? before + c.offset : c.seekable;
        EXPECT_EQ(want, s.Seek(c.offset, c.origin)) << c.offset << "/" << static_cast<int>(c.origin);
        EXPECT_EQ(c.forwardOnly == -1 ? fwdBefore : c.forwardOnly, fwd.Seek(c.offset, c.origin))
            << c.offset << "/" << static_cast<int>(c.origin);
        EXPECT_GT(fwd.Position(), 0);
    }
    // After a move the stream decodes on to its end; its position is the
    // estimate for the source byte it moved to.
    s.Seek(int64_t{estimate / 2}, TSeekOrigin::soBeginning);
    // The position may differ from the target by up to one source byte's worth of PCM.
    EXPECT_NEAR(static_cast<double>(estimate / 2), static_cast<double>(s.Position()), s.Ratio());
    const Bytes rest = fakes::ReadAll(s, 8192);
    // Starting from half the estimate, the rest must lie between a third and two thirds of the
    // full decode.
    EXPECT_GT(rest.size(), f.Reference.size() / 3);
    EXPECT_LT(rest.size(), f.Reference.size() * 2 / 3);
}

TEST_F(Mp3DecodeStream, UnknownSizeEstimateGrowsWithPositionQueries)
{
    const TFile& f = File(0);
    fakes::TForwardOnlySource forward(f.Data, {});
    // A size of 0 means the size is unknown, so the estimate starts at 0.
    TFRMP3DecodeStream s(&forward, 0, false, false);
    EXPECT_EQ(0, s.Size());
    Bytes some(100000);
    ASSERT_EQ(100000, s.Read(some.data(), 100000));
    // Reading alone does not raise the estimate; only a position query does, and it then equals
    // that position.
    EXPECT_EQ(0, s.Size());  // not raised until a position is asked for
    const int64_t p = s.Position();
    EXPECT_GT(p, 0);
    EXPECT_EQ(p, s.Size());
}

TEST_F(Mp3DecodeStream, FormatConverterHasNoSeek)
{
    const TFile& f = File(0);
    TMemoryStream memory(f.Data);
    TAudioToPcmStream pcm(&memory, true, true, nullptr);
    try {
        // The converter refuses Seek with EStreamError.
        pcm.Seek(int64_t{0}, TSeekOrigin::soCurrent);
        ADD_FAILURE() << "Seek should fail";
    } catch (const EStreamError& e) {
        EXPECT_STREQ("TAudioToPcmStream.Seek not implemented", e.what());
    }
    // SetPosition and GetPosition still work. 176400 is one second of 44.1 kHz stereo PCM.
    pcm.SetPosition(176400);
    EXPECT_EQ(176400, pcm.GetPosition());
    // The converter reports the decode stream's size estimate: 11.025 times the MP3 size.
    EXPECT_EQ(static_cast<int64_t>(11.025 * static_cast<double>(f.Data.size())), pcm.Size());
}

}  // namespace
