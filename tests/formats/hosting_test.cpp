// The built VST3 and LV2 bundles, loaded through JUCE's own plug-in hosting the way a host
// loads them: what each format shows of the plug-in, and that audio runs through it.

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace juce
{
// JUCE's message loop step on Linux: defined in juce_events, not declared in its headers.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace
{
// The bundles under test and the LV2 URI, given on the command line by ctest.
juce::String vst3bundle;
juce::String lv2bundle;
juce::String lv2uri;

constexpr double samplerate = 48000.0;
constexpr int blocksize = 512;
constexpr int latency = 1024;

const juce::String parameternames[] = { "Threshold", "Release", "Transients", "The rest" };
const float parameterdefaults[] = { 0.0f, 0.0f, 1.0f, 0.0f };

// Lets the host's message loop run until `done` or the time is up, as a host's event loop
// runs between its calls into a plug-in (runDispatchLoopUntil needs modal loops, which are
// off here).
void runmessages(const std::function<bool()>& done, int milliseconds)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) milliseconds;
    while (! done() && juce::Time::getMillisecondCounter() < end)
        if (! juce::dispatchNextMessageOnSystemQueue(true))
            juce::Thread::sleep(1);
}

class formathost : public ::testing::TestWithParam<std::string>
{
protected:
    bool isvst3() const { return GetParam() == "VST3"; }

    void SetUp() override
    {
        juce::String identifier;
        if (isvst3())
        {
            format = std::make_unique<juce::VST3PluginFormat>();
            identifier = vst3bundle;
        }
        else
        {
            // An LV2 host finds plug-ins by URI in the bundles on its search path.
            format = std::make_unique<juce::LV2PluginFormat>();
            const auto uris = format->searchPathsForPlugins(
                juce::FileSearchPath(juce::File(lv2bundle).getParentDirectory().getFullPathName()), false, false);
            ASSERT_TRUE(uris.contains(lv2uri)) << "URIs found: " << uris.joinIntoString(", ");
            identifier = lv2uri;
        }
        ASSERT_TRUE(identifier.isNotEmpty()) << "no bundle given for " << GetParam();

        format->findAllTypesForFile(found, identifier);
        ASSERT_EQ(found.size(), 1) << identifier;

        juce::String error;
        plugin = format->createInstanceFromDescription(*found[0], samplerate, blocksize, error);
        ASSERT_NE(plugin, nullptr) << error;
    }

    void TearDown() override
    {
        if (plugin != nullptr)
            plugin->releaseResources();
        plugin.reset();
    }

    // The four values and the Key switch.
    size_t ownparametercount() const { return 5u; }

    // The plug-in's own parameters, without those a format wrapper adds.
    std::vector<juce::AudioProcessorParameter*> ownparameters() const
    {
        std::vector<juce::AudioProcessorParameter*> own;
        for (auto* p : plugin->getParameters())
            if (p != plugin->getBypassParameter() && p->getName(64) != "Program")
                own.push_back(p);
        return own;
    }

    std::unique_ptr<juce::AudioPluginFormat> format;
    juce::OwnedArray<juce::PluginDescription> found;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
};

TEST_P(formathost, describesitself)
{
    const auto& d = *found[0];
    EXPECT_EQ(d.name, "Fernhollow");
    EXPECT_EQ(d.manufacturerName, "quillmoss");
    EXPECT_EQ(d.pluginFormatName, juce::String(GetParam()));
    EXPECT_FALSE(d.isInstrument);
    // LV2's key inputs are always there; VST3's key bus is off until a host turns it on.
    EXPECT_EQ(d.numInputChannels, isvst3() ? 2 : 4);
    EXPECT_EQ(d.numOutputChannels, 2);
    if (! isvst3())
        EXPECT_EQ(d.fileOrIdentifier, lv2uri);

    EXPECT_EQ(plugin->getName(), "Fernhollow");
    EXPECT_FALSE(plugin->acceptsMidi());
    EXPECT_FALSE(plugin->producesMidi());
}

