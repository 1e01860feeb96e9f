// FLAC through TFlacDecodeStream against the flac tool's own decoding. The
// fixtures are made at run time in a temporary directory: sox synthesises
// tones with a little noise, flac encodes them and decodes them again as the
// reference.

#include "service/audio/FlacDecodeStream.hpp"
#include "tests/service/audio/SourceFakes.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

namespace {

using Bytes = std::vector<uint8_t>;

const std::vector<int32_t> kOddChunks = {1, 4095, 333, 4096, 7, 2048, 1500, 9000};
const char* const kNoAudio = "The FLAC decoder found no FLAC audio at the start of the stream!";

Bytes ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void Shell(const std::string& command)
{
    const int rc = std::system(command.c_str());
    EXPECT_EQ(0, rc) << command;
}

uint32_t Le(const Bytes& b, size_t at, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | b.at(at + static_cast<size_t>(i));
    return v;
}

void PutLe(Bytes& b, uint32_t v, int n)
{
    for (int i = 0; i < n; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A RIFF WAVE file: its format and the bytes of its data chunk.
struct TWav {
    int Channels = 0;
    int Rate = 0;
    int Bits = 0;       // container
    int ValidBits = 0;  // of them, the sample's (left-justified)
    Bytes Data;
};

TWav ReadWav(const std::string& path)
{
    const Bytes f = ReadBytes(path);
    TWav w;
    for (size_t p = 12; p + 8 <= f.size();) {
        const uint32_t size = Le(f, p + 4, 4);
        const std::string id(f.begin() + static_cast<long>(p), f.begin() + static_cast<long>(p) + 4);
        if (id == "fmt ") {
            w.Channels = static_cast<int>(Le(f, p + 10, 2));
            w.Rate = static_cast<int>(Le(f, p + 12, 4));
            w.Bits = static_cast<int>(Le(f, p + 22, 2));
            w.ValidBits = Le(f, p + 8, 2) == 0xFFFE ? static_cast<int>(Le(f, p + 26, 2)) : w.Bits;
        } else if (id == "data") {
            const size_t n = std::min<size_t>(size, f.size() - p - 8);
            w.Data.assign(f.begin() + static_cast<long>(p) + 8, f.begin() + static_cast<long>(p + 8 + n));
            break;
        }
        p += 8 + size + (size & 1);
    }
    return w;
}

// Signed sample values of a WAV's data, right-justified to ValidBits.
std::vector<int32_t> Samples(const TWav& w)
{
    const int width = w.Bits / 8;
    std::vector<int32_t> out;
    for (size_t p = 0; p + static_cast<size_t>(width) <= w.Data.size(); p += static_cast<size_t>(width)) {
        if (width == 1) {
            out.push_back(static_cast<int32_t>(w.Data[p]) - 128);
            continue;
        }
        const uint32_t raw = Le(w.Data, p, width) << (32 - w.Bits);
        out.push_back(static_cast<int32_t>(raw) >> (32 - w.ValidBits));
    }
    return out;
}

std::vector<int16_t> Pcm16(const Bytes& pcm)
{
    std::vector<int16_t> out(pcm.size() / 2);
    std::memcpy(out.data(), pcm.data(), out.size() * 2);
    return out;
}

// A stereo WAVE_FORMAT_EXTENSIBLE file of 20 valid bits in 24-bit containers,
// which sox cannot write: tones with a little noise, at 48 kHz.
void WriteWav20(const std::string& path, int frames)
{
    Bytes fmt;
    PutLe(fmt, 0xFFFE, 2);
    PutLe(fmt, 2, 2);
    PutLe(fmt, 48000, 4);
    PutLe(fmt, 48000 * 6, 4);
    PutLe(fmt, 6, 2);
    PutLe(fmt, 24, 2);
    PutLe(fmt, 22, 2);
    PutLe(fmt, 20, 2);
    PutLe(fmt, 3, 4);
    const uint8_t pcmGuid[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    fmt.insert(fmt.end(), std::begin(pcmGuid), std::end(pcmGuid));
    Bytes data;
    std::mt19937 rng(20);
    std::uniform_int_distribution<int32_t> noise(-40, 40);
    for (int i = 0; i < frames; ++i) {
        for (const double hz : {440.0, 660.0}) {
            const double tone = 150000.0 * std::sin(2 * M_PI * hz * i / 48000);
            const auto v = static_cast<int32_t>(std::lround(tone)) + noise(rng);
            PutLe(data, static_cast<uint32_t>(v) << 4, 3);
        }
    }
    Bytes file = {'R', 'I', 'F', 'F'};
    PutLe(file, static_cast<uint32_t>(4 + 8 + fmt.size() + 8 + data.size()), 4);
    file.insert(file.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    PutLe(file, static_cast<uint32_t>(fmt.size()), 4);
    file.insert(file.end(), fmt.begin(), fmt.end());
    file.insert(file.end(), {'d', 'a', 't', 'a'});
    PutLe(file, static_cast<uint32_t>(data.size()), 4);
    file.insert(file.end(), data.begin(), data.end());
    WriteBytes(path, file);
}

uint32_t Crc32(const uint8_t* p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

// A valid 1x1 grey PNG carrying `padding` bytes in a private ancillary chunk.
Bytes LargePng(size_t padding)
{
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto chunk = [&](const char* type, const Bytes& body) {
        for (int i = 3; i >= 0; --i)
            png.push_back(static_cast<uint8_t>(body.size() >> (8 * i)));
        const size_t start = png.size();
        png.insert(png.end(), type, type + 4);
        png.insert(png.end(), body.begin(), body.end());
        const uint32_t crc = Crc32(png.data() + start, png.size() - start);
        for (int i = 3; i >= 0; --i)
            png.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    };
    chunk("IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0});
    chunk("zpPd", Bytes(padding, 0x5A));
    // One scan line (filter byte, pixel) as a stored zlib block.
    chunk("IDAT", {0x78, 0x01, 0x01, 0x02, 0x00, 0xFD, 0xFF, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01});
    chunk("IEND", {});
    return png;
}

// An ID3v2.3 tag of 10 + size bytes, as some taggers put in front of FLAC.
Bytes Id3v2Tag(uint32_t size)
{
    Bytes t = {'I', 'D', '3', 3, 0, 0};
    for (int shift = 21; shift >= 0; shift -= 7)
        t.push_back(static_cast<uint8_t>((size >> shift) & 0x7F));
    t.resize(10 + size, 0);
    return t;
}

// STREAMINFO's packed field after the block sizes and frame sizes: sample
// rate (20 bits), channels - 1 (3), bits per sample - 1 (5), total samples (36).
// flac writes STREAMINFO first, so it sits at file offset 18.
constexpr size_t kPackedAt = 4 + 4 + 10;

uint64_t Packed(const Bytes& flac)
{
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i)
        v = v << 8 | flac.at(kPackedAt + i);
    return v;
}

Bytes WithPacked(Bytes flac, uint64_t v)
{
    for (size_t i = 0; i < 8; ++i)
        flac.at(kPackedAt + i) = static_cast<uint8_t>(v >> (56 - 8 * i));
    return flac;
}

Bytes WithTotalSamples(const Bytes& flac, uint64_t total)
{
    return WithPacked(flac, (Packed(flac) & ~((uint64_t{1} << 36) - 1)) | total);
}

Bytes WithBits(const Bytes& flac, uint32_t bits)
{
    return WithPacked(flac, (Packed(flac) & ~(uint64_t{0x1F} << 36)) | uint64_t{bits - 1} << 36);
}

// Where the audio starts: after the metadata block flagged last.
size_t FirstFrameOffset(const Bytes& flac)
{
    size_t p = 4;
    for (;;) {
        const bool last = flac.at(p) & 0x80;
        p += 4 + (size_t{flac.at(p + 1)} << 16 | size_t{flac.at(p + 2)} << 8 | flac.at(p + 3));
        if (last)
            return p;
    }
}

// The seek table's points: sample number and offset from the first frame.
std::vector<std::pair<uint64_t, uint64_t>> SeekPoints(const Bytes& flac)
{
    std::vector<std::pair<uint64_t, uint64_t>> points;
    auto be = [&](size_t at, int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v = v << 8 | flac.at(at + static_cast<size_t>(i));
        return v;
    };
    for (size_t p = 4;;) {
        const bool last = flac.at(p) & 0x80;
        const size_t length = be(p + 1, 3);
        if ((flac.at(p) & 0x7F) == 3)
            for (size_t q = p + 4; q + 18 <= p + 4 + length; q += 18)
                points.emplace_back(be(q, 8), be(q + 8, 8));
        p += 4 + length;
        if (last)
            return points;
    }
}

struct TFixture {
    Bytes Flac;
    TWav Reference;  // flac -d
};

enum class TSource { Memory, ForwardOnly };

const char* Name(TSource s)
{
    return s == TSource::Memory ? "memory" : "forward-only";
}

// The stage over a source of the given kind; the stage owns the source.
std::unique_ptr<TFlacDecodeStream> Open(const Bytes& data, TSource kind, int64_t size = -1)
{
    if (size < 0)
        size = static_cast<int64_t>(data.size());
    if (kind == TSource::Memory)
        return std::make_unique<TFlacDecodeStream>(new TMemoryStream(data), size, true, true);
    return std::make_unique<TFlacDecodeStream>(new fakes::TForwardOnlySource(data, kOddChunks, size), size, false,
                                               true);
}

// Reads to the end in pieces of `chunk` bytes and checks the read rules on
// the way: whole sample frames only, fewer bytes than asked only at the end.
// Gives up past `limit` bytes, so that a stream that would never end fails
// rather than hangs.
Bytes ReadToEnd(TFlacDecodeStream& s, int32_t chunk, size_t limit = 64u << 20)
{
    const int32_t align = s.PcmFormat().nBlockAlign;
    const int32_t asked = chunk - chunk % align;
    Bytes out;
    Bytes buf(static_cast<size_t>(chunk));
    bool shortRead = false;
    for (;;) {
        const int32_t n = s.Read(buf.data(), chunk);
        if (n <= 0)
            break;
        EXPECT_EQ(0, n % align) << "a read of " << n << " bytes splits a sample frame";
        EXPECT_FALSE(shortRead) << "a read delivered less than asked before the end";
        shortRead = n < asked;
        out.insert(out.end(), buf.begin(), buf.begin() + n);
        if (out.size() > limit) {
            ADD_FAILURE() << "the stream does not end";
            break;
        }
    }
    EXPECT_EQ(0, s.Read(buf.data(), chunk)) << "a read after the end";
    return out;
}

testing::AssertionResult SamePcm(const Bytes& want, const Bytes& got)
{
    if (want == got)
        return testing::AssertionSuccess();
    const size_t n = std::min(want.size(), got.size());
    size_t i = 0;
    while (i < n && want[i] == got[i])
        ++i;
    return testing::AssertionFailure() << "PCM differs: " << got.size() << " bytes for " << want.size()
                                       << ", first difference at byte " << i;
}

Bytes Slice(const Bytes& b, size_t from, size_t to)
{
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

// The first (or last) `bytes` bytes of pcm are those of reference.
bool StartsWith(const Bytes& pcm, const Bytes& reference, size_t bytes)
{
    return pcm.size() >= bytes && reference.size() >= bytes && Slice(pcm, 0, bytes) == Slice(reference, 0, bytes);
}

bool EndsWith(const Bytes& pcm, const Bytes& reference, size_t bytes)
{
    return pcm.size() >= bytes && reference.size() >= bytes &&
           Slice(pcm, pcm.size() - bytes, pcm.size()) == Slice(reference, reference.size() - bytes, reference.size());
}

class FlacDecodeStream : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new testsupport::TempDir();
        fixtures_ = new std::map<std::string, TFixture>();
        // 16 bits at both rates, both channel counts.
        for (const int rate : {44100, 48000})
            for (const int channels : {1, 2})
                Make(Format("%dk-%s", rate / 1000, channels == 1 ? "mono" : "stereo"), Wav(rate, channels, 16), "");

        const std::string stereo = Wav(44100, 2, 16);
        WriteBytes(dir_->File("cover.png"), LargePng(1000000));
        Make("every-frame-indexed", stereo, "-S 16x", false);
        Make("tags", stereo, "-T ARTIST=Somebody -T TITLE=Something");
        Make("padding", stereo, "--padding=65536");
        Make("picture", stereo, "--picture='3||front cover||" + dir_->File("cover.png") + "'");
        Make("everything", stereo,
             "-T ARTIST=Somebody --padding=65536 --no-seektable --picture='3||front cover||" + dir_->File("cover.png") +
                 "'");

        Make("8-bit", Wav(44100, 2, 8), "");
        Make("24-bit", Wav(48000, 2, 24), "");
        WriteWav20(dir_->File("in20.wav"), 72000);
        Make("20-bit", dir_->File("in20.wav"), "");
        Make("6-channels", Wav(44100, 6, 16), "", false);
        Make("32-bit", Wav(44100, 2, 32), "", false);
    }
    static void TearDownTestSuite()
    {
        delete fixtures_;
        delete dir_;
    }

    // A 1.5 s WAV of two tones and quiet white noise, so that it does not
    // compress to nothing; sox's -R makes the noise the same on every run.
    static std::string Wav(int rate, int channels, int bits)
    {
        const std::string name = Format("in-%d-%d-%d", rate, channels, bits);
        const std::string format = Format("-r %d -c %d -b %d", rate, channels, bits);
        const std::string tone = dir_->File(name + "-tone.wav");
        const std::string noise = dir_->File(name + "-noise.wav");
        const std::string mixed = dir_->File(name + ".wav");
        if (!testsupport::FileExists(mixed)) {
            Shell("sox -R -n " + format + " " + tone + " synth 1.5 sine 440 sine 660 gain -6");
            Shell("sox -R -n " + format + " " + noise + " synth 1.5 whitenoise gain -40");
            Shell("sox -R -m " + tone + " " + noise + " " + mixed);
        }
        return mixed;
    }

    static void Make(const std::string& name, const std::string& wav, const std::string& flacArgs,
                     bool reference = true)
    {
        const std::string flac = dir_->File(name + ".flac");
        const std::string ref = dir_->File(name + "-ref.wav");
        Shell("flac --totally-silent -f " + flacArgs + " -o " + flac + " " + wav);
        TFixture f;
        f.Flac = ReadBytes(flac);
        if (reference) {
            Shell("flac -d --totally-silent -f -o " + ref + " " + flac);
            f.Reference = ReadWav(ref);
        }
        (*fixtures_)[name] = std::move(f);
    }

    static const TFixture& Fixture(const std::string& name) { return fixtures_->at(name); }

    static testsupport::TempDir* dir_;
    static std::map<std::string, TFixture>* fixtures_;
};

testsupport::TempDir* FlacDecodeStream::dir_ = nullptr;
std::map<std::string, TFixture>* FlacDecodeStream::fixtures_ = nullptr;

TEST_F(FlacDecodeStream, SixteenBitsDecodeAsFlacDoesWhateverMetadataComesFirst)
{
    // The metadata rows all hold the 44.1 kHz stereo audio.
    const Bytes& stereo44 = Fixture("44k-stereo").Reference.Data;
    Bytes id3 = Id3v2Tag(5000);
    id3.insert(id3.end(), Fixture("44k-stereo").Flac.begin(), Fixture("44k-stereo").Flac.end());
    struct Case {
        std::string name;
        Bytes flac;
        int rate;
        int channels;
    };
    const std::vector<Case> cases = {
        {"44k-stereo", Fixture("44k-stereo").Flac, 44100, 2},
        {"44k-mono", Fixture("44k-mono").Flac, 44100, 1},
        {"48k-stereo", Fixture("48k-stereo").Flac, 48000, 2},
        {"48k-mono", Fixture("48k-mono").Flac, 48000, 1},
        {"tags", Fixture("tags").Flac, 44100, 2},
        {"padding", Fixture("padding").Flac, 44100, 2},
        {"picture", Fixture("picture").Flac, 44100, 2},
        {"everything", Fixture("everything").Flac, 44100, 2},
        {"ID3v2 tag in front", id3, 44100, 2},
    };
    ASSERT_GT(Fixture("picture").Flac.size(), 1000000u);
    for (const auto& c : cases) {
        const auto fixture = fixtures_->find(c.name);
        const Bytes& reference = fixture != fixtures_->end() ? fixture->second.Reference.Data : stereo44;
        ASSERT_FALSE(reference.empty()) << c.name;
        for (const TSource kind : {TSource::Memory, TSource::ForwardOnly}) {
            const std::string what = c.name + " " + Name(kind);
            const auto s = Open(c.flac, kind);
            const WAVEFORMATEX& f = s->PcmFormat();
            EXPECT_EQ(WAVE_FORMAT_PCM, +f.wFormatTag) << what;
            EXPECT_EQ(c.channels, +f.nChannels) << what;
            EXPECT_EQ(c.rate, static_cast<int>(f.nSamplesPerSec)) << what;
            EXPECT_EQ(16, +f.wBitsPerSample) << what;
            EXPECT_EQ(2 * c.channels, +f.nBlockAlign) << what;
            EXPECT_EQ(f.nBlockAlign * f.nSamplesPerSec, f.nAvgBytesPerSec) << what;
            EXPECT_EQ(0, +f.cbSize) << what;
            EXPECT_EQ(16u, s->SourceBits()) << what;
            EXPECT_EQ(reference.size() / f.nBlockAlign, s->TotalSamples()) << what;
            EXPECT_EQ(static_cast<int64_t>(reference.size()), s->Size()) << what;
            EXPECT_TRUE(SamePcm(reference, ReadToEnd(*s, kind == TSource::Memory ? 10007 : 4096))) << what;
            EXPECT_EQ(static_cast<int64_t>(reference.size()), s->Position()) << what;
        }
    }
}

TEST_F(FlacDecodeStream, EightBitsAreWidenedExactly)
{
    const TFixture& f = Fixture("8-bit");
    const auto s = Open(f.Flac, TSource::ForwardOnly);
    EXPECT_EQ(8u, s->SourceBits());
    EXPECT_EQ(16, +s->PcmFormat().wBitsPerSample);
    const std::vector<int32_t> source = Samples(f.Reference);
    Bytes want;
    for (const int32_t v : source)
        PutLe(want, static_cast<uint32_t>(v * 256), 2);
    EXPECT_TRUE(SamePcm(want, ReadToEnd(*s, 3001)));
}

// The exact value of a sample is source / 2^(bits - 16). Rounding after
// triangular dither of +-1 step lands on the rounded exact value or a
// neighbour, never further than 1.5 steps from the exact value; its error has
// no offset and the variance of rounding plus dither (1/12 + 1/6 = 0.25),
// which plain rounding (1/12) or truncation (an offset of -1/2) do not have.
TEST_F(FlacDecodeStream, DeeperSourcesAreDitheredTo16BitsAtTheSameLevel)
{
    for (const auto& [name, bits] : {std::pair{"24-bit", 24u}, std::pair{"20-bit", 20u}}) {
        const TFixture& f = Fixture(name);
        ASSERT_EQ(static_cast<int>(bits), f.Reference.ValidBits) << name;
        const auto s = Open(f.Flac, TSource::Memory);
        EXPECT_EQ(bits, s->SourceBits()) << name;
        EXPECT_EQ(48000u, s->PcmFormat().nSamplesPerSec) << name;
        EXPECT_EQ(16, +s->PcmFormat().wBitsPerSample) << name;
        const Bytes pcm = ReadToEnd(*s, 8192);
        const std::vector<int16_t> out = Pcm16(pcm);
        const std::vector<int32_t> source = Samples(f.Reference);
        ASSERT_EQ(source.size(), out.size()) << name;

        const double step = std::ldexp(1.0, static_cast<int>(bits) - 16);
        double sum = 0, sumSquares = 0, exactPower = 0, outPower = 0;
        size_t offRounded = 0, farOff = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            const double exact = source[i] / step;
            const double error = out[i] - exact;
            sum += error;
            sumSquares += error * error;
            exactPower += exact * exact;
            outPower += static_cast<double>(out[i]) * out[i];
            const long fromRounded = out[i] - std::lround(exact);
            offRounded += fromRounded != 0;
            farOff += std::abs(fromRounded) > 1 || std::abs(error) >= 1.5;
        }
        const double n = static_cast<double>(out.size());
        const double mean = sum / n;
        const double variance = sumSquares / n - mean * mean;
        EXPECT_EQ(0u, farOff) << name;
        EXPECT_NEAR(0.0, mean, 0.02) << name;
        EXPECT_NEAR(0.25, variance, 0.03) << name;
        EXPECT_GT(offRounded, out.size() / 10) << name << ": no dither";
        EXPECT_NEAR(0.0, 10 * std::log10(outPower / exactPower), 0.1) << name << ": level in dB";

        // The generator is the stream's own: the same file decodes the same again.
        const auto again = Open(f.Flac, TSource::ForwardOnly);
        EXPECT_TRUE(SamePcm(pcm, ReadToEnd(*again, 4096))) << name;
    }
}

TEST_F(FlacDecodeStream, RefusesWhatItCannotPlayWithAText)
{
    const Bytes& flac = Fixture("44k-stereo").Flac;
    std::mt19937 rng(7);
    Bytes noise(50000);
    for (auto& b : noise)
        b = static_cast<uint8_t>(rng());
    const std::string kSixChannels =
        "The FLAC stream has 6 channels, but only mono and stereo can be played: convert the track to stereo!";
    auto bitsText = [](int bits) {
        return Format("The FLAC stream has %d bits per sample, but only 8 to 24 bits can be played: convert the track "
                      "to 16 or 24 bits!",
                      bits);
    };
    struct Case {
        std::string name;
        Bytes data;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"empty source", {}, kNoAudio},
        {"random bytes", noise, kNoAudio},
        {"a WAV file", ReadBytes(FlacDecodeStream::Wav(44100, 2, 16)), kNoAudio},
        {"frames without the metadata before them", Slice(flac, FirstFrameOffset(flac), flac.size()), kNoAudio},
        {"the stream marker alone", Bytes{'f', 'L', 'a', 'C'}, kNoAudio},
        {"six channels", Fixture("6-channels").Flac, kSixChannels},
        {"32 bits", Fixture("32-bit").Flac, bitsText(32)},
        {"4 bits", WithBits(flac, 4), bitsText(4)},
    };
    for (const auto& c : cases) {
        for (const TSource kind : {TSource::Memory, TSource::ForwardOnly}) {
            const std::string what = c.name + " " + Name(kind);
            try {
                Open(c.data, kind);
                ADD_FAILURE() << what << ": opened";
            } catch (const EFlacStream& e) {
                EXPECT_EQ(c.text, e.what()) << what;
            }
        }
    }

    // A long body of something else is refused from its start, not searched
    // to its end. Without 0xFF bytes nothing in it looks like a frame's start.
    Bytes body(8u << 20);
    for (auto& b : body)
        b = static_cast<uint8_t>(rng() % 255);
    fakes::TForwardOnlySource endless(body, kOddChunks);
    EXPECT_THROW(TFlacDecodeStream(&endless, 0, false, false), EFlacStream);
    EXPECT_LT(endless.Consumed(), 256u << 10);
}

// None of these may hang or crash: the stream delivers what libFLAC makes of
// the input and then ends.
TEST_F(FlacDecodeStream, DamagedStreamsEnd)
{
    const TFixture& f = Fixture("44k-stereo");
    const Bytes& reference = f.Reference.Data;
    const size_t audio = FirstFrameOffset(f.Flac);
    const size_t middle = audio + (f.Flac.size() - audio) / 2;
    std::mt19937 rng(11);
    auto noise = [&](size_t n) {
        Bytes b(n);
        for (auto& x : b)
            x = static_cast<uint8_t>(rng());
        return b;
    };
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes b;
        for (const auto& p : parts)
            b.insert(b.end(), p.begin(), p.end());
        return b;
    };
    const Bytes head = Slice(f.Flac, 0, middle);
    const Bytes tail = Slice(f.Flac, middle, f.Flac.size());
    Bytes flipped = f.Flac;
    flipped[middle] ^= 0x5A;
    Bytes tagAtEnd = cat({f.Flac, Bytes{'T', 'A', 'G'}, Bytes(125, ' ')});
    // The last byte before frame 9 is frame 8's checksum: that frame decodes,
    // fails the check and comes out as silence of its length. (libFLAC then
    // looks for the next frame again and skips frame 9.)
    Bytes badChecksum = Fixture("every-frame-indexed").Flac;
    const auto points = SeekPoints(badChecksum);
    ASSERT_EQ(16u, points.size());
    ASSERT_EQ(9u * 4096, points[9].first);
    badChecksum.at(FirstFrameOffset(badChecksum) + points[9].second - 1) ^= 0x01;
    const size_t frameBytes = 4096 * 4;

    // Bytes of the reference that the output starts with, bytes of silence
    // that follow them, bytes of the reference that the output ends with, and
    // the most it may hold.
    const size_t upToMiddle = reference.size() * 2 / 5;
    const size_t lastThird = reference.size() / 3;
    struct Case {
        const char* name;
        Bytes data;
        size_t prefix;
        size_t suffix;
        size_t silence = 0;
        size_t most = SIZE_MAX;
    };
    // Past 4 MiB without a frame the stream is not taken for FLAC any more,
    // even if frames follow. Without 0xFF bytes nothing looks like a frame.
    Bytes lost(5u << 20);
    for (auto& b : lost)
        b = static_cast<uint8_t>(rng() % 255);
    const std::vector<Case> cases = {
        {"cut in the middle of a frame", head, upToMiddle, 0},
        {"a byte changed in a frame", flipped, upToMiddle, lastThird},
        {"a frame's checksum broken", badChecksum, 8 * frameBytes, lastThird, frameBytes},
        {"random bytes after the first frames", cat({head, noise(100000)}), upToMiddle, 0},
        {"random bytes between frames", cat({head, noise(20000), tail}), upToMiddle, lastThird},
        {"metadata and no frames", Slice(f.Flac, 0, audio), 0, 0},
        {"a tag after the last frame", tagAtEnd, reference.size(), reference.size()},
        {"5 MiB without a frame, then frames", cat({head, lost, tail}), upToMiddle, 0, 0, reference.size() / 2},
    };
    for (const auto& c : cases) {
        for (const TSource kind : {TSource::Memory, TSource::ForwardOnly}) {
            const std::string what = std::string(c.name) + " " + Name(kind);
            const auto s = Open(c.data, kind);
            const Bytes pcm = ReadToEnd(*s, 10000, reference.size() * 2);
            EXPECT_LE(pcm.size(), std::min(reference.size(), c.most)) << what;
            EXPECT_TRUE(StartsWith(pcm, reference, c.prefix)) << what << ": " << pcm.size() << " bytes";
            EXPECT_TRUE(EndsWith(pcm, reference, c.suffix)) << what;
            if (c.prefix == 0 && c.suffix == 0) {
                EXPECT_TRUE(pcm.empty()) << what;
            }
            if (c.silence > 0) {
                ASSERT_GE(pcm.size(), c.prefix + c.silence) << what;
                EXPECT_TRUE(std::all_of(pcm.begin() + static_cast<long>(c.prefix),
                                        pcm.begin() + static_cast<long>(c.prefix + c.silence),
                                        [](uint8_t b) { return b == 0; }))
                    << what;
            }
        }
    }
}

// STREAMINFO's sample count ends the stream; without one (a transcoded live
// stream) the body's end does, and the size is unknown.
TEST_F(FlacDecodeStream, SampleCountEndsTheStreamWhenGiven)
{
    const TFixture& f = Fixture("44k-stereo");
    const Bytes& reference = f.Reference.Data;
    const uint64_t total = reference.size() / 4;
    ASSERT_EQ(total, Packed(f.Flac) & ((uint64_t{1} << 36) - 1));
    struct Case {
        const char* name;
        uint64_t total;
        int64_t sourceSize;
        size_t played;
    };
    const Case cases[] = {
        {"as encoded", total, -1, reference.size()},
        {"unknown, size known", 0, -1, reference.size()},
        {"unknown, size unknown", 0, 0, reference.size()},
        {"first third", total / 3, -1, static_cast<size_t>(total / 3 * 4)},
    };
    for (const auto& c : cases) {
        for (const TSource kind : {TSource::Memory, TSource::ForwardOnly}) {
            const std::string what = std::string(c.name) + " " + Name(kind);
            const auto s = Open(WithTotalSamples(f.Flac, c.total), kind, c.sourceSize);
            EXPECT_EQ(c.total, s->TotalSamples()) << what;
            EXPECT_EQ(static_cast<int64_t>(c.total * 4), s->Size()) << what;
            const Bytes pcm = ReadToEnd(*s, 4096);
            EXPECT_TRUE(SamePcm(Slice(reference, 0, c.played), pcm)) << what;
        }
    }
}

// A further stream header in the body (streams joined end to end, or damaged
// data holding one) leaves the format and the size as the first one gave them.
TEST_F(FlacDecodeStream, AFurtherStreamHeaderChangesNothing)
{
    const TFixture& mono = Fixture("44k-mono");
    Bytes joined = mono.Flac;
    joined.insert(joined.end(), Fixture("48k-stereo").Flac.begin(), Fixture("48k-stereo").Flac.end());
    const std::string found = testsupport::FuzzCorpusFile("flac", "found-further-streaminfo.flac");
    const struct {
        const char* name;
        Bytes data;
        std::vector<TSource> kinds;
    } cases[] = {
        {"a stereo stream after a mono one", joined, {TSource::Memory, TSource::ForwardOnly}},
        // A byte before its "fLaC" is passed over only when it comes in one read with it.
        {"three headers, found by fuzzing", Bytes(found.begin(), found.end()), {TSource::Memory}},
    };
    for (const auto& c : cases) {
        for (const TSource kind : c.kinds) {
            const std::string what = std::string(c.name) + " " + Name(kind);
            const auto s = Open(c.data, kind);
            const WAVEFORMATEX format = s->PcmFormat();
            const int64_t size = s->Size();
            const Bytes pcm = ReadToEnd(*s, 4096);
            EXPECT_EQ(0, std::memcmp(&format, &s->PcmFormat(), sizeof format)) << what;
            EXPECT_EQ(size, s->Size()) << what;
            EXPECT_LE(static_cast<int64_t>(pcm.size()), size) << what;
        }
    }
    const auto s = Open(joined, TSource::ForwardOnly);
    EXPECT_EQ(1, s->PcmFormat().nChannels);
    EXPECT_TRUE(SamePcm(mono.Reference.Data, ReadToEnd(*s, 4096)));
}

TEST_F(FlacDecodeStream, SeeksOnASeekableSourceOnly)
{
    const TFixture& f = Fixture("44k-stereo");
    const Bytes& reference = f.Reference.Data;
    const auto size = static_cast<int64_t>(reference.size());
    const auto s = Open(f.Flac, TSource::Memory);
    const auto fwd = Open(f.Flac, TSource::ForwardOnly);
    ASSERT_EQ(size, s->Size());
    const int32_t piece = 20000;

    struct Case {
        int64_t offset;
        TSeekOrigin origin;
        int64_t seekable;     // -1: where it was; -2: where it was, plus offset
        int64_t forwardOnly;  // -1: where it was
    };
    const Case cases[] = {
        {0, TSeekOrigin::soCurrent, -1, -1},
        {0, TSeekOrigin::soBeginning, 0, 0},
        {0, TSeekOrigin::soEnd, size, size},
        {100000, TSeekOrigin::soBeginning, 100000, -1},
        {100003, TSeekOrigin::soBeginning, 100000, -1},  // back to a whole sample frame
        {4410 * 4, TSeekOrigin::soCurrent, -2, -1},
        {-4410 * 4, TSeekOrigin::soCurrent, -2, -1},
        {-5, TSeekOrigin::soBeginning, 0, -1},
        {size + 9, TSeekOrigin::soBeginning, size, -1},
        {40000, TSeekOrigin::soEnd, size - 40000, -1},
        {size - 4, TSeekOrigin::soBeginning, size - 4, -1},
        {20000, TSeekOrigin::soBeginning, 20000, -1},
    };
    for (const auto& c : cases) {
        const std::string what = Format("%lld from %d", static_cast<long long>(c.offset), static_cast<int>(c.origin));
        Bytes buf(piece);
        s->Read(buf.data(), piece);
        fwd->Read(buf.data(), piece);
        const int64_t before = s->Position();
        const int64_t fwdBefore = fwd->Position();
        const int64_t want = c.seekable == -1 ? before : c.seekable == -2 ? before + c.offset : c.seekable;
        EXPECT_EQ(want, s->Seek(c.offset, c.origin)) << what;
        EXPECT_EQ(want, s->Position()) << what;
        const int32_t n = s->Read(buf.data(), piece);
        const int64_t expected = std::min<int64_t>(piece, size - want);
        EXPECT_EQ(expected, n) << what;
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + n, reference.begin() + want)) << what;
        EXPECT_EQ(want + n, s->Position()) << what;

        EXPECT_EQ(c.forwardOnly == -1 ? fwdBefore : c.forwardOnly, fwd->Seek(c.offset, c.origin)) << what;
        EXPECT_EQ(fwdBefore, fwd->Position()) << what;
    }
    // The forward-only stream went on where it was, to the end.
    const int64_t at = fwd->Position();
    const Bytes rest = ReadToEnd(*fwd, 4096);
    EXPECT_TRUE(SamePcm(Slice(reference, static_cast<size_t>(at), reference.size()), rest));
}

