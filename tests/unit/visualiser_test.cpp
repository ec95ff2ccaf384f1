#include "perlin.h"
#include "visfield.h"
#include "vectorstate.h"
#include "vistables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <set>
#include <numeric>
#include <utility>
#include <vector>

namespace
{
// Ken Perlin's gradient from the low four bits of a hash, as his improved noise writes it:
// sixteen cases onto the twelve edge directions of a cube.
double grad(int hash, double x, double y, double z)
{
    const int h = hash & 15;
    const double u = h < 8 ? x : y;
    const double v = h < 4 ? y : h == 12 || h == 14 ? x : z;
    return ((h & 1) == 0 ? u : -u) + ((h & 2) == 0 ? v : -v);
}

// A second, plain simplex noise in double precision, written the classic way: the 256 table
// doubled into 512 entries so that no lookup needs wrapping.
double plainnoise(const unsigned char* table, double xin, double yin, double zin)
{
    int p[512];
    for (int i = 0; i < 512; ++i)
        p[i] = table[i & 255];

    const double F3 = 1.0 / 3.0, G3 = 1.0 / 6.0;
    const double s = (xin + yin + zin) * F3;
    const int i = (int) std::floor(xin + s), j = (int) std::floor(yin + s), k = (int) std::floor(zin + s);
    const double t = (i + j + k) * G3;
    const double x0 = xin - (i - t), y0 = yin - (j - t), z0 = zin - (k - t);

    int i1, j1, k1, i2, j2, k2;
    if (x0 >= y0)
    {
        if (y0 >= z0)
            i1 = 1, j1 = 0, k1 = 0, i2 = 1, j2 = 1, k2 = 0;
        else if (x0 >= z0)
            i1 = 1, j1 = 0, k1 = 0, i2 = 1, j2 = 0, k2 = 1;
        else
            i1 = 0, j1 = 0, k1 = 1, i2 = 1, j2 = 0, k2 = 1;
    }
    else
    {
        if (y0 < z0)
            i1 = 0, j1 = 0, k1 = 1, i2 = 0, j2 = 1, k2 = 1;
        else if (x0 < z0)
            i1 = 0, j1 = 1, k1 = 0, i2 = 0, j2 = 1, k2 = 1;
        else
            i1 = 0, j1 = 1, k1 = 0, i2 = 1, j2 = 1, k2 = 0;
    }

    const double x[4] = { x0, x0 - i1 + G3, x0 - i2 + 2 * G3, x0 - 1 + 3 * G3 };
    const double y[4] = { y0, y0 - j1 + G3, y0 - j2 + 2 * G3, y0 - 1 + 3 * G3 };
    const double z[4] = { z0, z0 - k1 + G3, z0 - k2 + 2 * G3, z0 - 1 + 3 * G3 };
    const int ii = i & 255, jj = j & 255, kk = k & 255;
    const int hashes[4] = { p[ii + p[jj + p[kk]]], p[ii + i1 + p[jj + j1 + p[kk + k1]]],
                            p[ii + i2 + p[jj + j2 + p[kk + k2]]], p[ii + 1 + p[jj + 1 + p[kk + 1]]] };

    double n = 0;
    for (int c = 0; c < 4; ++c)
    {
        double r = 0.6 - x[c] * x[c] - y[c] * y[c] - z[c] * z[c];
        if (r < 0)
            continue;
        r *= r;
        n += r * r * grad(hashes[c], x[c], y[c], z[c]);
    }
    return 32.0 * n;
}

perlin shuffled(juce::int64 seed)
{
    perlin p;
    juce::Random random(seed);
    p.shuffle(random);
    return p;
}

bool isidentity(const perlin& p)
{
    for (int i = 0; i < 256; ++i)
        if (p.perm[i] != i)
            return false;
    return true;
}
}

