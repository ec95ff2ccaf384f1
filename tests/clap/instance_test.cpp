// One instance as a host drives it: ports, parameters, latency and tail, state, sample-accurate
// automation, and the changes the plug-in sends back.

#include "alloccount.h"
#include "clapsession.h"

#include <clap_ext.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

namespace
{
// This must match what the plug-in reports as its latency. expectdelayed uses it as the shift
// between input and output: output sample 1024 is compared with input sample 0.
constexpr uint32_t latencysamples = 1024;

// Both gains are set at sample 0, so they hold before any audio is processed. "The rest" defaults
// to 0, so without its event only the transients would pass and the output could not be compared
// with the input.
const std::vector<claphost::paramevent> unitygains{ { 0, transientsid, 1.0 }, { 0, restid, 1.0 } };

// Every bin at unit gain gives the input back 1024 samples later, within the window's ripple
// of 0.16 %; the engine starts from silence.
void expectdelayed(const channels& in, const channels& out)
{
    // A failed ASSERT in here leaves only this helper; the calling test carries on. Each output
    // channel must have at least 512 samples and be no shorter than its input channel, since
    // neither length is checked before indexing.
    for (size_t c = 0; c < in.size(); ++c)
    {
        for (size_t n = 0; n < 512; ++n)
            ASSERT_EQ(out[c][n], 0.0f) << "channel " << c << " sample " << n;
        // Samples 512 to 1023 are left unchecked. An input of 5000 samples compares outputs 1024
        // to 4999 with inputs 0 to 3975, and an input of 1024 samples or fewer compares nothing
        // here.
        for (size_t n = latencysamples; n < in[c].size(); ++n)
        {
            const float expected = in[c][n - latencysamples];
            // The relative part follows the ripple and the constant covers rounding near zero,
            // where the relative part vanishes. An expected sample of 0.5 may be off by 0.0008 +
            // 0.00001 = 0.00081.
            ASSERT_NEAR(out[c][n], expected, 0.0016f * std::abs(expected) + 1e-5f)
                << "channel " << c << " sample " << n;
        }
    }
}

// Later matches overwrite earlier ones, so the result is the value a host would end up with. It is
// null when the parameter has no value event, and otherwise points into the vector, so it is valid
// only while that vector stays alive and unchanged.
const claphost::outevent* lastvalue(const std::vector<claphost::outevent>& events, clap_id param)
{
    const claphost::outevent* found = nullptr;
    for (const auto& e : events)
        if (e.type == CLAP_EVENT_PARAM_VALUE && e.param == param)
            found = &e;
    return found;
}

// Output events that the test's own lists accept without allocating.
struct countingoutput
{
    int count = 0;
    // The list carries the address of its own object as context, so a copied or moved object would
    // still count into the original. Returning true tells the plug-in that the event was accepted.
    clap_output_events_t list{ this, [](const clap_output_events_t* l, const clap_event_header_t*) {
                                  ++static_cast<countingoutput*>(l->ctx)->count;
                                  return true;
                              } };
};

struct fixedinput
{
    std::vector<clap_event_param_value_t> events;
    clap_input_events_t list{ this,
                              [](const clap_input_events_t* l) {
                                  return (uint32_t) static_cast<const fixedinput*>(l->ctx)->events.size();
                              },
                              [](const clap_input_events_t* l, uint32_t i) {
                                  // The header is the first member of the event, so the plug-in
                                  // can cast this pointer back to the full parameter event once it
                                  // has read the type.
                                  return &static_cast<const fixedinput*>(l->ctx)->events.at(i).header;
                              } };

    void add(uint32_t time, clap_id param, double value) { events.push_back(clapparamvalue(time, param, value)); }
};
}

// Adds nothing to withmodule; it gives the tests below their suite name.
class Session : public withmodule
{
};

//==============================================================================
// Ports

namespace
{
// Every layout offered, in order: name, channels, port type.
struct offeredlayout
{
    const char* name;
    uint32_t channels;
    const char* porttype;
};
// The order is part of the check, because entry i is compared with the plug-in's config i. The
// channel count alone does not identify a layout: Quad and first-order ambisonics both have 4 and
// differ in name and port type. Ambisonic counts are (order + 1) squared, so 4, 9 and 16.
const offeredlayout offeredlayouts[] = {
    { "Mono", 1, CLAP_PORT_MONO },
    { "Stereo", 2, CLAP_PORT_STEREO },
    { "LCR", 3, CLAP_PORT_SURROUND },
    { "Quad", 4, CLAP_PORT_SURROUND },
    { "5.0", 5, CLAP_PORT_SURROUND },
    { "5.1", 6, CLAP_PORT_SURROUND },
    { "7.0", 7, CLAP_PORT_SURROUND },
    { "7.1", 8, CLAP_PORT_SURROUND },
    { "7.1.4", 12, CLAP_PORT_SURROUND },
    { "Ambisonics, 1st order", 4, CLAP_PORT_AMBISONIC },
    { "Ambisonics, 2nd order", 9, CLAP_PORT_AMBISONIC },
    { "Ambisonics, 3rd order", 16, CLAP_PORT_AMBISONIC },
};
}

