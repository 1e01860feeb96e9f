#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

// The gain rule shared by the volume stage and the wave-out player: a gain in
// decibels becomes an integer fraction Num/Den, and a table that maps every
// 16-bit sample through it.

struct TGainFraction {
    int32_t Num;
    int32_t Den;
};

// <= -64 dB: 0/1; exactly 0 dB: 1/1; otherwise g = 10^(min(db, 63.5)/20),
// Den = 16384 (g < 1), 1024 (g < 10), 128 (g < 100) or 8, Num = g * Den to the
// nearest integer, halves to even.
TGainFraction DbToGainFraction(double db);

// Output sample for every input sample; indexed by input + 32768.
using TGainTable = std::array<int16_t, 65536>;

// Fills the table for db clamped to -64 .. 63.5: (s * Num) div Den truncated
// toward zero, clamped to the 16-bit range.
void BuildGainTable(double db, TGainTable& table);

// Replaces every little-endian 16-bit sample of data by its table entry; an
// odd last byte is left alone.
void ApplyGainTable(const TGainTable& table, uint8_t* data, size_t bytes);

// The table's entries computed one sample at a time, for a writer that scales
// a block now and then: a block of noise touches most of the 128 KiB table,
// which has left the cache again by the next block. Same values as the table
// of BuildGainTable(db).
class TGainScaler {
public:
    TGainScaler() : TGainScaler(0.0) {}
    explicit TGainScaler(double db);

    // True at exactly 0 dB, where every sample maps to itself.
    bool Unity() const { return num_ == 1 && den_ == 1; }

    int32_t operator()(int32_t s) const
    {
        const int32_t p = s * num_;
        // Truncation toward zero: a negative product is biased by Den - 1
        // before the arithmetic shift.
        const int32_t q = shift_ >= 0 ? (p + ((p >> 31) & (den_ - 1))) >> shift_ : p / den_;
        return std::clamp(q, -32768, 32767);
    }

private:
    int32_t num_ = 1;
    int32_t den_ = 1;
    int shift_ = 0;  // log2 of den_, or -1 when den_ is not a power of two
};