TEST(PerlinNoise, MatchesPlainReference)
{
    struct point
    {
        float x, y, z;
    };
    const point points[] = {
        { 0.0f, 0.0f, 0.0f }, // a simplex corner: zero
        { 1.0f, 2.0f, 3.0f }, // another corner
        { 1.0f, 0.0f, 0.0f }, // integer, but inside a simplex
        { 0.3f, 0.7f, 0.1f },
        { -0.25f, -3.6f, 1.9f },
        { -17.3f, 4.05f, -0.6f },
        { 2.5f, -2.5f, 2.5f },
        { 255.7f, 255.9f, 256.3f },      // the hash wraps past 255
        { 300.37f, -700.81f, 1000.13f }, // far out
        { -1234.125f, 987.5f, 512.375f },
        { 12.34f, 56.78f, -90.12f },
    };
    const perlin tables[] = { perlin(), shuffled(20240611) };

    for (const auto& table : tables)
        for (const auto& pt : points)
        {
            const double expected = plainnoise(table.perm, pt.x, pt.y, pt.z);
            // Single precision loses more of the fraction the farther out the point lies.
            const double tolerance = std::max({ std::abs(pt.x), std::abs(pt.y), std::abs(pt.z), 1.0f }) * 4e-6;
            EXPECT_NEAR(table.noise(pt.x, pt.y, pt.z), expected, tolerance)
                << "at " << pt.x << ", " << pt.y << ", " << pt.z << (isidentity(table) ? " (identity)" : " (shuffled)");
        }

    // The permutation is really used: the two tables give different noise.
    EXPECT_NE(tables[0].noise(0.3f, 0.7f, 0.1f), tables[1].noise(0.3f, 0.7f, 0.1f));
}

TEST(PerlinNoise, StaysWithinUnitRange)
{
    const perlin p = shuffled(7);
    juce::Random random(99);
    float lowest = 0, highest = 0;
    for (int n = 0; n < 200000; ++n)
    {
        const float v =
            p.noise(random.nextFloat() * 64 - 32, random.nextFloat() * 64 - 32, random.nextFloat() * 64 - 32);
        lowest = std::min(lowest, v);
        highest = std::max(highest, v);
    }
    EXPECT_GE(lowest, -1.0f);
    EXPECT_LE(highest, 1.0f);
    // And it uses most of that range, so the scale is right.
    EXPECT_LT(lowest, -0.7f);
    EXPECT_GT(highest, 0.7f);
}

TEST(PerlinShuffle, IdentityUntilShuffled)
{
    EXPECT_TRUE(isidentity(perlin()));
}

TEST(PerlinShuffle, SeededPermutation)
{
    const perlin a = shuffled(1234);
    EXPECT_FALSE(isidentity(a));
    std::array<int, 256> sorted;
    std::copy(a.perm, a.perm + 256, sorted.begin());
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(sorted[(size_t) i], i) << "not a permutation of 0..255";

    // The same seed gives the same table, also on an instance shuffled before: each shuffle
    // starts from the identity.
    perlin b = shuffled(999);
    juce::Random again(1234);
    b.shuffle(again);
    EXPECT_TRUE(std::equal(a.perm, a.perm + 256, b.perm));

    const perlin c = shuffled(1235);
    EXPECT_FALSE(std::equal(a.perm, a.perm + 256, c.perm));
}

// The draw order is fixed (i from 255 down, j = nextInt(i + 1)), so a seed names one table: a
// reference picture depends on it.
TEST(PerlinShuffle, FisherYatesDrawOrder)
{
    const perlin p = shuffled(42);
    std::vector<int> expected(256);
    std::iota(expected.begin(), expected.end(), 0);
    juce::Random random(42);
    for (int i = 255; i > 0; --i)
        std::swap(expected[(size_t) i], expected[(size_t) random.nextInt(i + 1)]);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(p.perm[i], expected[(size_t) i]) << "entry " << i;
}

TEST(GlyphMap, Examples)
{
    const std::pair<int, int> cases[] = {
        { 0, ' ' },   // nothing
        { 1, '`' },   // top-left sample alone
        { 15, 'P' },  // the whole top half
        { 240, '_' }, // the whole bottom half
        { 255, '$' }, // everything
        { 12, 34 },   { 47, 57 },  { 72, 106 }, { 84, 47 },  { 139, 80 },
        { 153, 104 }, { 172, 74 }, { 207, 82 }, { 212, 88 }, { 239, 64 },
    };
    for (auto [pattern, glyph] : cases)
        EXPECT_EQ(glyph_map[pattern], glyph) << "pattern " << pattern;
}

TEST(Thresholds, FixedGroups)
{
    const std::pair<int, std::array<int, 8>> groups[] = {
        { 0, { 27, 237, 153, 89, 163, 51, 112, 182 } },   { 1, { 203, 224, 249, 94, 24, 127, 77, 137 } },
        { 2, { 10, 50, 157, 134, 212, 116, 74, 19 } },    { 3, { 176, 118, 251, 82, 100, 220, 163, 146 } },
        { 575, { 57, 225, 44, 108, 171, 147, 88, 180 } },
    };
    for (const auto& [cell, values] : groups)
        for (int k = 0; k < 8; ++k)
            EXPECT_EQ(thresholds[cell * 8 + k], values[(size_t) k]) << "cell " << cell << " sample " << k;
}