TEST_F(Session, EveryPortConfigIsAcceptedAndProcessesItsChannels)
{
    auto plugin = create();
    const auto configs = plugin->portconfigs();
    ASSERT_EQ(configs.size(), std::size(offeredlayouts));

    for (size_t i = 0; i < configs.size(); ++i)
    {
        const auto& config = configs[i];
        SCOPED_TRACE(config.name);
        EXPECT_STREQ(config.name, offeredlayouts[i].name);
        EXPECT_EQ(config.main_input_channel_count, offeredlayouts[i].channels);
        const uint32_t n = config.main_input_channel_count;
        const char* porttype = offeredlayouts[i].porttype;
        // The main input and the key.
        EXPECT_EQ(config.input_port_count, 2u);
        EXPECT_EQ(config.output_port_count, 1u);
        EXPECT_TRUE(config.has_main_input && config.has_main_output);
        EXPECT_EQ(config.main_output_channel_count, n);
        EXPECT_STREQ(config.main_input_port_type, porttype);
        EXPECT_STREQ(config.main_output_port_type, porttype);

        ASSERT_TRUE(plugin->selectconfig(config.id));
        for (const bool input : { true, false })
        {
            const auto ports = plugin->ports(input);
            ASSERT_EQ(ports.size(), input ? 2u : 1u);
            EXPECT_EQ(ports[0].id, 0u);
            EXPECT_STREQ(ports[0].name, input ? "Input" : "Output");
            EXPECT_EQ(ports[0].flags, (uint32_t) CLAP_AUDIO_PORT_IS_MAIN);
            EXPECT_EQ(ports[0].channel_count, n);
            EXPECT_STREQ(ports[0].port_type, porttype);
            EXPECT_EQ(ports[0].in_place_pair, 0u);
            if (input)
            {
                // The key: not main, of the main's layout, paired with nothing.
                EXPECT_EQ(ports[1].id, 1u);
                EXPECT_STREQ(ports[1].name, "Key");
                EXPECT_EQ(ports[1].flags, 0u);
                EXPECT_EQ(ports[1].channel_count, n);
                EXPECT_STREQ(ports[1].port_type, porttype);
                EXPECT_EQ(ports[1].in_place_pair, CLAP_INVALID_ID);
            }
        }

        // The processor takes the layout: it activates and gates every channel.
        ASSERT_TRUE(plugin->activate(48000.0, 1, 1024));
        EXPECT_FALSE(plugin->selectconfig(config.id)) << "selected while active";
        ASSERT_TRUE(plugin->startprocessing());
        const auto in = noise((int) n, 5000);
        expectdelayed(in, render(*plugin, in, 1024, unitygains));
        plugin->stopprocessing();
        plugin->deactivate();
    }
    EXPECT_FALSE(plugin->selectconfig(12345));
    EXPECT_TRUE(plugin->calls().errors().empty());
}

TEST_F(Session, SurroundAndAmbisonicChannelsAreNamed)
{
    auto plugin = create();
    const auto* surround = plugin->extension<clap_plugin_surround_t>(CLAP_EXT_SURROUND);
    const auto* ambisonic = plugin->extension<clap_plugin_ambisonic_t>(CLAP_EXT_AMBISONIC);
    ASSERT_NE(surround, nullptr);
    ASSERT_NE(ambisonic, nullptr);
    // Hosts of the draft period ask by the draft's names.
    EXPECT_EQ(plugin->extension<clap_plugin_surround_t>(CLAP_EXT_SURROUND_COMPAT), surround);
    EXPECT_EQ(plugin->extension<clap_plugin_ambisonic_t>(CLAP_EXT_AMBISONIC_COMPAT), ambisonic);

    enum : uint8_t
    {
        FL = CLAP_SURROUND_FL,
        FR = CLAP_SURROUND_FR,
        FC = CLAP_SURROUND_FC,
        LFE = CLAP_SURROUND_LFE,
        BL = CLAP_SURROUND_BL,
        BR = CLAP_SURROUND_BR,
        SL = CLAP_SURROUND_SL,
        SR = CLAP_SURROUND_SR,
        TFL = CLAP_SURROUND_TFL,
        TFR = CLAP_SURROUND_TFR,
        TBL = CLAP_SURROUND_TBL,
        TBR = CLAP_SURROUND_TBR,
    };
    const std::map<std::string, std::vector<uint8_t>> maps = {
        { "Mono", { FC } },
        { "Stereo", { FL, FR } },
        { "LCR", { FL, FR, FC } },
        { "Quad", { FL, FR, BL, BR } },
        { "5.0", { FL, FR, FC, BL, BR } },
        { "5.1", { FL, FR, FC, LFE, BL, BR } },
        { "7.0", { FL, FR, FC, SL, SR, BL, BR } },
        { "7.1", { FL, FR, FC, LFE, SL, SR, BL, BR } },
        { "7.1.4", { FL, FR, FC, LFE, SL, SR, TFL, TFR, TBL, TBR, BL, BR } },
    };

    const auto* p = plugin->clap();
    const clap_ambisonic_config_t acn{ CLAP_AMBISONIC_ORDERING_ACN, CLAP_AMBISONIC_NORMALIZATION_SN3D };
    const clap_ambisonic_config_t fuma{ CLAP_AMBISONIC_ORDERING_FUMA, CLAP_AMBISONIC_NORMALIZATION_MAXN };
    const clap_ambisonic_config_t n3d{ CLAP_AMBISONIC_ORDERING_ACN, CLAP_AMBISONIC_NORMALIZATION_N3D };
    EXPECT_TRUE(ambisonic->is_config_supported(p, &acn));
    EXPECT_FALSE(ambisonic->is_config_supported(p, &fuma));
    EXPECT_FALSE(ambisonic->is_config_supported(p, &n3d));

    for (const auto& config : plugin->portconfigs())
    {
        SCOPED_TRACE(config.name);
        ASSERT_TRUE(plugin->selectconfig(config.id));
        uint8_t map[32] = {};
        const uint32_t count = surround->get_channel_map(p, true, 0, map, 32);
        clap_ambisonic_config_t got{};
        const bool isambisonic = ambisonic->get_config(p, true, 0, &got);
        const auto expected = maps.find(config.name);
        if (expected == maps.end())
        {
            // An ambisonic layout: no speakers, ACN channel order with SN3D normalisation.
            EXPECT_EQ(count, 0u);
            ASSERT_TRUE(isambisonic);
            EXPECT_EQ(got.ordering, (uint32_t) CLAP_AMBISONIC_ORDERING_ACN);
            EXPECT_EQ(got.normalization, (uint32_t) CLAP_AMBISONIC_NORMALIZATION_SN3D);
            continue;
        }
        EXPECT_FALSE(isambisonic);
        EXPECT_EQ(std::vector<uint8_t>(map, map + count), expected->second);
        EXPECT_EQ(surround->get_channel_map(p, false, 0, map, 32), count);
        // Too small an array for the channels takes nothing.
        EXPECT_EQ(surround->get_channel_map(p, true, 0, map, count - 1), 0u);
        uint64_t mask = 0;
        for (auto position : expected->second)
            mask |= uint64_t{ 1 } << position;
        EXPECT_TRUE(surround->is_channel_mask_supported(p, mask));
    }
    // Speakers no offered layout has.
    EXPECT_FALSE(surround->is_channel_mask_supported(p, (1u << FL) | (1u << LFE)));
    EXPECT_FALSE(surround->is_channel_mask_supported(p, 0));
    EXPECT_TRUE(plugin->calls().errors().empty());
}

