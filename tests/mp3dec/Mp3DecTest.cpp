// The decoder library's entry points, called directly.

#include "mp3dec/Mp3DecApi.hpp"
#include "tests/mp3dec/Mp3Fixtures.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

extern "C" {
int32_t mp3dec2GetVersion();
int32_t mp3dec2ScanBufferFormat(const void*, int32_t, MPEGLAYER3WAVEFORMAT*, int32_t);
int32_t mp3dec2BufferSize(Mp3DecoderConfig*, Mp3BufferDesc*, Mp3BufferDesc*, int32_t);
int32_t mp3dec2Open(Mp3DecoderConfig*, int32_t);
int32_t mp3dec2Convert(Mp3DecoderConfig*, Mp3BufferDesc*, Mp3BufferDesc*);
int32_t mp3dec2Reset(Mp3DecoderConfig*);
int32_t mp3dec2Close(Mp3DecoderConfig*);
}

namespace {

using mp3fixtures::Bytes;

constexpr int32_t kDescSize = sizeof(Mp3BufferDesc);

// Turns a scanned wave format into a decoder config. The bit rate is the average byte rate times
// 8, so 16000 bytes per second gives 128000, and the output keeps the input's channels and rate at
// 16 bits.
Mp3DecoderConfig ConfigFromScan(const MPEGLAYER3WAVEFORMAT& f)
{
    Mp3DecoderConfig c{};
    c.StructSize = sizeof c;
    c.BitRate = static_cast<int32_t>(f.wfx.nAvgBytesPerSec * 8);
    c.Channels = f.wfx.nChannels;
    c.SampleRate = static_cast<int32_t>(f.wfx.nSamplesPerSec);
    c.BlockSize = f.nBlockSize;
    c.FramesPerBlock = f.nFramesPerBlock;
    c.OutChannels = c.Channels;
    c.OutSampleRate = c.SampleRate;
    c.OutBitsPerSample = 16;
    return c;
}

// An open decoder for a file, closed at the end of the scope.
struct TDecoder {
    Mp3DecoderConfig Config{};
    int32_t OutSize = 0;

    // The calls go in the order scan, buffer size, open. The scan sees no more than the first 4096
    // bytes, and BufferSize, asked for a 4096-byte input, reports the output capacity kept as
    // OutSize.
    explicit TDecoder(const Bytes& file)
    {
        MPEGLAYER3WAVEFORMAT f{};
        const int32_t n = static_cast<int32_t>(std::min<size_t>(file.size(), 4096));
        EXPECT_NE(-1, mp3dec2ScanBufferFormat(file.data(), n, &f, 0));
        Config = ConfigFromScan(f);
        Mp3BufferDesc in{kDescSize, 4096, 0, nullptr};
        Mp3BufferDesc out{kDescSize, 0, 0, nullptr};
        EXPECT_EQ(0, mp3dec2BufferSize(&Config, &in, &out, 4096));
        OutSize = out.Length;
        EXPECT_EQ(0, mp3dec2Open(&Config, 0));
    }
    ~TDecoder() { mp3dec2Close(&Config); }

