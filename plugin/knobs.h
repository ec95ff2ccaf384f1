#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>

// What a knob shows: its parameter's value spelt in at most five glyphs that stand on a line
// through the knob's centre cell and turn with the value like a pointer.
namespace knobs
{
constexpr int glyphs = 5;
// Radians from one end of the range to the other.
constexpr float sweep = 5.8f;

// Column and row of knob b's centre cell.
inline int centrecolumn(int b)
{
    return 6 + 11 * (b % 2);
}
inline int centrerow(int b)
{
    return 6 + 10 * (b / 2);
}

// The short value text of knob b at normalised position v (0 threshold, 1 release, any other
// a gain).
juce::String valuetext(int b, float v);

struct glyph
{
    float x = 0; // top-left corner in real cell coordinates
    float y = 0;
    uint8_t c = ' ';
    uint8_t colour = 3;
};

// The five glyph slots of knob b at position v: slot 0 is the pointer's tip.
std::array<glyph, glyphs> place(int b, float v);

// The knob whose 5 x 5-cell square holds the point (x, y) in logical pixels at UI scale s,
// trying knobs 0 .. count - 1 in order; -1 for none.
int hit(int count, float x, float y, float s);
}
