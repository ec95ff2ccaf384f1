// The key input as a host meets it: the second input port, its activation, and the Key switch.

#include "clapsession.h"

#include "clap_ext.h"

#include <cmath>
#include <string>

namespace
{
constexpr clap_id keyid = 4;

class Key : public withmodule
{
protected:
    std::unique_ptr<claphost::instance> started(uint32_t block = 256)
    {
        auto plugin = create();
        EXPECT_TRUE(plugin->activate(48000.0, 1, block));
        EXPECT_TRUE(plugin->startprocessing());
        return plugin;
    }
};

// Gains and a threshold at which the main signal opens some bins and not others, and the
// switch as asked; events at absolute sample positions.
std::vector<claphost::paramevent> settings(bool keyon)
{
    return { { 0, thresholdid, 0.2 },
             { 0, releaseid, 0.3 },
             { 0, transientsid, 0.9 },
             { 0, restid, 0.15 },
             { 0, keyid, keyon ? 1.0 : 0.0 } };
}

// As render, with a key port beside the main input: key channels read from their own arrays,
// or a null data pointer for the port when nullkey.
channels renderkeyed(claphost::instance& plugin, const channels& input, const channels& key, uint32_t block,
                     const std::vector<claphost::paramevent>& events, bool nullkey = false)
{
    const auto frames = (uint32_t) input[0].size();
    channels output = input;
    for (uint32_t start = 0; start < frames; start += block)
    {
        const uint32_t length = std::min(block, frames - start);
        std::vector<claphost::paramevent> local;
        for (auto e : events)
            if (e.time >= start && e.time < start + length)
            {
                e.time -= start;
                local.push_back(e);
            }
        std::vector<const float*> in;
        std::vector<float*> out;
        for (auto& channel : output)
        {
            in.push_back(channel.data() + start);
            out.push_back(channel.data() + start);
        }
        std::vector<const float*> keys;
        for (const auto& channel : key)
            keys.push_back(channel.data() + start);
        const auto status = plugin.process(in.data(), out.data(), (uint32_t) output.size(), length, local, nullptr,
                                           nullkey ? nullptr : keys.data(), (uint32_t) key.size());
        EXPECT_EQ(status, CLAP_PROCESS_CONTINUE);
    }
    return output;
}

channels silence(int count, int frames)
{
    return channels((size_t) count, std::vector<float>((size_t) frames, 0.0f));
}
}

TEST_F(Key, TheActivationExtensionLetsOnlyTheKeyBeLeftOut)
{
    auto plugin = create();
    for (const char* id : { CLAP_EXT_AUDIO_PORTS_ACTIVATION, CLAP_EXT_AUDIO_PORTS_ACTIVATION_COMPAT })
    {
        SCOPED_TRACE(id);
        const auto* activation = plugin->extension<clap_plugin_audio_ports_activation_t>(id);
        ASSERT_NE(activation, nullptr);
        EXPECT_TRUE(activation->can_activate_while_processing(plugin->clap()));
        EXPECT_TRUE(activation->set_active(plugin->clap(), true, 1, false, 32));
        EXPECT_TRUE(activation->set_active(plugin->clap(), true, 1, true, 0));
        // The main ports, ports that are not there, and 64-bit buffers are refused.
        EXPECT_FALSE(activation->set_active(plugin->clap(), true, 0, false, 32));
        EXPECT_FALSE(activation->set_active(plugin->clap(), false, 0, false, 32));
        EXPECT_FALSE(activation->set_active(plugin->clap(), true, 2, false, 32));
        EXPECT_FALSE(activation->set_active(plugin->clap(), true, 1, false, 64));
    }
    EXPECT_TRUE(plugin->calls().errors().empty());
}

