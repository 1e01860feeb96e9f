#pragma once

#include <cstdint>

// Integers in byte buffers, most significant byte first (network order), and
// the four-byte swap between host and network order. The caller guarantees
// that the bytes are there; nothing here checks a length.

// The four bytes of value in reverse order.
constexpr uint32_t SwapBytes32(uint32_t value)
{
    return ((value & 0x000000FFu) << 24) | ((value & 0x0000FF00u) << 8) | ((value & 0x00FF0000u) >> 8) |
           ((value & 0xFF000000u) >> 24);
}

// p[0..1], p[0] most significant.
inline uint16_t GetUInt16BigEndian(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// p[0..3], p[0] most significant.
inline uint32_t GetUInt32BigEndian(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Stores value into p[0..1], most significant byte first.
inline void PutUInt16BigEndian(uint8_t* p, uint16_t value)
{
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

// Stores value into p[0..3], most significant byte first.
inline void PutUInt32BigEndian(uint8_t* p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

// Stores value into p[0..7], most significant byte first.
inline void PutInt64BigEndian(uint8_t* p, uint64_t value)
{
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}
