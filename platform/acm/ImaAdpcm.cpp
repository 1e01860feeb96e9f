/*
 * Decodes and encodes IMA ADPCM blocks in the WAVE layout: per channel a 4-byte header holding the
 * first sample as 16-bit little-endian, the step index and a spare byte, then 4-bit codes packed 8
 * samples to a 4-byte group, with the channels' groups interleaved. A table built at compile time
 * from the step and index tables gives, for each step index and code, the signed difference and
 * the next index, so Channel::Expand needs two lookups and a clamp. The encoder quantises with
 * Compress, which runs Expand itself, and EncodeBlock passes each channel's final index back for
 * the next block.
 */
#include "platform/acm/ImaAdpcm.hpp"

#include <algorithm>
#include <cstring>

namespace acm::ima {

namespace {

constexpr int kStepTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

// Magnitude codes 0-3 lower the index by one, 4-7 raise it by 2, 4, 6 or 8; the sign bit is masked
// off before the lookup.
constexpr int kIndexTable[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

constexpr int kMaxIndex = 88;

// The difference each code adds at each step index, sign included: the sum
// of shifted steps, step>>3 always, then step, step>>1 and step>>2 for the
// three magnitude bits.
struct DiffTable {
    int Diff[kMaxIndex + 1][16];
    // The step index that follows each code.
    uint8_t Next[kMaxIndex + 1][16];
    constexpr DiffTable() : Diff{}, Next{}
    {
        for (int i = 0; i <= kMaxIndex; ++i)
            for (int code = 0; code < 16; ++code) {
                const int step = kStepTable[i];
                // At index 0 (step 7), code 0x5 gives 7>>3 + 7 + 7>>2 = 0 + 7 + 1 = 8, and code
                // 0xD gives -8.
                int diff = step >> 3;
                if (code & 4)
                    diff += step;
                if (code & 2)
                    diff += step >> 1;
                if (code & 1)
                    diff += step >> 2;
                Diff[i][code] = (code & 8) ? -diff : diff;
                // The clamp keeps the next index within 0..88, so Expand's lookups stay inside the
                // tables.
                Next[i][code] = static_cast<uint8_t>(std::clamp(i + kIndexTable[code & 7], 0, kMaxIndex));
            }
    }
};

constexpr DiffTable kDiffs;

struct Channel {
    int Predictor;
    int Index;

    int Expand(unsigned code)
    {
        // Clamping to the 16-bit range stops a run of large differences from wrapping the
        // predictor.
        Predictor = std::clamp(Predictor + kDiffs.Diff[Index][code], -32768, 32767);
        Index = kDiffs.Next[Index][code];
        return Predictor;
    }

    // The reference quantiser: the code whose reconstruction Expand gives.
    unsigned Compress(int sample)
    {
        int diff = sample - Predictor;
        unsigned code = 0;
        if (diff < 0) {
            code = 8;
            diff = -diff;
        }
        int step = kStepTable[Index];
        // Tests against step, step/2 and step/4 in turn, the three magnitude bits that Expand adds
        // back.
        if (diff >= step) {
            code |= 4;
            diff -= step;
        }
        step >>= 1;
        if (diff >= step) {
            code |= 2;
            diff -= step;
        }
        step >>= 1;
        if (diff >= step)
            code |= 1;
        // Running Expand moves Predictor and Index exactly as the decoder will, so the encoder
        // tracks the reconstructed signal and does not drift from it.
        Expand(code);
        return code;
    }
};

int16_t ReadI16(const uint8_t* p)
{
    return static_cast<int16_t>(p[0] | p[1] << 8);
}

}  // namespace

size_t MaxSamplesPerBlock(size_t blockAlign, unsigned channels)
{
    const size_t header = 4 * size_t{channels};
    if (channels == 0 || blockAlign < header)
        return 0;
    // Each further 4 bytes per channel hold 8 samples per channel, plus the header sample. Stereo
    // with 2048-byte blocks: header 8, (2048 - 8) / 8 * 8 + 1 = 2041.
    return (blockAlign - header) / header * 8 + 1;
}

size_t SamplesIn(size_t bytes, unsigned channels, size_t samplesPerBlock)
{
    // For a short last block, the whole groups it holds, never more than a full block; a partial
    // group adds nothing.
    return std::min(MaxSamplesPerBlock(bytes, channels), samplesPerBlock);
}

size_t DecodeBlock(const uint8_t* block, size_t bytes, unsigned channels, size_t samplesPerBlock, int16_t* out)
{
    const size_t n = SamplesIn(bytes, channels, samplesPerBlock);
    if (n == 0)
        return 0;
    const uint8_t* data = block + 4 * channels;
    const size_t groupStride = 4 * size_t{channels};
    for (unsigned ch = 0; ch < channels; ++ch) {
        const uint8_t* head = block + 4 * ch;
        // head[2] is the step index; head[3] is not read.
        Channel c{ReadI16(head), head[2]};
        // An index past the table is damage; the block starts from the smallest step.
        if (c.Index > kMaxIndex)
            c.Index = 0;
        int16_t* o = out + ch;
        *o = static_cast<int16_t>(c.Predictor);
        o += channels;
        // Samples 1.. come 8 to a group of 4 bytes; this channel's groups are
        // groupStride bytes apart.
        size_t left = n - 1;
        for (const uint8_t* g = data + 4 * ch; left > 0; g += groupStride) {
            const size_t count = std::min<size_t>(left, 8);
            for (size_t k = 0; k < count; ++k) {
                // k>>1 picks the byte and k&1 the nibble: the low nibble holds the earlier sample.
                const uint8_t byte = g[k >> 1];
                *o = static_cast<int16_t>(c.Expand((k & 1) ? byte >> 4 : byte & 0x0f));
                o += channels;
            }
            left -= count;
        }
    }
    return n;
}

void EncodeBlock(const int16_t* pcm, unsigned channels, size_t samplesPerBlock, size_t blockAlign, uint8_t* block,
                 int* stepIndex)
{
    // Zeroed first because the codes are ORed into place below.
    std::memset(block, 0, blockAlign);
    uint8_t* data = block + 4 * channels;
    const size_t groupStride = 4 * size_t{channels};
    for (unsigned ch = 0; ch < channels; ++ch) {
        // The channel's first sample goes into the header as is; its step index comes from the
        // previous block, clamped.
        Channel c{pcm[ch], std::clamp(stepIndex[ch], 0, kMaxIndex)};
        uint8_t* head = block + 4 * ch;
        head[0] = static_cast<uint8_t>(c.Predictor & 0xff);
        head[1] = static_cast<uint8_t>((c.Predictor >> 8) & 0xff);
        head[2] = static_cast<uint8_t>(c.Index);
        head[3] = 0;
        // The writes stay inside blockAlign only when samplesPerBlock is at most
        // MaxSamplesPerBlock(blockAlign, channels).
        for (size_t i = 1; i < samplesPerBlock; ++i) {
            const size_t k = i - 1;
            const unsigned code = c.Compress(pcm[i * channels + ch]);
            // Code k goes to group k>>3, this channel's 4-byte slot, byte (k&7)>>1. In stereo, k =
            // 9 gives offset 8 + 4 + 0 = 12, high nibble for channel 1.
            uint8_t& byte = data[(k >> 3) * groupStride + 4 * ch + ((k & 7) >> 1)];
            byte |= static_cast<uint8_t>((k & 1) ? code << 4 : code);
        }
        // The final index seeds this channel's next block.
        stepIndex[ch] = c.Index;
    }
}

}  // namespace acm::ima