TEST_P(formathost, showsfourparameterswiththeirdefaults)
{
    const auto own = ownparameters();
    ASSERT_EQ(own.size(), ownparametercount());
    // VST3 shows the Key switch after the four values, off.
    if (isvst3())
    {
        EXPECT_EQ(own[4]->getName(64), "Key");
        EXPECT_EQ(own[4]->getValue(), 0.0f);
        EXPECT_EQ(own[4]->getCurrentValueAsText(), "Off");
    }

    // LV2 gives parameters no order (JUCE's LV2 host sorts them), so find each by name.
    for (int i = 0; i < 4; ++i)
    {
        const auto at =
            std::find_if(own.begin(), own.end(), [i](auto* p) { return p->getName(64) == parameternames[i]; });
        ASSERT_NE(at, own.end()) << parameternames[i];
        EXPECT_FLOAT_EQ((*at)->getDefaultValue(), parameterdefaults[i]) << parameternames[i];
        EXPECT_FLOAT_EQ((*at)->getValue(), parameterdefaults[i]) << parameternames[i];
        if (isvst3())
            EXPECT_EQ(at - own.begin(), i) << parameternames[i];
    }

    // What the VST3 wrapper adds besides: the bypass switch and the program list.
    if (isvst3())
    {
        EXPECT_NE(plugin->getBypassParameter(), nullptr);
        EXPECT_EQ(plugin->getParameters().size(), 7);
    }
}

// What only VST3 carries. LV2 has no value texts for continuous parameters (a host shows
// numbers there), and an LV2 plug-in's ports are fixed in its description.
class vst3host : public formathost
{
};

TEST_P(vst3host, parametertextsgobothways)
{
    const auto& params = plugin->getParameters();
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(params[i]->getName(64), parameternames[i]);

    struct textcase
    {
        int parameter;
        float value;
        const char* text;
    };
    const textcase cases[] = {
        { 0, 0.0f, "-96.00dB" }, { 1, 0.0f, "0ms" },    { 2, 1.0f, "0.00dB" },  { 3, 0.0f, "Off" },
        { 0, 1.0f, "21.60dB" },  { 1, 1.0f, "1500ms" }, { 2, 0.5f, "-6.02dB" }, { 1, 0.5f, "375ms" },
    };
    for (const auto& c : cases)
    {
        auto* p = params[c.parameter];
        EXPECT_EQ(p->getText(c.value, 1024), c.text) << parameternames[c.parameter] << " at " << c.value;
        // A text the host shows reads back as a value that shows the same text.
        EXPECT_EQ(p->getText(p->getValueForText(c.text), 1024), c.text) << parameternames[c.parameter];
    }

    // The defaults as a host shows them when it opens the plug-in.
    const char* defaults[4] = { "-96.00dB", "0ms", "0.00dB", "Off" };
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(params[i]->getCurrentValueAsText(), defaults[i]) << parameternames[i];
}

TEST_P(formathost, acceptsstereoinandout)
{
    // The key is a second input bus.
    EXPECT_EQ(plugin->getBusCount(true), 2);
    EXPECT_EQ(plugin->getBusCount(false), 1);
    EXPECT_EQ(plugin->getMainBusNumInputChannels(), 2);
    EXPECT_EQ(plugin->getMainBusNumOutputChannels(), 2);

    juce::AudioProcessor::BusesLayout stereo;
    stereo.inputBuses.add(juce::AudioChannelSet::stereo());
    // An LV2 plug-in's ports are fixed: its key pair is always a stereo bus.
    stereo.inputBuses.add(isvst3() ? juce::AudioChannelSet::disabled() : juce::AudioChannelSet::stereo());
    stereo.outputBuses.add(juce::AudioChannelSet::stereo());
    EXPECT_TRUE(plugin->checkBusesLayoutSupported(stereo));
}