// The cases that must sound as without a key, to the bit: Key off with a key, Key on with the
// port left out (its buffers hold zeros, as the host must give them), with no data, or with a
// layout other than mono or the main's, and Key on with the main signal itself as the key.
TEST_F(Key, WithoutAUsableKeyOrWithTheMainAsKeyTheOutputIsUnkeyed)
{
    const auto in = noise(2, 9000, 3);
    auto reference = started();
    const auto unkeyed = render(*reference, in, 256, settings(false));

    struct testcase
    {
        const char* name;
        bool keyon;
        channels key;
        bool deactivated;
        bool nullkey;
    };
    const testcase cases[] = {
        { "key off", false, silence(2, 9000), false, false },
        { "key port inactive", true, silence(2, 9000), true, false },
        { "no key data", true, silence(2, 9000), false, true },
        { "three key channels", true, silence(3, 9000), false, false },
        { "the main as key", true, in, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto plugin = create();
        if (c.deactivated)
        {
            const auto* activation =
                plugin->extension<clap_plugin_audio_ports_activation_t>(CLAP_EXT_AUDIO_PORTS_ACTIVATION);
            ASSERT_TRUE(activation->set_active(plugin->clap(), true, 1, false, 32));
        }
        ASSERT_TRUE(plugin->activate(48000.0, 1, 256));
        ASSERT_TRUE(plugin->startprocessing());
        EXPECT_EQ(renderkeyed(*plugin, in, c.key, 256, settings(c.keyon), c.nullkey), unkeyed);
        EXPECT_EQ(plugin->latency(), 1024u);
        EXPECT_TRUE(plugin->calls().errors().empty());
    }
}

// A silent key, mono or stereo, keeps every bin at the rest gain; the key is read at each
// sample's own place when automation splits the blocks, so the block size does not matter.
TEST_F(Key, ASilentKeyClosesEveryBinWhateverTheBlocks)
{
    const auto in = noise(2, 9000, 4);
    auto reference = started();
    const auto unkeyed = render(*reference, in, 256, settings(false));

    auto stereo = started();
    const auto keyed = renderkeyed(*stereo, in, silence(2, 9000), 256, settings(true));
    EXPECT_NE(keyed, unkeyed);
    // The rest gain (0.15) on everything but the never-gated Nyquist bin: well below the input.
    double inpower = 0.0, outpower = 0.0;
    for (size_t n = 2048; n < 9000; ++n)
    {
        inpower += (double) in[0][n - 1024] * in[0][n - 1024];
        outpower += (double) keyed[0][n] * keyed[0][n];
    }
    EXPECT_LT(outpower, 0.2 * 0.2 * inpower);

    auto mono = started();
    EXPECT_EQ(renderkeyed(*mono, in, silence(1, 9000), 256, settings(true)), keyed);

    // A key of noise, with the release moved halfway: blocks of 1000 against 256 (the events
    // split them at other places).
    const auto key = noise(2, 9000, 11);
    auto events = settings(true);
    events.push_back({ 4321, releaseid, 0.7 });
    auto large = create();
    ASSERT_TRUE(large->activate(48000.0, 1, 1000));
    ASSERT_TRUE(large->startprocessing());
    auto small = started();
    const auto a = renderkeyed(*large, in, key, 1000, events);
    EXPECT_EQ(a, renderkeyed(*small, in, key, 256, events));
    EXPECT_NE(a, renderkeyed(*started(), in, silence(2, 9000), 256, events));
}

// The switch travels in the state: on after a load of a state saved with it on.
TEST_F(Key, TheSwitchIsSavedAndRestored)
{
    auto plugin = started();
    renderkeyed(*plugin, noise(2, 512), silence(2, 512), 512, { { 0, keyid, 1.0 } });
    EXPECT_EQ(plugin->value(keyid), 1.0);
    const auto state = plugin->savestate();
    ASSERT_TRUE(state.has_value());

    auto other = create();
    ASSERT_TRUE(other->loadstate(*state));
    EXPECT_EQ(other->value(keyid), 1.0);
}
