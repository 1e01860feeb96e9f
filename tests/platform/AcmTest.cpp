// The compression layer against sox: files that sox writes decode to exactly
// what sox decodes them to (Microsoft ADPCM: to what the reference decoder
// below gives), through the calls in the order the pipeline stages make them;
// files that the layer encodes are read by sox and sound like their source.

#include "platform/acm/Acm.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

// ---------------------------------------------------------------------------
// Files

uint32_t U32(const uint8_t* p)
{
    // Little-endian 32-bit read; the top byte is widened before the 24-bit shift.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t U16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Appends little-endian, low byte first.
void PutU16(Bytes& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

void PutU32(Bytes& b, uint32_t v)
{
    PutU16(b, static_cast<uint16_t>(v));
    PutU16(b, static_cast<uint16_t>(v >> 16));
}

Bytes ReadBytes(const std::string& path)
{
    const std::string s = testsupport::ReadFile(path);
    return Bytes(s.begin(), s.end());
}

void WriteBytes(const std::string& path, const Bytes& b)
{
    testsupport::WriteFile(path, std::string(b.begin(), b.end()));
}

// The fmt record (header and extra bytes) and the data chunk of a WAVE file.
struct Wave {
    // The fmt chunk body as stored. After ParseWave of a WAVE file it is at least
    // sizeof(WAVEFORMATEX) bytes, so Header can read the whole record.
    Bytes Format;
    Bytes Data;
    // Reads the record in place. The reference points into Format and is valid only while Format
    // is not resized.
    const WAVEFORMATEX& Header() const { return *reinterpret_cast<const WAVEFORMATEX*>(Format.data()); }
};

Wave ParseWave(const Bytes& file)
{
    Wave w;
    // Not a RIFF WAVE file: both parts stay empty.
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(file.data() + 8, "WAVE", 4) != 0)
        return w;
    size_t pos = 12;
    // Walks the chunks after the 12-byte RIFF header; a later fmt or data chunk replaces an
    // earlier one.
    while (pos + 8 <= file.size()) {
        const uint32_t size = U32(file.data() + pos + 4);
        const size_t body = pos + 8;
        // A size that runs past the end of the file is cut at the end, so a truncated file still
        // yields what it holds.
        const size_t end = std::min(file.size(), body + size);
        if (std::memcmp(file.data() + pos, "fmt ", 4) == 0)
            w.Format.assign(file.begin() + static_cast<ptrdiff_t>(body), file.begin() + static_cast<ptrdiff_t>(end));
        else if (std::memcmp(file.data() + pos, "data", 4) == 0)
            w.Data.assign(file.begin() + static_cast<ptrdiff_t>(body), file.begin() + static_cast<ptrdiff_t>(end));
        // Chunks are padded to even lengths: a 15-byte body puts the next chunk 24 bytes on, not
        // 23.
        pos = body + size + (size & 1);
    }
    // A fmt chunk of 16 bytes has no cbSize: the record is completed with 0.
    if (w.Format.size() < sizeof(WAVEFORMATEX))
        w.Format.resize(sizeof(WAVEFORMATEX), 0);
    return w;
}

Bytes MakeWave(const Bytes& format, const Bytes& data, uint32_t samples)
{
    // The RIFF size is left 0 here and filled in once the file is complete.
    Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    PutU32(b, static_cast<uint32_t>(format.size()));
    b.insert(b.end(), format.begin(), format.end());
    if (format.size() & 1)
        b.push_back(0);
    // A fact chunk carrying the per-channel sample count, which callers pass as 0 when they leave
    // it unknown.
    b.insert(b.end(), {'f', 'a', 'c', 't'});
    PutU32(b, 4);
    PutU32(b, samples);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    PutU32(b, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    if (data.size() & 1)
        b.push_back(0);
    // The RIFF size counts everything after its own field: the total less 8 bytes.
    const uint32_t riff = static_cast<uint32_t>(b.size() - 8);
    std::memcpy(b.data() + 4, &riff, 4);
    return b;
}

Bytes FormatBytes(const WAVEFORMATEX& f)
{
    // Takes the 18-byte header and the cbSize extra bytes that follow it in memory, so f must lie
    // in a buffer that holds those bytes.
    const auto* p = reinterpret_cast<const uint8_t*>(&f);
    return Bytes(p, p + sizeof(WAVEFORMATEX) + f.cbSize);
}

void Shell(const std::string& command)
{
    // A failing ASSERT returns only from this helper; callers go on after it.
    ASSERT_EQ(0, std::system(command.c_str())) << command;
}

Samples ToSamples(const Bytes& b)
{
    // Two bytes per sample in host order; an odd last byte is dropped.
    Samples s(b.size() / 2);
    if (!s.empty())
        std::memcpy(s.data(), b.data(), s.size() * 2);
    return s;
}

// sox's own decoding of a file to 16-bit samples, without dither.
Samples SoxDecode(const std::string& path)
{
    const std::string raw = path + ".sox.raw";
    // -D turns dither off, so the raw file is sox's exact decoding.
    const std::string command = "sox -D " + path + " -t raw -e signed -b 16 " + raw;
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << command;
        return {};
    }
    return ToSamples(ReadBytes(raw));
}

// A mix of two tones and a sweep, well below full scale; channel c is
// shifted in phase so that channels differ.
Samples TestSignal(uint32_t rate, unsigned channels, double seconds)
{
    // Truncated: 8000 Hz for 1.7 s gives 13600 frames.
    const size_t frames = static_cast<size_t>(rate * seconds);
    Samples s(frames * channels);
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        for (unsigned c = 0; c < channels; ++c) {
            // The amplitudes add up to 0.7 of full scale, so rounding cannot clip. The 440 Hz tone
            // is offset by c radians, and the sweep's rate grows with c + 1.
            const double v = 0.35 * std::sin(2 * M_PI * 440 * t + c) + 0.25 * std::sin(2 * M_PI * 1234 * t) +
                             0.1 * std::sin(2 * M_PI * (200 + 400 * t) * t * (c + 1));
            s[i * channels + c] = static_cast<int16_t>(std::lrint(v * 32767));
        }
    }
    return s;
}

Bytes PcmFormat(uint16_t channels, uint32_t rate)
{
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    // 16-bit samples take 2 bytes per channel, so stereo at 44100 Hz has a block of 4 and 176400
    // bytes per second. cbSize stays 0, and the result is the bare 18-byte header.
    f.nBlockAlign = static_cast<uint16_t>(2 * channels);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    f.wBitsPerSample = 16;
    return FormatBytes(f);
}