// Every channel is gated on its own: a loud channel beside quiet ones opens none of their
// bins. The quiet channels come out exactly as they do when no channel is loud.
TEST_F(Session, ChannelsOfSurroundAndAmbisonicLayoutsAreGatedApart)
{
    for (const char* name : { "5.1", "Ambisonics, 1st order" })
    {
        SCOPED_TRACE(name);
        auto plugin = create();
        clap_id id = CLAP_INVALID_ID;
        uint32_t n = 0;
        for (const auto& config : plugin->portconfigs())
            if (std::string(config.name) == name)
            {
                id = config.id;
                n = config.main_input_channel_count;
            }
        ASSERT_TRUE(plugin->selectconfig(id));
        ASSERT_TRUE(plugin->activate(48000.0, 1, 512));
        ASSERT_TRUE(plugin->startprocessing());

        // Threshold well up, transients through, the rest off: quiet channels mostly vanish.
        const std::vector<claphost::paramevent> gate{ { 0, thresholdid, 0.6 },
                                                      { 0, transientsid, 1.0 },
                                                      { 0, restid, 0.0 } };
        const int frames = 48000;
        channels quiet((size_t) n, std::vector<float>((size_t) frames));
        for (uint32_t c = 0; c < n; ++c)
            for (int i = 0; i < frames; ++i)
                quiet[c][(size_t) i] = 0.01f * std::sin(0.02f * (float) (c + 1) * (float) i);
        auto loud = quiet;
        loud[0] = noise(1, frames, 7)[0];
        for (auto& s : loud[0])
            s *= 2.0f;

        const auto alone = render(*plugin, quiet, 512, gate);
        plugin->stopprocessing();
        plugin->deactivate();
        ASSERT_TRUE(plugin->activate(48000.0, 1, 512));
        ASSERT_TRUE(plugin->startprocessing());
        const auto beside = render(*plugin, loud, 512, gate);

        double loudout = 0;
        for (auto s : beside[0])
            loudout += (double) s * s;
        EXPECT_GT(loudout, 1000.0) << "the loud channel passes";
        for (uint32_t c = 1; c < n; ++c)
        {
            double in = 0, out = 0;
            for (int i = 0; i < frames; ++i)
            {
                in += (double) quiet[c][(size_t) i] * quiet[c][(size_t) i];
                out += (double) alone[c][(size_t) i] * alone[c][(size_t) i];
            }
            EXPECT_LT(out, 0.01 * in) << "channel " << c << " is gated";
            EXPECT_EQ(beside[c], alone[c]) << "channel " << c;
        }
        plugin->stopprocessing();
        plugin->deactivate();
    }
}

//==============================================================================
// Parameters

TEST_F(Session, ParametersHaveStableIdsNamesRangesAndDefaults)
{
    auto plugin = create();
    const struct
    {
        clap_id id;
        const char* name;
        double defaultvalue;
    } expected[] = {
        { thresholdid, "Threshold", 0.0 },
        { releaseid, "Release", 0.0 },
        { transientsid, "Transients", 1.0 },
        { restid, "The rest", 0.0 },
    };

    const auto params = plugin->params();
    // The four values, then the Key switch.
    ASSERT_EQ(params.size(), std::size(expected) + 1);
    for (size_t i = 0; i < std::size(expected); ++i)
    {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(params[i].id, expected[i].id);
        EXPECT_STREQ(params[i].name, expected[i].name);
        EXPECT_STREQ(params[i].module, "");
        EXPECT_EQ(params[i].flags, (uint32_t) (CLAP_PARAM_IS_AUTOMATABLE | CLAP_PARAM_IS_MODULATABLE));
        EXPECT_EQ(params[i].min_value, 0.0);
        EXPECT_EQ(params[i].max_value, 1.0);
        EXPECT_EQ(params[i].default_value, expected[i].defaultvalue);
        EXPECT_EQ(plugin->value(params[i].id), expected[i].defaultvalue);
    }
    EXPECT_EQ(params[4].id, 4u);
    EXPECT_STREQ(params[4].name, "Key");
    EXPECT_EQ(params[4].flags, (uint32_t) (CLAP_PARAM_IS_AUTOMATABLE | CLAP_PARAM_IS_STEPPED));
    EXPECT_EQ(params[4].min_value, 0.0);
    EXPECT_EQ(params[4].max_value, 1.0);
    EXPECT_EQ(params[4].default_value, 0.0);
    EXPECT_EQ(plugin->value(4), 0.0);
    EXPECT_FALSE(plugin->value(5).has_value());
}

TEST_F(Session, ParameterTextsComeFromTheParametersThemselves)
{
    auto plugin = create();
    const struct
    {
        clap_id id;
        const char* text;
    } defaults[] = { { thresholdid, "-96.00dB" }, { releaseid, "0ms" }, { transientsid, "0.00dB" }, { restid, "Off" } };
    for (const auto& d : defaults)
        EXPECT_EQ(plugin->valuetotext(d.id, *plugin->value(d.id)), d.text);

    // Displayed texts read back as the values they show.
    const struct
    {
        clap_id id;
        const char* text;
        double value;
    } readings[] = {
        { thresholdid, "9.56dB", 0.5 }, { thresholdid, "-18.40dB", 0.1 }, { releaseid, "375ms", 0.5 },
        { releaseid, "1.5s", 1.0 },     { transientsid, "0.00dB", 1.0 },  { restid, "-6.02dB", 0.5 },
        { restid, "Off", 0.0 },
    };
    for (const auto& r : readings)
    {
        const auto value = plugin->texttovalue(r.id, r.text);
        ASSERT_TRUE(value.has_value()) << r.text;
        EXPECT_NEAR(*value, r.value, 1e-3) << r.text;
    }

    EXPECT_EQ(plugin->valuetotext(4, 0.0), "Off");
    EXPECT_EQ(plugin->valuetotext(4, 1.0), "On");
    EXPECT_EQ(plugin->texttovalue(4, "On"), 1.0);
    EXPECT_FALSE(plugin->valuetotext(5, 0.5).has_value());
    EXPECT_FALSE(plugin->texttovalue(5, "0.5").has_value());
}

