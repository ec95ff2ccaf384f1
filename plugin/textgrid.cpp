/*
 * Lays out the 24 x 24 screen and fills the vertices that draw it. The text becomes a grid of
 * codes and colours, and the grid becomes texture coordinates in the caller's array. Each vertex
 * holds x, y, colour and u packed together, and v. Positions and texture coordinates are written
 * separately, so cells can change without their positions being rewritten.
 */
#include "textgrid.h"

namespace textgrid
{
namespace
{
// Corners of a quad in the order of its two triangles: (left, top), (right, top),
// (left, bottom), (right, top), (left, bottom), (right, bottom).
constexpr bool rightcorner[verticesperquad] = { false, true, false, true, false, true };
constexpr bool bottomcorner[verticesperquad] = { false, false, true, false, true, true };

void writetexcoords(float* vertices, int quad, uint8_t c, uint8_t col)
{
    const float uleft = (float) (c % 16) / 16.0f;
    const float uright = (float) (c % 16 + 1) / 16.0f;
    // Atlas row 0 has its top at v = 1: code 65 is in row 4 and spans 0.75 down to 0.6875.
    const auto vtop = (float) (1.0 - (double) (c / 16) / 16.0);
    const auto vbottom = (float) (1.0 - (double) (c / 16 + 1) / 16.0);
    float* v = vertices + quad * verticesperquad * floatspervertex;
    for (int i = 0; i < verticesperquad; ++i, v += floatspervertex)
    {
        // Colours step by 2 because u reaches 1.0 at the right edge of atlas column 15: orange
        // gives 5.0 there, still below the 6.0 where invisible starts.
        v[2] = 2.0f * (float) col + (rightcorner[i] ? uright : uleft);
        v[3] = bottomcorner[i] ? vbottom : vtop;
    }
}
}

juce::String screentext(const juce::String& webaddress)
{
    const juce::String dashes = juce::String::repeatedString("-", columns);
    // Each literal is exactly 24 characters, so character k is cell k; another length would shift
    // every row below.
    juce::String text = "  FERNHOLLOW -----------";
    for (int r = 1; r <= 9; ++r)
        text += dashes;
    text += "--Threshold---Release---";
    for (int r = 11; r <= 19; ++r)
        text += dashes;
    text += "--Transients--The rest--";
    text += dashes + dashes;
    text += "- " + webaddress.substring(0, columns - 2).paddedRight(' ', columns - 2);
    return text;
}

grid initialgrid(const juce::String& webaddress)
{
    constexpr int addressstart = cells - (columns - 2);
    grid g;
    const auto text = screentext(webaddress);
    for (int k = 0; k < cells; ++k)
    {
        const auto ch = text[k];
        // Dashes mark visualiser cells, except in the address, where they are its own.
        if (ch == '-' && k < addressstart)
        {
            g.chars[k] = 0;
            g.colours[k] = visualiser;
        }
        else
        {
            // Only code-page-437 codes reach the atlas; anything else shows as a space.
            g.chars[k] = ch > 0 && ch < 256 ? (uint8_t) ch : (uint8_t) ' ';
            g.colours[k] = k < 12 || k >= 554 ? inverted : orange;
        }
    }
    // Set after the loop, which would overwrite them with the text's spaces. The half-discs stay
    // orange on black, rounding off the inverted runs 0..11 and 554..575.
    g.chars[0] = notesglyph;
    g.chars[12] = halfdiscright;
    g.chars[553] = halfdiscleft;
    return g;
}

void writecellpositions(float* vertices)
{
    for (int k = 0; k < cells; ++k)
    {
        const int r = k / columns;
        const int c = k % columns;
        const float x0 = (float) c / (float) columns;
        const float x1 = (float) (c + 1) / (float) columns;
        const auto y0 = (float) (1.0 - (double) r / columns);
        const auto y1 = (float) (1.0 - (double) (r + 1) / columns);
        float* v = vertices + k * verticesperquad * floatspervertex;
        for (int i = 0; i < verticesperquad; ++i, v += floatspervertex)
        {
            v[0] = rightcorner[i] ? x1 : x0;
            v[1] = bottomcorner[i] ? y1 : y0;
        }
    }
}

void writecelltexcoords(float* vertices, const grid& g)
{
    for (int k = 0; k < cells; ++k)
        writetexcoords(vertices, k, g.chars[k], g.colours[k]);
}

// The index counts from the start of the whole array, so a quad below 576 replaces a screen cell,
// position included.
void writequad(float* vertices, int quad, float x, float y, uint8_t c, uint8_t col)
{
    const float x0 = x / (float) columns;
    const float x1 = (x + 1.0f) / (float) columns;
    const float y0 = 1.0f - y / (float) rows;
    const float y1 = 1.0f - (y + 1.0f) / (float) rows;
    float* v = vertices + quad * verticesperquad * floatspervertex;
    for (int i = 0; i < verticesperquad; ++i, v += floatspervertex)
    {
        v[0] = rightcorner[i] ? x1 : x0;
        v[1] = bottomcorner[i] ? y1 : y0;
    }
    writetexcoords(vertices, quad, c, col);
}
}
