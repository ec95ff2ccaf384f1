// The LV2 control ports' values and the processor's parameter values: the same settings in
// every format, and no drift when a host hands back what the plug-in told it.

#include "ports.h"
#include "processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <locale>
#include <random>
#include <sstream>

using namespace fernhollowlv2;

namespace
{
const std::function<float(const juce::String&)>* const parsers[controlcount] = { &fromthreshold, &fromrelease, &fromdb,
                                                                                 &fromdb };
const char* const units[controlcount] = { "dB", "ms", "dB", "dB" };

// A value as the processor's state text writes it.
std::string statetext(float value)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}
}

// A port value is what a user would type with its unit into a CLAP or VST3 host's text entry,
// and means the same parameter value there, to the six digits the processor's state keeps.
TEST(lv2ports, portValuesMeanWhatTheParametersTextsMean)
{
    const float cases[controlcount][5] = {
        { -60.0f, -18.0f, 0.0f, 9.56f, 21.6f },
        { 1.0f, 6.0f, 100.0f, 375.0f, 1500.0f },
        { -90.0f, -40.0f, -6.0f, -0.5f, 0.0f },
        { -95.0f, -24.0f, -12.0f, -3.0f, 0.0f },
    };
    for (uint32_t c = 0; c < controlcount; ++c)
        for (float p : cases[c])
        {
            const auto text = juce::String(p, 6) + units[c];
            EXPECT_EQ(statetext(fromport(c, p)), statetext((*parsers[c])(text))) << control(c).symbol << " " << text;
        }
}

// The port shows the parameter's own text: the same number, to the text's precision.
TEST(lv2ports, portValuesShowWhatTheParametersShow)
{
    const std::function<juce::String(float, int)>* const texts[controlcount] = { &tothreshold, &torelease, &todb,
                                                                                 &todb };
    for (uint32_t c = 0; c < controlcount; ++c)
        for (float v : { 0.01f, 0.1f, 0.25f, 0.5f, 0.75f, 0.9f, 1.0f })
        {
            const auto shown = (*texts[c])(v, 20);
            if (shown == "Off")
                continue;
            EXPECT_NEAR(toport(c, v), shown.getFloatValue(), c == 1 ? 0.5f : 0.005f) << control(c).symbol << " " << v;
        }
}

// The ends of each range: the defaults, the floor that means 0 (Off for the gains), clamping,
// and NaN left for the caller.
TEST(lv2ports, rangesFloorsAndOddValues)
{
    struct
    {
        uint32_t control;
        float value;
        float port;
    } const ends[] = {
        { 0, 0.0f, -96.0f }, { 0, 1.0f, 21.6f }, { 0, 0.001f, -96.0f }, { 1, 0.0f, 0.0f },    { 1, 1.0f, 1500.0f },
        { 2, 0.0f, -96.0f }, { 2, 1.0f, 0.0f },  { 3, 1e-5f, -96.0f },  { 3, -1.0f, -96.0f }, { 3, 2.0f, 0.0f },
    };
    for (const auto& e : ends)
        EXPECT_EQ(toport(e.control, e.value), e.port) << control(e.control).symbol << " " << e.value;

    for (uint32_t c = 0; c < controlcount; ++c)
    {
        const auto& port = control(c);
        EXPECT_EQ(fromport(c, port.minimum), 0.0f) << port.symbol;
        EXPECT_EQ(fromport(c, port.minimum - 50.0f), 0.0f) << port.symbol;
        EXPECT_EQ(fromport(c, port.maximum), 1.0f) << port.symbol;
        EXPECT_EQ(fromport(c, port.maximum + 50.0f), 1.0f) << port.symbol;
        EXPECT_EQ(fromport(c, INFINITY), 1.0f) << port.symbol;
        EXPECT_TRUE(std::isnan(fromport(c, NAN))) << port.symbol;
    }
}

// Every value the processor's state text can hold (six significant digits) from the floor up
// comes back from its port value exactly, so a session that keeps only port values (Audacity)
// holds the same settings as one that keeps the state.
TEST(lv2ports, stateValuesRoundTripExactly)
{
    for (uint32_t c = 0; c < controlcount; ++c)
    {
        int failures = 0;
        // d.ddddd × 10^-e for e = 1..5: every six-digit value from 0.00001 up to 1, read as the
        // state's parser reads it (the nearest float).
        double scale = 1e6;
        for (int e = 1; e <= 5 && failures < 5; ++e, scale *= 10.0)
            for (int digits = 100000; digits <= 999999 && failures < 5; ++digits)
            {
                const float v = (float) ((double) digits / scale);
                if (toport(c, v) <= control(c).minimum)
                    continue;
                if (fromport(c, toport(c, v)) != v)
                {
                    ++failures;
                    ADD_FAILURE() << control(c).symbol << ": " << v << " comes back as " << fromport(c, toport(c, v));
                }
            }
        EXPECT_EQ(fromport(c, toport(c, 1.0f)), 1.0f);
    }
}

// Whatever the parameter value, the port value the plug-in reports comes back as itself: a host
// that writes back what it was told changes nothing.
TEST(lv2ports, reportedPortValuesAreStable)
{
    std::mt19937 random(5);
    std::uniform_real_distribution<float> any(0.0f, 1.0f);
    for (uint32_t c = 0; c < controlcount; ++c)
        for (int i = 0; i < 200000; ++i)
        {
            const float v = i < 100 ? std::ldexp(any(random), -i / 5) : any(random);
            const float p = toport(c, v);
            ASSERT_EQ(toport(c, fromport(c, p)), p) << control(c).symbol << " " << v;
        }
}