//==============================================================================
// Latency and tail

TEST_F(Session, LatencyAndTailAre1024SamplesAtEveryRate)
{
    auto plugin = create();
    // Before the first activation a host may already ask; the processor's starting rate
    // (44100 Hz) measures the tail.
    EXPECT_EQ(plugin->latency(), 1024u);
    EXPECT_EQ(plugin->tail(), 1024u);
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE(rate);
        ASSERT_TRUE(plugin->activate(rate, 1, 512));
        EXPECT_EQ(plugin->latency(), 1024u);
        EXPECT_EQ(plugin->tail(), 1024u);
        plugin->deactivate();
    }
    // The latency never changes, so the host never hears of a change.
    EXPECT_EQ(plugin->calls().latencychanges, 0);
    EXPECT_EQ(plugin->calls().restartrequests, 0);
}

//==============================================================================
// Sample rates

// The engine counts samples in int: from 1 Hz to 2^31 - 1 Hz it gates as at any rate (the
// defaults pass noise whole), and anything else is refused rather than run wrongly.
TEST_F(Session, ActivatesFromOneHertzTo2To31Minus1AndRefusesEveryOtherRate)
{
    const struct
    {
        double rate;
        bool accepted;
    } rows[] = {
        { 0.5, false },
        { 1.0, true },
        { 2147483647.0, true },
        { 2147483648.0, false },
        { std::numeric_limits<double>::infinity(), false },
        { std::numeric_limits<double>::quiet_NaN(), false },
        { 1e-300, false },
        { 0.0, false },
        { -48000.0, false },
    };
    auto plugin = create();
    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.rate);
        ASSERT_EQ(plugin->activate(r.rate, 1, 1024), r.accepted);
        if (! r.accepted)
            continue;
        ASSERT_TRUE(plugin->startprocessing());
        const auto in = noise(2, 5000);
        expectdelayed(in, render(*plugin, in, 1024, unitygains));
        plugin->stopprocessing();
        plugin->deactivate();
    }
    // Refusals leave it able to activate.
    EXPECT_TRUE(plugin->activate(48000.0, 1, 512));
}

//==============================================================================
// State

TEST_F(Session, StateMovesThroughSmallChunksUnchanged)
{
    auto source = create();
    const auto whole = source->savestate();
    // The argument limits how many bytes the stream takes at a time. 7 does not divide 432, so the
    // last chunk is a short one.
    const auto chunked = source->savestate(7);
    ASSERT_TRUE(whole && chunked);
    EXPECT_EQ(*chunked, *whole);
    // The size includes the closing zero byte, so the text itself is 431 bytes long.
    ASSERT_EQ(whole->size(), 432u);
    EXPECT_EQ(whole->back(), 0);
    const std::string start = "0\n0\nDefault\n0,0,0,1,0,\nProgram -6\n0,0,0,1,0,\n";
    EXPECT_EQ(std::string(whole->begin(), whole->begin() + (long) start.size()), start);

    // The values differ from the defaults, so a load that did nothing would be noticed. They are
    // also exact in binary, which lets the copy's values be compared with EXPECT_EQ after their
    // trip through text.
    source->flush({ { 0, thresholdid, 0.5 }, { 0, releaseid, 0.25 }, { 0, restid, 0.75 } });
    const auto saved = source->savestate(7);
    ASSERT_TRUE(saved);
    EXPECT_NE(*saved, *whole);

    auto copy = create();
    ASSERT_TRUE(copy->loadstate(*saved, 5));
    EXPECT_EQ(copy->savestate(), saved);
    for (const clap_id id : { thresholdid, releaseid, transientsid, restid })
        EXPECT_EQ(copy->value(id), source->value(id)) << "parameter " << id;

    const auto calls = copy->calls();
    EXPECT_GE(calls.rescans, 1);
    EXPECT_TRUE(calls.rescanflags & CLAP_PARAM_RESCAN_VALUES);
    EXPECT_TRUE(calls.errors().empty());

    // Names with characters of several bytes, which 5-byte reads cut in the middle.
    std::string text(saved->begin(), saved->end() - 1);
    // If a name were not found, replace would throw instead of leaving the text as it was. The new
    // names take more bytes than the old ones, so the state also changes length.
    text.replace(text.find("Default"), 7, "Grüße ✓ 日本語");
    text.replace(text.find("Program 12"), 10, "Ünïcødé ñame");
    // The closing zero was cut off for the editing; the extra byte after size() puts it back.
    const std::vector<uint8_t> named(text.c_str(), text.c_str() + text.size() + 1);
    auto third = create();
    ASSERT_TRUE(third->loadstate(named, 5));
    EXPECT_EQ(third->savestate(3), named);
}

