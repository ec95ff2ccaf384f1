/*
 * Checks how a parameter's plain value from 0 to 1 becomes the text a host shows and how such a
 * text is read back, then how the processor exposes its parameters. The converters are tried on
 * their own first, in both directions and as a round trip. The later tests build a processor
 * through the harness and compare its views of the same four values: the host's parameter list,
 * the definitions, the atomics in paramvalues and the current program. These share one index
 * order: thresh, release, transients, rest.
 */
#include "harness.h"

TEST(ParameterTexts, ValueToText)
{
    struct row
    {
        const std::function<juce::String(float, int)>& f;
        float v;
        const char* text;
    };
    // The threshold rows follow 40 x log10(v) + 21.6 with a floor at -96: 0.1 gives -40 + 21.6 =
    // -18.40dB. The release rows follow 1500 x v squared, so 0.5 gives 375ms. The gain rows follow
    // 20 x log10(v), and the two tiny values lie on either side of -96 dB: 1.5e-5 would be -96.48
    // and shows Off, 1.6e-5 is -95.92 and keeps its number.
    const row rows[] = {
        { tothreshold, 0.0f, "-96.00dB" },
        { tothreshold, 0.001148f, "-96.00dB" },
        { tothreshold, 0.01f, "-58.40dB" },
        { tothreshold, 0.1f, "-18.40dB" },
        { tothreshold, 0.5f, "9.56dB" },
        { tothreshold, 1.0f, "21.60dB" },
        { torelease, 0.0f, "0ms" },
        { torelease, 0.1f, "15ms" },
        { torelease, 0.5f, "375ms" },
        { torelease, 1.0f, "1500ms" },
        { todb, 0.0f, "Off" },
        { todb, 1.5e-5f, "Off" },
        { todb, 1.6e-5f, "-95.92dB" },
        { todb, 0.5f, "-6.02dB" },
        { todb, 1.0f, "0.00dB" },
    };
    // The 10 is the length limit that JUCE hands to such converters; the longest texts here have 8
    // characters.
    for (const auto& r : rows)
        EXPECT_EQ(r.f(r.v, 10), r.text) << r.v;
}

TEST(ParameterTexts, TextToValue)
{
    struct row
    {
        const std::function<float(const juce::String&)>& f;
        const char* text;
        float v;
        // Zero demands exact equality, as for clamped results such as 30dB giving 1. A wider
        // tolerance absorbs the rounding of the text and of the power or root.
        float tolerance;
    };
    // The inverse curves, then a clamp to 0..1. A threshold of -58.4 gives 10^((-58.4 - 21.6) /
    // 40) = 0.01, and 15 ms gives sqrt(15 / 1500) = 0.1. The gain reader still takes -96 as a
    // number, 10^(-96 / 20) = 1.5849e-5, but -120 as silence.
    const row rows[] = {
        // Bare numbers: a value when not negative, decibels or milliseconds otherwise.
        { fromthreshold, "-18.40", 0.1f, 1e-5f },
        { fromthreshold, "-58.4", 0.01f, 1e-6f },
        { fromthreshold, "0.3", 0.3f, 0.0f },
        { fromthreshold, "7", 1.0f, 0.0f },
        { fromthreshold, "-200", 0.0f, 0.0f },
        { fromthreshold, "-inf", 0.0f, 0.0f },
        { fromthreshold, "abc", 0.0f, 0.0f },
        { fromrelease, "1", 1.0f, 0.0f },
        { fromrelease, "0.25", 0.25f, 0.0f },
        { fromrelease, "1.5", 0.0f, 0.0f },
        { fromrelease, "2000", 1.0f, 0.0f },
        { fromrelease, "abc", 0.0f, 0.0f },
        { fromdb, "-6.02", 0.50003f, 1e-5f },
        { fromdb, "-96", 1.5849e-5f, 1e-9f },
        { fromdb, "-120", 0.0f, 0.0f },
        { fromdb, "0.5", 0.5f, 0.0f },
        { fromdb, "Off", 0.0f, 0.0f },
        // Texts with a unit are read in that unit: what a parameter shows reads back as its value.
        { fromthreshold, "-96.00dB", 0.0011482f, 1e-7f },
        { fromthreshold, "9.56dB", 0.5f, 1e-4f },
        { fromthreshold, "21.60dB", 1.0f, 0.0f },
        { fromthreshold, "30dB", 1.0f, 0.0f },
        { fromrelease, "375ms", 0.5f, 1e-6f },
        { fromrelease, "1500ms", 1.0f, 0.0f },
        { fromrelease, "1.5s", 1.0f, 0.0f },
        { fromrelease, "0ms", 0.0f, 0.0f },
        { fromrelease, "15 ms", 0.1f, 1e-6f },
        { fromdb, "0.00dB", 1.0f, 0.0f },
        { fromdb, "-6.02dB", 0.50003f, 1e-5f },
        { fromdb, "3dB", 1.0f, 0.0f },
        { fromdb, "-120dB", 0.0f, 0.0f },
    };
    for (const auto& r : rows)
        EXPECT_NEAR(r.f(r.text), r.v, r.tolerance) << r.text;
}

