// What a CLAP host gets beyond the other formats: modulation that is never a value, sleeping on
// silent input and waking as if processing had gone on, the remote-controls page, and ports
// the host configures.

#include "clapsession.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace
{
constexpr double rate = 48000.0;

// Hits: bursts of noise that die away, so that the gate opens and falls back.
channels hits(int frames, unsigned variant)
{
    // A new burst starts every 9000 samples, 187.5 ms at 48 kHz. Its envelope falls from 1 to
    // exp(-8999 / 1500), about 0.0025 or -52 dB, just before the next one.
    auto audio = noise(2, frames, variant);
    for (auto& channel : audio)
        for (size_t n = 0; n < channel.size(); ++n)
            channel[n] *= (float) std::exp(-(double) (n % 9000) / 1500.0);
    return audio;
}

// Always two channels, as joined and sleepyhost::run index them. The default is +0, and the sign
// matters: sleepyhost::run counts a block holding -0 as sound.
channels silence(int frames, float value = 0.0f)
{
    return channels(2, std::vector<float>((size_t) frames, value));
}

// Appends the parts in time, channel by channel. Each part needs at least two channels; further
// ones would be ignored.
channels joined(std::initializer_list<channels> parts)
{
    channels all(2);
    for (const auto& part : parts)
        for (size_t c = 0; c < 2; ++c)
            all[c].insert(all[c].end(), part[c].begin(), part[c].end());
    return all;
}

// Pools signal and error energy over all channels into one ratio, so an error energy of a
// billionth of the signal's gives 90 dB. Identical audio would divide by zero and returns 1000
// instead. The test audio must be at least as large as the reference, whose sizes drive the loops.
double snrdb(const channels& reference, const channels& test)
{
    double signal = 0, error = 0;
    for (size_t c = 0; c < reference.size(); ++c)
        for (size_t n = 0; n < reference[c].size(); ++n)
        {
            signal += (double) reference[c][n] * reference[c][n];
            const double d = (double) reference[c][n] - test[c][n];
            error += d * d;
        }
    return error == 0 ? 1000.0 : 10.0 * std::log10(signal / error);
}

// Exact comparison without tolerance, except that 0 and -0 count as equal, which the comparisons
// against continuously() rely on. A NaN on either side makes it false. The sizes come from a, so b
// must not be smaller.
bool same(const channels& a, const channels& b)
{
    for (size_t c = 0; c < a.size(); ++c)
        for (size_t n = 0; n < a[c].size(); ++n)
            if (a[c][n] != b[c][n])
                return false;
    return true;
}
}

class Extras : public withmodule
{
protected:
    // Returns a fresh instance ready for render. The checks are EXPECT rather than ASSERT because
    // a fatal assertion returns without a value, which this return type does not permit.
    std::unique_ptr<claphost::instance> started()
    {
        auto plugin = create();
        EXPECT_TRUE(plugin->activate(rate, 32, 512));
        EXPECT_TRUE(plugin->startprocessing());
        return plugin;
    }
};

//==============================================================================
// Modulation

