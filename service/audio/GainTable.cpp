#include "service/audio/GainTable.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

// (s * Num) div Den for every s, truncated toward zero, clamped to 16 bits.
void BuildGeneric(TGainFraction f, TGainTable& table)
{
    for (int32_t s = -32768; s <= 32767; ++s) {
        // 32-bit signed product and quotient truncated toward zero, as C++ division does.
        const int32_t v = (s * f.Num) / f.Den;
        table[static_cast<size_t>(s + 32768)] = static_cast<int16_t>(std::clamp(v, -32768, 32767));
    }
}

}  // namespace

void BuildGainTable(double db, TGainTable& table)
{
    const TGainFraction f = DbToGainFraction(std::clamp(db, -64.0, 63.5));
#if defined(__SSE2__)
    // The rule's denominators are powers of two. The table is rebuilt once per
    // block while a fade runs, so this path computes the same quotients
    // without a division: products step by Num from entry to entry, a negative
    // product is biased by Den - 1 before the arithmetic shift (truncation
    // toward zero), and the signed saturating pack is the clamp to 16 bits.
    // Every product fits in 32 bits: |s| <= 32768 and Num <= 11970.
    if (f.Den > 0 && std::has_single_bit(static_cast<uint32_t>(f.Den))) {
        const int shift = std::countr_zero(static_cast<uint32_t>(f.Den));
        const __m128i count = _mm_cvtsi32_si128(shift);
        const __m128i bias = _mm_set1_epi32(f.Den - 1);
        const __m128i step = _mm_set1_epi32(8 * f.Num);
        const int32_t first = -32768 * f.Num;
        __m128i lo = _mm_setr_epi32(first, first + f.Num, first + 2 * f.Num, first + 3 * f.Num);
        __m128i hi = _mm_add_epi32(lo, _mm_set1_epi32(4 * f.Num));
        auto quotient = [&](__m128i p) {
            const __m128i negative = _mm_srai_epi32(p, 31);
            return _mm_sra_epi32(_mm_add_epi32(p, _mm_and_si128(negative, bias)), count);
        };
        auto* out = reinterpret_cast<__m128i*>(table.data());
        for (size_t i = 0; i < table.size() / 8; ++i) {
            _mm_storeu_si128(out + i, _mm_packs_epi32(quotient(lo), quotient(hi)));
            lo = _mm_add_epi32(lo, step);
            hi = _mm_add_epi32(hi, step);
        }
        return;
    }
#endif
    BuildGeneric(f, table);
}

TGainScaler::TGainScaler(double db)
{
    const TGainFraction f = DbToGainFraction(std::clamp(db, -64.0, 63.5));
    num_ = f.Num;
    den_ = f.Den;
    shift_ = den_ > 0 && std::has_single_bit(static_cast<uint32_t>(den_)) ? std::countr_zero(static_cast<uint32_t>(den_))
                                                                           : -1;
}

void ApplyGainTable(const TGainTable& table, uint8_t* data, size_t bytes)
{
    const size_t words = bytes / 2;
    if constexpr (std::endian::native == std::endian::little) {
        for (size_t i = 0; i < words; ++i) {
            int16_t s;
            std::memcpy(&s, data + 2 * i, 2);
            std::memcpy(data + 2 * i, &table[static_cast<size_t>(s + 32768)], 2);
        }
    } else {
        for (size_t i = 0; i < words; ++i) {
            uint8_t* p = data + 2 * i;
            const auto s = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
            const auto v = static_cast<uint16_t>(table[static_cast<size_t>(s + 32768)]);
            p[0] = static_cast<uint8_t>(v & 0xFF);
            p[1] = static_cast<uint8_t>(v >> 8);
        }
    }
}
