// What a knob shows and where: the short value texts, the glyphs turning like a pointer, and
// the square the pointer can grab.

#include "knobs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

TEST(Knobs, ValueTexts)
{
    struct row
    {
        int knob;
        float v;
        const char* text;
    };
    const row rows[] = {
        // Threshold
        { 0, 0.0f, "-96dB" },
        { 0, 0.1f, "-18dB" },
        { 0, 0.25f, "-2dB" },
        { 0, 0.5f, "9.6dB" },
        { 0, 1.0f, "21dB" },
        { 0, 0.28f, "-.5dB" },
        { 0, 0.2883f, "0dB" },
        { 0, 0.51f, "9.9dB" },
        { 0, 0.512f, "10.0dB" },
        { 0, 0.52f, "10dB" },
        // Release
        { 1, 0.0f, "0ms" },
        { 1, 0.1f, "15ms" },
        { 1, 0.5f, "375ms" },
        { 1, 1.0f, "1.5s" },
        { 1, 0.8164f, "1000ms" },
        { 1, 0.9f, "1.2s" },
        // Gains, the same for both and for any further knob
        { 2, 1.0f, "0dB" },
        { 2, 0.95f, "-.4dB" },
        { 2, 0.5f, "-6dB" },
        { 2, 0.001f, "-60dB" },
        { 2, 0.0f, "Off" },
        { 3, 0.5f, "-6dB" },
        { 3, 1e-5f, "Off" },
        { 3, 0.99f, "0dB" },
        { 7, 0.25f, "-12dB" },
    };
    for (const auto& r : rows)
        EXPECT_EQ(knobs::valuetext(r.knob, r.v), juce::String(r.text)) << "knob " << r.knob << " at " << r.v;
}

namespace
{
std::string shown(const std::array<knobs::glyph, knobs::glyphs>& slots)
{
    std::string text;
    for (const auto& g : slots)
        text += g.colour == 3 ? '_' : (char) g.c;
    return text;
}
}

TEST(Knobs, GlyphsSpellTheTextFromTheTip)
{
    struct row
    {
        int knob;
        float v;
        const char* glyphs; // '_' marks an invisible slot
    };
    const row rows[] = {
        { 0, 0.5f, "9.6dB" },    // upright, read downwards from the tip
        { 0, 0.51f, "Bd9.9" },   // past the middle the text is reversed: "B" at the tip
        { 2, 0.0f, "Off__" },    // slots beyond the text are invisible
        { 0, 0.512f, "Bd0.0" },  // six characters: reversed first, so the leading "1" is lost
        { 1, 0.8164f, "sm000" }, //
        { 1, 0.0f, "0ms__" },
    };
    for (const auto& r : rows)
        EXPECT_EQ(shown(knobs::place(r.knob, r.v)), r.glyphs) << "knob " << r.knob << " at " << r.v;

    // The tip is dark on orange; the rest orange; an empty tip slot is still an orange block.
    const auto off = knobs::place(2, 0.0f);
    EXPECT_EQ(off[0].colour, 1);
    EXPECT_EQ(off[1].colour, 2);
    EXPECT_EQ(off[3].colour, 3);
}

TEST(Knobs, GlyphsTurnAboutTheCentreCell)
{
    // Upright at 0.5: one column, rows cy - 2 .. cy + 2, the tip on top.
    const auto upright = knobs::place(3, 0.5f);
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_FLOAT_EQ(upright[(size_t) i].x, 17.0f);
        EXPECT_FLOAT_EQ(upright[(size_t) i].y, 16.0f + (float) (i - 2));
    }

    // At 0 the tip swings to about seven o'clock, at 1 to about five; the steps stay one cell
    // along the dominant (vertical) axis and slot 2 stays on the centre cell.
    const float dx = std::sin(2.9f) / std::abs(std::cos(2.9f));
    const auto low = knobs::place(0, 0.0f);
    const auto high = knobs::place(0, 1.0f);
    EXPECT_NEAR(low[0].x, 6.0f - 2.0f * dx, 1e-5f);
    EXPECT_NEAR(low[0].y, 8.0f, 1e-5f);
    EXPECT_NEAR(high[0].x, 6.0f + 2.0f * dx, 1e-5f);
    EXPECT_NEAR(high[0].y, 8.0f, 1e-5f);
    EXPECT_NEAR(low[2].x, 6.0f, 1e-6f);
    EXPECT_NEAR(low[2].y, 6.0f, 1e-6f);
    EXPECT_NEAR(low[4].y, 4.0f, 1e-5f);

    // A quarter of the way the pointer leans: a fractional position, off the grid.
    const auto quarter = knobs::place(1, 0.25f);
    EXPECT_NE(quarter[0].y, std::floor(quarter[0].y));
    EXPECT_NEAR(quarter[0].y - quarter[1].y, -std::cos(1.45f) / std::sin(1.45f), 1e-5f);
    EXPECT_NEAR(quarter[0].x - quarter[1].x, -1.0f, 1e-5f);
}

TEST(Knobs, HitSquaresIncludeTheirEdges)
{
    // At UI scale 2 a cell is 16 pixels; knob 0's centre cell is (6, 6), its square 4 .. 9.
    const float s = 2.0f;
    const float middle = 6.5f * 16.0f;
    struct row
    {
        float u, w;
        int knob;
    };
    const row rows[] = {
        { 9.0f, 6.5f, 0 },   { 9.01f, 6.5f, -1 }, { 4.0f, 6.5f, 0 },  { 3.99f, 6.5f, -1 }, { 6.5f, 9.0f, 0 },
        { 6.5f, 9.01f, -1 }, { 17.5f, 6.5f, 1 },  { 6.5f, 16.5f, 2 }, { 17.5f, 19.0f, 3 }, { 12.0f, 12.0f, -1 },
    };
    for (const auto& r : rows)
        EXPECT_EQ(knobs::hit(4, r.u * 8.0f * s, r.w * 8.0f * s, s), r.knob) << r.u << ", " << r.w;
    // Only the knobs that exist are tried.
    EXPECT_EQ(knobs::hit(2, 17.5f * 16, 16.5f * 16, s), -1);
    EXPECT_EQ(knobs::hit(4, middle, middle, 1.0f), -1); // scale 1: (104, 104) is cell 13
}