TEST(Thresholds, EveryValueOccursSevenToTwentyFiveTimes)
{
    std::array<int, 256> counts{};
    for (unsigned char v : thresholds)
        ++counts[v];
    for (int v = 0; v < 256; ++v)
    {
        EXPECT_GE(counts[(size_t) v], 7) << "value " << v;
        EXPECT_LE(counts[(size_t) v], 25) << "value " << v;
    }
}

TEST(Thresholds, NeighboursAreUncorrelatedOrSlightlyAnticorrelated)
{
    // Pairs of entries: the same sample in the next cell across or down, or the next sample of the same cell.
    struct neighbour
    {
        const char* name;
        int dcolumn, drow, dsample;
    };
    const neighbour neighbours[] = { { "horizontal", 1, 0, 0 },
                                     { "vertical", 0, 1, 0 },
                                     { "within a group", 0, 0, 1 } };

    for (const auto& n : neighbours)
    {
        double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, count = 0;
        for (int row = 0; row + n.drow < 24; ++row)
            for (int column = 0; column + n.dcolumn < 24; ++column)
                for (int k = 0; k + n.dsample < 8; ++k)
                {
                    const double a = thresholds[(row * 24 + column) * 8 + k];
                    const double b = thresholds[((row + n.drow) * 24 + column + n.dcolumn) * 8 + k + n.dsample];
                    sa += a, sb += b, saa += a * a, sbb += b * b, sab += a * b, ++count;
                }
        const double cov = sab / count - sa / count * sb / count;
        const double r =
            cov / std::sqrt((saa / count - sa / count * sa / count) * (sbb / count - sb / count * sb / count));
        EXPECT_GE(r, -0.2) << n.name;
        EXPECT_LE(r, 0.1) << n.name;
    }
}

TEST(Thresholds, AdjacentCellsDiffer)
{
    const auto group = [](int row, int column) { return thresholds + (row * 24 + column) * 8; };
    for (int row = 0; row < 24; ++row)
        for (int column = 0; column < 24; ++column)
        {
            if (column + 1 < 24)
            {
                EXPECT_FALSE(std::equal(group(row, column), group(row, column) + 8, group(row, column + 1)))
                    << "cells " << row << "," << column << " and the next across";
            }
            if (row + 1 < 24)
            {
                EXPECT_FALSE(std::equal(group(row, column), group(row, column) + 8, group(row + 1, column)))
                    << "cells " << row << "," << column << " and the next down";
            }
        }
}

namespace
{
bool samebits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}
}

// Every set's noise is the scalar noise to the bit: at points all over the lattice, near its
// corners and faces (where the tetrahedron and the floor flip), where the hash wraps, and far
// out (as far as the lattice coordinates stay within an int).
TEST(VisualiserField, EverySetsNoiseIsTheScalarNoiseToTheBit)
{
    std::vector<float> xs, ys;
    juce::Random random(31);
    for (int n = 0; n < 20000; ++n)
    {
        const float scale = n % 4 == 0 ? 2000.0f : n % 4 == 1 ? 40.0f : 6.0f;
        xs.push_back((random.nextFloat() - 0.5f) * scale);
        ys.push_back((random.nextFloat() - 0.5f) * scale);
    }
    // On and next to lattice planes, where x + s or x0 - y0 round to the boundary.
    for (int a = -3; a <= 3; ++a)
        for (int b = -3; b <= 3; ++b)
            for (float nudge : { 0.0f, 1e-7f, -1e-7f, 0.5f, 1.0f / 3.0f })
            {
                xs.push_back((float) a + nudge);
                ys.push_back((float) b - nudge);
            }
    for (float odd : { 6e8f, -6e8f, -0.0f, 1e-40f, 1e-30f })
    {
        xs.push_back(odd);
        ys.push_back(0.25f);
        xs.push_back(-0.5f);
        ys.push_back(odd);
    }
    xs.push_back(0.1f); // one left over past the groups of eight
    ys.push_back(0.2f);

    const perlin tables[] = { perlin(), shuffled(5), shuffled(77) };
    std::vector<float> out(xs.size());
    for (const auto* const* set = visfield::kernels::available(); *set != nullptr; ++set)
        for (const auto& table : tables)
            for (float z : { 0.0f, 0.37f, -12.5f, 4097.3f, 2e8f })
            {
                (*set)->noise(table, xs.data(), ys.data(), z, out.data(), (int) xs.size());
                for (size_t n = 0; n < xs.size(); ++n)
                {
                    const float expected = table.noise(xs[n], ys[n], z);
                    ASSERT_TRUE(samebits(out[n], expected))
                        << (*set)->name << " at " << xs[n] << ", " << ys[n] << ", " << z << ": " << out[n]
                        << " instead of " << expected;
                }
            }
}