// A source that fails after some bytes, as a broken connection does.
class TFailingSource : public TStream {
public:
    TFailingSource(Bytes data, size_t failAt) : data_(std::move(data)), failAt_(failAt) {}
    int32_t Read(void* buffer, int32_t count) override
    {
        if (pos_ >= failAt_)
            throw EStreamError("The connection broke!");
        const size_t left = std::min(failAt_, data_.size()) - pos_;
        const auto n = static_cast<int32_t>(std::min(static_cast<size_t>(count), left));
        std::memcpy(buffer, data_.data() + pos_, static_cast<size_t>(n));
        pos_ += static_cast<size_t>(n);
        return n;
    }
    int32_t Write(const void*, int32_t) override { return 0; }

private:
    Bytes data_;
    size_t failAt_;
    size_t pos_ = 0;
};

TEST_F(FlacDecodeStream, ASourceFailureReachesTheReaderAfterTheAudioBeforeIt)
{
    const TFixture& f = Fixture("44k-stereo");
    const Bytes& reference = f.Reference.Data;
    TFlacDecodeStream s(new TFailingSource(f.Flac, f.Flac.size() / 2), 0, false, true);
    Bytes pcm;
    Bytes buf(10000);
    try {
        for (int32_t n; (n = s.Read(buf.data(), 10000)) > 0;)
            pcm.insert(pcm.end(), buf.begin(), buf.begin() + n);
        ADD_FAILURE() << "no failure";
    } catch (const EStreamError& e) {
        EXPECT_STREQ("The connection broke!", e.what());
    }
    EXPECT_TRUE(StartsWith(pcm, reference, reference.size() * 2 / 5)) << pcm.size();
    EXPECT_EQ(0, s.Read(buf.data(), 10000));

    // Failing inside the metadata, the constructor raises it.
    EXPECT_THROW(TFlacDecodeStream(new TFailingSource(f.Flac, 20), 0, false, true), EStreamError);
}

}  // namespace
