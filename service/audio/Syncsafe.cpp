/*
 * Decodes an ID3v2 syncsafe size: seven bits per byte, first byte highest.
 */
#include "service/audio/Syncsafe.hpp"

#include <algorithm>

uint32_t DecodeSyncsafe(const uint8_t bytes[4])
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value = (value << 7) | (bytes[i] & 127u);
    return std::min<uint32_t>(value, (1u << 28) - 1);
}