// A 16-bit WAVE file of TestSignal.
void WriteSource(const std::string& path, uint32_t rate, unsigned channels, double seconds)
{
    const Samples s = TestSignal(rate, channels, seconds);
    Bytes data(s.size() * 2);
    std::memcpy(data.data(), s.data(), data.size());
    // The fact chunk gets frames, the sample count per channel.
    WriteBytes(path, MakeWave(PcmFormat(static_cast<uint16_t>(channels), rate), data,
                              static_cast<uint32_t>(s.size() / channels)));
}

std::string Mismatch(const Samples& expected, const Samples& actual)
{
    // An empty result means equal, so EXPECT_EQ("", ...) prints this summary when they differ.
    if (expected == actual)
        return {};
    size_t differ = 0, first = SIZE_MAX;
    // Only the common length is compared; a length difference shows in the counts.
    for (size_t i = 0; i < std::min(expected.size(), actual.size()); ++i)
        if (expected[i] != actual[i]) {
            ++differ;
            first = std::min(first, i);
        }
    std::string s = "expected " + std::to_string(expected.size()) + " samples, got " + std::to_string(actual.size()) +
                    "; " + std::to_string(differ) + " differ";
    if (first != SIZE_MAX)
        s += ", first at " + std::to_string(first) + " (" + std::to_string(expected[first]) + " vs " +
             std::to_string(actual[first]) + ")";
    return s;
}

// ---------------------------------------------------------------------------
// Streams

struct StreamCloser {
    // Closes on scope exit, also after an ASSERT returns early. A test that closes the stream
    // itself clears Handle first.
    HACMSTREAM Handle = nullptr;
    ~StreamCloser()
    {
        if (Handle)
            acmStreamClose(Handle, 0);
    }
};

// Cycled piece sizes from 1 to 4093 bytes, so offered lengths land at varying places relative to
// block boundaries.
const std::vector<size_t> kOddPieces = {997, 1, 4093, 333, 2048, 7, 65, 1500};

// Feeds `input` through an open stream as a pipeline stage does: one header
// over a source buffer of srcCapacity and a destination of dstCapacity
// bytes, topped up piece by piece; BLOCKALIGN conversions while input
// remains, then END. Checks each conversion's bookkeeping against the
// stream's block size (0: not known to the caller) and its stated output
// bound.
Bytes Pump(HACMSTREAM h, const Bytes& input, size_t srcCapacity, size_t dstCapacity, size_t block,
           const std::vector<size_t>& pieces = kOddPieces)
{
    // Source and destination buffers live for the whole pump; out collects each call's output.
    Bytes src(srcCapacity), dst(dstCapacity), out;
    ACMSTREAMHEADER hdr{};
    hdr.cbStruct = sizeof hdr;
    hdr.pbSrc = src.data();
    hdr.cbSrcLength = static_cast<uint32_t>(src.size());
    hdr.pbDst = dst.data();
    hdr.cbDstLength = static_cast<uint32_t>(dst.size());
    // Prepared once with the full capacities. The lengths shrink per call below and are restored
    // before unprepare.
    EXPECT_EQ(MMSYSERR_NOERROR, acmStreamPrepareHeader(h, &hdr, 0));
    EXPECT_TRUE(hdr.fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED);

    size_t pos = 0, pending = 0, step = 0, endCalls = 0;
    for (;;) {
        // A piece is limited by the remaining input and the free source space. It can be 0 when
        // the buffer is full, and the call still converts what is pending.
        const size_t n = std::min({pieces[step++ % pieces.size()], input.size() - pos, src.size() - pending});
        if (n > 0)
            std::memcpy(src.data() + pending, input.data() + pos, n);
        pos += n;
        pending += n;
        // Last means all input has been copied in. Pending bytes may remain, and further END calls
        // drain them.
        const bool last = pos == input.size();
        hdr.cbSrcLength = static_cast<uint32_t>(pending);
        hdr.cbDstLength = static_cast<uint32_t>(dst.size());
        // Preset to a value that a conversion must overwrite, so counts it leaves unset fail the
        // checks below.
        hdr.cbSrcLengthUsed = hdr.cbDstLengthUsed = 0xDEAD;
        EXPECT_EQ(MMSYSERR_NOERROR,
                  acmStreamConvert(h, &hdr, last ? ACM_STREAMCONVERTF_END : ACM_STREAMCONVERTF_BLOCKALIGN));
        EXPECT_TRUE(hdr.fdwStatus & ACMSTREAMHEADER_STATUSF_DONE);
        const size_t used = hdr.cbSrcLengthUsed, written = hdr.cbDstLengthUsed;
        EXPECT_LE(written, dst.size());
        // All that was offered converts: every whole block, and with END the rest.
        if (block > 0 || last) {
            // With a 512-byte block and 1300 bytes pending, BLOCKALIGN must take 1024; with END it
            // takes all 1300.
            EXPECT_EQ(last ? pending : pending / block * block, used) << "pending " << pending << " at " << pos;
        }
        uint32_t bound = 0;
        // The size the stream states for the consumed source bytes bounds what it may write.
        if (used > 0 && acmStreamSize(h, static_cast<uint32_t>(used), &bound, ACM_STREAMSIZEF_SOURCE) ==
                            MMSYSERR_NOERROR) {
            EXPECT_LE(written, bound) << "output beyond the stated bound for " << used << " bytes";
        }
        // Counts beyond the buffers, or any earlier failure, end the loop before the bytes are
        // used.
        if (used > pending || written > dst.size() || ::testing::Test::HasFailure())
            break;
        out.insert(out.end(), dst.begin(), dst.begin() + static_cast<ptrdiff_t>(written));
        // The unconsumed tail moves to the front, where the next piece is appended.
        std::memmove(src.data(), src.data() + used, pending - used);
        pending -= used;
        // After the input is in, END repeats until nothing is pending, at most four times.
        if (last && (pending == 0 || ++endCalls > 3))
            break;
    }
    // Unprepare demands the lengths the header was prepared with.
    hdr.cbSrcLength = static_cast<uint32_t>(src.size());
    hdr.cbDstLength = static_cast<uint32_t>(dst.size());
    EXPECT_EQ(MMSYSERR_NOERROR, acmStreamUnprepareHeader(h, &hdr, 0));
    EXPECT_FALSE(hdr.fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED);
    return out;
}

