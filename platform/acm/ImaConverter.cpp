// IMA ADPCM streams: whole blocks of the format, decoded and encoded by
// ImaAdpcm.cpp.

#include "platform/acm/Converters.hpp"
#include "platform/acm/ImaAdpcm.hpp"

#include <algorithm>
#include <cstring>

namespace acm {

namespace {

// Samples per block from the format's extra bytes, else the most the block holds.
size_t ImaSamplesPerBlock(const WaveFormat& f)
{
    // The first extra 16-bit value is the format's samples per block; 0 or no extra bytes falls
    // back to the most the block holds. A larger stated value is passed on as is and left to
    // ValidImaFormat to reject.
    const size_t max = ima::MaxSamplesPerBlock(f.Header.nBlockAlign, f.Header.nChannels);
    const size_t given = f.ExtraU16(0, 0);
    return given == 0 ? max : given;
}

// A format passes only with 1 to 8 channels, a nonzero rate and a samples-per-block count from 1
// up to what a block of nBlockAlign bytes holds.
bool ValidImaFormat(const WaveFormat& f, size_t samplesPerBlock)
{
    const unsigned ch = f.Header.nChannels;
    return ch >= 1 && ch <= 8 && f.Header.nSamplesPerSec > 0 && samplesPerBlock >= 1 &&
           samplesPerBlock <= ima::MaxSamplesPerBlock(f.Header.nBlockAlign, ch);
}

// The decoder hands each block, or a block's start, to Emit, which decodes it into pcm_ and sends
// the interleaved samples on.
class ImaDecoder final : public BlockDecoder {
public:
    using BlockDecoder::BlockDecoder;

private:
    void Emit(const uint8_t* block, size_t bytes, Sink& sink) override
    {
        const size_t n = ima::DecodeBlock(block, bytes, channels_, samplesPerBlock_, pcm_.data());
        // Each sample is 16-bit interleaved, so n samples per channel make n * channels * 2 bytes.
        // For example, 1017 stereo samples give 4068 bytes.
        sink.Put(pcm_.data(), n * channels_ * 2);
    }
};

// The encoder takes interleaved 16-bit PCM in pieces of pcmPerBlock_ bytes and encodes each into
// one block of blockAlign_ bytes. stepIndex_ keeps each channel's step index from one block to the
// next.
class ImaEncoder final : public Converter {
public:
    // pcmPerBlock_ is the PCM that fills one block. For example, 2041 samples in stereo make 2041
    // * 2 * 2 = 8164 bytes.
    ImaEncoder(unsigned channels, size_t blockAlign, size_t samplesPerBlock)
        : channels_(channels), blockAlign_(blockAlign), samplesPerBlock_(samplesPerBlock),
          pcmPerBlock_(samplesPerBlock * channels * 2), pcm_(samplesPerBlock * channels), block_(blockAlign),
          stepIndex_(channels, 0)
    {
    }

    uint32_t SourceBlock() const override { return static_cast<uint32_t>(pcmPerBlock_); }
    uint64_t MaxOutput(uint64_t bytes) const override { return CeilDiv(bytes, pcmPerBlock_) * blockAlign_; }
    // Only whole output blocks count. For example, with a 2048-byte block and 8164 bytes of PCM
    // per block, room for 4096 bytes takes 2 * 8164 bytes of PCM.
    uint64_t SourceFor(uint64_t bytes) const override { return bytes / blockAlign_ * pcmPerBlock_; }
    // Zeroing the step indices makes the next block start as a new stream would.
    void Reset() override { std::fill(stepIndex_.begin(), stepIndex_.end(), 0); }

protected:
    size_t Run(const uint8_t* src, size_t length, Sink& sink, bool end) override
    {
        size_t used = 0;
        // Encodes only while a whole PCM block is left and the sink has room for a whole output
        // block. A shorter rest stays unconsumed until more input or the end arrives.
        while (length - used >= pcmPerBlock_ && sink.Room() >= blockAlign_) {
            std::memcpy(pcm_.data(), src + used, pcmPerBlock_);
            Emit(sink);
            used += pcmPerBlock_;
        }
        // A short rest is padded only on the last call, and only when there is room for the block
        // it becomes.
        if (end && used < length && length - used < pcmPerBlock_ && sink.Room() >= blockAlign_) {
            // The last block is filled up with silence; a piece of a sample frame is dropped.
            const size_t frameBytes = 2 * size_t{channels_};
            // Rounds down to whole frames. For example, in stereo a frame is 4 bytes, so 10 bytes
            // left keep 8 and drop 2.
            const size_t whole = (length - used) / frameBytes * frameBytes;
            if (whole > 0) {
                std::memcpy(pcm_.data(), src + used, whole);
                // whole / 2 is the count of int16 values copied; silence fills the rest of the
                // block.
                std::fill(pcm_.begin() + static_cast<ptrdiff_t>(whole / 2), pcm_.end(), int16_t{0});
                Emit(sink);
            }
            // Counts the rest as used even when it held less than one frame and no block came out.
            used = length;
        }
        return used;
    }

private:
    void Emit(Sink& sink)
    {
        // EncodeBlock updates stepIndex_ in place, which carries the state into the next block.
        ima::EncodeBlock(pcm_.data(), channels_, samplesPerBlock_, blockAlign_, block_.data(), stepIndex_.data());
        sink.Put(block_.data(), blockAlign_);
    }

