/*
 * Turns a knob's normalised position into a short value text and lays that text along the knob's
 * pointer. place() takes its string from valuetext() and spreads it over the slots, while hit()
 * leads from a pixel back to a knob through the same centre cells. Nothing is stored between
 * calls.
 */
#include "knobs.h"

#include <algorithm>
#include <cmath>

namespace knobs
{
namespace
{
juce::String decibels(float t)
{
    if (t > -0.1f)
        return "0dB";
    // Without the leading zero the text fits the five glyphs: -0.57 gives -.5dB.
    if (t > -1.0f)
        return "-." + juce::String(std::floor(std::abs(10.0f * t)), 0) + "dB";
    return juce::String(std::ceil(t), 0) + "dB";
}
}

juce::String valuetext(int b, float v)
{
    if (b == 0)
    {
        // The threshold as the gate sees it: 0 dB at the middle of a 117.6 dB range.
        const double floor = (double) 1e-6f;
        // The inner floor keeps log10 away from zero at v = 0, which ends at -96; v = 1 gives 80 -
        // 58.4 = 21.6, shown as 21dB.
        const auto t = (float) std::max(
            std::max(20.0 * std::log10(std::max((double) v * (double) v * 10000.0, floor)), -100.0) - 58.4, -96.0);
        if (t >= 10.0f)
            return juce::String(std::floor(t), 0) + "dB";
        if (t > 0.0f)
            return juce::String(t, 1) + "dB";
        return decibels(t);
    }
    if (b == 1)
    {
        // Squaring makes this 1500 × v²: v = 0.5 gives 375ms, v = 1 gives 1.5s.
        const double root = (double) v * 38.7298334621;
        const auto ms = (float) (root * root);
        if (ms >= 1000.0f)
            return juce::String(ms * 0.001f, 1) + "s";
        return juce::String(std::round(ms), 0) + "ms";
    }
    const float g = 20.0f * std::log10(std::max(v, 1e-6f));
    // The negated comparison also turns a NaN into Off.
    if (g <= -96.0f || ! (g > -100.0f))
        return "Off";
    return decibels(g);
}

std::array<glyph, glyphs> place(int b, float v)
{
    auto text = valuetext(b, v);
    if (v > 0.5f)
    {
        // Past the top the tip is on the right: reversed, the text still reads left to right.
        juce::String reversed;
        for (int i = text.length(); --i >= 0;)
            reversed += text[i];
        text = reversed;
    }

    // At v = 0.5 theta is 0, so slot 0 lies two cells straight above the centre; a smaller v
    // swings it to the left, a larger one to the right.
    const float theta = (0.5f - v) * sweep;
    const float s = std::sin(theta);
    const float c = std::cos(theta);
    // One step along the pointer is exactly one cell along its dominant axis.
    const float k = 1.0f / std::max(std::abs(s), std::abs(c));
    const float dx = s * k;
    const float dy = c * k;

    std::array<glyph, glyphs> slots;
    for (int i = 0; i < glyphs; ++i)
    {
        auto& g = slots[(size_t) i];
        g.x = (float) centrecolumn(b) + (float) (i - 2) * dx;
        g.y = (float) centrerow(b) + (float) (i - 2) * dy;
        if (i < text.length())
        {
            const auto ch = text[i];
            g.c = ch > 0 && ch < 256 ? (uint8_t) ch : (uint8_t) '?';
            g.colour = i == 0 ? 1 : 2;
        }
        else
        {
            g.c = ' ';
            g.colour = i == 0 ? 1 : 3;
        }
    }
    return slots;
}

int hit(int count, float x, float y, float s)
{
    if (! (s > 0.0f))
        return -1;
    const float u = x / (8.0f * s);
    const float w = y / (8.0f * s);
    // The 0.5 moves from a cell's corner to its middle: at s = 1 knob 0 covers pixels 32 to 72
    // both ways.
    for (int b = 0; b < count; ++b)
        if (std::abs((float) centrecolumn(b) + 0.5f - u) <= 2.5f && std::abs((float) centrerow(b) + 0.5f - w) <= 2.5f)
            return b;
    return -1;
}
}
