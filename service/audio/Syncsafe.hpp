#pragma once

#include <cstdint>

// The size field of an ID3v2 tag: four bytes in stream order, seven bits each,
// the top bit of every byte ignored. The result is at most 2^28 - 1.
uint32_t DecodeSyncsafe(const uint8_t bytes[4]);
