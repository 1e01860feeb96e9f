// WAVE files through the format converter: PCM as it is, compressed wave data
// decoded by the compression layer (against sox, which makes the files), and
// PCM re-encoded to compressed formats that sox reads back.

#include "platform/acm/Acm.hpp"
#include "service/audio/AcmDecoderStream.hpp"
#include "service/audio/AcmEncoderStream.hpp"
#include "service/audio/AudioToPcmStream.hpp"
#include "service/audio/WaveReaderStream.hpp"
#include "tests/service/audio/SourceFakes.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A missing file yields an empty vector.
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

// A failed ASSERT here returns only from Shell; the calling test goes on and reads whatever files
// exist.
void Shell(const std::string& command)
{
    ASSERT_EQ(0, std::system(command.c_str())) << command;
}

// Appends the low n bytes of v in little-endian order, e.g. Put(b, 0x1234, 2) appends 0x34 then
// 0x12.
void Put(Bytes& b, uint32_t v, int n)
{
    for (int i = 0; i < n; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A WAVE file of a format record (with its extra bytes) and data.
Bytes WaveFile(const WAVEFORMATEX& format, const Bytes& data)
{
    // 18 is the size of WAVEFORMATEX; the cbSize extra bytes must directly follow format in
    // memory, as they do in the format blocks used by the re-encoding test.
    const uint32_t fmtSize = 18u + format.cbSize;
    Bytes b{'R', 'I', 'F', 'F'};
    // The RIFF size counts "WAVE", the fmt header and body with its pad byte, the data header and
    // the data. For example, cbSize 0 and 800 data bytes give 4+8+18+0+8+800 = 838.
    Put(b, 4 + 8 + fmtSize + (fmtSize & 1) + 8 + static_cast<uint32_t>(data.size()), 4);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    Put(b, fmtSize, 4);
    const auto* f = reinterpret_cast<const uint8_t*>(&format);
    b.insert(b.end(), f, f + fmtSize);
    // RIFF chunks are padded to an even length.
    if (fmtSize & 1)
        b.push_back(0);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    Put(b, static_cast<uint32_t>(data.size()), 4);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Treats both buffers as 16-bit little-endian samples, compares them up to the shorter length and
// returns the signal-to-error ratio in dB. Error energy at 1/100 of the signal gives 20 dB;
// identical buffers give 999.
double SnrDb(const Bytes& signal, const Bytes& decoded)
{
    const size_t n = std::min(signal.size(), decoded.size()) / 2;
    double s = 0, e = 0;
    for (size_t i = 0; i < n; ++i) {
        int16_t a, b;
        std::memcpy(&a, signal.data() + 2 * i, 2);
        std::memcpy(&b, decoded.data() + 2 * i, 2);
        s += static_cast<double>(a) * a;
        e += (static_cast<double>(a) - b) * (static_cast<double>(a) - b);
    }
    return e == 0 ? 999.0 : 10 * std::log10(s / e);
}

// Passes reads on to a stage and keeps the largest count asked of it.
class TAskRecorder : public TStream {
public:
    explicit TAskRecorder(TStream& stage) : stage_(stage) {}
    int32_t Read(void* buffer, int32_t count) override
    {
        MaxAsked = std::max(MaxAsked, count);
        return stage_.Read(buffer, count);
    }
    int32_t Write(const void*, int32_t) override { return 0; }
    int32_t MaxAsked = 0;

private:
    TStream& stage_;
};

class AcmStages : public ::testing::Test {
protected:
    // A source signal made by sox, and its raw 16-bit PCM.
    void MakeSource(int rate, int channels, double seconds = 1.3)
    {
        // Two sine tones at -3 dB gain; src.raw is the same signal as headerless 16-bit samples,
        // used as the reference.
        rate_ = rate;
        channels_ = channels;
        src_ = dir_.File("src.wav");
        Shell("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b 16 " + src_ +
              " synth " + std::to_string(seconds) + " sine 440 sine 1234 gain -3 2>/dev/null");
        Shell("sox " + src_ + " -t raw " + dir_.File("src.raw"));
        srcPcm_ = ReadBytes(dir_.File("src.raw"));
    }

    // Encodes the source with sox; returns the file's bytes and sox's own decode of it.
    Bytes SoxEncode(const std::string& encoding, Bytes& soxDecoded)
    {
        // Files are named after the encoding and overwritten on each call.
        const std::string file = dir_.File(encoding + ".wav");
        Shell("sox " + src_ + " -e " + encoding + " " + file);
        Shell("sox " + file + " -t raw -e signed -b 16 " + dir_.File(encoding + ".raw"));
        soxDecoded = ReadBytes(dir_.File(encoding + ".raw"));
        return ReadBytes(file);
    }

    // sox's decode of bytes we encoded into a WAVE file of `format`.
    Bytes SoxDecode(const WAVEFORMATEX& format, const Bytes& data)
    {
        // The WAVE file is rebuilt around our encoded data, so sox reads it with our format
        // record.
        WriteBytes(dir_.File("ours.wav"), WaveFile(format, data));
        Shell("sox " + dir_.File("ours.wav") + " -t raw -e signed -b 16 " + dir_.File("ours.raw"));
        return ReadBytes(dir_.File("ours.raw"));
    }

    testsupport::TempDir dir_;
    std::string src_;
    Bytes srcPcm_;
    int rate_ = 0;
    int channels_ = 0;
};

}  // namespace

TEST_F(AcmStages, PcmWavePassesAsItIsWithTheFilesFormat)
{
    MakeSource(22050, 2);
    const Bytes file = ReadBytes(src_);
    fakes::TForwardOnlySource source(file, {333, 7});
    TAudioToPcmStream pcm(&source, TAudioContainer::Wave, false, nullptr);
    EXPECT_EQ(WAVE_FORMAT_PCM, pcm.PcmFormat().wFormatTag);
    EXPECT_EQ(22050u, pcm.PcmFormat().nSamplesPerSec);
    EXPECT_EQ(2, pcm.PcmFormat().nChannels);
    // GetSize reports the PCM byte count, which here is the WAVE file's data length.
    EXPECT_EQ(static_cast<int64_t>(srcPcm_.size()), pcm.GetSize());
    EXPECT_EQ(srcPcm_, fakes::ReadAll(pcm, 1000));
}

TEST_F(AcmStages, CompressedWaveDecodesAsSoxDecodesIt)
{
    struct Case {
        const char* Encoding;
        int Rate;
        int Channels;
        uint16_t Tag;
        // A minimum SNR of 0 selects a byte-for-byte comparison instead of an SNR bound.
        double MinSnrDb;  // 0: exact to sox
    } cases[] = {
        {"a-law", 8000, 1, WAVE_FORMAT_ALAW, 0},
        {"u-law", 44100, 2, WAVE_FORMAT_MULAW, 0},
        {"ima-adpcm", 22050, 2, WAVE_FORMAT_IMA_ADPCM, 0},
        {"gsm-full-rate", 8000, 1, WAVE_FORMAT_GSM610, 0},
        // sox rounds the prediction down where the format rounds toward zero,
        // and the difference carries on through the predictor; the layer's
        // tests hold this codec to the format's reference.
        {"ms-adpcm", 11025, 2, WAVE_FORMAT_ADPCM, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Encoding);
        MakeSource(c.Rate, c.Channels);
        Bytes expected;
        const Bytes file = SoxEncode(c.Encoding, expected);
        fakes::TForwardOnlySource source(file, {1000, 17, 4096});
        TAudioToPcmStream pcm(&source, TAudioContainer::Wave, false, nullptr);
        EXPECT_EQ(WAVE_FORMAT_PCM, pcm.PcmFormat().wFormatTag);
        EXPECT_EQ(16, pcm.PcmFormat().wBitsPerSample);
        EXPECT_EQ(c.Channels, pcm.PcmFormat().nChannels);
        EXPECT_EQ(static_cast<uint32_t>(c.Rate), pcm.PcmFormat().nSamplesPerSec);
        const Bytes decoded = fakes::ReadAll(pcm, 3001);
        // A length mismatch would make the byte comparison and the SNR meaningless, so it stops
        // the case.
        ASSERT_EQ(expected.size(), decoded.size());
        if (c.MinSnrDb == 0)
            EXPECT_TRUE(expected == decoded);
        else
            EXPECT_GE(SnrDb(expected, decoded), c.MinSnrDb);
    }
}

TEST_F(AcmStages, TheFlushAtTheEndIsDeliveredAndTheSizeSettles)
{
    // IMA ADPCM cut in the middle of its eleventh block: that half block is
    // converted only by the final flush.
    MakeSource(8000, 1, 1.0);
    Bytes full;
    Bytes file = SoxEncode("ima-adpcm", full);
    // Walks the chunks from offset 12, past "RIFF", its size and "WAVE". Each chunk is an 8-byte
    // header plus its size rounded up to even. Returns the offset of the "data" header, or 0 if
    // there is none.
    const size_t data = [&] {
        for (size_t p = 12; p + 8 <= file.size(); p += 8) {
            if (std::memcmp(file.data() + p, "data", 4) == 0)
                return p;
            uint32_t size = 0;
            std::memcpy(&size, file.data() + p + 4, 4);
            p += size + (size & 1);
        }
        return size_t{0};
    }();
    ASSERT_GT(data, 0u);
    // Offset 20 is the fmt body when "fmt " is the first chunk, at 12 with an 8-byte header.
    const WAVEFORMATEX* ima = reinterpret_cast<const WAVEFORMATEX*>(file.data() + 20);
    const uint32_t blockAlign = ima->nBlockAlign;
    // A mono IMA ADPCM block holds one sample in its 4-byte header and two per following byte; a
    // 256-byte block gives 252*2+1 = 505 samples.
    const uint32_t perBlock = (blockAlign - 4) * 2 + 1;
    // Ten and a half blocks, e.g. 10*256+128 = 2688 bytes.
    const uint32_t cut = 10 * blockAlign + blockAlign / 2;
    // The data size is rewritten to the cut, and the file is truncated there to match.
    std::memcpy(file.data() + data + 4, &cut, 4);
    file.resize(data + 8 + cut);
    fakes::TForwardOnlySource source(file, {});
    TWaveReaderStream reader(&source, false, false);
    TAcmDecoderStream decoder(reader.Format(), &reader, static_cast<uint32_t>(reader.Size()));
    const int64_t estimate = decoder.Size();
    EXPECT_GT(estimate, 0);
    // The size estimate must be a whole number of PCM frames.
    EXPECT_EQ(0, estimate % decoder.PcmFormat().nBlockAlign);

    Bytes decoded;
    bool deliveredAfterTheEnd = false;
    uint8_t buf[100];
    for (;;) {
        // Sampled before Read, so data returned by a read after the end was reported shows up.
        const bool ended = decoder.EndOfSource();
        const int32_t n = decoder.Read(buf, sizeof buf);
        if (n <= 0)
            break;
        deliveredAfterTheEnd = deliveredAfterTheEnd || ended;
        decoded.insert(decoded.end(), buf, buf + n);
    }
    EXPECT_TRUE(deliveredAfterTheEnd) << "nothing came after the end was noted";
    // The whole blocks as sox decodes them, then the half block.
    const size_t whole = 10 * perBlock * 2;
    // The half block yields two samples per byte after its 4-byte header, plus the header sample;
    // for 256-byte blocks that is 124*4+2 = 498 bytes.
    ASSERT_EQ(whole + (blockAlign / 2 - 4) * 2 * 2 + 2, decoded.size());
    EXPECT_TRUE(std::equal(decoded.begin(), decoded.begin() + static_cast<long>(whole), full.begin()));
    // Once everything is read, Size equals the bytes actually delivered.
    EXPECT_EQ(static_cast<int64_t>(decoded.size()), decoder.Size());
}

// A byte rate that no compressed format has (a damaged or hostile header)
// does not size the decoder's buffers: the stage asks for at most
// MaxInBlockSize bytes at a time and decodes as it does with the true rate.
TEST_F(AcmStages, AnImpossibleByteRateDoesNotSizeTheBuffers)
{
    MakeSource(8000, 1, 0.5);
    Bytes soxDecoded;
    const Bytes honest = SoxEncode("ima-adpcm", soxDecoded);
    Bytes inflated = honest;
    const uint32_t rate = 0xFFFFFFFFu;
    // Offset 28 is 12 + 8 + 8, past the fmt header, wFormatTag, nChannels and nSamplesPerSec.
    std::memcpy(inflated.data() + 28, &rate, 4);  // nAvgBytesPerSec of the first chunk, "fmt "
    // The recorder sits between reader and decoder, so maxAsked is the largest request the decoder
    // made.
    const auto decode = [](const Bytes& file, int32_t& maxAsked) {
        fakes::TForwardOnlySource source(file, {});
        TWaveReaderStream reader(&source, false, false);
        TAskRecorder recorder(reader);
        TAcmDecoderStream decoder(reader.Format(), &recorder, static_cast<uint32_t>(reader.Size()));
        const Bytes pcm = fakes::ReadAll(decoder, 4096);
        maxAsked = recorder.MaxAsked;
        return pcm;
    };
    int32_t asked = 0;
    // asked is overwritten by the inflated decode, so the bound below applies to that run.
    const Bytes expected = decode(honest, asked);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected, decode(inflated, asked));
    EXPECT_LE(asked, static_cast<int32_t>(TAcmDecoderStream::MaxInBlockSize));

    // Found by fuzzing: IMA ADPCM that claims 4 GB a second.
    const std::string found = testsupport::FuzzCorpusFile("wave", "found-huge-byte-rate.wav");
    asked = 0;
    // For this file only the absence of an exception and the request bound are checked, not the
    // output.
    EXPECT_NO_THROW(decode(Bytes(found.begin(), found.end()), asked));
    EXPECT_LE(asked, static_cast<int32_t>(TAcmDecoderStream::MaxInBlockSize));
}

TEST_F(AcmStages, ReencodedPcmIsReadBackBySox)
{
    struct Case {
        uint16_t Tag;
        double MinSnrDb;
    } cases[] = {
        {WAVE_FORMAT_ALAW, 30},
        {WAVE_FORMAT_MULAW, 30},
        {WAVE_FORMAT_IMA_ADPCM, 20},
        {WAVE_FORMAT_ADPCM, 20},
    };
    MakeSource(16000, 2);
    const Bytes file = ReadBytes(src_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Tag);
        // 16 kHz stereo 16-bit PCM: 4-byte frames and 64000 bytes a second.
        const WAVEFORMATEX pcm{WAVE_FORMAT_PCM, 2, 16000, 64000, 4, 16, 0};
        // Leaves room for the extra bytes of the suggested format; the alignment allows it to be
        // read as a WAVEFORMATEX.
        alignas(4) uint8_t block[TAcmEncoderStream::FormatBlockSize] = {};
        auto* target = reinterpret_cast<WAVEFORMATEX*>(block);
        target->wFormatTag = c.Tag;
        // Asks the compression layer to fill target with a format of the given tag for this PCM
        // input.
        ASSERT_EQ(MMSYSERR_NOERROR,
                  acmFormatSuggest(nullptr, &pcm, target, sizeof block, ACM_FORMATSUGGESTF_WFORMATTAG));

        fakes::TForwardOnlySource source(file, {999});
        TAudioToPcmStream encoded(&source, TAudioContainer::Wave, false, target);
        EXPECT_EQ(c.Tag, encoded.PcmFormat().wFormatTag);
        const Bytes data = fakes::ReadAll(encoded, 777);
        // Every block is there, the last (flushed) one included.
        const size_t frames = srcPcm_.size() / 4;
        if (c.Tag == WAVE_FORMAT_ALAW || c.Tag == WAVE_FORMAT_MULAW) {
            // A-law and µ-law store one byte per sample, two per stereo frame.
            EXPECT_EQ(frames * 2, data.size());
        } else {
            ASSERT_GE(target->cbSize, 2);
            uint16_t perBlock = 0;
            // For both ADPCM formats the first extra word after WAVEFORMATEX is the number of
            // samples per block.
            std::memcpy(&perBlock, block + 18, 2);
            // Rounds up so the flushed partial block counts, e.g. 20800 frames at 1017 per block
            // give 21 blocks.
            EXPECT_EQ((frames + perBlock - 1) / perBlock * target->nBlockAlign, data.size());
        }
        const Bytes back = SoxDecode(*target, data);
        ASSERT_GE(back.size(), srcPcm_.size());
        const double snr = SnrDb(srcPcm_, back);
        std::printf("    tag 0x%02x: %.1f dB signal to error after sox's decode\n", c.Tag, snr);
        EXPECT_GE(snr, c.MinSnrDb);
    }
}

