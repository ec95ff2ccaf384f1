#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

// The editor's screen: 24 x 24 character cells, each a code of the text atlas and a colour,
// and the vertex array that draws them and the knob glyphs above them.
namespace textgrid
{
constexpr int columns = 24;
constexpr int rows = 24;
constexpr int cells = columns * rows;
constexpr int knobquads = 20;
constexpr int quads = cells + knobquads;
constexpr int verticesperquad = 6;
constexpr int vertexcount = quads * verticesperquad; // 3576
constexpr int floatspervertex = 4;
constexpr int floatcount = vertexcount * floatspervertex;

// Colour codes: what the grid shader draws for a cell.
enum colour : uint8_t
{
    visualiser = 0, // dim green glyph on black
    inverted = 1,   // black glyph on orange
    orange = 2,     // orange glyph on black
    invisible = 3,  // nothing: what lies below shows through
};

// Special glyphs of the text atlas.
constexpr uint8_t notesglyph = 14;
constexpr uint8_t halfdiscright = 16; // flat side left, curved side right
constexpr uint8_t halfdiscleft = 17;  // flat side right, curved side left

struct grid
{
    uint8_t chars[cells] = {};
    uint8_t colours[cells] = {};
};

// The screen text with the given web address in the bottom row (cut to its 22 cells).
juce::String screentext(const juce::String& webaddress);

// The initial grid: label, captions and web address, every other cell a visualiser cell.
grid initialgrid(const juce::String& webaddress);

// Cell positions of all 576 cells (set once).
void writecellpositions(float* vertices);

// Atlas coordinates and colours of all 576 cells from the grid.
void writecelltexcoords(float* vertices, const grid& g);

// One quad with its top-left corner at the real cell coordinates (x, y), showing character c
// in colour col (the knob glyphs use fractional positions).
void writequad(float* vertices, int quad, float x, float y, uint8_t c, uint8_t col);
}
