// Microsoft ADPCM for formats that libavcodec would decode wrongly: libavcodec
// always predicts with the seven standard coefficient pairs and decodes every
// nibble a block can hold, where the format decodes with the coefficient table
// of its own extra bytes and wSamplesPerBlock samples a block. Formats with
// the standard table and full blocks go to libavcodec; the others come here.
//
// Extra bytes: wSamplesPerBlock, wNumCoef, then wNumCoef pairs (coef1, coef2).
// Block: per channel the predictor index (a byte), then per channel the delta,
// the second sample and the first sample (int16 each); the first sample comes
// out first. Then nibbles, high nibble first, channels alternating.

#include "platform/acm/Converters.hpp"

#include <algorithm>
#include <cstring>

namespace acm {

namespace {

constexpr int16_t kStandardCoef[7][2] = {{256, 0}, {512, -256}, {0, 0}, {192, 64}, {240, 0}, {460, -208}, {392, -232}};
constexpr int kAdaptation[16] = {230, 230, 230, 230, 307, 409, 512, 614, 768, 614, 512, 409, 307, 230, 230, 230};

int16_t ReadI16(const uint8_t* p)
{
    return static_cast<int16_t>(p[0] | p[1] << 8);
}

size_t MaxSamplesPerBlock(size_t bytes, unsigned channels)
{
    const size_t header = 7 * size_t{channels};
    if (channels == 0 || bytes < header)
        return 0;
    return (bytes - header) * 2 / channels + 2;
}

struct Table {
    std::vector<int16_t> Coef;  // pairs
    size_t Pairs() const { return Coef.size() / 2; }
};

Table ReadTable(const WaveFormat& f)
{
    Table t;
    const size_t count = f.ExtraU16(2, 0);
    if (f.Extra.size() < 4 + 4 * count)
        return t;
    for (size_t i = 0; i < 2 * count; ++i)
        t.Coef.push_back(static_cast<int16_t>(f.ExtraU16(4 + 2 * i, 0)));
    return t;
}

class MsAdpcmDecoder final : public BlockDecoder {
public:
    MsAdpcmDecoder(unsigned channels, size_t blockAlign, size_t samplesPerBlock, Table table)
        : BlockDecoder(channels, blockAlign, samplesPerBlock), table_(std::move(table))
    {
    }

private:
    struct Channel {
        int Coef1 = 0, Coef2 = 0, Delta = 0, Sample1 = 0, Sample2 = 0;
        int Expand(unsigned nibble)
        {
            int64_t predictor = (int64_t{Sample1} * Coef1 + int64_t{Sample2} * Coef2) / 256;
            predictor += int64_t{nibble & 8 ? static_cast<int>(nibble) - 16 : static_cast<int>(nibble)} * Delta;
            Sample2 = Sample1;
            Sample1 = static_cast<int>(std::clamp<int64_t>(predictor, -32768, 32767));
            Delta = std::max(16, (kAdaptation[nibble] * Delta) >> 8);
            // Damaged data can grow the delta without bound; keep the products in range.
            Delta = std::min(Delta, 1 << 20);
            return Sample1;
        }
    };

    // A block whose predictor index lies outside the table is damaged: it
    // decodes as silence of the block's length.
    void Emit(const uint8_t* block, size_t bytes, Sink& sink) override
    {
        const unsigned ch = channels_;
        const size_t n = std::min(MaxSamplesPerBlock(bytes, ch), samplesPerBlock_);
        if (n == 0)
            return;
        Channel c[8];
        bool valid = true;
        for (unsigned i = 0; i < ch; ++i) {
            const size_t p = block[i];
            if (p >= table_.Pairs()) {
                valid = false;
                break;
            }
            c[i].Coef1 = table_.Coef[2 * p];
            c[i].Coef2 = table_.Coef[2 * p + 1];
            c[i].Delta = ReadI16(block + ch + 2 * i);
            c[i].Sample1 = ReadI16(block + 3 * ch + 2 * i);
            c[i].Sample2 = ReadI16(block + 5 * ch + 2 * i);
        }
        int16_t* o = pcm_.data();
        if (!valid) {
            std::fill(o, o + n * ch, int16_t{0});
        } else {
            for (unsigned i = 0; i < ch; ++i)
                o[i] = static_cast<int16_t>(c[i].Sample2);
            for (unsigned i = 0; i < ch; ++i)
                o[ch + i] = static_cast<int16_t>(c[i].Sample1);
            const uint8_t* data = block + 7 * ch;
            const size_t nibbles = (n - 2) * ch;
            for (size_t k = 0; k < nibbles; ++k) {
                const unsigned nibble = (k & 1) ? data[k >> 1] & 0x0f : data[k >> 1] >> 4;
                o[2 * ch + k] = static_cast<int16_t>(c[k % ch].Expand(nibble));
            }
        }
        sink.Put(o, n * ch * 2);
    }

    Table table_;
};

}  // namespace

bool MsAdpcmHasStandardTable(const WaveFormat& f)
{
    const Table t = ReadTable(f);
    if (t.Pairs() != 7)
        return false;
    for (size_t i = 0; i < 7; ++i)
        if (t.Coef[2 * i] != kStandardCoef[i][0] || t.Coef[2 * i + 1] != kStandardCoef[i][1])
            return false;
    const size_t spb = f.ExtraU16(0, 0);
    return spb == MaxSamplesPerBlock(f.Header.nBlockAlign, f.Header.nChannels);
}

std::unique_ptr<Converter> OpenMsAdpcmDecoder(const WaveFormat& src)
{
    const unsigned ch = src.Header.nChannels;
    const size_t spb = src.ExtraU16(0, 0);
    Table table = ReadTable(src);
    if (ch < 1 || ch > 8 || src.Header.nSamplesPerSec == 0 || table.Pairs() == 0 || spb < 2 ||
        spb > MaxSamplesPerBlock(src.Header.nBlockAlign, ch))
        return nullptr;
    return std::make_unique<MsAdpcmDecoder>(ch, src.Header.nBlockAlign, spb, std::move(table));
}

}  // namespace acm
