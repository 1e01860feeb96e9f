#pragma once

#include <array>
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
