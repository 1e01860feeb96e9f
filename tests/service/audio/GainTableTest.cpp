/*
 * Tests the dB-to-gain rule for 16-bit samples. DbToGainFraction turns a level into an integer
 * fraction. BuildGainTable fills a table indexed by sample plus 32768, and TGainScaler computes
 * single entries. Every result must equal the sample times Num over Den, truncated and clipped.
 */
#include "service/audio/GainTable.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

struct FractionCase {
    double db;
    int32_t num;
    int32_t den;
};

TEST(GainRule, FractionsOfTheExamples)
{
    // At or below -64 dB the fraction is 0/1 and 0 dB gives 1/1. Levels above 63.5 dB get the 63.5
    // dB fraction. For example, -6 dB gives 8211/16384, about 0.501.
    const FractionCase cases[] = {
        {-6.0, 8211, 16384}, {-24.0, 1034, 16384}, {6.0, 2043, 1024}, {63.5, 11970, 8},
        {-64.0, 0, 1},       {-80.0, 0, 1},        {0.0, 1, 1},       {100.0, 11970, 8},
    };
    for (const auto& c : cases) {
        const TGainFraction f = DbToGainFraction(c.db);
        EXPECT_EQ(c.num, f.Num) << c.db;
        EXPECT_EQ(c.den, f.Den) << c.db;
    }
}

TEST(GainRule, TableTruncatesTowardZeroAndClips)
{
    TGainTable t;
    BuildGainTable(-24.0, t);
    // 32767 × 1034 / 16384 = 2067.95 truncates to 2067, while -32768 × 1034 / 16384 is exactly
    // -2068.
    EXPECT_EQ(2067, t[32767 + 32768]);
    EXPECT_EQ(-2068, t[0]);
    EXPECT_EQ(0, t[32768]);
    BuildGainTable(6.0, t);
    // At +6 dB, 16384 × 2043 / 1024 = 32688 fits, but both full-scale ends clip.
    EXPECT_EQ(32688, t[16384 + 32768]);
    EXPECT_EQ(32767, t[32767 + 32768]);
    EXPECT_EQ(-32768, t[0]);
    BuildGainTable(0.0, t);
    for (int s = -32768; s <= 32767; s += 257)
        EXPECT_EQ(s, t[static_cast<size_t>(s + 32768)]);
}

// The table is built without a division, and the scaler computes entries
// without one; every value must still be exactly the rule's quotient, across
// the whole range and at the denominator changes.
TEST(GainRule, TableAndScalerEqualTheRuleAtEveryLevel)
{
    std::vector<double> levels = {-64.0, -63.99, -20.0, -19.999, 0.0, 0.001, 19.99, 20.0, 39.99, 40.0, 63.5};
    for (int tenth = -640; tenth <= 635; tenth += 7)
        levels.push_back(tenth / 10.0);
    TGainTable t;
    for (const double db : levels) {
        BuildGainTable(db, t);
        const TGainFraction f = DbToGainFraction(db);
        const TGainScaler scaler(db);
        EXPECT_EQ(db == 0.0, scaler.Unity());
        int wrong = 0, wrongScaler = 0;
        for (int32_t s = -32768; s <= 32767; ++s) {
            // Integer division truncates toward zero; 32768 × 11970 still fits in int32_t.
            const int32_t v = std::clamp((s * f.Num) / f.Den, -32768, 32767);
            wrong += t[static_cast<size_t>(s + 32768)] != v;
            wrongScaler += scaler(s) != v;
        }
        EXPECT_EQ(0, wrong) << db << " dB";
        EXPECT_EQ(0, wrongScaler) << db << " dB";
    }
}

TEST(GainRule, ApplyLeavesAnOddLastByte)
{
    TGainTable t;
    // -64 dB is 0/1, so both whole samples become zero; the fifth byte is half a sample and must
    // keep its value.
    BuildGainTable(-64.0, t);
    uint8_t data[] = {0xFF, 0x7F, 0x00, 0x80, 0x55};
    ApplyGainTable(t, data, sizeof data);
    EXPECT_EQ(0, data[0]);
    EXPECT_EQ(0, data[1]);
    EXPECT_EQ(0, data[2]);
    EXPECT_EQ(0, data[3]);
    EXPECT_EQ(0x55, data[4]);
}

}  // namespace
