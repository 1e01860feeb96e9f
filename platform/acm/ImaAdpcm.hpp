#pragma once

// IMA (DVI) ADPCM in WAVE blocks, decoded and encoded as the format's
// reference does: each difference is the sum of shifted steps
// (step>>3, plus step, step>>1, step>>2 for the three magnitude bits).
//
// Block layout: per channel a 4-byte header (int16 predictor, which is also
// the block's first sample, uint8 step index, a reserved byte), then groups of
// 4 bytes per channel in channel order, each holding 8 samples of that channel
// as nibbles, low nibble first.

#include <cstddef>
#include <cstdint>

namespace acm::ima {

// The most samples per channel a block of blockAlign bytes holds.
size_t MaxSamplesPerBlock(size_t blockAlign, unsigned channels);

// Samples per channel that `bytes` bytes of a block (a whole block or the
// start of one) decode to.
size_t SamplesIn(size_t bytes, unsigned channels, size_t samplesPerBlock);

// Decodes the block at `block` (`bytes` bytes, at most a whole block) into
// interleaved samples; returns the samples per channel written.
size_t DecodeBlock(const uint8_t* block, size_t bytes, unsigned channels, size_t samplesPerBlock, int16_t* out);

// Encodes samplesPerBlock interleaved frames into one block of blockAlign
// bytes. stepIndex holds each channel's step index, carried from block to
// block.
void EncodeBlock(const int16_t* pcm, unsigned channels, size_t samplesPerBlock, size_t blockAlign,
                 uint8_t* block, int* stepIndex);

}  // namespace acm::ima