TEST_F(Session, AFailingStreamFailsTheStateCallAndChangesNothing)
{
    auto plugin = create();
    const auto* state = plugin->extension<clap_plugin_state_t>(CLAP_EXT_STATE);
    ASSERT_NE(state, nullptr);
    const auto fresh = plugin->savestate();

    // Streams that take or give a few bytes and then fail with -1, or stop taking any.
    for (const int64_t failure : { (int64_t) -1, (int64_t) 0 })
    {
        struct counter
        {
            int calls;
            int64_t failure;
        } context{ 0, failure };
        const clap_ostream_t out{ &context, [](const clap_ostream_t* s, const void*, uint64_t size) -> int64_t {
                                     auto& c = *static_cast<counter*>(s->ctx);
                                     // The first three calls take at most 10 bytes each, so no
                                     // more than 30 of the 432 bytes are written before the
                                     // failure. Save therefore has to notice an error in the
                                     // middle of a state, not just on its first write.
                                     return c.calls++ < 3 ? (int64_t) std::min<uint64_t>(size, 10) : c.failure;
                                 } };
        EXPECT_FALSE(state->save(plugin->clap(), &out)) << "write result " << failure;
    }

    // RefusedStatesFailTheLoad loads this same text with success, so the failure here comes from
    // the stream and not from the content.
    const auto other = [] {
        std::string text = "0\n0\nLoud\n0,0.5,0,1,0,\n";
        return std::vector<uint8_t>(text.begin(), text.end());
    }();
    struct reader
    {
        const std::vector<uint8_t>* bytes;
        size_t position;
    } context{ &other, 0 };
    const clap_istream_t in{ &context, [](const clap_istream_t* s, void* buffer, uint64_t size) -> int64_t {
                                auto& r = *static_cast<reader*>(s->ctx);
                                // The first read delivers at most 8 bytes, "0\n0\nLoud", and the
                                // next one fails. Had the plug-in applied what it had read so far,
                                // the program name could have changed, which the comparison with
                                // the fresh state would show.
                                if (r.position > 0)
                                    return -1;
                                const size_t n = std::min<size_t>((size_t) size, 8);
                                std::memcpy(buffer, r.bytes->data(), n);
                                r.position = n;
                                return (int64_t) n;
                            } };
    EXPECT_FALSE(state->load(plugin->clap(), &in));
    EXPECT_EQ(plugin->savestate(), fresh);
    EXPECT_EQ(plugin->calls().rescans, 0);
}

// A state the processor refuses is a failed load for the host, with nothing changed and
// nothing to rescan; one it takes is a success.
TEST_F(Session, RefusedStatesFailTheLoad)
{
    auto plugin = create();
    const auto fresh = plugin->savestate();
    ASSERT_TRUE(fresh.has_value());

    std::vector<uint8_t> random(1 << 20);
    // The seed is fixed and the generator's sequence is set by the C++ standard, so every run
    // tries the same bytes.
    std::mt19937 generator(5);
    for (auto& b : random)
        b = (uint8_t) generator();
    const struct
    {
        const char* what;
        std::vector<uint8_t> bytes;
    } refused[] = {
        { "empty", {} },
        { "1 MB of random bytes", random },
        { "a program index out of range", { '0', '\n', '2', '0', '\n' } },
    };
    for (const auto& state : refused)
    {
        SCOPED_TRACE(state.what);
        // Clearing the record makes the rescan count below belong to this state alone.
        plugin->clearcalls();
        EXPECT_FALSE(plugin->loadstate(state.bytes));
        EXPECT_EQ(plugin->savestate(), fresh);
        EXPECT_EQ(plugin->calls().rescans, 0);
    }

    // A state may hold fewer programs than the plug-in saves and may lack the closing zero: this
    // one has a single program and still loads.
    std::string text = "0\n0\nLoud\n0,0.5,0,1,0,\n";
    EXPECT_TRUE(plugin->loadstate(std::vector<uint8_t>(text.begin(), text.end())));
    EXPECT_NE(plugin->savestate(), fresh);
    EXPECT_EQ(plugin->calls().rescans, 1);
}

// Memory running out anywhere in reading a state: the load fails (or, where the reader copes,
// succeeds), nothing crosses the C ABI, a failure is one line in the host's log, and the instance
// still saves and loads afterwards.
TEST_F(Session, AStateReaderThatThrowsFailsTheLoadWithOneLogLine)
{
    auto plugin = create();
    std::string text = "0\n3\n";
    for (int p = 0; p < 20; ++p)
        text += "Program " + std::to_string(p) + "\n0,0.25,0.5,0.75,1,\n";
    const std::vector<uint8_t> state(text.c_str(), text.c_str() + text.size() + 1);

    long total = 0;
    {
        alloccount counting;
        ASSERT_TRUE(plugin->loadstate(state));
        total = counting.allocations();
    }
    ASSERT_GT(total, 40);

    int thrown = 0;
    for (long at = 0; at < total; ++at)
    {
        SCOPED_TRACE("allocation " + std::to_string(at));
        plugin->clearcalls();
        bool loaded = false;
        bool failedallocation = false;
        {
            allocfailure failing(at);
            loaded = plugin->loadstate(state);
            failedallocation = failing.failed();
        }
        const auto errors = plugin->calls().errors();
        if (! loaded && failedallocation && ! errors.empty())
        {
            ++thrown;
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].find("state.load failed"), std::string::npos) << errors[0];
        }
        else
        {
            EXPECT_TRUE(errors.empty()) << errors.front();
        }
    }
    EXPECT_GT(thrown, 0) << "no allocation failed outside the reader's own handling";

    ASSERT_TRUE(plugin->loadstate(state));
    EXPECT_EQ(plugin->savestate(), state);
}

//==============================================================================
// Audio and automation