TEST_F(Extras, EveryValueIsModulatableAndTheKeySwitchIsNot)
{
    auto plugin = create();
    const auto params = plugin->params();
    ASSERT_EQ(params.size(), 5u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_NE(params[i].flags & CLAP_PARAM_IS_MODULATABLE, 0u) << params[i].name;
    EXPECT_EQ(params[4].flags & CLAP_PARAM_IS_MODULATABLE, 0u);
    EXPECT_NE(params[4].flags & CLAP_PARAM_IS_STEPPED, 0u);
}

TEST_F(Extras, ModulationRendersAsTheValuePlusTheAmountWithinRange)
{
    struct row
    {
        clap_id param;
        double base, amount, sum;
    };
    const row rows[] = {
        { thresholdid, 0.3, 0.3, 0.6 },  { thresholdid, 0.5, -0.25, 0.25 }, { releaseid, 0.2, 0.3, 0.5 },
        { transientsid, 0.9, 0.5, 1.0 }, { restid, 0.4, -0.6, 0.0 },        { restid, 0.25, 0.5, 0.75 },
    };
    const auto input = hits(24000, 3);
    for (const auto& r : rows)
    {
        SCOPED_TRACE("param " + std::to_string(r.param) + ": " + std::to_string(r.base) + " + " +
                     std::to_string(r.amount));
        // A threshold that leaves some bins open and some closed, so every parameter is heard.
        std::vector<claphost::paramevent> common{ { 0, thresholdid, 0.3 }, { 0, restid, 0.25 } };
        auto modulated = common;
        modulated.push_back({ 0, r.param, r.base });
        modulated.push_back({ 0, r.param, r.amount, true });
        auto plain = common;
        plain.push_back({ 0, r.param, r.sum });

        auto a = started();
        auto b = started();
        const auto withmodulation = render(*a, input, 256, modulated);
        const auto withvalue = render(*b, input, 256, plain);
        EXPECT_TRUE(same(withmodulation, withvalue)) << snrdb(withvalue, withmodulation) << " dB";
        // The host's value is what it set.
        EXPECT_FLOAT_EQ((float) *a->value(r.param), (float) r.base);
    }
}

TEST_F(Extras, ModulationIsNeverAValue)
{
    const auto input = hits(16000, 5);
    const std::vector<claphost::paramevent> base{ { 0, thresholdid, 0.3 }, { 0, releaseid, 0.4 } };

    // The state of the same values, set without modulation.
    auto plain = started();
    render(*plain, input, 512, base);
    const auto plainstate = plain->savestate();

    // Modulated, and an instance with the sums as values: the same sound.
    auto plugin = started();
    auto reference = started();
    auto modulated = base;
    modulated.push_back({ 0, thresholdid, 0.3, true });
    modulated.push_back({ 0, releaseid, -0.2, true });
    std::vector<claphost::outevent> produced;
    {
        channels output = input;
        std::vector<const float*> in{ output[0].data(), output[1].data() };
        std::vector<float*> out{ output[0].data(), output[1].data() };
        plugin->process(in.data(), out.data(), 2, 512, modulated, &produced);
    }
    render(*reference,
           channels{ std::vector<float>(input[0].begin(), input[0].begin() + 512),
                     std::vector<float>(input[1].begin(), input[1].begin() + 512) },
           512, { { 0, thresholdid, 0.6 }, { 0, releaseid, 0.2 } });

    // Nothing came back to the host, the values are the host's own, and so is the state.
    for (const auto& e : produced)
        EXPECT_NE(e.type, CLAP_EVENT_PARAM_VALUE);
    EXPECT_FLOAT_EQ((float) *plugin->value(thresholdid), 0.3f);
    EXPECT_FLOAT_EQ((float) *plugin->value(releaseid), 0.4f);
    EXPECT_EQ(plugin->savestate(), plainstate);

    // The amount stays until reset, which drops it: from there on the plain values are heard.
    plugin->reset();
    reference->reset();
    EXPECT_TRUE(same(render(*plugin, input, 512), render(*reference, input, 512, base)));

    // A new activation drops it too.
    render(*plugin, input, 512, { { 0, thresholdid, 0.4, true } });
    for (auto* p : { plugin.get(), reference.get() })
    {
        p->stopprocessing();
        p->deactivate();
        ASSERT_TRUE(p->activate(rate, 32, 512));
        ASSERT_TRUE(p->startprocessing());
    }
    EXPECT_TRUE(same(render(*plugin, input, 512), render(*reference, input, 512)));
}

TEST_F(Extras, AModulationEventTakesEffectAtItsSample)
{
    const auto input = hits(12000, 7);
    auto a = started();
    auto b = started();
    // In the middle of a 1024-sample block.
    const auto modulated = render(*a, input, 1024, { { 0, thresholdid, 0.3 }, { 3300, thresholdid, 0.3, true } });
    const auto valued = render(*b, input, 1024, { { 0, thresholdid, 0.3 }, { 3300, thresholdid, 0.6 } });
    EXPECT_TRUE(same(modulated, valued));
}

//==============================================================================
// Sleeping on silence

namespace
{
// A host that stops calling the plug-in once it answers that it may sleep, while the input
// stays silent, and calls it again when sound comes. Returns the output as heard, and counts
// the blocks the plug-in ran and the ones it slept through.
struct sleepyhost
{
    channels output;
    // The counters add up over calls to run, while output is replaced by each, so a fresh host is
    // used for every measurement.
    int processed = 0;
    int skipped = 0;
    int sleeps = 0;
    // When true, silent blocks are announced through the input's constant mask. When false the
    // mask stays 0 and the plug-in must look at the samples.
    bool maskedzeros = true;

    // With honoursleep false every block is still processed, but the sleep answers are counted and
    // checked. The settings go out unshifted with the first block, so their times must lie inside
    // it.
    void run(claphost::instance& plugin, const channels& input, uint32_t block,
             const std::vector<claphost::paramevent>& settings, bool honoursleep = true)
    {
        output = input;
        bool asleep = false;
        for (uint32_t start = 0; start < input[0].size(); start += block)
        {
            const uint32_t length = std::min<uint32_t>(block, (uint32_t) input[0].size() - start);
            bool silent = true;
            // Silence is judged from the untouched input, since output is overwritten in place.
            // Every sample must be +0 in all channels.
            for (const auto& channel : input)
                for (uint32_t n = start; n < start + length; ++n)
                    silent = silent && channel[n] == 0.0f && ! std::signbit(channel[n]);
            // A skipped block leaves asleep set, so the sleep lasts until a block with sound
            // arrives; that block is processed whole, including any zeros before the sound.
            if (asleep && silent && honoursleep)
            {
                plugin.skip(length);
                for (auto& channel : output)
                    std::fill(channel.begin() + start, channel.begin() + start + length, 0.0f);
                ++skipped;
                continue;
            }
            // One bit for each channel: 3 is binary 11, both channels constant.
            plugin.inputconstantmask(silent && maskedzeros ? 3 : 0);
            std::vector<const float*> in{ output[0].data() + start, output[1].data() + start };
            std::vector<float*> out{ output[0].data() + start, output[1].data() + start };
            const auto status = plugin.process(in.data(), out.data(), 2, length,
                                               start == 0 ? settings : std::vector<claphost::paramevent>{});
            ++processed;
            asleep = status == CLAP_PROCESS_SLEEP;
            // A plug-in that may be left uncalled must have nothing more to say: the block it just
            // wrote has to be zero throughout and flagged constant in both channels, or stopping
            // here would cut a tail.
            if (asleep)
            {
                ++sleeps;
                EXPECT_EQ(plugin.outputconstantmask(), 3u);
                for (const auto& channel : output)
                    for (uint32_t n = start; n < start + length; ++n)
                        EXPECT_EQ(channel[n], 0.0f);
            }
        }
    }
};

// The same host that never lets the plug-in sleep: its silence is -0, which the plug-in takes
// for sound while the engine computes exactly what it computes for 0.
channels continuously(claphost::instance& plugin, channels input, uint32_t block,
                      const std::vector<claphost::paramevent>& settings)
{
    // The input is a copy, so the caller's audio keeps its +0. The comparison matches both zeros,
    // so every zero ends up as -0.
    for (auto& channel : input)
        for (auto& s : channel)
            if (s == 0.0f)
                s = -0.0f;
    return render(plugin, input, block, settings);
}
}

TEST_F(Extras, SilenceSleepsOnlyOnceTheOutputIsSilentAndWakesAsIfItHadNotSlept)
{
    // Sound, 3 s of silence, sound, at releases 0, 750 ms and 1500 ms.
    const auto input = joined({ hits(48000, 11), silence(144000), hits(48000, 12) });
    for (const char* release : { "0ms", "750ms", "1500ms" })
    {
        SCOPED_TRACE(release);
        auto plugin = started();
        auto reference = started();
        const double value = *plugin->texttovalue(releaseid, release);
        const std::vector<claphost::paramevent> settings{ { 0, thresholdid, 0.35 },
                                                          { 0, releaseid, value },
                                                          { 0, restid, 0.2 } };
        sleepyhost host;
        host.run(*plugin, input, 512, settings);
        const auto expected = continuously(*reference, input, 512, settings);

        EXPECT_GT(host.sleeps, 0);
        EXPECT_GT(host.skipped, 200) << "the host was not let off";
        EXPECT_GE(snrdb(expected, host.output), 90.0);
        // Nothing audible was cut: up to the first sleep the output is the continuous one.
        size_t lastsound = 0;
        for (const auto& channel : expected)
            for (size_t n = 48000; n < 48000 + 144000; ++n)
                if (channel[n] != 0.0f)
                    lastsound = std::max(lastsound, n);
        EXPECT_GT(lastsound, 48000u);
        EXPECT_LT(lastsound, 48000u + 2 * 1024 + 512);
        for (size_t c = 0; c < 2; ++c)
            for (size_t n = 0; n <= lastsound; ++n)
                ASSERT_EQ(host.output[c][n], expected[c][n]) << n;
    }
}

TEST_F(Extras, AHostThatKeepsCallingGetsTheContinuousOutputToTheBit)
{
    const auto input = joined({ hits(30000, 21), silence(60000), hits(30000, 22) });
    auto plugin = started();
    auto reference = started();
    const std::vector<claphost::paramevent> settings{ { 0, thresholdid, 0.35 }, { 0, releaseid, 0.6 } };
    sleepyhost host;
    host.maskedzeros = false; // zeros the plug-in has to find itself
    host.run(*plugin, input, 480, settings, false);
    // The silence covers 124 whole blocks of 480 samples, and more than 50 of them must be
    // answered with sleep.
    EXPECT_GT(host.sleeps, 50);
    EXPECT_EQ(host.skipped, 0);
    EXPECT_TRUE(same(host.output, continuously(*reference, input, 480, settings)));
}

TEST_F(Extras, WithoutSteadyTimeTheGatesHaveFallenBackOnWaking)
{
    // A sleep of unknown length is taken to be long enough for every bin to have fallen back:
    // after 70 s even the longest release has, in continuous processing too.
    const auto input = joined({ hits(30000, 31), silence(3282 * 1024), hits(30000, 32) });
    for (const char* release : { "0ms", "750ms", "1500ms" })
    {
        SCOPED_TRACE(release);
        auto plugin = started();
        auto reference = started();
        plugin->sendsteadytime(false);
        reference->sendsteadytime(false);
        const std::vector<claphost::paramevent> settings{ { 0, thresholdid, 0.35 },
                                                          { 0, releaseid, *plugin->texttovalue(releaseid, release) } };
        sleepyhost host;
        host.run(*plugin, input, 1024, settings);
        EXPECT_GT(host.skipped, 3000);
        EXPECT_TRUE(same(host.output, continuously(*reference, input, 1024, settings)));
    }
}

// Without steady time, a host that goes on calling after the plug-in said it may sleep shows
// that no time went missing: sound after 1 s of silence comes out as continuous processing
// gives it, bins still falling back, whether the silence is marked constant or not.
TEST_F(Extras, WithoutSteadyTimeAHostThatKeepsCallingGetsTheContinuousOutput)
{
    const auto input = joined({ hits(30000, 41), silence(48000), hits(30000, 42) });
    for (const char* release : { "0ms", "750ms", "1500ms" })
        for (const bool masked : { true, false })
        {
            SCOPED_TRACE(testing::Message() << release << (masked ? ", masked" : ", unmasked"));
            auto plugin = started();
            auto reference = started();
            plugin->sendsteadytime(false);
            reference->sendsteadytime(false);
            const std::vector<claphost::paramevent> settings{
                { 0, thresholdid, 0.35 }, { 0, releaseid, *plugin->texttovalue(releaseid, release) }, { 0, restid, 0.2 }
            };
            sleepyhost host;
            host.maskedzeros = masked;
            host.run(*plugin, input, 512, settings, false);
            EXPECT_GT(host.sleeps, 50);
            EXPECT_EQ(host.skipped, 0);
            EXPECT_GE(snrdb(continuously(*reference, input, 512, settings), host.output), 120.0);
        }
}

//==============================================================================
// Remote controls

TEST_F(Extras, OnePageHoldsTheFourParametersAndTheKeySwitch)
{
    auto plugin = create();
    for (const char* id : { "clap.remote-controls/2", "clap.remote-controls.draft/2" })
    {
        SCOPED_TRACE(id);
        const auto* controls = plugin->extension<clap_plugin_remote_controls_t>(id);
        ASSERT_NE(controls, nullptr);
        ASSERT_EQ(controls->count(plugin->clap()), 1u);
        clap_remote_controls_page_t page{};
        ASSERT_TRUE(controls->get(plugin->clap(), 0, &page));
        EXPECT_STREQ(page.page_name, "Fernhollow");
        EXPECT_FALSE(page.is_for_preset);
        const clap_id expected[8] = { thresholdid, releaseid,       transientsid,    restid,
                                      4,           CLAP_INVALID_ID, CLAP_INVALID_ID, CLAP_INVALID_ID };
        for (int k = 0; k < 8; ++k)
            EXPECT_EQ(page.param_ids[k], expected[k]) << k;
        EXPECT_FALSE(controls->get(plugin->clap(), 1, &page));
    }
}

//==============================================================================
// Configurable audio ports

TEST_F(Extras, AHostMayAskForAnyOfferedLayoutAndNothingElse)
{
    using request = clap_audio_port_configuration_request_t;
    const uint8_t fivepointone[6] = { CLAP_SURROUND_FL,  CLAP_SURROUND_FR, CLAP_SURROUND_FC,
                                      CLAP_SURROUND_LFE, CLAP_SURROUND_BL, CLAP_SURROUND_BR };
    const uint8_t shuffled[6] = { CLAP_SURROUND_FR,  CLAP_SURROUND_FL, CLAP_SURROUND_FC,
                                  CLAP_SURROUND_LFE, CLAP_SURROUND_BL, CLAP_SURROUND_BR };
    const clap_ambisonic_config_t acn{ CLAP_AMBISONIC_ORDERING_ACN, CLAP_AMBISONIC_NORMALIZATION_SN3D };
    const clap_ambisonic_config_t fuma{ CLAP_AMBISONIC_ORDERING_FUMA, CLAP_AMBISONIC_NORMALIZATION_MAXN };
    struct row
    {
        const char* what;
        std::vector<request> requests;
        bool ok;
        uint32_t channels; // after applying, when ok
        const char* type;
    };
    const row rows[] = {
        { "5.1 both sides",
          { { true, 0, 6, CLAP_PORT_SURROUND, fivepointone }, { false, 0, 6, CLAP_PORT_SURROUND, fivepointone } },
          true,
          6,
          CLAP_PORT_SURROUND },
        { "mono both sides",
          { { true, 0, 1, CLAP_PORT_MONO, nullptr }, { false, 0, 1, CLAP_PORT_MONO, nullptr } },
          true,
          1,
          CLAP_PORT_MONO },
        { "first-order ambisonics",
          { { true, 0, 4, CLAP_PORT_AMBISONIC, &acn }, { false, 0, 4, CLAP_PORT_AMBISONIC, &acn } },
          true,
          4,
          CLAP_PORT_AMBISONIC },
        { "the current layout on one side", { { false, 0, 2, CLAP_PORT_STEREO, nullptr } }, true, 2, CLAP_PORT_STEREO },
        { "another layout on one side only", { { true, 0, 6, CLAP_PORT_SURROUND, fivepointone } }, false, 0, nullptr },
        { "different sides",
          { { true, 0, 2, CLAP_PORT_STEREO, nullptr }, { false, 0, 1, CLAP_PORT_MONO, nullptr } },
          false,
          0,
          nullptr },
        { "a channel order not offered",
          { { true, 0, 6, CLAP_PORT_SURROUND, shuffled }, { false, 0, 6, CLAP_PORT_SURROUND, shuffled } },
          false,
          0,
          nullptr },
        { "ambisonics in FuMa order",
          { { true, 0, 4, CLAP_PORT_AMBISONIC, &fuma }, { false, 0, 4, CLAP_PORT_AMBISONIC, &fuma } },
          false,
          0,
          nullptr },
        { "eleven channels",
          { { true, 0, 11, CLAP_PORT_SURROUND, nullptr }, { false, 0, 11, CLAP_PORT_SURROUND, nullptr } },
          false,
          0,
          nullptr },
        { "a second port", { { true, 1, 2, CLAP_PORT_STEREO, nullptr } }, false, 0, nullptr },
        { "one side twice",
          { { true, 0, 2, CLAP_PORT_STEREO, nullptr }, { true, 0, 2, CLAP_PORT_STEREO, nullptr } },
          false,
          0,
          nullptr },
    };
    for (const char* id : { "clap.configurable-audio-ports/1", "clap.configurable-audio-ports.draft1" })
        for (const auto& r : rows)
        {
            SCOPED_TRACE(std::string(id) + ": " + r.what);
            auto plugin = create();
            const auto* ports = plugin->extension<clap_plugin_configurable_audio_ports_t>(id);
            ASSERT_NE(ports, nullptr);
            const auto count = (uint32_t) r.requests.size();
            EXPECT_EQ(ports->can_apply_configuration(plugin->clap(), r.requests.data(), count), r.ok);
            EXPECT_EQ(ports->apply_configuration(plugin->clap(), r.requests.data(), count), r.ok);
            const auto in = plugin->ports(true);
            const auto out = plugin->ports(false);
            ASSERT_EQ(in.size(), 2u);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(in[1].channel_count, in[0].channel_count);
            // Applied as choosing the matching config is; refused, nothing changed.
            EXPECT_EQ(in[0].channel_count, r.ok ? r.channels : 2u);
            EXPECT_EQ(out[0].channel_count, r.ok ? r.channels : 2u);
            EXPECT_STREQ(out[0].port_type, r.ok ? r.type : CLAP_PORT_STEREO);
            // The next activation prepares for it and processes every channel.
            ASSERT_TRUE(plugin->activate(rate, 32, 256));
            EXPECT_FALSE(ports->can_apply_configuration(plugin->clap(), r.requests.data(), count))
                << "applied while active";
            ASSERT_TRUE(plugin->startprocessing());
            const auto audio = noise((int) out[0].channel_count, 4096, 9);
            const auto rendered = render(*plugin, audio, 256, { { 0, transientsid, 1.0 }, { 0, restid, 1.0 } });
            for (size_t c = 0; c < rendered.size(); ++c)
                EXPECT_NEAR(rendered[c][3000], audio[c][3000 - 1024], 0.002f) << "channel " << c;
        }
}
