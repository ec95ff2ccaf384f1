#pragma once

// The LV2 plug-in's ports and the mapping between a control port's value (in the unit a host's
// generic controls show) and the processor's own parameter value (0..1). Plain functions with
// nothing of LV2 or JUCE, shared by the plug-in, its UI and the description writer.

#include <cstdint>

namespace fernhollowlv2
{
enum portindex : uint32_t
{
    inleft = 0,
    inright,
    outleft,
    outright,
    threshold,
    release,
    transients,
    rest,
    latency,
    // The key: two optional side-chain inputs, and its switch (after the ports of earlier
    // versions, which keep their indices).
    keyleft,
    keyright,
    keyswitch,
    portcount
};

constexpr uint32_t firstcontrol = threshold;
constexpr uint32_t controlcount = 4;

// One control input port: what the description says of it. Control i drives the processor's
// parameter i.
struct controlport
{
    const char* symbol;
    const char* name;
    // The processor's parameter id, and the unit of the port's values (an LV2 units: name).
    const char* parameter;
    const char* unit;
    float minimum;
    float maximum;
    // The port value that stands for the parameter's 0: the threshold's floor, and Off for
    // the two gains. Release has none (0 ms is its 0).
    bool floormeanszero;
};

const controlport& control(uint32_t index);

// The port value showing parameter value `value`: decibels for the threshold and the two
// gains (the range's minimum for everything at or below it), milliseconds for the release.
float toport(uint32_t control, float value) noexcept;

// The parameter value for port value `value` (clamped to the port's range), as the parameter
// reads the same number typed with its unit, to the precision of the processor's state text.
// Whenever a port value came from toport, toport of the result gives it back, and the
// parameter values the state text holds (six significant digits) above the floor come back
// exactly. NaN gives NaN: the caller keeps what it has.
float fromport(uint32_t control, float value) noexcept;
}