// The editor's render thread runs JUCE's SSE code after every draw: no set may leave the upper
// halves of the vector registers in use (see vectorstate.h).
TEST(VisualiserField, EverySetReturnsWithTheUpperHalvesOfTheVectorRegistersClear)
{
    if (! vectorstate::cantell())
        GTEST_SKIP() << "this processor does not report which vector state is in use";
    const perlin table = shuffled(9);
    std::vector<float> xs(37, 0.3f), ys(37, -1.7f), out(37);
    for (const auto* const* set = visfield::kernels::available(); *set != nullptr; ++set)
    {
        textgrid::grid grid;
        for (int c = 0; c < textgrid::cells; ++c)
            grid.colours[c] = textgrid::visualiser;
        vectorstate::clear();
        (*set)->draw(table, grid, 0.2f, 1.5f, 0.7f);
        EXPECT_FALSE(vectorstate::upperhalvesdirty()) << (*set)->name << " draw";
        vectorstate::clear();
        (*set)->noise(table, xs.data(), ys.data(), 0.5f, out.data(), (int) xs.size());
        EXPECT_FALSE(vectorstate::upperhalvesdirty()) << (*set)->name << " noise";
    }
}

// Every set draws the plain form's grid to the bit, tick after tick, over the whole threshold
// range, other landscapes, grids where only some cells belong to the visualiser, and times far
// beyond any session's length.
TEST(VisualiserField, EverySetDrawsThePlainGridToTheBit)
{
    struct run
    {
        const char* name;
        juce::int64 shuffle; // the permutation table's and the starting grid's random stream
        float loud, steady, loudstep, steadystep;
    };
    const run runs[] = {
        { "start", 1, 0.0f, 0.0f, 0.00008f, 0.0008f },
        { "loud", 2, 3.1f, 0.9f, 0.031f, 0.0008f },
        { "an hour in", 3, 350.0f, 86.4f, 0.0103f, 0.0008f },
        { "days in", 4, 91000.5f, 5200.25f, 0.04f, 0.0008f },
        { "negative", 5, -40.0f, -3.0f, 0.05f, 0.02f },
    };
    const auto* const* sets = visfield::kernels::available();
    ASSERT_EQ(sets[0], &visfield::kernels::plain());
    for (const auto& r : runs)
    {
        const perlin table = shuffled(r.shuffle);
        juce::Random random(r.shuffle);
        textgrid::grid start;
        for (int c = 0; c < textgrid::cells; ++c)
        {
            start.colours[c] = random.nextInt(5) == 0 ? textgrid::orange : textgrid::visualiser;
            start.chars[c] = (uint8_t) random.nextInt(256);
        }
        float loud = r.loud, steady = r.steady;
        std::set<uint8_t> glyphs;
        for (int tick = 0; tick < 60; ++tick)
        {
            const float bias = (random.nextFloat() - 0.5f) * 2.5f;
            textgrid::grid expected = start;
            visfield::kernels::plain().draw(table, expected, bias, loud, steady);
            for (const auto* const* set = sets + 1; *set != nullptr; ++set)
            {
                textgrid::grid got = start;
                (*set)->draw(table, got, bias, loud, steady);
                ASSERT_EQ(std::memcmp(got.chars, expected.chars, sizeof got.chars), 0)
                    << (*set)->name << ", " << r.name << ", tick " << tick;
                ASSERT_EQ(std::memcmp(got.colours, start.colours, sizeof got.colours), 0) << (*set)->name;
            }
            for (int c = 0; c < textgrid::cells; ++c)
                if (start.colours[c] == textgrid::visualiser)
                    glyphs.insert(expected.chars[c]);
            loud += r.loudstep;
            steady += r.steadystep;
        }
        // Pictures of many glyphs: the comparison is not between blank grids.
        EXPECT_GE(glyphs.size(), 40u) << r.name;
    }
    // The processor's own choice is one of them.
    bool listed = false;
    for (const auto* const* set = sets; *set != nullptr; ++set)
        listed = listed || *set == &visfield::kernels::best();
    EXPECT_TRUE(listed);
}