TEST_F(AcmStages, RefusalsNameWhatCannotBeDone)
{
    // 0x1234 is a format tag that no decoder handles.
    const WAVEFORMATEX unknown{0x1234, 1, 8000, 8000, 1, 8, 0};
    TMemoryStream file(WaveFile(unknown, Bytes(800, 0x11)));
    try {
        TAudioToPcmStream pcm(&file, TAudioContainer::Wave, true, nullptr);
        ADD_FAILURE() << "an unknown format tag opened";
    } catch (const EAcmToPCM& e) {
        EXPECT_STREQ("Unable to convert specified wave file no decoder is installed for this format!", e.what());
    }

    const WAVEFORMATEX alaw{WAVE_FORMAT_ALAW, 1, 8000, 8000, 1, 8, 0};
    const WAVEFORMATEX pcm{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    TMemoryStream none;
    try {
        // The source format is A-law, not PCM, so the encoder refuses it before it uses the source
        // stream.
        TAcmEncoderStream encoder(alaw, &none, 0, alaw);
        ADD_FAILURE() << "an encoder took compressed input";
    } catch (const EAcmEncoderStream& e) {
        EXPECT_STREQ("Audio encoder source format must be PCM audio!", e.what());
    }
    try {
        TAcmEncoderStream encoder(pcm, &none, 0, unknown);
        ADD_FAILURE() << "an encoder opened for an unknown format";
    } catch (const EAcmEncoderStream& e) {
        EXPECT_STREQ("Unable to encode the audio to the requested format! Compressor error - unable to open acm stream",
                     e.what());
    }
    // Only the RIFF magic, with nothing after it.
    TMemoryStream notWave(Bytes{'R', 'I', 'F', 'F'});
    EXPECT_THROW(TAudioToPcmStream(&notWave, TAudioContainer::Wave, true, nullptr), Exception);
}