// Decodes a file's data the way the decoding stage does: a suggested PCM
// format, a quarter second of source per conversion.
Samples AcmDecode(const Wave& w, size_t block)
{
    const WAVEFORMATEX& src = w.Header();
    WAVEFORMATEX pcm{};
    pcm.wFormatTag = WAVE_FORMAT_PCM;
    pcm.nChannels = src.nChannels;
    pcm.nSamplesPerSec = src.nSamplesPerSec;
    pcm.wBitsPerSample = 16;
    EXPECT_EQ(MMSYSERR_NOERROR, acmFormatSuggest(nullptr, &src, &pcm, sizeof pcm,
                                                 ACM_FORMATSUGGESTF_WFORMATTAG | ACM_FORMATSUGGESTF_NCHANNELS));
    EXPECT_EQ(2 * src.nChannels, pcm.nBlockAlign);
    StreamCloser s;
    const MMRESULT r = acmStreamOpen(&s.Handle, nullptr, &src, &pcm, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME);
    EXPECT_EQ(MMSYSERR_NOERROR, r);
    if (r != MMSYSERR_NOERROR)
        return {};
    // A quarter second of source: 8000 bytes per second gives 2000, and formats stating fewer than
    // 4 use 2048.
    const uint32_t srcBlock = src.nAvgBytesPerSec >= 4 ? src.nAvgBytesPerSec / 4 : 2048;
    uint32_t dstBlock = 0;
    // The PCM size the stream states for one such source block sizes the destination.
    EXPECT_EQ(MMSYSERR_NOERROR, acmStreamSize(s.Handle, srcBlock, &dstBlock, ACM_STREAMSIZEF_SOURCE));
    // Both buffers hold two blocks, room for a pending remainder plus the next pieces.
    return ToSamples(Pump(s.Handle, w.Data, 2 * size_t{srcBlock}, 2 * size_t{dstBlock}, block));
}

// ---------------------------------------------------------------------------
// The Microsoft ADPCM reference decoder, for the comparison with the layer.