// A host may ask the plug-in's own processor for the latency before it activates anything
// (Carla asks once, there); JUCE's hosting asks only while preparing, so the test asks the
// plug-in's IAudioProcessor itself.
TEST_P(vst3host, reportsthelatencybeforeactivation)
{
    struct visitor : juce::ExtensionsVisitor
    {
        void visitVST3Client(const VST3Client& client) override { component = client.getIComponentPtr(); }
        Steinberg::Vst::IComponent* component = nullptr;
    } found;
    plugin->getExtensions(found);
    ASSERT_NE(found.component, nullptr);
    Steinberg::Vst::IAudioProcessor* processor = nullptr;
    ASSERT_EQ(found.component->queryInterface(Steinberg::Vst::IAudioProcessor::iid, (void**) &processor),
              Steinberg::kResultOk);
    ASSERT_NE(processor, nullptr);
    EXPECT_EQ(processor->getLatencySamples(), (Steinberg::uint32) latency);
    processor->release();
}

// The key as a host meets it: a second input bus, off until the host turns it on (in VST3 an
// auxiliary one, mono or the main's layout; in LV2 the optional side-chain pair); with
// Key on, its channels (after the main's in JUCE's buffer) gate the main signal, and the main
// signal as its own key sounds as without one.
TEST_P(formathost, thekeyisasecondinputbus)
{
    ASSERT_EQ(plugin->getBusCount(true), 2);
    EXPECT_TRUE(plugin->getBus(true, 0)->isMain());
    EXPECT_FALSE(plugin->getBus(true, 1)->isMain());
    // Off until the host turns it on, in both formats (JUCE's LV2 host takes optional
    // side-chain ports so).
    EXPECT_FALSE(plugin->getBus(true, 1)->isEnabled());

    auto layoutwith = [](juce::AudioChannelSet key) {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(juce::AudioChannelSet::stereo());
        layout.inputBuses.add(key);
        layout.outputBuses.add(juce::AudioChannelSet::stereo());
        return layout;
    };
    if (isvst3())
    {
        EXPECT_EQ(plugin->getBus(true, 0)->getName(), "Input");
        EXPECT_EQ(plugin->getBus(true, 1)->getName(), "Key");
        EXPECT_TRUE(plugin->checkBusesLayoutSupported(layoutwith(juce::AudioChannelSet::mono())));
        EXPECT_FALSE(plugin->checkBusesLayoutSupported(layoutwith(juce::AudioChannelSet::create5point1())));
    }
    EXPECT_TRUE(plugin->checkBusesLayoutSupported(layoutwith(juce::AudioChannelSet::stereo())));

    // Noise through an instance with a stereo key bus: key off, a silent key, the main as key.
    const int blocks = 20;
    juce::Random random(5);
    std::vector<float> noise[2];
    for (auto& channel : noise)
        for (int n = 0; n < blocks * blocksize; ++n)
            channel.push_back(random.nextFloat() - 0.5f);
    enum class keying
    {
        off,
        silence,
        main
    };
    auto rendered = [&](keying how) {
        juce::String error;
        auto instance = format->createInstanceFromDescription(*found[0], samplerate, blocksize, error);
        EXPECT_NE(instance, nullptr) << error;
        std::vector<float> out;
        if (instance == nullptr)
            return out;
        EXPECT_TRUE(instance->setBusesLayout(layoutwith(juce::AudioChannelSet::stereo())));
        EXPECT_EQ(instance->getTotalNumInputChannels(), 4);
        instance->prepareToPlay(samplerate, blocksize);
        // By name: JUCE's LV2 host sorts the parameters. LV2's controls are in the ports'
        // units; a host's normalised value covers each port's range.
        const std::pair<const char*, float> values[] = { { "Threshold", isvst3() ? 0.2f : 0.5f },
                                                         { "Release", 0.3f },
                                                         { "Transients", 0.9f },
                                                         { "The rest", 0.6f },
                                                         { "Key", how == keying::off ? 0.0f : 1.0f } };
        int set = 0;
        for (auto* p : instance->getParameters())
            for (const auto& [name, value] : values)
                if (p->getName(64) == name)
                {
                    p->setValueNotifyingHost(value);
                    ++set;
                }
        EXPECT_EQ(set, 5);

        juce::AudioBuffer<float> buffer(4, blocksize);
        juce::MidiBuffer midi;
        for (int b = 0; b < blocks; ++b)
        {
            for (int c = 0; c < 2; ++c)
                for (int n = 0; n < blocksize; ++n)
                {
                    const float x = noise[c][(size_t) (b * blocksize + n)];
                    buffer.setSample(c, n, x);
                    buffer.setSample(c + 2, n, how == keying::main ? x : 0.0f);
                }
            instance->processBlock(buffer, midi);
            out.insert(out.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + blocksize);
        }
        instance->releaseResources();
        return out;
    };
    const auto unkeyed = rendered(keying::off);
    ASSERT_EQ(unkeyed.size(), (size_t) (blocks * blocksize));
    EXPECT_EQ(rendered(keying::main), unkeyed);
    const auto closed = rendered(keying::silence);
    ASSERT_EQ(closed.size(), unkeyed.size());
    // Every bin at the rest gain, the never-gated Nyquist bin aside: below the unkeyed output.
    double openpower = 0.0, outpower = 0.0;
    for (size_t n = 2048; n < closed.size(); ++n)
    {
        openpower += (double) unkeyed[n] * unkeyed[n];
        outpower += (double) closed[n] * closed[n];
    }
    EXPECT_LT(outpower, 0.5 * openpower);
    EXPECT_GT(outpower, 0.0);
}