TEST(ParameterTexts, EveryShownTextReadsBackAsItsValue)
{
    struct pair
    {
        const char* name;
        const std::function<juce::String(float, int)>& to;
        const std::function<float(const juce::String&)>& from;
    };
    for (const auto& p : { pair{ "threshold", tothreshold, fromthreshold }, pair{ "release", torelease, fromrelease },
                           pair{ "gain", todb, fromdb } })
    {
        for (int i = 0; i <= 20000; ++i)
        {
            // The value itself need not come back, because its text is rounded: a release of
            // 0.5001 is 375.15 ms, shows 375ms and reads back as 0.5. What must hold is that the
            // value read back shows the same text again.
            const float v = (float) i / 20000.0f;
            const auto text = p.to(v, 100);
            const float back = p.from(text);
            // Same number and unit ("-0.00dB" and "0.00dB" are the same gain).
            const auto again = p.to(back, 100);
            // ASSERT leaves the test at the first mismatch, where EXPECT could report thousands.
            ASSERT_EQ(again.getDoubleValue(), text.getDoubleValue()) << p.name << " " << v << " " << text;
            // The number alone cannot tell "Off" from "0.00dB", since both read as 0; the letters
            // can.
            ASSERT_EQ(again.retainCharacters("dBmsOf"), text.retainCharacters("dBmsOf")) << p.name << " " << v;
        }
    }
}

TEST(Parameters, DefinitionsAndHostView)
{
    harness h;
    const char* ids[] = { "thresh", "release", "transients", "rest" };
    const char* names[] = { "Threshold", "Release", "Transients", "The rest" };
    const float defaults[] = { 0.0f, 0.0f, 1.0f, 0.0f };
    const char* texts[] = { "-96.00dB", "0ms", "0.00dB", "Off" };

    auto& list = h.p->getParameters();
    // The four values, then the Key switch.
    ASSERT_EQ(list.size(), 5);
    for (int i = 0; i < 4; ++i)
    {
        auto* param = dynamic_cast<juce::AudioParameterFloat*>(list[i]);
        ASSERT_NE(param, nullptr);
        EXPECT_EQ(param->getParameterID(), ids[i]);
        EXPECT_EQ(param->getVersionHint(), 1);
        EXPECT_EQ(param->getName(100), names[i]);
        // Asked through the list's base class, because JUCE makes this getter private in
        // AudioParameterFloat.
        EXPECT_EQ(list[i]->getDefaultValue(), defaults[i]);
        EXPECT_EQ(param->getCurrentValueAsText(), texts[i]);
        EXPECT_TRUE(param->isAutomatable());

        const auto& d = h.p->params.defs[i];
        EXPECT_EQ(d.id, ids[i]);
        EXPECT_EQ(d.name, names[i]);
        EXPECT_EQ(d.defaultvalue, defaults[i]);
        EXPECT_EQ(d.smoothtime, 0.0f);
        EXPECT_EQ(h.p->paramvalues[i].load(), defaults[i]);
    }
    // The Key switch is not counted here: it has no slot in paramvalues and lives in keyon.
    EXPECT_EQ(h.p->paramcount, 4);

    ASSERT_NE(dynamic_cast<juce::AudioParameterBool*>(list[4]), nullptr);
    // The base class pointer is needed for the calls below: AudioParameterBool overrides
    // getDefaultValue, getText and getValueForText as private members.
    juce::AudioProcessorParameterWithID* key = dynamic_cast<juce::AudioParameterBool*>(list[4]);
    EXPECT_EQ(key->getParameterID(), "key");
    EXPECT_EQ(key->getName(100), "Key");
    EXPECT_EQ(key->getDefaultValue(), 0.0f);
    EXPECT_EQ(key->getCurrentValueAsText(), "Off");
    EXPECT_EQ(key->getText(1.0f, 100), "On");
    EXPECT_EQ(key->getValueForText("On"), 1.0f);
    EXPECT_EQ(key->getValueForText("Off"), 0.0f);
    EXPECT_TRUE(key->isAutomatable());
    EXPECT_FALSE(h.p->keyon.load());

    // The host's text entry goes through the parameter's own reader.
    EXPECT_NEAR(list[0]->getValueForText("9.56dB"), 0.5f, 1e-4f);
    EXPECT_NEAR(list[1]->getValueForText("375ms"), 0.5f, 1e-6f);
    EXPECT_EQ(list[2]->getValueForText("0.00dB"), 1.0f);
}

TEST(Parameters, ChangesReachTheEngineAndUnknownIdsChangeNothing)
{
    harness h;
    h.set("thresh", 0.25f);
    h.set("rest", 0.75f);
    EXPECT_EQ(h.p->paramvalues[0].load(), 0.25f);
    EXPECT_EQ(h.p->paramvalues[3].load(), 0.75f);

    const float before[4] = { h.p->paramvalues[0], h.p->paramvalues[1], h.p->paramvalues[2], h.p->paramvalues[3] };
    // Called directly, since no parameter carries this id and so none could send it. Both the
    // engine's values and the current program must ignore it.
    h.p->parameterChanged("nonsense", 0.9f);
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(h.p->paramvalues[i].load(), before[i]);
        EXPECT_EQ(h.p->programs[0].values[i].load(), before[i]);
    }
}