Samples MsAdpcmReference(const Wave& w)
{
    // Step adaptation factors in 1/256 units, indexed by the raw nibble.
    static const int adapt[16] = {230, 230, 230, 230, 307, 409, 512, 614, 768, 614, 512, 409, 307, 230, 230, 230};
    const WAVEFORMATEX& f = w.Header();
    const uint8_t* extra = w.Format.data() + sizeof(WAVEFORMATEX);
    const unsigned ch = f.nChannels;
    // The extra bytes after the header hold samples per block and the number of coefficient pairs,
    // then the pairs at four bytes each.
    const size_t spb = U16(extra);
    const size_t coefs = U16(extra + 2);
    Samples out;
    for (size_t at = 0; at < w.Data.size(); at += f.nBlockAlign) {
        const uint8_t* b = w.Data.data() + at;
        const size_t bytes = std::min<size_t>(f.nBlockAlign, w.Data.size() - at);
        // Each channel's block header takes 7 bytes: predictor index, delta, then two samples. A
        // shorter tail is dropped.
        if (bytes < 7 * ch)
            break;
        // Two header samples plus two nibbles per remaining byte per channel, capped by the
        // format's count: a 256-byte mono block gives (256 - 7) * 2 + 2 = 500.
        const size_t n = std::min(spb, (bytes - 7 * ch) * 2 / ch + 2);
        int c1[2], c2[2], delta[2], s1[2], s2[2];
        for (unsigned c = 0; c < ch; ++c) {
            // The predictor index must lie inside the format's table.
            EXPECT_LT(b[c], coefs);
            c1[c] = static_cast<int16_t>(U16(extra + 4 + 4 * b[c]));
            c2[c] = static_cast<int16_t>(U16(extra + 6 + 4 * b[c]));
            delta[c] = static_cast<int16_t>(U16(b + ch + 2 * c));
            s1[c] = static_cast<int16_t>(U16(b + 3 * ch + 2 * c));
            s2[c] = static_cast<int16_t>(U16(b + 5 * ch + 2 * c));
        }
        // The older header sample comes out first, then the newer one.
        for (unsigned c = 0; c < ch; ++c)
            out.push_back(static_cast<int16_t>(s2[c]));
        for (unsigned c = 0; c < ch; ++c)
            out.push_back(static_cast<int16_t>(s1[c]));
        for (size_t k = 0; k < (n - 2) * ch; ++k) {
            const unsigned c = k % ch;
            // High nibble first; in stereo the nibbles alternate between the channels.
            const int nibble = (k & 1) ? b[7 * ch + k / 2] & 15 : b[7 * ch + k / 2] >> 4;
            // Prediction from the last two samples, scaled down by 256, plus the signed nibble
            // times the step.
            int p = (s1[c] * c1[c] + s2[c] * c2[c]) / 256 + (nibble >= 8 ? nibble - 16 : nibble) * delta[c];
            p = std::clamp(p, -32768, 32767);
            s2[c] = s1[c];
            s1[c] = p;
            // The step adapts by the nibble's factor and never falls below 16.
            delta[c] = std::max(16, adapt[nibble] * delta[c] >> 8);
            out.push_back(static_cast<int16_t>(p));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Decoding

struct DecodeCase {
    const char* Name;
    const char* SoxEncoding;  // options for sox writing the file
    uint32_t Rate;
    unsigned Channels;
    size_t Truncate;  // bytes cut off the data chunk: a partial last block
    uint16_t Tag;
};

std::ostream& operator<<(std::ostream& o, const DecodeCase& c)
{
    return o << c.Name;
}

// Each test gets its own temporary directory for the files sox writes.
class AcmDecodeTest : public ::testing::TestWithParam<DecodeCase> {
protected:
    testsupport::TempDir Dir;

    // The file sox writes for the case, with the data chunk cut as asked.
    std::string Encode(const DecodeCase& c)
    {
        const std::string source = Dir.File("source.wav");
        const std::string coded = Dir.File("coded.wav");
        WriteSource(source, c.Rate, c.Channels, 1.7);
        Shell("sox -D " + source + " " + c.SoxEncoding + " " + coded);
        if (c.Truncate == 0)
            return coded;
        Wave w = ParseWave(ReadBytes(coded));
        w.Data.resize(w.Data.size() - c.Truncate);
        const std::string cut = Dir.File("cut.wav");
        WriteBytes(cut, MakeWave(w.Format, w.Data, 0));
        return cut;
    }
};

TEST_P(AcmDecodeTest, DecodesAsSoxDoesInOddPieces)
{
    const DecodeCase& c = GetParam();
    const std::string path = Encode(c);
    const Wave w = ParseWave(ReadBytes(path));
    // The file as sox wrote it must carry the case's tag and channel count before the decodings
    // are compared.
    ASSERT_EQ(c.Tag, w.Header().wFormatTag);
    ASSERT_EQ(c.Channels, w.Header().nChannels);
    // The file's own block alignment is the block Pump checks consumption against.
    const Samples ours = AcmDecode(w, w.Header().nBlockAlign);
    const Samples sox = SoxDecode(path);
    ASSERT_FALSE(sox.empty());
    // ADPCM must match the reference decoder exactly. Against sox only the length must match, and
    // differing samples are just printed with the largest difference.
    if (c.Tag == WAVE_FORMAT_ADPCM) {
        EXPECT_EQ("", Mismatch(MsAdpcmReference(w), ours));
        size_t differ = 0;
        int worst = 0;
        for (size_t i = 0; i < std::min(sox.size(), ours.size()); ++i)
            if (sox[i] != ours[i]) {
                ++differ;
                worst = std::max(worst, std::abs(sox[i] - ours[i]));
            }
        EXPECT_EQ(sox.size(), ours.size());
        std::printf("[ MS ADPCM ] %s: %zu of %zu samples differ from sox (largest difference %d)\n", c.Name, differ,
                    ours.size(), worst);
    } else {
        EXPECT_EQ("", Mismatch(sox, ours));
    }
}

// Test names come from the Name field.
INSTANTIATE_TEST_SUITE_P(
    Codecs, AcmDecodeTest,
    ::testing::Values(DecodeCase{"alaw_mono", "-e a-law", 8000, 1, 0, WAVE_FORMAT_ALAW},
                      DecodeCase{"alaw_stereo", "-e a-law", 22050, 2, 1, WAVE_FORMAT_ALAW},
                      DecodeCase{"mulaw_mono", "-e u-law", 8000, 1, 0, WAVE_FORMAT_MULAW},
                      DecodeCase{"mulaw_stereo", "-e u-law", 44100, 2, 0, WAVE_FORMAT_MULAW},
                      DecodeCase{"ima_mono", "-e ima-adpcm", 8000, 1, 0, WAVE_FORMAT_IMA_ADPCM},
                      DecodeCase{"ima_stereo", "-e ima-adpcm", 44100, 2, 0, WAVE_FORMAT_IMA_ADPCM},
                      DecodeCase{"ima_stereo_partial_block", "-e ima-adpcm", 22050, 2, 301, WAVE_FORMAT_IMA_ADPCM},
                      DecodeCase{"ms_mono", "-e ms-adpcm", 8000, 1, 0, WAVE_FORMAT_ADPCM},
                      DecodeCase{"ms_stereo", "-e ms-adpcm", 44100, 2, 0, WAVE_FORMAT_ADPCM},
                      DecodeCase{"ms_mono_partial_block", "-e ms-adpcm", 11025, 1, 101, WAVE_FORMAT_ADPCM},
                      DecodeCase{"gsm_mono", "-e gsm-full-rate", 8000, 1, 0, WAVE_FORMAT_GSM610},
                      // Tags beyond the five, through libavformat's RIFF table.
                      DecodeCase{"float32_stereo", "-e floating-point -b 32", 44100, 2, 0, 3},
                      DecodeCase{"pcm8_mono", "-e unsigned -b 8", 8000, 1, 0, WAVE_FORMAT_PCM},
                      DecodeCase{"pcm24_stereo_extensible", "-e signed -b 24", 48000, 2, 0, 0xFFFE}),
    [](const ::testing::TestParamInfo<DecodeCase>& i) { return std::string(i.param.Name); });

// Microsoft ADPCM formats that libavcodec cannot decode as written: a
// coefficient table in another order (blocks renumbered to match) decodes to
// the same samples; fewer samples per block than the block holds decode to
// just those.
TEST(AcmMsAdpcm, FollowsTheFormatsOwnTableAndBlockLength)
{
    testsupport::TempDir dir;
    WriteSource(dir.File("source.wav"), 8000, 2, 1.0);
    Shell("sox -D " + dir.File("source.wav") + " -e ms-adpcm " + dir.File("ms.wav"));
    const Wave original = ParseWave(ReadBytes(dir.File("ms.wav")));
    // The reference decoding of the untouched file is what the renumbered file must give.
    const Samples expected = MsAdpcmReference(original);
    ASSERT_FALSE(expected.empty());

    // Pairs 0 and 1 swap places in the table and in every block header.
    Wave swapped = original;
    // The table starts after the samples-per-block and pair-count words. Swapping its first two
    // four-byte pairs exchanges pairs 0 and 1.
    uint8_t* table = swapped.Format.data() + sizeof(WAVEFORMATEX) + 4;
    std::swap_ranges(table, table + 4, table + 4);
    const unsigned ch = swapped.Header().nChannels;
    // Each block starts with one predictor index per channel. Indices 0 and 1 are exchanged, so
    // every block still selects the same coefficients.
    for (size_t at = 0; at < swapped.Data.size(); at += swapped.Header().nBlockAlign)
        for (unsigned c = 0; c < ch; ++c) {
            uint8_t& p = swapped.Data[at + c];
            p = p == 0 ? 1 : p == 1 ? 0 : p;
        }
    EXPECT_EQ("", Mismatch(expected, AcmDecode(swapped, swapped.Header().nBlockAlign)));

    // 300 samples of each block's 500.
    Wave shorter = original;
    const uint16_t spb = 300;
    // Overwrites the samples-per-block word and leaves the block length as it was.
    std::memcpy(shorter.Format.data() + sizeof(WAVEFORMATEX), &spb, 2);
    const Samples expectedShort = MsAdpcmReference(shorter);
    EXPECT_EQ(expected.size() / 500 * 300, expectedShort.size() / 1);
    EXPECT_EQ("", Mismatch(expectedShort, AcmDecode(shorter, shorter.Header().nBlockAlign)));
}

// MPEG Layer-3 in WAVE decodes through our decoder library as mpg123 decodes
// the same stream.
TEST(AcmMp3, DecodesAsMpg123Does)
{
    testsupport::TempDir dir;
    WriteSource(dir.File("source.wav"), 44100, 2, 2.0);
    Shell("lame --quiet -b 128 " + dir.File("source.wav") + " " + dir.File("a.mp3"));
    // mpg123 -s writes raw 16-bit samples to standard output.
    Shell("mpg123 -q -s " + dir.File("a.mp3") + " > " + dir.File("ref.raw"));
    const Bytes mp3 = ReadBytes(dir.File("a.mp3"));

    // cbSize 12: the Layer-3 fields appended below make the record 18 + 12 = 30 bytes.
    const WAVEFORMATEX f{WAVE_FORMAT_MPEGLAYER3, 2, 44100, 16000, 1, 0, 12};
    // The header is copied raw, then the Layer-3 fields are appended little-endian.
    Bytes format(sizeof f);
    std::memcpy(format.data(), &f, sizeof f);
    PutU16(format, 1);     // wID: MPEG audio
    PutU32(format, 2);     // fdwFlags: padding off
    PutU16(format, 417);   // nBlockSize
    PutU16(format, 1);     // nFramesPerBlock
    PutU16(format, 1393);  // nCodecDelay
    Wave w;
    w.Format = format;
    w.Data = mp3;
    WriteBytes(dir.File("mp3.wav"), MakeWave(w.Format, w.Data, 0));
    const Wave parsed = ParseWave(ReadBytes(dir.File("mp3.wav")));
    // The fmt chunk must come back whole, with header and extra bytes.
    ASSERT_EQ(30u, parsed.Format.size());
    // Block 1: Pump checks that every offered byte is consumed.
    EXPECT_EQ("", Mismatch(ToSamples(ReadBytes(dir.File("ref.raw"))), AcmDecode(parsed, 1)));
}

// ---------------------------------------------------------------------------
// Encoding

struct EncodeCase {
    const char* Name;
    uint16_t Tag;
    uint32_t Rate;
    unsigned Channels;
    double FloorDb;  // well below what the codec gives on the test signal (at 8 kHz the sweep and the
                     // 1234 Hz tone cost ADPCM about 15 dB)
};

std::ostream& operator<<(std::ostream& o, const EncodeCase& c)
{
    return o << c.Name;
}

class AcmEncodeTest : public ::testing::TestWithParam<EncodeCase> {};

double SnrDb(const Samples& reference, const Samples& decoded)
{
    // The ratio of the reference's energy to the difference's energy, in dB; decoded must be at
    // least as long as reference. An error of 1/100 of the signal's energy gives 20 dB, and
    // identical input gives 200.
    double signal = 0, noise = 0;
    for (size_t i = 0; i < reference.size(); ++i) {
        const double d = static_cast<double>(reference[i]) - decoded[i];
        signal += static_cast<double>(reference[i]) * reference[i];
        noise += d * d;
    }
    return noise == 0 ? 200.0 : 10 * std::log10(signal / noise);
}

TEST_P(AcmEncodeTest, SoxReadsWhatWeEncode)
{
    const EncodeCase& c = GetParam();
    testsupport::TempDir dir;
    const Bytes pcmFormat = PcmFormat(static_cast<uint16_t>(c.Channels), c.Rate);
    const auto& pcm = *reinterpret_cast<const WAVEFORMATEX*>(pcmFormat.data());

    uint32_t maxFormat = 0;
    ASSERT_EQ(MMSYSERR_NOERROR, acmMetrics(nullptr, ACM_METRIC_MAX_SIZE_FORMAT, &maxFormat));
    ASSERT_GE(maxFormat, sizeof(WAVEFORMATEX));
    ASSERT_LE(maxFormat, 146u);
    // maxFormat bytes, so a suggestion with extra bytes fits; only the tag is set before the call.
    Bytes target(maxFormat, 0xCC);
    auto* dst = reinterpret_cast<WAVEFORMATEX*>(target.data());
    dst->wFormatTag = c.Tag;
    // Only the tag is fixed by the flag. Channels and rate must come from the PCM source, as the
    // next checks require.
    ASSERT_EQ(MMSYSERR_NOERROR, acmFormatSuggest(nullptr, &pcm, dst, maxFormat, ACM_FORMATSUGGESTF_WFORMATTAG));
    ASSERT_EQ(c.Tag, dst->wFormatTag);
    ASSERT_EQ(c.Channels, dst->nChannels);
    ASSERT_EQ(c.Rate, dst->nSamplesPerSec);
    ASSERT_LE(sizeof(WAVEFORMATEX) + dst->cbSize, maxFormat);
    const Bytes format = FormatBytes(*dst);

    StreamCloser s;
    ASSERT_EQ(MMSYSERR_NOERROR,
              acmStreamOpen(&s.Handle, nullptr, &pcm, dst, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME));
    // At least 4096 bytes, or four codec blocks, of coded output per conversion.
    const uint32_t dstBytes = std::max<uint32_t>(4096, 4 * dst->nBlockAlign);
    uint32_t srcBytes = 0;
    ASSERT_EQ(MMSYSERR_NOERROR, acmStreamSize(s.Handle, dstBytes, &srcBytes, ACM_STREAMSIZEF_DESTINATION));
    ASSERT_GT(srcBytes, 0u);
    // BLOCKALIGN takes whole codec frames: samples per block from the
    // format's extra bytes for the block codecs, one sample for G.711.
    const size_t samplesPerBlock = dst->cbSize >= 2 ? U16(target.data() + sizeof(WAVEFORMATEX)) : 1;
    // Source bytes per block: G.711 stereo takes 1 * 2 * 2 = 4.
    const size_t block = samplesPerBlock * 2 * c.Channels;
    EXPECT_EQ(0u, srcBytes % block);
    const Samples signal = TestSignal(c.Rate, c.Channels, 1.3);
    Bytes input(signal.size() * 2);
    std::memcpy(input.data(), signal.data(), input.size());
    const Bytes coded = Pump(s.Handle, input, srcBytes, dstBytes, block);
    ASSERT_FALSE(coded.empty());
    // Block-coded output must come in whole blocks.
    if (dst->nBlockAlign > 1) {
        EXPECT_EQ(0u, coded.size() % dst->nBlockAlign);
    }

    const std::string path = dir.File("ours.wav");
    WriteBytes(path, MakeWave(format, coded, static_cast<uint32_t>(signal.size() / c.Channels)));
    Samples decoded = SoxDecode(path);
    // Anything sox decodes beyond the source length is cut off before the comparison.
    ASSERT_GE(decoded.size(), signal.size()) << "sox read less than was encoded";
    decoded.resize(signal.size());
    const double snr = SnrDb(signal, decoded);
    std::printf("[ SNR      ] %s: %.1f dB\n", c.Name, snr);
    EXPECT_GT(snr, c.FloorDb);
}

INSTANTIATE_TEST_SUITE_P(Codecs, AcmEncodeTest,
                         ::testing::Values(EncodeCase{"alaw_mono", WAVE_FORMAT_ALAW, 8000, 1, 30},
                                           EncodeCase{"alaw_stereo", WAVE_FORMAT_ALAW, 44100, 2, 30},
                                           EncodeCase{"mulaw_mono", WAVE_FORMAT_MULAW, 8000, 1, 30},
                                           EncodeCase{"mulaw_stereo", WAVE_FORMAT_MULAW, 22050, 2, 30},
                                           EncodeCase{"ima_mono", WAVE_FORMAT_IMA_ADPCM, 8000, 1, 15},
                                           EncodeCase{"ima_stereo", WAVE_FORMAT_IMA_ADPCM, 44100, 2, 20},
                                           EncodeCase{"ms_mono", WAVE_FORMAT_ADPCM, 8000, 1, 15},
                                           EncodeCase{"ms_stereo", WAVE_FORMAT_ADPCM, 22050, 2, 20},
                                           EncodeCase{"gsm_mono", WAVE_FORMAT_GSM610, 8000, 1, 3}),
                         [](const ::testing::TestParamInfo<EncodeCase>& i) { return std::string(i.param.Name); });

// Tags beyond the four through libavcodec's encoders and decoders: a round
// trip through the layer gives the signal back, after the codec's delay.
TEST(AcmOtherTags, RoundTripThroughTheLayer)
{
    struct Case {
        const char* Name;
        uint16_t Tag;
        uint32_t Rate;
        unsigned Channels;
        size_t MaxDelay;  // frames
        double FloorDb;
    };
    // MaxDelay bounds the search for the codec's delay in frames; 0 means the output must line up
    // with the input.
    const Case cases[] = {
        {"Yamaha ADPCM", 0x0020, 22050, 2, 0, 20},  {"G.726", 0x0045, 8000, 1, 0, 15},
        {"G.722", 0x028F, 16000, 1, 100, 20},        {"MPEG Layer-2", WAVE_FORMAT_MPEG, 44100, 2, 1200, 20},
        {"AC-3", 0x2000, 48000, 2, 1600, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const Bytes pcmFormat = PcmFormat(static_cast<uint16_t>(c.Channels), c.Rate);
        const auto& pcm = *reinterpret_cast<const WAVEFORMATEX*>(pcmFormat.data());
        // 146 bytes, the upper limit the encoding test checks the maximum format size against.
        Bytes target(146, 0);
        auto* dst = reinterpret_cast<WAVEFORMATEX*>(target.data());
        dst->wFormatTag = c.Tag;
        ASSERT_EQ(MMSYSERR_NOERROR, acmFormatSuggest(nullptr, &pcm, dst, 146, ACM_FORMATSUGGESTF_WFORMATTAG));
        StreamCloser s;
        ASSERT_EQ(MMSYSERR_NOERROR, acmStreamOpen(&s.Handle, nullptr, &pcm, dst, nullptr, 0, 0, 0));
        uint32_t srcBytes = 0;
        ASSERT_EQ(MMSYSERR_NOERROR, acmStreamSize(s.Handle, 16384, &srcBytes, ACM_STREAMSIZEF_DESTINATION));
        const Samples signal = TestSignal(c.Rate, c.Channels, 0.5);
        Bytes input(signal.size() * 2);
        std::memcpy(input.data(), signal.data(), input.size());
        Wave w;
        w.Format = FormatBytes(*dst);
        // Block 0: Pump checks consumption only on END calls.
        w.Data = Pump(s.Handle, input, srcBytes, 16384, 0);
        // The coded bytes go back through the layer's own decoder.
        const Samples back = AcmDecode(w, w.Header().nBlockAlign);
        // The best alignment over a window in the middle.
        const size_t from = signal.size() / 4, to = signal.size() / 2;
        const Samples window(signal.begin() + static_cast<ptrdiff_t>(from), signal.begin() + static_cast<ptrdiff_t>(to));
        double best = -100;
        // Lags step by the channel count so that whole frames shift: stereo with 1200 frames of
        // delay tries 0 to 2400 samples in steps of 2.
        for (size_t lag = 0; lag <= c.MaxDelay * c.Channels; lag += c.Channels) {
            // A lag that would run the window past the decoded samples ends the search.
            if (to + lag > back.size())
                break;
            const Samples shifted(back.begin() + static_cast<ptrdiff_t>(from + lag),
                                  back.begin() + static_cast<ptrdiff_t>(to + lag));
            best = std::max(best, SnrDb(window, shifted));
        }
        std::printf("[ SNR      ] %s round trip: %.1f dB\n", c.Name, best);
        EXPECT_GT(best, c.FloorDb);
    }
}

// ---------------------------------------------------------------------------
// Errors

WAVEFORMATEX Coded(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t blockAlign, uint16_t bits)
{
    // A constant-rate record: bytes per second are rate times blockAlign, 8000 for 8 kHz A-law
    // with a 1-byte block. It has no extra bytes.
    return WAVEFORMATEX{tag, channels, rate, rate * blockAlign, blockAlign, bits, 0};
}

WAVEFORMATEX Pcm(uint16_t channels, uint32_t rate)
{
    // Copies the header out of PcmFormat's bytes.
    return *reinterpret_cast<const WAVEFORMATEX*>(PcmFormat(channels, rate).data());
}

TEST(AcmErrors, PairsNoCodecHandlesAreNotPossible)
{
    struct Case {
        const char* Name;
        WAVEFORMATEX Src, Dst;
    };
    // A valid A-law source, paired against each unusable partner.
    const WAVEFORMATEX alaw = Coded(WAVE_FORMAT_ALAW, 1, 8000, 1, 8);
    // Each pair fails for one reason: an unknown tag either way, a rate or channel change, two
    // coded formats, a block too small for the IMA header, or an ADPCM record without its
    // coefficient table.
    const Case cases[] = {
        {"unknown tag", Coded(0x1234, 1, 8000, 1, 8), Pcm(1, 8000)},
        {"to an unknown tag", Pcm(1, 8000), Coded(0x1234, 1, 8000, 1, 8)},
        {"another rate", alaw, Pcm(1, 16000)},
        {"other channels", alaw, Pcm(2, 8000)},
        {"compressed to compressed", alaw, Coded(WAVE_FORMAT_MULAW, 1, 8000, 1, 8)},
        {"IMA block smaller than its header", Coded(WAVE_FORMAT_IMA_ADPCM, 2, 8000, 4, 4), Pcm(2, 8000)},
        {"MS ADPCM without its table", Coded(WAVE_FORMAT_ADPCM, 1, 8000, 256, 4), Pcm(1, 8000)},
    };
    for (const Case& c : cases) {
        // Preset to a non-null value so the check below sees the failed open write null.
        auto h = reinterpret_cast<HACMSTREAM>(uintptr_t{1});
        EXPECT_EQ(ACMERR_NOTPOSSIBLE, acmStreamOpen(&h, nullptr, &c.Src, &c.Dst, nullptr, 0, 0, 0)) << c.Name;
        EXPECT_EQ(nullptr, h) << c.Name;
        // A query takes no handle pointer and must fail the same way.
        EXPECT_EQ(ACMERR_NOTPOSSIBLE, acmStreamOpen(nullptr, nullptr, &c.Src, &c.Dst, nullptr, 0, 0,
                                                    ACM_STREAMOPENF_QUERY))
            << c.Name;
    }
    // A format no codec decodes still gets its PCM suggestion; the open of
    // the pair is what fails.
    WAVEFORMATEX unknown = Coded(0x1234, 1, 8000, 1, 8), out{};
    // Flags 0 leave the tag to the layer, which suggests a PCM record even for the unknown tag.
    EXPECT_EQ(MMSYSERR_NOERROR, acmFormatSuggest(nullptr, &unknown, &out, sizeof out, 0));
    EXPECT_EQ(ACMERR_NOTPOSSIBLE, acmStreamOpen(nullptr, nullptr, &unknown, &out, nullptr, 0, 0, ACM_STREAMOPENF_QUERY));
    const WAVEFORMATEX pcm = Pcm(1, 8000);
    out.wFormatTag = 0x1234;
    // With the tag fixed, an unknown target tag has no suggestion.
    EXPECT_EQ(ACMERR_NOTPOSSIBLE, acmFormatSuggest(nullptr, &pcm, &out, sizeof out, ACM_FORMATSUGGESTF_WFORMATTAG));
    // A suggestion whose extra bytes do not fit the caller's record.
    out.wFormatTag = WAVE_FORMAT_ADPCM;
    // out is a bare 18-byte record, which cannot hold the ADPCM format's extra bytes.
    EXPECT_EQ(MMSYSERR_INVALPARAM, acmFormatSuggest(nullptr, &pcm, &out, sizeof out, ACM_FORMATSUGGESTF_WFORMATTAG));
    EXPECT_EQ(MMSYSERR_NOERROR, acmStreamOpen(nullptr, nullptr, &alaw, &pcm, nullptr, 0, 0, ACM_STREAMOPENF_QUERY));
    // The plain query succeeds, but adding ASYNC is refused.
    EXPECT_EQ(MMSYSERR_NOTSUPPORTED, acmStreamOpen(nullptr, nullptr, &alaw, &pcm, nullptr, 0, 0,
                                                   ACM_STREAMOPENF_QUERY | ACM_STREAMOPENF_ASYNC));
}

TEST(AcmErrors, HandlesAndHeadersAreChecked)
{
    const WAVEFORMATEX alaw = Coded(WAVE_FORMAT_ALAW, 1, 8000, 1, 8);
    const WAVEFORMATEX pcm = Pcm(1, 8000);
    StreamCloser a, b;
    ASSERT_EQ(MMSYSERR_NOERROR, acmStreamOpen(&a.Handle, nullptr, &alaw, &pcm, nullptr, 0, 0, 0));
    ASSERT_EQ(MMSYSERR_NOERROR, acmStreamOpen(&b.Handle, nullptr, &alaw, &pcm, nullptr, 0, 0, 0));
    uint32_t size = 0;
    EXPECT_EQ(MMSYSERR_INVALHANDLE, acmStreamSize(nullptr, 100, &size, 0));
    EXPECT_EQ(MMSYSERR_INVALPARAM, acmStreamSize(a.Handle, 100, nullptr, 0));
    // A flag bit outside the known ones is refused.
    EXPECT_EQ(MMSYSERR_INVALFLAG, acmStreamSize(a.Handle, 100, &size, 0x80));
    EXPECT_EQ(MMSYSERR_NOERROR, acmStreamSize(a.Handle, 100, &size, ACM_STREAMSIZEF_SOURCE));
    // A-law decodes each byte to two: 100 source bytes need 200 PCM bytes.
    EXPECT_EQ(200u, size);
    EXPECT_EQ(MMSYSERR_NOERROR, acmStreamSize(a.Handle, 201, &size, ACM_STREAMSIZEF_DESTINATION));
    // Backwards, 201 PCM bytes hold 100 whole samples, so 100 A-law bytes; the odd byte is
    // dropped.
    EXPECT_EQ(100u, size);
    // A single PCM byte holds no whole sample.
    EXPECT_EQ(ACMERR_NOTPOSSIBLE, acmStreamSize(a.Handle, 1, &size, ACM_STREAMSIZEF_DESTINATION));

    Bytes src(64, 0xD5), dst(128);
    ACMSTREAMHEADER h{};
    h.cbStruct = sizeof h;
    h.pbSrc = src.data();
    h.cbSrcLength = 64;
    h.pbDst = dst.data();
    h.cbDstLength = 128;
    EXPECT_EQ(ACMERR_UNPREPARED, acmStreamConvert(a.Handle, &h, 0));
    EXPECT_EQ(ACMERR_UNPREPARED, acmStreamUnprepareHeader(a.Handle, &h, 0));
    // A header one byte short of the structure is refused.
    h.cbStruct = sizeof h - 1;
    EXPECT_EQ(MMSYSERR_INVALPARAM, acmStreamPrepareHeader(a.Handle, &h, 0));
    h.cbStruct = sizeof h;
    EXPECT_EQ(MMSYSERR_INVALPARAM, acmStreamPrepareHeader(a.Handle, nullptr, 0));
    EXPECT_EQ(MMSYSERR_INVALHANDLE, acmStreamPrepareHeader(nullptr, &h, 0));
    // Prepared with source length 64 and destination 128; later calls are judged against these.
    ASSERT_EQ(MMSYSERR_NOERROR, acmStreamPrepareHeader(a.Handle, &h, 0));

    // Prepared on a, so not on b.
    EXPECT_EQ(ACMERR_UNPREPARED, acmStreamConvert(b.Handle, &h, 0));
    EXPECT_EQ(MMSYSERR_INVALFLAG, acmStreamConvert(a.Handle, &h, 0x1000));
    h.cbSrcLength = 65;  // longer than prepared
    EXPECT_EQ(MMSYSERR_INVALPARAM, acmStreamConvert(a.Handle, &h, 0));
    h.cbSrcLength = 10;
    // 10 A-law bytes convert in full to 20 PCM bytes.
    EXPECT_EQ(MMSYSERR_NOERROR, acmStreamConvert(a.Handle, &h, ACM_STREAMCONVERTF_BLOCKALIGN));
    EXPECT_EQ(10u, h.cbSrcLengthUsed);
    EXPECT_EQ(20u, h.cbDstLengthUsed);
    EXPECT_TRUE(h.fdwStatus & ACMSTREAMHEADER_STATUSF_DONE);
    // Unprepared only with the lengths it was prepared with.
    EXPECT_EQ(MMSYSERR_INVALPARAM, acmStreamUnprepareHeader(a.Handle, &h, 0));
    h.cbSrcLength = 64;
    EXPECT_EQ(MMSYSERR_NOERROR, acmStreamUnprepareHeader(a.Handle, &h, 0));
    EXPECT_EQ(ACMERR_UNPREPARED, acmStreamUnprepareHeader(a.Handle, &h, 0));
    EXPECT_EQ(ACMERR_UNPREPARED, acmStreamConvert(a.Handle, &h, 0));

    const HACMSTREAM closed = b.Handle;
    EXPECT_EQ(MMSYSERR_NOERROR, acmStreamClose(closed, 0));
    // Cleared so that StreamCloser does not close the handle again.
    b.Handle = nullptr;
    EXPECT_EQ(MMSYSERR_INVALHANDLE, acmStreamClose(closed, 0));
    EXPECT_EQ(MMSYSERR_INVALHANDLE, acmStreamPrepareHeader(closed, &h, 0));
    EXPECT_EQ(MMSYSERR_INVALHANDLE, acmStreamConvert(closed, &h, 0));
    // A new stream never takes a closed one's handle.
    StreamCloser c;
    ASSERT_EQ(MMSYSERR_NOERROR, acmStreamOpen(&c.Handle, nullptr, &alaw, &pcm, nullptr, 0, 0, 0));
    EXPECT_NE(closed, c.Handle);
}

// Damaged data through each decoder: no crash, no write past the buffer, the
// bookkeeping as for sound data.
TEST(AcmErrors, GarbageConvertsWithoutHarm)
{
    struct Case {
        const char* Name;
        Bytes Format;
        size_t Block;
    };
    // Builds the record with cbSize 0 so FormatBytes copies just the 18 header bytes. It then
    // writes the extra length at offset 16, where cbSize lies, and appends the bytes.
    auto withExtra = [](WAVEFORMATEX f, Bytes extra) {
        f.cbSize = static_cast<uint16_t>(extra.size());
        Bytes b = FormatBytes(WAVEFORMATEX{f.wFormatTag, f.nChannels, f.nSamplesPerSec, f.nAvgBytesPerSec,
                                           f.nBlockAlign, f.wBitsPerSample, 0});
        b[16] = static_cast<uint8_t>(extra.size());
        b.insert(b.end(), extra.begin(), extra.end());
        return b;
    };
    // Extra bytes in the layout MsAdpcmReference reads: two 16-bit words, then coefficient pairs
    // as little-endian 16-bit values.
    Bytes msExtra = {0xf4, 0x01, 7, 0};
    for (int16_t v : {256, 0, 512, -256, 0, 0, 192, 64, 240, 0, 460, -208, 392, -232})
        PutU16(msExtra, static_cast<uint16_t>(v));
    // Each decoder gets a record it accepts and the block Pump checks consumption against.
    const Case cases[] = {
        {"alaw", FormatBytes(Coded(WAVE_FORMAT_ALAW, 2, 8000, 2, 8)), 2},
        {"mulaw", FormatBytes(Coded(WAVE_FORMAT_MULAW, 1, 8000, 1, 8)), 1},
        {"ima", withExtra(Coded(WAVE_FORMAT_IMA_ADPCM, 2, 8000, 512, 4), {0xf9, 0x01}), 512},
        {"ms", withExtra(Coded(WAVE_FORMAT_ADPCM, 1, 8000, 256, 4), msExtra), 256},
        {"gsm", withExtra(Coded(WAVE_FORMAT_GSM610, 1, 8000, 65, 0), {0x40, 0x01}), 65},
        {"mp3", withExtra(Coded(WAVE_FORMAT_MPEGLAYER3, 2, 44100, 1, 0), {1, 0, 2, 0, 0, 0, 0xa1, 1, 1, 0, 0x71, 5}),
         1},
        {"mp2", FormatBytes(Coded(WAVE_FORMAT_MPEG, 2, 44100, 1, 0)), 1},
        {"g726", FormatBytes(Coded(0x45, 1, 8000, 1, 4)), 1},
        {"float", FormatBytes(Coded(3, 2, 8000, 8, 32)), 8},
    };
    // A fixed linear congruential sequence taking the top byte of each state, so every run feeds
    // the same 48000 bytes.
    Bytes garbage(48000);
    uint32_t x = 12345;
    for (uint8_t& b : garbage) {
        x = x * 1103515245 + 12345;
        b = static_cast<uint8_t>(x >> 24);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Wave w;
        w.Format = c.Format;
        w.Data = garbage;
        // Only the checks inside AcmDecode and Pump apply; the decoded samples are not compared.
        AcmDecode(w, c.Block);
    }
}

}  // namespace