TEST_P(vst3host, layoutcheckreachestheplugin)
{
    struct layoutcase
    {
        juce::AudioChannelSet in, out;
        bool accepted;
    };
    const layoutcase cases[] = {
        { juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono(), true },
        { juce::AudioChannelSet::mono(), juce::AudioChannelSet::stereo(), false },
        { juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo(), true },
    };
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(c.in);
        layout.inputBuses.add(juce::AudioChannelSet::disabled());
        layout.outputBuses.add(c.out);
        EXPECT_EQ(plugin->checkBusesLayoutSupported(layout), c.accepted)
            << c.in.getDescription() << " to " << c.out.getDescription();
    }
}

TEST_P(formathost, reportslatencyafterpreparation)
{
    plugin->setPlayConfigDetails(2, 2, samplerate, blocksize);
    plugin->prepareToPlay(samplerate, blocksize);

    // An LV2 plug-in reports its latency through an output port, which a run writes; a VST3
    // plug-in tells its host through a restart request that arrives on the message thread.
    juce::AudioBuffer<float> buffer(2, blocksize);
    buffer.clear();
    juce::MidiBuffer midi;
    plugin->processBlock(buffer, midi);
    runmessages([this] { return plugin->getLatencySamples() != 0; }, 2000);

    EXPECT_EQ(plugin->getLatencySamples(), latency);
}

// With the default parameters every bin but DC lies above the threshold and passes at full
// gain, so a sine comes out whole, late by the latency; the first hop is silence.
TEST_P(formathost, passesasinedelayedbythelatency)
{
    plugin->setPlayConfigDetails(2, 2, samplerate, blocksize);
    plugin->prepareToPlay(samplerate, blocksize);

    const int blocks = 24;
    const int total = blocks * blocksize;
    const double w = 2.0 * juce::MathConstants<double>::pi * 1000.0 / samplerate;
    auto input = [w](int channel, int n) {
        // The right channel a quarter turn later, so that swapped channels show.
        return (float) (0.5 * std::sin(w * n + (channel == 1 ? 0.5 * juce::MathConstants<double>::pi : 0.0)));
    };

    std::vector<float> output[2] = { std::vector<float>((size_t) total), std::vector<float>((size_t) total) };
    juce::AudioBuffer<float> buffer(2, blocksize);
    juce::MidiBuffer midi;
    for (int b = 0; b < blocks; ++b)
    {
        for (int c = 0; c < 2; ++c)
            for (int n = 0; n < blocksize; ++n)
                buffer.setSample(c, n, input(c, b * blocksize + n));
        plugin->processBlock(buffer, midi);
        for (int c = 0; c < 2; ++c)
            std::copy(buffer.getReadPointer(c), buffer.getReadPointer(c) + blocksize,
                      output[c].begin() + b * blocksize);
    }

    for (int c = 0; c < 2; ++c)
    {
        for (int n = 0; n < 512; ++n)
            ASSERT_EQ(output[c][(size_t) n], 0.0f) << "channel " << c << " sample " << n;

        // From the first frame that holds nothing but signal on, the output is the input
        // of one latency before.
        float worst = 0.0f;
        int worstat = -1;
        for (int n = 2 * latency; n < total; ++n)
        {
            const float e = std::abs(output[c][(size_t) n] - input(c, n - latency));
            if (e > worst)
            {
                worst = e;
                worstat = n;
            }
        }
        EXPECT_LT(worst, 2e-3f) << "channel " << c << ", worst at sample " << worstat;
    }
}