    // Feeds file[from, to) as the stream does: pieces of at most 4096 bytes,
    // unconsumed bytes kept in front of the next piece, output capacities
    // taken in turn from outSizes. Calls stop once the input is used up.
    Bytes Decode(const Bytes& file, size_t from, size_t to, const std::vector<int32_t>& outSizes)
    {
        Bytes pcm;
        std::vector<uint8_t> in(4096), out(static_cast<size_t>(OutSize));
        size_t pos = from;
        int32_t fill = 0;
        size_t turn = 0;
        int idle = 0;
        // The loop runs while file bytes remain or unconsumed bytes sit in the buffer, so leaving
        // it normally needs the decoder to consume every byte.
        while (pos < to || fill > 0) {
            // Tops the buffer up to 4096 bytes. Once pos reaches to, add is 0 and the call offers
            // only the leftover bytes.
            const auto add = static_cast<int32_t>(std::min<size_t>(to - pos, 4096 - static_cast<size_t>(fill)));
            std::memcpy(in.data() + fill, file.data() + pos, static_cast<size_t>(add));
            pos += static_cast<size_t>(add);
            fill += add;
            // Capacities cycle: with {a, b, c} the calls get a, b, c, a and so on.
            const int32_t cap = outSizes[turn++ % outSizes.size()];
            Mp3BufferDesc inDesc{kDescSize, fill, 0, in.data()};
            Mp3BufferDesc outDesc{kDescSize, cap, 0, out.data()};
            EXPECT_EQ(0, mp3dec2Convert(&Config, &inDesc, &outDesc));
            EXPECT_LE(outDesc.Used, cap);
            EXPECT_LE(inDesc.Used, fill);
            pcm.insert(pcm.end(), out.begin(), out.begin() + outDesc.Used);
            // Moves the unconsumed tail to the front so that the next piece is appended behind it.
            std::memmove(in.data(), in.data() + inDesc.Used, static_cast<size_t>(fill - inDesc.Used));
            fill -= inDesc.Used;
            // Three calls in a row that consume no input and give no output end the loop with a
            // failure instead of spinning.
            idle = inDesc.Used == 0 && outDesc.Used == 0 ? idle + 1 : 0;
            if (idle > 2) {
                ADD_FAILURE() << "no progress with " << fill << " bytes left";
                break;
            }
        }
        return pcm;
    }
};

class Mp3Dec : public ::testing::Test {
protected:
    // Both files are encoded once per suite into one directory, deleted in TearDownTestSuite. The
    // first is 2.5 s of stereo at 44.1 kHz and 128 kbit/s with no tag. The second is 2.5 s of
    // variable-rate mono at 32 kHz with an ID3v2 tag in front.
    static void SetUpTestSuite()
    {
        dir_ = new testsupport::TempDir();
        cbr_ = mp3fixtures::EncodeMp3({44100, 2, 2500, "-b 128", false}, dir_->Path(), "cbr.mp3");
        vbrMono_ = mp3fixtures::EncodeMp3({32000, 1, 2500, "-V 4", true}, dir_->Path(), "vbr.mp3");
    }
    static void TearDownTestSuite() { delete dir_; }