    unsigned channels_;
    size_t blockAlign_;
    size_t samplesPerBlock_;
    size_t pcmPerBlock_;
    std::vector<int16_t> pcm_;
    std::vector<uint8_t> block_;
    std::vector<int> stepIndex_;
};

}  // namespace

// Allows 256 bytes per channel for each whole multiple of 11025 Hz, with a factor of at least 1,
// capped at 32768. For example, stereo at 44100 Hz gives a factor of 4 and 2048 bytes.
uint16_t AdpcmBlockAlign(unsigned channels, uint32_t rate)
{
    const uint32_t factor = std::max<uint32_t>(1, rate / 11025);
    return static_cast<uint16_t>(std::min<uint32_t>(256 * channels * factor, 32768));
}

std::unique_ptr<Converter> OpenImaDecoder(const WaveFormat& src)
{
    const size_t spb = ImaSamplesPerBlock(src);
    if (!ValidImaFormat(src, spb))
        return nullptr;
    return std::make_unique<ImaDecoder>(src.Header.nChannels, src.Header.nBlockAlign, spb);
}

// The encoder does not resample or remix, so the PCM must already have the target's channel count
// and rate.
std::unique_ptr<Converter> OpenImaEncoder(const WAVEFORMATEX& pcm, const WaveFormat& dst)
{
    const size_t spb = ImaSamplesPerBlock(dst);
    if (!ValidImaFormat(dst, spb) || dst.Header.nChannels != pcm.nChannels ||
        dst.Header.nSamplesPerSec != pcm.nSamplesPerSec)
        return nullptr;
    return std::make_unique<ImaEncoder>(dst.Header.nChannels, dst.Header.nBlockAlign, spb);
}

bool SuggestIma(const WAVEFORMATEX& pcm, WaveFormat& out)
{
    const uint16_t blockAlign = AdpcmBlockAlign(pcm.nChannels, pcm.nSamplesPerSec);
    const size_t spb = ima::MaxSamplesPerBlock(blockAlign, pcm.nChannels);
    // The count must fit the 16-bit field written into the extra bytes.
    if (spb == 0 || spb > 0xffff)
        return false;
    out.Header.wFormatTag = WAVE_FORMAT_IMA_ADPCM;
    out.Header.nChannels = pcm.nChannels;
    out.Header.nSamplesPerSec = pcm.nSamplesPerSec;
    out.Header.nBlockAlign = blockAlign;
    // Computed in 64 bits so that rate * blockAlign cannot overflow. For example, 44100 * 2048 /
    // 2041 gives 44251.
    out.Header.nAvgBytesPerSec = static_cast<uint32_t>(uint64_t{pcm.nSamplesPerSec} * blockAlign / spb);
    out.Header.wBitsPerSample = 4;
    out.Header.cbSize = 2;
    // Stores the samples per block low byte first, as the two extra bytes announced by cbSize.
    out.Extra = {static_cast<uint8_t>(spb & 0xff), static_cast<uint8_t>(spb >> 8)};
    return true;
}

}  // namespace acm