// What a host shows after running the plug-in, and after loading a saved state into a new
// instance: the values the plug-in holds. An LV2 host learns them only from the plug-in's
// messages, so this is the path by which an LV2 host's controls follow a session load.
TEST_P(formathost, showsthevaluesofaloadedstate)
{
    const float chosen[] = { 0.5f, 0.25f, 0.75f, 0.125f };
    auto byname = [](const std::vector<juce::AudioProcessorParameter*>& own, int i) {
        const auto at =
            std::find_if(own.begin(), own.end(), [i](auto* p) { return p->getName(64) == parameternames[i]; });
        return at != own.end() ? *at : nullptr;
    };
    auto runblock = [](juce::AudioPluginInstance& instance) {
        juce::AudioBuffer<float> buffer(2, blocksize);
        buffer.clear();
        juce::MidiBuffer midi;
        instance.processBlock(buffer, midi);
    };

    plugin->setPlayConfigDetails(2, 2, samplerate, blocksize);
    plugin->prepareToPlay(samplerate, blocksize);
    runblock(*plugin);
    const auto own = ownparameters();
    ASSERT_EQ(own.size(), ownparametercount());
    for (int i = 0; i < 4; ++i)
    {
        auto* p = byname(own, i);
        ASSERT_NE(p, nullptr) << parameternames[i];
        EXPECT_FLOAT_EQ(p->getValue(), parameterdefaults[i]) << parameternames[i] << " after the first block";
        p->setValueNotifyingHost(chosen[i]);
    }
    runblock(*plugin);
    juce::MemoryBlock state;
    plugin->getStateInformation(state);
    ASSERT_GT(state.getSize(), 0u);

    juce::String error;
    auto loaded = format->createInstanceFromDescription(*found[0], samplerate, blocksize, error);
    ASSERT_NE(loaded, nullptr) << error;
    loaded->setPlayConfigDetails(2, 2, samplerate, blocksize);
    loaded->prepareToPlay(samplerate, blocksize);
    loaded->setStateInformation(state.getData(), (int) state.getSize());
    runblock(*loaded);

    std::vector<juce::AudioProcessorParameter*> loadedown;
    for (auto* p : loaded->getParameters())
        if (p != loaded->getBypassParameter() && p->getName(64) != "Program")
            loadedown.push_back(p);
    ASSERT_EQ(loadedown.size(), ownparametercount());
    auto showsloaded = [&] {
        for (int i = 0; i < 4; ++i)
            if (auto* p = byname(loadedown, i); p == nullptr || std::abs(p->getValue() - chosen[i]) > 1e-6f)
                return false;
        return true;
    };
    runmessages(showsloaded, 2000);
    for (int i = 0; i < 4; ++i)
    {
        auto* p = byname(loadedown, i);
        ASSERT_NE(p, nullptr) << parameternames[i];
        EXPECT_NEAR(p->getValue(), chosen[i], 1e-6f) << parameternames[i] << " after the state load";
    }
    loaded->releaseResources();
}

const auto formatname = [](const ::testing::TestParamInfo<std::string>& info) { return info.param; };
INSTANTIATE_TEST_SUITE_P(bundle, formathost, ::testing::Values("VST3", "LV2"), formatname);
INSTANTIATE_TEST_SUITE_P(bundle, vst3host, ::testing::Values("VST3"), formatname);
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i + 1 < argc; ++i)
    {
        const juce::String option(argv[i]);
        if (option == "--vst3")
            vst3bundle = argv[++i];
        else if (option == "--lv2")
            lv2bundle = argv[++i];
        else if (option == "--lv2-uri")
            lv2uri = argv[++i];
    }

    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