    static testsupport::TempDir* dir_;
    static std::string cbr_, vbrMono_;
};

testsupport::TempDir* Mp3Dec::dir_ = nullptr;
std::string Mp3Dec::cbr_, Mp3Dec::vbrMono_;

// Returns the offset just past a leading ID3v2 tag, or 0 without one: the 10-byte header plus the
// syncsafe size in bytes 6 to 9, seven bits each. Size bytes 0, 0, 2, 1 give 2 << 7 | 1 = 257, so
// 267.
size_t AfterId3(const Bytes& f)
{
    if (f.size() < 10 || std::memcmp(f.data(), "ID3", 3) != 0)
        return 0;
    return 10 + ((size_t{f[6]} << 21) | (size_t{f[7]} << 14) | (size_t{f[8]} << 7) | f[9]);
}

TEST_F(Mp3Dec, ScanFindsTheFirstFrameBehindJunk)
{
    const Bytes file = mp3fixtures::ReadBytes(cbr_);
    // 333 filler bytes, then the first 4096 bytes of the file. Only the first 4096 bytes of the
    // whole are handed to the scan.
    Bytes junk(333 + 4096, 0x5A);
    std::copy(file.begin(), file.begin() + 4096, junk.begin() + 333);
    const Bytes copy = junk;
    MPEGLAYER3WAVEFORMAT f{};
    EXPECT_EQ(333, mp3dec2ScanBufferFormat(junk.data(), 4096, &f, 0));
    EXPECT_EQ(copy, junk);
    EXPECT_EQ(WAVE_FORMAT_MPEGLAYER3, +f.wfx.wFormatTag);
    EXPECT_EQ(2, +f.wfx.nChannels);
    EXPECT_EQ(44100u, +f.wfx.nSamplesPerSec);
    // 16000 bytes per second is 128 kbit/s. A 128 kbit/s frame at 44.1 kHz is 144 * 128000 / 44100
    // = 417.96 bytes, so 417 without padding.
    EXPECT_EQ(16000u, +f.wfx.nAvgBytesPerSec);
    EXPECT_EQ(417, +f.nBlockSize);

    const Bytes vbr = mp3fixtures::ReadBytes(vbrMono_);
    const size_t start = AfterId3(vbr);
    // Behind the tag the first frame sits at offset 0.
    EXPECT_EQ(0, mp3dec2ScanBufferFormat(vbr.data() + start, 4096, &f, 0));
    EXPECT_EQ(1, +f.wfx.nChannels);
    EXPECT_EQ(32000u, +f.wfx.nSamplesPerSec);

    std::mt19937 rng(7);
    Bytes noise(4096);
    for (auto& b : noise)
        b = static_cast<uint8_t>(rng());
    const Bytes zeros(4096, 0);
    EXPECT_EQ(-1, mp3dec2ScanBufferFormat(zeros.data(), 4096, &f, 0));
    EXPECT_EQ(-1, mp3dec2ScanBufferFormat(file.data(), 3, &f, 0));
}

// Whatever the output capacity, all PCM decoded from consumed input comes out
// in the same call: stopping as soon as the input is used up loses nothing.
TEST_F(Mp3Dec, ConvertNeverHoldsDecodedPcmBack)
{
    for (const std::string& path : {cbr_, vbrMono_}) {
        const Bytes file = mp3fixtures::ReadBytes(path);
        const Bytes reference = mp3fixtures::ReferenceDecode(path);
        struct Case {
            const char* name;
            std::vector<int32_t> outSizes;
        };
        // Opened only to learn the library's output size for the cases below.
        TDecoder probe(file);
        const std::vector<Case> cases = {
            {"library size", {probe.OutSize}},
            {"tight and varying", {probe.OutSize / 7, probe.OutSize / 5 + 3, probe.OutSize / 3}},
        };
        // Each case gets a fresh decoder and starts past the ID3v2 tag. The result must equal the
        // mpg123 decoding byte for byte.
        for (const auto& c : cases) {
            TDecoder d(file);
            EXPECT_EQ(reference, d.Decode(file, AfterId3(file), file.size(), c.outSizes)) << path << " " << c.name;
        }
    }
}

TEST_F(Mp3Dec, OneConvertTakesAFullInputBufferAtTheLibrarySize)
{
    const Bytes file = mp3fixtures::ReadBytes(cbr_);
    TDecoder d(file);
    // 4096 bytes from the middle of the constant-rate stream, which need not begin on a frame
    // boundary.
    Bytes in(file.begin() + 8192, file.begin() + 8192 + 4096);
    std::vector<uint8_t> out(static_cast<size_t>(d.OutSize));
    Mp3BufferDesc inDesc{kDescSize, 4096, 0, in.data()};
    Mp3BufferDesc outDesc{kDescSize, d.OutSize, 0, out.data()};
    ASSERT_EQ(0, mp3dec2Convert(&d.Config, &inDesc, &outDesc));
    EXPECT_EQ(4096, inDesc.Used);
    EXPECT_GT(outDesc.Used, 0);
}

TEST_F(Mp3Dec, ResetForgetsEverything)
{
    const Bytes file = mp3fixtures::ReadBytes(cbr_);
    const Bytes reference = mp3fixtures::ReferenceDecode(cbr_);
    TDecoder d(file);
    // Decodes a first stretch that ends at an arbitrary byte, 123 past the middle. After Reset, a
    // full decode from byte 0 must match the reference exactly, so nothing of the first stretch
    // may survive.
    d.Decode(file, 0, file.size() / 2 + 123, {d.OutSize});
    EXPECT_EQ(0, mp3dec2Reset(&d.Config));
    EXPECT_EQ(reference, d.Decode(file, 0, file.size(), {d.OutSize}));
}

TEST_F(Mp3Dec, RefusesUnknownRecords)
{
    // Only StructSize is set, with no input or output format. Open rejects this and Convert
    // refuses it as not opened.
    Mp3DecoderConfig unopened{};
    unopened.StructSize = sizeof unopened;
    uint8_t byte = 0;
    Mp3BufferDesc in{kDescSize, 1, 0, &byte};
    Mp3BufferDesc out{kDescSize, 1, 0, &byte};
    EXPECT_EQ(-1, mp3dec2Convert(&unopened, &in, &out));
    EXPECT_EQ(-1, mp3dec2Open(&unopened, 0));  // no output format
    const Bytes file = mp3fixtures::ReadBytes(cbr_);
    TDecoder d(file);
    Mp3BufferDesc shortDesc{16, 1, 0, &byte};
    EXPECT_EQ(-1, mp3dec2Convert(&d.Config, &shortDesc, &out));
    // Closing a copy of the config shuts the decoder, so Convert with the original record fails
    // afterwards.
    Mp3DecoderConfig closed = d.Config;
    EXPECT_EQ(0, mp3dec2Close(&closed));
    EXPECT_EQ(-1, mp3dec2Convert(&d.Config, &in, &out));
    EXPECT_NE(0, mp3dec2GetVersion());
}

}  // namespace
