#include "ports.h"

#include <algorithm>
#include <cmath>

namespace fernhollowlv2
{
namespace
{
// Below this the parameters' own texts show the floor ("-96.00dB", "Off").
constexpr float floordb = -96.0f;

const controlport controls[controlcount] = {
    { "threshold", "Threshold", "thresh", "db", floordb, 21.6f, true },
    { "release", "Release", "release", "ms", 0.0f, 1500.0f, false },
    { "transients", "Transients", "transients", "db", floordb, 0.0f, true },
    { "rest", "The rest", "rest", "db", floordb, 0.0f, true },
};

// The fewest significant decimal digits that read back as `value` (9 at most for a float).
int significantdigits(float value)
{
    if (value == 0.0f)
        return 1;
    const double magnitude = std::floor(std::log10((double) value));
    for (int digits = 1; digits < 9; ++digits)
    {
        const double scale = std::pow(10.0, digits - 1 - magnitude);
        if ((float) (std::round((double) value * scale) / scale) == value)
            return digits;
    }
    return 9;
}

// The formulas of the parameters' value texts (plugin/processor.cpp), in double.
double exactport(uint32_t c, float value)
{
    const double v = value;
    switch (c)
    {
    case 0:
        return 20.0 * std::log10(v * v * 10000.0) - 58.4;
    case 1: {
        const double x = v * 38.7298334621;
        return x * x;
    }
    default:
        return 20.0 * std::log10(v);
    }
}

// The inverse, as the parameters read a text with a unit ("-18dB", "375ms").
float exactvalue(uint32_t c, float port)
{
    switch (c)
    {
    case 0: {
        const double x = std::pow(10.0, ((double) port + 58.4) * 0.05);
        return std::min(1.0f, (float) std::sqrt(x / 10000.0));
    }
    case 1:
        return std::clamp((float) (std::sqrt(std::max(0.0, (double) port)) / 38.7298334621), 0.0f, 1.0f);
    default:
        return std::clamp((float) std::pow(10.0, (double) port * 0.05), 0.0f, 1.0f);
    }
}
}

const controlport& control(uint32_t index)
{
    return controls[std::min(index, controlcount - 1)];
}

float toport(uint32_t c, float value) noexcept
{
    const auto& port = control(c);
    if (! (value > 0.0f))
        return port.minimum;
    const auto p = (float) exactport(c, std::min(value, 1.0f));
    return std::clamp(p, port.minimum, port.maximum);
}

float fromport(uint32_t c, float value) noexcept
{
    if (std::isnan(value))
        return value;
    const auto& port = control(c);
    const float p = std::clamp(value, port.minimum, port.maximum);
    if (port.floormeanszero && p <= port.minimum)
        return 0.0f;

    // Where the port's floats are coarser than the parameter's, several values show the same
    // port value; where finer, some port values show none. Of the values near the exact inverse
    // that show exactly this port value, the one with the fewest significant digits is taken:
    // the processor's state text keeps six, so a value it held comes back as itself.
    const float first = exactvalue(c, p);
    float best = first;
    int bestdigits = toport(c, first) == p ? significantdigits(first) : 99;
    // The values that show p lie side by side: the search ends on the first step past them.
    float up = first, down = first;
    for (int step = 1; step <= 16; ++step)
    {
        up = std::nextafter(up, 2.0f);
        down = std::nextafter(down, -1.0f);
        bool found = false;
        for (const float candidate : { down, up })
        {
            if (candidate < 0.0f || candidate > 1.0f || toport(c, candidate) != p)
                continue;
            found = true;
            const int digits = significantdigits(candidate);
            if (digits < bestdigits)
            {
                best = candidate;
                bestdigits = digits;
            }
        }
        if (! found && bestdigits < 99)
            break;
    }
    return best;
}
}