TEST_F(Session, ParameterEventsLandAtTheirSampleWhateverTheBlockSize)
{
    const auto in = noise(2, 6144);

    // Both gains go to 0 at the event. The first frame with the new values is cut at the next
    // multiple of 512 (or at the event's own sample when it is one) and is heard from there;
    // 512 samples later the last frame with the old values has faded out, and the output is
    // what zero gains give from the start (only the ungated Nyquist bin is left).
    const struct
    {
        uint32_t eventat;
        uint32_t nextframe;
    } events[] = { { 2900, 3072 }, { 3072, 3072 }, { 3073, 3584 } };

    // The first host's output is the reference for the others. Blocks of 7 never line up with the
    // frames for long: event 2900 falls at offset 2 of its block, because 414 × 7 = 2898. Blocks
    // of 1 put every event at offset 0.
    const struct
    {
        uint32_t block;
        bool inplace;
    } hosts[] = { { 4096, true }, { 512, true }, { 7, false }, { 1, true }, { 4096, false } };

    // Each render gets a fresh instance, so nothing carries over from one host to the next. The
    // checks are EXPECT because ASSERT returns without a value and cannot be used in a lambda that
    // returns audio.
    const auto renderonce = [&](uint32_t block, bool inplace, const std::vector<claphost::paramevent>& automation) {
        auto plugin = create();
        EXPECT_TRUE(plugin->activate(48000.0, 1, block));
        EXPECT_TRUE(plugin->startprocessing());
        return render(*plugin, in, block, automation, inplace);
    };
    const auto zerogains = renderonce(4096, true, { { 0, transientsid, 0.0 }, { 0, restid, 0.0 } });

    for (const auto& e : events)
    {
        SCOPED_TRACE("event at " + std::to_string(e.eventat));
        // The unity gains at sample 0 come first and the later events are appended, so the list
        // stays in time order.
        auto automation = unitygains;
        automation.push_back({ e.eventat, transientsid, 0.0 });
        automation.push_back({ e.eventat, restid, 0.0 });

        channels reference;
        for (const auto& h : hosts)
        {
            SCOPED_TRACE("block " + std::to_string(h.block) + (h.inplace ? " in place" : " apart"));
            const auto out = renderonce(h.block, h.inplace, automation);
            if (reference.empty())
            {
                reference = out;
                continue;
            }
            // Comparing bytes is stricter than comparing floats, as it also tells 0.0 from -0.0.
            // The way a host cuts its blocks must not change a single bit.
            for (size_t c = 0; c < in.size(); ++c)
                ASSERT_EQ(std::memcmp(out[c].data(), reference[c].data(), sizeof(float) * out[c].size()), 0)
                    << "channel " << c << " differs from the first host's output";
        }

        // For the event at 3073 this is 3584 + 512 = 4096, which still leaves 2048 samples to
        // compare with the zero-gain render.
        const uint32_t settled = e.nextframe + 512;
        for (size_t c = 0; c < in.size(); ++c)
        {
            // Up to the first frame with the new values, the input as it was.
            const channels before{ std::vector<float>(in[c].begin(), in[c].begin() + e.nextframe) };
            const channels heard{ std::vector<float>(reference[c].begin(), reference[c].begin() + e.nextframe) };
            // Cutting both signals at the new frame's start limits the check to audio made with
            // the old values. With a start of 3072, outputs 1024 to 3071 are held against inputs 0
            // to 2047.
            expectdelayed(before, heard);

            float fading = 0.0f;
            for (uint32_t n = e.nextframe; n < settled; ++n)
                fading = std::max(fading, std::abs(reference[c][n] - zerogains[c][n]));
            // The largest difference from the zero-gain render shows that the old frame is still
            // heard while it fades out. Without this check, a change that took effect too abruptly
            // would go unnoticed.
            EXPECT_GT(fading, 0.01f) << "the old values ended before the frame after the event";
            for (size_t n = settled; n < reference[c].size(); ++n)
                ASSERT_EQ(reference[c][n], zerogains[c][n]) << "channel " << c << " sample " << n;
        }
    }
}

// A host working in place may hand one channel's input buffer as another channel's output:
// here the left input is the right output and the right input the left output. Each channel
// still hears its own input: noise on the left, silence on the right.
TEST_F(Session, CrossedChannelsInPlaceHearTheirOwnInputs)
{
    auto plugin = create();
    ASSERT_TRUE(plugin->activate(48000.0, 1, 512));
    ASSERT_TRUE(plugin->startprocessing());

    const auto left = noise(1, 8 * 512)[0];
    std::vector<float> a(512), b(512);
    const float* in[2] = { a.data(), b.data() };
    float* out[2] = { b.data(), a.data() };
    float leftpeak = 0.0f, rightpeak = 0.0f;
    for (int block = 0; block < 8; ++block)
    {
        std::copy(left.begin() + block * 512, left.begin() + (block + 1) * 512, a.begin());
        std::fill(b.begin(), b.end(), 0.0f);
        plugin->process(in, out, 2, 512, {});
        for (int n = 0; n < 512; ++n)
        {
            leftpeak = std::max(leftpeak, std::abs(out[0][n]));
            rightpeak = std::max(rightpeak, std::abs(out[1][n]));
        }
    }
    EXPECT_GT(leftpeak, 0.1f) << "the left input did not come out on the left";
    EXPECT_EQ(rightpeak, 0.0f) << "the right channel heard the left input";
}

TEST_F(Session, ProcessingAllocatesNothingFromTheFirstBlockOn)
{
    auto plugin = create();
    ASSERT_TRUE(plugin->activate(48000.0, 1, 512));
    ASSERT_TRUE(plugin->startprocessing());

    // The same buffer serves as input and output, so each block processes the result of the one
    // before. That does not matter here, as only allocations and returned events are checked.
    auto audio = noise(2, 512);
    float* data[2] = { audio[0].data(), audio[1].data() };
    clap_audio_buffer_t buffer{ data, nullptr, 2, 0, 0 };
    fixedinput in;
    // The events are added before any counting starts, because the vector allocates as it grows.
    in.add(100, thresholdid, 0.1);
    in.add(300, transientsid, 0.5);
    countingoutput out;

    clap_process_t block{};
    block.frames_count = 512;
    block.audio_inputs = &buffer;
    block.audio_outputs = &buffer;
    block.audio_inputs_count = 1;
    block.audio_outputs_count = 1;
    block.in_events = &in.list;
    block.out_events = &out.list;

    for (int i = 0; i < 8; ++i)
    {
        // A new counter for each block keeps the test's own setup out of the count and names the
        // block that allocated. The first block is included, so nothing may be put off until
        // processing begins.
        alloccount allocations;
        ASSERT_EQ(plugin->process(block), CLAP_PROCESS_CONTINUE);
        EXPECT_EQ(allocations.allocations(), 0) << "block " << i;
    }
    EXPECT_EQ(out.count, 0) << "host values were sent back";
}

