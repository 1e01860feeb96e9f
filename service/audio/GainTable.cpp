#include "service/audio/GainTable.hpp"

#include <algorithm>
#include <cmath>

TGainFraction DbToGainFraction(double db)
{
    if (db <= -64.0)
        return {0, 1};
    if (db == 0.0)
        return {1, 1};
    const double g = std::pow(10.0, std::min(db, 63.5) / 20.0);
    const int32_t den = g < 1.0 ? 16384 : g < 10.0 ? 1024 : g < 100.0 ? 128 : 8;
    return {static_cast<int32_t>(std::nearbyint(g * den)), den};
}

void BuildGainTable(double db, TGainTable& table)
{
    const TGainFraction f = DbToGainFraction(std::clamp(db, -64.0, 63.5));
    for (int32_t s = -32768; s <= 32767; ++s) {
        // 32-bit signed product and quotient truncated toward zero, as C++ division does.
        const int32_t v = (s * f.Num) / f.Den;
        table[static_cast<size_t>(s + 32768)] = static_cast<int16_t>(std::clamp(v, -32768, 32767));
    }
}

void ApplyGainTable(const TGainTable& table, uint8_t* data, size_t bytes)
{
    const size_t words = bytes / 2;
    for (size_t i = 0; i < words; ++i) {
        uint8_t* p = data + 2 * i;
        const auto s = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
        const auto v = static_cast<uint16_t>(table[static_cast<size_t>(s + 32768)]);
        p[0] = static_cast<uint8_t>(v & 0xFF);
        p[1] = static_cast<uint8_t>(v >> 8);
    }
}