// The host moves all four parameters in every block: process takes no lock (JUCE's listener
// calls take two for each change), allocates and frees nothing, and the values are the host's.
TEST_F(Session, ProcessTakesNoLockWithEveryParameterMoving)
{
    if (! lockcount::available())
        GTEST_SKIP() << "locks are not counted in this build";
    auto plugin = create();
    ASSERT_TRUE(plugin->activate(48000.0, 1, 512));
    ASSERT_TRUE(plugin->startprocessing());

    auto audio = noise(2, 512);
    float* data[2] = { audio[0].data(), audio[1].data() };
    clap_audio_buffer_t buffer{ data, nullptr, 2, 0, 0 };
    fixedinput in;
    for (clap_id id = 0; id < 4; ++id)
        in.add(100 * id, id, 0.0);
    countingoutput out;
    clap_process_t block{};
    block.frames_count = 512;
    block.audio_inputs = &buffer;
    block.audio_outputs = &buffer;
    block.audio_inputs_count = 1;
    block.audio_outputs_count = 1;
    block.in_events = &in.list;
    block.out_events = &out.list;

    long mostlocks = 0, mostallocations = 0;
    for (int i = 0; i < 16; ++i)
    {
        for (clap_id id = 0; id < 4; ++id)
            in.events[id].value = 0.05 + 0.9 * std::fmod(0.37 * (i + 1) + 0.21 * id, 1.0);
        long locks = 0, allocations = 0;
        {
            lockcount counting;
            alloccount allocating;
            ASSERT_EQ(plugin->process(block), CLAP_PROCESS_CONTINUE);
            locks = counting.locks();
            allocations = allocating.allocations();
        }
        mostlocks = std::max(mostlocks, locks);
        mostallocations = std::max(mostallocations, allocations);
        for (clap_id id = 0; id < 4; ++id)
            EXPECT_EQ(plugin->value(id), (double) (float) in.events[id].value) << "block " << i << " parameter " << id;
    }
    std::cout << "[ measure  ] CLAP process with 4 parameters moving: at most " << mostlocks << " locks, "
              << mostallocations << " allocations or frees per call" << std::endl;
    EXPECT_EQ(mostlocks, 0);
    EXPECT_EQ(mostallocations, 0);
    EXPECT_EQ(out.count, 0) << "host values were sent back";
}

// The host is asked for a flush while a state loads, and its request waits for an audio block
// with every parameter moving, on another thread (a host may well take its own locks there): the
// block must not wait on anything the plug-in holds while it asks.
TEST_F(Session, TheAudioThreadNeverWaitsOnAHostCallThePluginMakes)
{
    auto plugin = create();
    ASSERT_TRUE(plugin->activate(48000.0, 1, 256));
    const std::string text = "0\n0\nLoud\n0,0.5,0.25,1,0.75,\n";
    const std::vector<uint8_t> state(text.begin(), text.end());

    int blocks = 0, late = 0;
    plugin->whenflushrequested([&] {
        // Shared with the audio thread, which a plug-in that waits lets go only after this returns.
        struct block
        {
            channels audio = noise(2, 256);
            std::vector<claphost::paramevent> events;
            std::atomic<bool> done{ false };
        };
        auto b = std::make_shared<block>();
        for (clap_id id = 0; id < 4; ++id)
            b->events.push_back({ 10 * id, id, 0.1 * (id + 1) });
        auto* instance = plugin.get();
        std::thread audiothread([instance, b] {
            float* data[2] = { b->audio[0].data(), b->audio[1].data() };
            instance->process(data, data, 2, 256, b->events);
            b->done = true;
        });
        auto* done = &b->done;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (! *done && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++blocks;
        late += *done ? 0 : 1;
        // Once this returns, a block that waited goes on.
        audiothread.detach();
    });
    ASSERT_TRUE(plugin->loadstate(state));
    EXPECT_GE(blocks, 1);
    EXPECT_EQ(late, 0) << "the audio thread waited for the host's call to return";
    plugin->whenflushrequested({});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST_F(Session, BlocksWithoutUsableBuffersAreAnsweredSafely)
{
    // A stereo session meets blocks it cannot take as they are. Whatever output buffers
    // there are end up silent (the instance is fresh), and the block's event still applies.
    enum shape
    {
        nooutputs,
        monooutput,
        nooutputdata,
        noinputs
    };
    for (const shape s : { nooutputs, monooutput, nooutputdata, noinputs })
    {
        SCOPED_TRACE((int) s);
        auto plugin = create();
        ASSERT_TRUE(plugin->activate(48000.0, 1, 256));
        ASSERT_TRUE(plugin->startprocessing());

        auto input = noise(2, 256);
        // Filled with 1.0, so silence in the output means the plug-in wrote it and did not just
        // leave the buffer alone.
        channels output(2, std::vector<float>(256, 1.0f));
        float* ins[2] = { input[0].data(), input[1].data() };
        float* outs[2] = { output[0].data(), output[1].data() };
        clap_audio_buffer_t inbuffer{ ins, nullptr, 2, 0, 0 };
        clap_audio_buffer_t outbuffer{ outs, nullptr, s == monooutput ? 1u : 2u, 0, 0 };
        if (s == nooutputdata)
            outbuffer.data32 = nullptr;

        fixedinput events;
        events.add(10, thresholdid, 0.5);
        countingoutput sent;
        clap_process_t block{};
        block.frames_count = 256;
        block.audio_inputs = &inbuffer;
        block.audio_inputs_count = s == noinputs ? 0 : 1;
        block.audio_outputs = &outbuffer;
        block.audio_outputs_count = s == nooutputs ? 0 : 1;
        block.in_events = &events.list;
        block.out_events = &sent.list;

        EXPECT_EQ(plugin->process(block), CLAP_PROCESS_CONTINUE);
        // In the other two cases there is nothing to look at: the output buffer is either not
        // handed over or has no channel pointers. The mono case offers channel 0 alone.
        if (s == monooutput || s == noinputs)
            EXPECT_EQ(output[0], std::vector<float>(256, 0.0f));
        EXPECT_EQ(plugin->value(thresholdid), 0.5);
    }
}

//==============================================================================
// Changes made by the plug-in itself

TEST_F(Session, PluginSideChangesReachTheHostAndHostChangesDoNotComeBack)
{
    // A second instance produces the states, so the one under test meets them only through
    // loadstate.
    auto source = create();
    const auto fresh = source->savestate();
    source->flush({ { 0, thresholdid, 0.5 } });
    const auto loud = source->savestate();
    ASSERT_TRUE(fresh && loud);

    auto plugin = create();
    // The host sent this value itself, so it must not be returned as output.
    EXPECT_TRUE(plugin->flush({ { 0, releaseid, 0.25 } }).empty());

    // Not processing: loading a state asks for a flush, which brings the new values.
    plugin->clearcalls();
    ASSERT_TRUE(plugin->loadstate(*loud));
    EXPECT_GE(plugin->calls().flushrequests, 1);
    const auto flushed = plugin->flush();
    for (const auto& e : flushed)
        EXPECT_EQ(e.type, CLAP_EVENT_PARAM_VALUE);
    const auto* threshold = lastvalue(flushed, thresholdid);
    ASSERT_NE(threshold, nullptr);
    EXPECT_EQ(threshold->value, 0.5);
    // The first flush has to empty what was waiting; otherwise the host would record the same
    // change again.
    EXPECT_TRUE(plugin->flush().empty()) << "sent twice";

    // Processing: the next block brings them, and no flush is needed.
    ASSERT_TRUE(plugin->activate(48000.0, 1, 256));
    ASSERT_TRUE(plugin->startprocessing());
    const auto silence = channels(2, std::vector<float>(256, 0.0f));
    std::vector<const float*> in{ silence[0].data(), silence[1].data() };
    auto out = silence;
    std::vector<float*> outs{ out[0].data(), out[1].data() };
    std::vector<claphost::outevent> produced;
    // Besides checking that nothing comes back, this moves transients away from the default of
    // 1.0, so loading the fresh state below has a change to undo.
    plugin->process(in.data(), outs.data(), 2, 256, { { 5, transientsid, 0.5 } }, &produced);
    EXPECT_TRUE(produced.empty()) << "the host's own value came back";

    plugin->clearcalls();
    ASSERT_TRUE(plugin->loadstate(*fresh));
    EXPECT_EQ(plugin->calls().flushrequests, 0);
    plugin->process(in.data(), outs.data(), 2, 256, {}, &produced);
    threshold = lastvalue(produced, thresholdid);
    ASSERT_NE(threshold, nullptr);
    EXPECT_EQ(threshold->value, 0.0);
    const auto* transients = lastvalue(produced, transientsid);
    ASSERT_NE(transients, nullptr);
    EXPECT_EQ(transients->value, 1.0);
}

// 401 loads with four values each make 1604 events. When they do not all fit, the flush may lose
// steps in between, but the last value it sends for a parameter must be the current one.
TEST_F(Session, ChangesBeyondTheQueueEndWithTheCurrentValues)
{
    auto source = create();
    source->flush({ { 0, thresholdid, 0.25 } });
    const auto quarter = source->savestate();
    source->flush({ { 0, thresholdid, 0.5 } });
    const auto half = source->savestate();

    // Four value events per load: far more than the queue holds between two flushes.
    auto plugin = create();
    for (int i = 0; i < 400; ++i)
        ASSERT_TRUE(plugin->loadstate(i % 2 == 0 ? *quarter : *half));
    // The loop ends on an odd index and so on the 0.5 state. This last load is a real change, and
    // it is the one that would be lost if a full queue simply dropped its newest events.
    ASSERT_TRUE(plugin->loadstate(*quarter));

    const auto events = plugin->flush();
    EXPECT_GE(events.size(), 1024u);
    const auto* threshold = lastvalue(events, thresholdid);
    ASSERT_NE(threshold, nullptr);
    EXPECT_EQ(threshold->value, 0.25);
    EXPECT_TRUE(plugin->flush().empty());
}

// A preset or state text may hold any finite number, and the program table keeps it; the host
// is told each parameter's own value, which is within 0..1, on every path such values come in:
// the preset-text extension (the renderer's --preset), a state loaded while idle, and one loaded
// while processing.
TEST_F(Session, HostsAreToldOnlyValuesWithin0And1)
{
    const std::string values = "5,-3,1.5,-0.5,";
    const std::string state = "0\n0\nWild\n0," + values + "\nKept\n0," + values + "\n";
    const double own[] = { 1.0, 0.0, 1.0, 0.0 };

    const auto expectown = [&](const std::vector<claphost::outevent>& events, claphost::instance& plugin,
                               const char* path) {
        SCOPED_TRACE(path);
        int told = 0;
        for (const auto& e : events)
        {
            if (e.type != CLAP_EVENT_PARAM_VALUE)
                continue;
            ++told;
            EXPECT_GE(e.value, 0.0) << "parameter " << e.param;
            EXPECT_LE(e.value, 1.0) << "parameter " << e.param;
        }
        EXPECT_GE(told, 4);
        for (const clap_id id : { thresholdid, releaseid, transientsid, restid })
        {
            EXPECT_EQ(plugin.value(id), own[id]) << "parameter " << id;
            const auto* last = lastvalue(events, id);
            ASSERT_NE(last, nullptr) << "parameter " << id;
            EXPECT_EQ(last->value, own[id]) << "parameter " << id;
        }
    };

    {
        auto plugin = create();
        const auto* text = plugin->extension<fernhollow_plugin_preset_text_t>(FERNHOLLOW_EXT_PRESET_TEXT);
        ASSERT_NE(text, nullptr);
        ASSERT_TRUE(text->apply(plugin->clap(), ("0," + values).c_str()));
        expectown(plugin->flush(), *plugin, "preset text");
    }
    {
        auto plugin = create();
        ASSERT_TRUE(plugin->loadstate(std::vector<uint8_t>(state.begin(), state.end())));
        expectown(plugin->flush(), *plugin, "state loaded while idle");
        // The program table keeps the numbers as they were read.
        const auto saved = plugin->savestate();
        ASSERT_TRUE(saved.has_value());
        EXPECT_NE(std::string(saved->begin(), saved->end()).find("Kept\n0," + values + "\n"), std::string::npos);
    }
    {
        auto plugin = create();
        ASSERT_TRUE(plugin->activate(48000.0, 1, 256));
        ASSERT_TRUE(plugin->startprocessing());
        auto audio = noise(2, 256);
        float* data[2] = { audio[0].data(), audio[1].data() };
        ASSERT_TRUE(plugin->loadstate(std::vector<uint8_t>(state.begin(), state.end())));
        std::vector<claphost::outevent> produced;
        plugin->process(data, data, 2, 256, {}, &produced);
        expectown(produced, *plugin, "state loaded while processing");
    }
}
