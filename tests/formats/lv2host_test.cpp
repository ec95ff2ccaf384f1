// The LV2 binary driven by a bare host of our own, with nothing but the LV2 headers: the ports
// with the description's defaults, the latency port, control values taking effect, the state
// interface, presets, and the features and options hosts pass or leave out. The parameter
// values the plug-in runs with are read back from its saved state, whose current program
// holds them.

#include "alloccount.h"

#include <gtest/gtest.h>

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
// The bundle and the plug-in's URI, given on the command line by ctest.
std::string bundle;
std::string pluginuri;

constexpr double samplerate = 44100.0;
constexpr uint32_t blocksize = 512;
constexpr uint32_t latency = 1024;

enum port : uint32_t
{
    inleft,
    inright,
    outleft,
    outright,
    threshold,
    release,
    transients,
    rest,
    latencyport,
    keyleft,
    keyright,
    keyswitch,
    portcount
};

// The description's defaults: the threshold's floor, 0 ms, 0 dB and Off.
constexpr float defaultports[4] = { -96.0f, 0.0f, 0.0f, -96.0f };

// The host's URI map, shared by every instance as in a real host.
struct urimap
{
    LV2_URID map(const char* uri)
    {
        const auto at = ids.find(uri);
        if (at != ids.end())
            return at->second;
        names.push_back(uri);
        return ids[uri] = (LV2_URID) names.size();
    }

    std::map<std::string, LV2_URID> ids;
    std::vector<std::string> names;
    LV2_URID_Map feature{ this, [](LV2_URID_Map_Handle self, const char* uri) {
                             return static_cast<urimap*>(self)->map(uri);
                         } };
};

urimap uris;

// The host's log: every line the plug-in writes, with its type.
struct hostlog
{
    std::vector<std::pair<LV2_URID, std::string>> lines;

    static int vprint(LV2_Log_Handle self, LV2_URID type, const char* format, va_list args)
    {
        char text[1024];
        const int n = std::vsnprintf(text, sizeof text, format, args);
        static_cast<hostlog*>(self)->lines.emplace_back(type, text);
        return n;
    }
    static int print(LV2_Log_Handle self, LV2_URID type, const char* format, ...)
    {
        va_list args;
        va_start(args, format);
        const int n = vprint(self, type, format, args);
        va_end(args);
        return n;
    }

    LV2_Log_Log feature{ this, print, vprint };
};

const LV2_Descriptor* descriptor()
{
    static const LV2_Descriptor* d = [] {
        void* library = dlopen((bundle + "/libFernhollow.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return (const LV2_Descriptor*) nullptr;
        auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(library, "lv2_descriptor"));
        return entry != nullptr ? entry(0) : nullptr;
    }();
    return d;
}

// A state as a host keeps it: each property's bytes and type.
struct savedstate
{
    std::map<uint32_t, std::pair<std::string, uint32_t>> properties;

    static LV2_State_Status store(LV2_State_Handle self, uint32_t key, const void* value, size_t size, uint32_t type,
                                  uint32_t)
    {
        static_cast<savedstate*>(self)->properties[key] = { std::string(static_cast<const char*>(value), size), type };
        return LV2_STATE_SUCCESS;
    }

    static const void* retrieve(LV2_State_Handle self, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags)
    {
        const auto& p = static_cast<savedstate*>(self)->properties;
        const auto at = p.find(key);
        if (at == p.end())
            return nullptr;
        *size = at->second.first.size();
        *type = at->second.second;
        *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
        return at->second.first.data();
    }

    // The processor's state text, under the plug-in's own key.
    std::string text() const
    {
        const auto at = properties.find(uris.map((pluginuri + "#state").c_str()));
        return at != properties.end() ? at->second.first : std::string();
    }
};

// The current program and the four values it holds, from a state text.
struct current
{
    int program = -1;
    std::vector<float> values;
};

current readstate(const std::string& text)
{
    current c;
    std::istringstream in(text.c_str());
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    c.program = std::stoi(line);
    for (int p = 0; p <= c.program; ++p)
    {
        std::getline(in, line); // name
        std::getline(in, line); // preset text: format, then the values
    }
    std::istringstream fields(line);
    std::string field;
    std::getline(fields, field, ',');
    while (std::getline(fields, field, ','))
        c.values.push_back(std::stof(field));
    return c;
}

// How a host gives the maximum block length: the option's atom type and size, or none.
struct blockoption
{
    const char* type;
    uint32_t size;
    int64_t value;
};

// One instance with all ports connected to the host's buffers, the controls at the
// description's defaults.
class lv2instance
{
public:
    // With `withfeatures` false the host passes no features at all.
    explicit lv2instance(blockoption option = { LV2_ATOM__Int, sizeof(int32_t), blocksize }, bool withfeatures = true,
                         bool connectfirst = true, double rate = samplerate)
    {
        maxblock = option.value;
        options[0] = { LV2_OPTIONS_INSTANCE,  0,        uris.map(LV2_BUF_SIZE__maxBlockLength), option.size,
                       uris.map(option.type), &maxblock };
        options[1] = { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr };
        const LV2_Feature* features[] = { &mapfeature, &boundedfeature, &optionsfeature, &logfeature, nullptr };

        std::copy(std::begin(defaultports), std::end(defaultports), controls);
        handle = d.instantiate(&d, rate, (bundle + "/").c_str(), withfeatures ? features : nullptr);
        if (handle != nullptr && connectfirst)
            connect();
    }

    ~lv2instance()
    {
        if (handle != nullptr)
            d.cleanup(handle);
    }

    // Every port, or (before a run, whose buffers may have moved) the audio ports only.
    void connect(bool audioonly = false)
    {
        void* ports[portcount] = { in[0].data(), in[1].data(), out[0].data(), out[1].data(), &controls[0],
                                   &controls[1], &controls[2], &controls[3],  &latencyvalue };
        for (uint32_t p = 0; p < (audioonly ? (uint32_t) threshold : (uint32_t) portcount); ++p)
            d.connect_port(handle, p, ports[p]);
    }

    // One block: `input` (the same on both channels) in, the left output returned.
    std::vector<float> run(const std::vector<float>& input = std::vector<float>(blocksize, 0.0f))
    {
        const auto frames = (uint32_t) input.size();
        for (auto& channel : in)
            channel = input;
        for (auto& channel : out)
            channel.assign(frames, 1.0f);
        connect(true);
        d.run(handle, frames);
        return out[0];
    }

    savedstate save() const
    {
        savedstate state;
        EXPECT_EQ(stateinterface().save(handle, savedstate::store, &state, LV2_STATE_IS_POD, nullptr),
                  LV2_STATE_SUCCESS);
        return state;
    }

    LV2_State_Status restore(savedstate& state)
    {
        return stateinterface().restore(handle, savedstate::retrieve, &state, 0, nullptr);
    }

    // What the plug-in runs with now.
    current now() const { return readstate(save().text()); }

    const LV2_State_Interface& stateinterface() const
    {
        return *static_cast<const LV2_State_Interface*>(d.extension_data(LV2_STATE__interface));
    }

    const LV2_Descriptor& d = *descriptor();
    LV2_Handle handle = nullptr;
    float controls[4] = {};
    float latencyvalue = -1.0f;
    hostlog log;

private:
    int64_t maxblock = 0;
    LV2_Options_Option options[2] = {};
    LV2_Feature mapfeature{ LV2_URID__map, &uris.feature };
    LV2_Feature boundedfeature{ LV2_BUF_SIZE__boundedBlockLength, nullptr };
    LV2_Feature optionsfeature{ LV2_OPTIONS__options, options };
    LV2_Feature logfeature{ LV2_LOG__log, &log.feature };

    std::vector<float> in[2] = { std::vector<float>(blocksize), std::vector<float>(blocksize) };
    std::vector<float> out[2] = { std::vector<float>(blocksize), std::vector<float>(blocksize) };
};

// Runs `input` through the instance in blocks of `block` samples, the left output returned.
std::vector<float> runall(lv2instance& plugin, const std::vector<float>& input, size_t block)
{
    std::vector<float> output;
    for (size_t at = 0; at < input.size(); at += block)
    {
        const auto length = std::min(block, input.size() - at);
        const auto out =
            plugin.run(std::vector<float>(input.begin() + (long) at, input.begin() + (long) (at + length)));
        output.insert(output.end(), out.begin(), out.end());
    }
    return output;
}

void expectvalues(const current& c, const std::vector<float>& expected, const char* when)
{
    ASSERT_EQ(c.values.size(), expected.size()) << when;
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(c.values[i], expected[i], 2e-6f) << when << ": parameter " << i;
}

// A 1 kHz sine of `frames` samples.
std::vector<float> sine(size_t frames, size_t offset = 0)
{
    std::vector<float> s(frames);
    for (size_t n = 0; n < frames; ++n)
        s[n] = 0.5f * (float) std::sin(2.0 * M_PI * 1000.0 * (double) (n + offset) / samplerate);
    return s;
}

// The window's overlap adds up to within 0.16 % of unity.
float passtolerance(float expected)
{
    return 0.0016f * std::abs(expected) + 1e-6f;
}

double rms(const std::vector<float>& x)
{
    double sum = 0.0;
    for (float v : x)
        sum += (double) v * v;
    return std::sqrt(sum / (double) x.size());
}

// Something for every parameter to shape: a 1 kHz tone under a decaying 3 kHz burst every
// 100 ms, `frames` samples from `offset` on.
std::vector<float> program(size_t frames, size_t offset = 0)
{
    std::vector<float> s(frames);
    for (size_t n = 0; n < frames; ++n)
    {
        const double t = (double) (n + offset) / samplerate;
        const double since = std::fmod(t, 0.1);
        s[n] = (float) (0.2 * std::sin(2.0 * M_PI * 1000.0 * t) +
                        0.6 * std::exp(-since * 200.0) * std::sin(2.0 * M_PI * 3000.0 * t));
    }
    return s;
}

// A preset as the bundle describes it to hosts: its label, the program index of its state and
// its port values in the order of the control ports.
struct bundlepreset
{
    std::string label;
    int program = -1;
    float ports[4] = { NAN, NAN, NAN, NAN };
};

std::vector<bundlepreset> bundlepresets()
{
    std::ifstream file(bundle + "/presets.ttl");
    std::ostringstream text;
    text << file.rdbuf();
    const std::string all = text.str();
    const char* symbols[4] = { "threshold", "release", "transients", "rest" };
    std::vector<bundlepreset> presets;
    const std::regex start("\n\ta pset:Preset ;");
    for (std::sregex_iterator at(all.begin(), all.end(), start), end; at != end; ++at)
    {
        const auto from = (size_t) at->position();
        const auto next = all.find(" .\n", from);
        const std::string block = all.substr(from, next == std::string::npos ? std::string::npos : next - from);
        bundlepreset p;
        std::smatch m;
        if (std::regex_search(block, m, std::regex("rdfs:label \"([^\"]*)\"")))
            p.label = m[1];
        if (std::regex_search(block, m, std::regex(":Program> \"(-?[0-9]+)\"\\^\\^xsd:int")))
            p.program = std::stoi(m[1]);
        for (int c = 0; c < 4; ++c)
            if (std::regex_search(
                    block, m, std::regex(std::string("lv2:symbol \"") + symbols[c] + "\" ;\\s*pset:value ([-0-9.e]+)")))
                p.ports[c] = std::stof(m[1]);
        presets.push_back(p);
    }
    return presets;
}

// A state holding nothing but a preset's program index, as a host reads it from the bundle.
savedstate presetstate(int program)
{
    savedstate state;
    state.properties[uris.map((pluginuri + ":Program").c_str())] = {
        std::string(reinterpret_cast<const char*>(&program), sizeof program), uris.map(LV2_ATOM__Int)
    };
    return state;
}

// Expects two outputs to be the same to the bit, telling where they first differ.
void expectsame(const std::vector<float>& a, const std::vector<float>& b, const std::string& what)
{
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t n = 0; n < a.size(); ++n)
        if (std::memcmp(&a[n], &b[n], sizeof(float)) != 0)
        {
            ADD_FAILURE() << what << ": first difference at sample " << n << " (" << a[n] << " against " << b[n] << ")";
            return;
        }
}

class lv2host : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_NE(descriptor(), nullptr) << "no lv2_descriptor in " << bundle; }
};

TEST_F(lv2host, describesOnePluginUnderItsUri)
{
    EXPECT_STREQ(descriptor()->URI, pluginuri.c_str());
    EXPECT_NE(descriptor()->extension_data(LV2_STATE__interface), nullptr);
    EXPECT_EQ(descriptor()->extension_data("urn:nothing"), nullptr);
}

// The latency port reads 1024 as soon as it is connected, before activation and the first run
// (Audacity reads it there), and after every run.
TEST_F(lv2host, reportsTheLatencyFromConnection)
{
    lv2instance plugin;
    ASSERT_NE(plugin.handle, nullptr);
    EXPECT_EQ(plugin.latencyvalue, (float) latency);
    plugin.latencyvalue = 0.0f;
    plugin.d.activate(plugin.handle);
    plugin.run();
    EXPECT_EQ(plugin.latencyvalue, (float) latency);
    plugin.d.deactivate(plugin.handle);
}

// The defaults of the description are the processor's defaults, and each port value reaches
// its parameter in the parameter's own terms (the values a host would type as text).
TEST_F(lv2host, controlPortsSetTheParametersFromTheNextRun)
{
    lv2instance plugin;
    ASSERT_NE(plugin.handle, nullptr);
    plugin.d.activate(plugin.handle);
    plugin.run();
    expectvalues(plugin.now(), { 0.0f, 0.0f, 1.0f, 0.0f }, "defaults");

    struct
    {
        port control;
        float portvalue;
        float parameter;
    } const cases[] = {
        { threshold, 21.6f, 1.0f },     { threshold, -18.0f, 0.102329f }, // 10^((-18 + 58.4) / 40) / 100
        { threshold, -200.0f, 0.0f },                                     // clamped to the floor
        { release, 375.0f, 0.5f },                                        // the release control's middle
        { release, 1500.0f, 1.0f },     { release, 6.0f, 0.0632456f },    // sqrt(6 / 1500)
        { transients, -6.0206f, 0.5f }, { transients, -96.0f, 0.0f },     // the floor is Off
        { rest, 0.0f, 1.0f },           { rest, -40.0f, 0.01f },
        { rest, 12.0f, 1.0f }, // above the range: clamped
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("port " + std::to_string(c.control) + " = " + std::to_string(c.portvalue));
        plugin.controls[c.control - threshold] = c.portvalue;
        // Nothing changes before the run that reads the port.
        const auto before = plugin.now();
        plugin.run();
        const auto after = plugin.now();
        ASSERT_EQ(after.values.size(), 4u);
        EXPECT_NEAR(after.values[c.control - threshold], c.parameter, 2e-6f);
        for (size_t i = 0; i < 4; ++i)
            if (i != c.control - threshold)
                EXPECT_EQ(after.values[i], before.values[i]) << "parameter " << i;
    }
    plugin.d.deactivate(plugin.handle);
}

// The host moves all four control ports before every run: run takes no lock (JUCE's listener
// calls take two for each change), allocates and frees nothing, and the values take effect.
TEST_F(lv2host, runTakesNoLockWithEveryControlMoving)
{
    if (! lockcount::available())
        GTEST_SKIP() << "locks are not counted in this build";
    lv2instance plugin;
    ASSERT_NE(plugin.handle, nullptr);
    plugin.d.activate(plugin.handle);
    plugin.run(sine(blocksize));
    plugin.run(sine(blocksize));

    const float lows[4] = { -60.0f, 10.0f, -40.0f, -40.0f };
    const float spans[4] = { 70.0f, 1400.0f, 35.0f, 35.0f };
    long mostlocks = 0, mostallocations = 0;
    for (int i = 0; i < 16; ++i)
    {
        for (int c = 0; c < 4; ++c)
            plugin.controls[c] = lows[c] + spans[c] * (float) std::fmod(0.37 * (i + 1) + 0.21 * c, 1.0);
        // The ports stay connected to the buffers of the run before.
        long locks = 0, allocations = 0;
        {
            lockcount counting;
            alloccount allocating;
            plugin.d.run(plugin.handle, blocksize);
            locks = counting.locks();
            allocations = allocating.allocations();
        }
        mostlocks = std::max(mostlocks, locks);
        mostallocations = std::max(mostallocations, allocations);
    }
    std::cout << "[ measure  ] LV2 run with 4 controls moving: at most " << mostlocks << " locks, " << mostallocations
              << " allocations or frees per call" << std::endl;
    EXPECT_EQ(mostlocks, 0);
    EXPECT_EQ(mostallocations, 0);

    // What runs is what the ports say.
    const auto now = plugin.now();
    ASSERT_EQ(now.values.size(), 4u);
    EXPECT_NEAR(now.values[1], std::sqrt(plugin.controls[1] / 1500.0f), 1e-5f);
    plugin.d.deactivate(plugin.handle);
}

// With both gains at 0 dB everything passes, 1024 samples late; with both Off nothing does.
// The change comes with the run that reads it.
TEST_F(lv2host, processesAudioWithThePortValues)
{
    lv2instance plugin;
    ASSERT_NE(plugin.handle, nullptr);
    plugin.d.activate(plugin.handle);
    plugin.controls[rest - threshold] = 0.0f;

    const size_t total = 8 * blocksize;
    const auto input = sine(total);
    std::vector<float> output;
    for (size_t at = 0; at < total; at += blocksize)
    {
        const auto block =
            plugin.run(std::vector<float>(input.begin() + (long) at, input.begin() + (long) (at + blocksize)));
        output.insert(output.end(), block.begin(), block.end());
    }
    for (size_t n = latency + blocksize; n < total; ++n)
        ASSERT_NEAR(output[n], input[n - latency], passtolerance(input[n - latency])) << "sample " << n;

    plugin.controls[transients - threshold] = -96.0f;
    plugin.controls[rest - threshold] = -96.0f;
    for (int b = 0; b < 4; ++b)
        plugin.run(sine(blocksize, total + b * blocksize));
    EXPECT_LT(rms(plugin.run(sine(blocksize, total + 4 * blocksize))), 1e-6);
    plugin.d.deactivate(plugin.handle);
}

// A saved state is the processor's own state text. Restored with the ports the host saved
// beside it, it comes back to the byte. The ports' values at the restore count as not yet
// set: restored under ports that say otherwise (a host that saved no port values), the state
// keeps running until the host changes a port, and then that port's value runs.
TEST_F(lv2host, stateRoundTripWithThePortsAgreeing)
{
    // Port values whose parameter values the state text keeps exactly (-18.4 dB and -20 dB are
    // 0.1, 375 ms and -6.0206 dB are 0.5).
    const float chosen[4] = { -18.4f, 375.0f, -6.0206f, -20.0f };
    savedstate state;
    current saved;
    {
        lv2instance first;
        ASSERT_NE(first.handle, nullptr);
        first.d.activate(first.handle);
        std::copy(std::begin(chosen), std::end(chosen), first.controls);
        first.run();
        state = first.save();
        saved = readstate(state.text());
        first.d.deactivate(first.handle);
    }
    ASSERT_EQ(state.properties.size(), 1u);
    const auto& [key, property] = *state.properties.begin();
    EXPECT_EQ(key, uris.map((pluginuri + "#state").c_str()));
    EXPECT_EQ(property.second, uris.map(LV2_ATOM__String));
    ASSERT_FALSE(property.first.empty());
    EXPECT_EQ(property.first.back(), '\0') << "an atom:String ends with its zero byte";
    expectvalues(saved, { 0.1f, 0.5f, 0.5f, 0.1f }, "saved");

    // The ports set from the session before or after the restore, as hosts do.
    for (const bool portsfirst : { true, false })
    {
        SCOPED_TRACE(portsfirst ? "ports set before the restore" : "ports set after the restore");
        lv2instance second;
        ASSERT_NE(second.handle, nullptr);
        second.d.activate(second.handle);
        second.run();
        if (portsfirst)
            std::copy(std::begin(chosen), std::end(chosen), second.controls);
        EXPECT_EQ(second.restore(state), LV2_STATE_SUCCESS);
        if (! portsfirst)
            std::copy(std::begin(chosen), std::end(chosen), second.controls);
        second.run();
        EXPECT_EQ(second.save().text(), state.text()) << "the same bytes back";
        second.d.deactivate(second.handle);
    }

    // Ports left at the defaults, connected or not at the restore: the state's values run, as
    // in an instance given them by hand, until the host moves a port.
    for (const bool connected : { true, false })
    {
        SCOPED_TRACE(connected ? "ports connected at the restore" : "ports connected after the restore");
        lv2instance third({ LV2_ATOM__Int, sizeof(int32_t), blocksize }, true, connected);
        lv2instance byhand;
        ASSERT_NE(third.handle, nullptr);
        ASSERT_NE(byhand.handle, nullptr);
        std::copy(std::begin(chosen), std::end(chosen), byhand.controls);
        EXPECT_EQ(third.restore(state), LV2_STATE_SUCCESS);
        if (! connected)
            third.connect();
        for (auto* plugin : { &third, &byhand })
            plugin->d.activate(plugin->handle);
        const auto input = program(16 * blocksize);
        expectsame(runall(third, input, blocksize), runall(byhand, input, blocksize), "after the restore");
        expectvalues(third.now(), saved.values, "after the runs");

        third.controls[rest - threshold] = 0.0f;
        byhand.controls[rest - threshold] = 0.0f;
        const auto more = program(16 * blocksize, input.size());
        expectsame(runall(third, more, blocksize), runall(byhand, more, blocksize), "after the host moved a port");
        expectvalues(third.now(), { saved.values[0], saved.values[1], saved.values[2], 1.0f }, "after the move");
        for (auto* plugin : { &third, &byhand })
            plugin->d.deactivate(plugin->handle);
    }
}

// States JUCE's LV2 wrapper saved (base64 under its own key, from the earlier build, which had
// no control ports, so a host has only the ports' defaults to set beside it) load and keep
// their sound; presets naming a program still load; a state the processor refuses fails the
// restore and changes nothing; a state without any of the plug-in's properties is told as such.
TEST_F(lv2host, restoresOlderStatesPresetsAndRefusals)
{
    // As in the round trip, values the state text keeps exactly.
    const float chosen[4] = { -18.4f, 0.0f, 0.0f, -20.0f };
    lv2instance source;
    ASSERT_NE(source.handle, nullptr);
    std::copy(std::begin(chosen), std::end(chosen), source.controls);
    source.d.activate(source.handle);
    source.run();
    const auto text = source.save().text();
    expectvalues(readstate(text), { 0.1f, 0.0f, 1.0f, 0.1f }, "saved");

    // The bytes as JUCE's MemoryBlock::toBase64Encoding writes them: the size, a dot, then six
    // bits a character from the lowest bit up, in JUCE's own alphabet.
    static const char* table = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";
    std::string encoded = std::to_string(text.size()) + ".";
    const size_t bits = text.size() * 8;
    for (size_t start = 0; start < bits; start += 6)
    {
        int value = 0;
        for (size_t b = 0; b < 6 && start + b < bits; ++b)
            value |= (((uint8_t) text[(start + b) >> 3] >> ((start + b) & 7)) & 1) << b;
        encoded += table[value];
    }
    savedstate old;
    old.properties[uris.map((pluginuri + ":StateString").c_str())] = { encoded + '\0', uris.map(LV2_ATOM__String) };
    lv2instance fromold, byhand;
    ASSERT_NE(fromold.handle, nullptr);
    std::copy(std::begin(chosen), std::end(chosen), byhand.controls);
    EXPECT_EQ(fromold.restore(old), LV2_STATE_SUCCESS);
    EXPECT_EQ(fromold.save().text(), text);
    for (auto* plugin : { &fromold, &byhand })
        plugin->d.activate(plugin->handle);
    const auto input = program(16 * blocksize);
    expectsame(runall(fromold, input, blocksize), runall(byhand, input, blocksize), "the older state's sound");
    EXPECT_EQ(fromold.save().text(), text) << "the older state's values after the runs";

    // A preset of the earlier build: the program index, its port values set by the host.
    auto preset = presetstate(3);
    EXPECT_EQ(fromold.restore(preset), LV2_STATE_SUCCESS);
    std::copy(std::begin(defaultports), std::end(defaultports), fromold.controls);
    fromold.run();
    EXPECT_EQ(fromold.now().program, 3);
    expectvalues(fromold.now(), { 0.0f, 0.0f, 1.0f, 0.0f }, "the preset's values");

    savedstate refused;
    refused.properties[uris.map((pluginuri + "#state").c_str())] = { std::string("0\n25\n", 6),
                                                                     uris.map(LV2_ATOM__String) };
    EXPECT_NE(fromold.restore(refused), LV2_STATE_SUCCESS);
    EXPECT_EQ(fromold.now().program, 3) << "a refused state changes nothing";

    savedstate empty;
    EXPECT_EQ(fromold.restore(empty), LV2_STATE_ERR_NO_PROPERTY);
}

// Every preset of the bundle, loaded as a host loads it (the restore with its program index,
// its port values set after it as lilv does, or before it): from the next run on, the plug-in
// sounds to the bit like an instance whose ports were given the preset's values by hand at the
// same moment, for a second of real time in which the processor's timers run, and the
// program the preset names is current and holds the values the host's controls show. A
// factory preset names no program: lilv's restore of its empty state changes nothing (lilv
// passes over what restore answers), the current program stays and takes the port values.
TEST_F(lv2host, presetsSoundAsTheHostsControlsShowThem)
{
    const auto presets = bundlepresets();
    const auto programs =
        std::count_if(presets.begin(), presets.end(), [](const bundlepreset& p) { return p.program >= 0; });
    EXPECT_EQ(programs, 20);
    EXPECT_GE(presets.size() - (size_t) programs, 8u) << "the factory presets";
    // Settings of a session before the preset is chosen, other than every preset's.
    const float session[4] = { -18.0f, 375.0f, -6.0206f, -12.0f };

    struct loading
    {
        bundlepreset preset;
        std::unique_ptr<lv2instance> loaded, byhand;
        std::vector<float> loadedout, byhandout;
    };
    std::vector<loading> all;
    const auto before = program(24 * blocksize);
    for (const auto& p : presets)
    {
        SCOPED_TRACE(p.label);
        ASSERT_FALSE(p.label.empty());
        for (float v : p.ports)
            ASSERT_FALSE(std::isnan(v));
        loading l{ p, std::make_unique<lv2instance>(), std::make_unique<lv2instance>(), {}, {} };
        for (auto* plugin : { l.loaded.get(), l.byhand.get() })
        {
            ASSERT_NE(plugin->handle, nullptr);
            std::copy(std::begin(session), std::end(session), plugin->controls);
            plugin->d.activate(plugin->handle);
            runall(*plugin, before, blocksize);
        }
        all.push_back(std::move(l));
    }

    for (size_t i = 0; i < all.size(); ++i)
    {
        auto& l = all[i];
        auto state = l.preset.program >= 0 ? presetstate(l.preset.program) : savedstate{};
        const bool portsfirst = i % 2 == 1;
        if (portsfirst)
            std::copy(std::begin(l.preset.ports), std::end(l.preset.ports), l.loaded->controls);
        const auto status = l.loaded->restore(state);
        if (l.preset.program >= 0)
            EXPECT_EQ(status, LV2_STATE_SUCCESS) << l.preset.label;
        if (! portsfirst)
            std::copy(std::begin(l.preset.ports), std::end(l.preset.ports), l.loaded->controls);
        std::copy(std::begin(l.preset.ports), std::end(l.preset.ports), l.byhand->controls);
    }

    // A second at the pace of real time, so that any timer of the processor has its ticks.
    const size_t blocks = (size_t) samplerate / blocksize + 1;
    const auto start = std::chrono::steady_clock::now();
    for (size_t b = 0; b < blocks; ++b)
    {
        const auto input = program(blocksize, before.size() + b * blocksize);
        for (auto& l : all)
        {
            const auto a = l.loaded->run(input);
            l.loadedout.insert(l.loadedout.end(), a.begin(), a.end());
            const auto h = l.byhand->run(input);
            l.byhandout.insert(l.byhandout.end(), h.begin(), h.end());
        }
        std::this_thread::sleep_until(start +
                                      std::chrono::microseconds((long) ((b + 1) * blocksize * 1e6 / samplerate)));
    }

    for (auto& l : all)
    {
        SCOPED_TRACE(l.preset.label);
        expectsame(l.loadedout, l.byhandout, "the second after the preset was loaded");
        const auto now = l.loaded->now();
        EXPECT_EQ(now.program, l.preset.program >= 0 ? l.preset.program : l.byhand->now().program);
        expectvalues(now, l.byhand->now().values, "the current program");
        for (auto* plugin : { l.loaded.get(), l.byhand.get() })
            plugin->d.deactivate(plugin->handle);
    }
}

// A port value read at the start of a run applies from that run's first sample, whatever the
// lengths of the runs before it: a host whose blocks end where the value changes gets the
// same sound from any block length.
TEST_F(lv2host, portValuesApplyFromTheFirstSampleOfTheRun)
{
    const size_t change = 3000; // not a multiple of the engine's hop
    const auto input = program(change + 8 * blocksize);
    const auto withchange = [&](size_t block, size_t at) {
        lv2instance plugin;
        EXPECT_NE(plugin.handle, nullptr);
        std::copy(std::begin(defaultports), std::end(defaultports), plugin.controls);
        plugin.controls[rest - threshold] = -12.0f;
        plugin.d.activate(plugin.handle);
        auto out = runall(plugin, std::vector<float>(input.begin(), input.begin() + (long) at), block);
        plugin.controls[transients - threshold] = -40.0f;
        plugin.controls[rest - threshold] = 0.0f;
        const auto after = runall(plugin, std::vector<float>(input.begin() + (long) at, input.end()), block);
        out.insert(out.end(), after.begin(), after.end());
        plugin.d.deactivate(plugin.handle);
        return out;
    };
    const auto in300 = withchange(300, change);
    expectsame(withchange(500, change), in300, "runs of 500 against runs of 300");
    // The comparison tells a change applied one run later.
    const auto late = withchange(300, change + 300);
    EXPECT_NE(std::memcmp(late.data(), in300.data(), sizeof(float) * late.size()), 0);
}

// An older state whose base64 claims a size its characters cannot hold ("-1.AAAA", or more
// bytes than follow): the restore fails with an error status and one line in the host's log,
// nothing is allocated for the claimed size, and the instance runs on as it was.
TEST_F(lv2host, anOlderStateClaimingAnImpossibleSizeFailsTheRestore)
{
    lv2instance plugin;
    ASSERT_NE(plugin.handle, nullptr);
    plugin.d.activate(plugin.handle);
    plugin.run();
    const auto before = plugin.save().text();

    for (const char* text : { "-1.AAAA", "99999999999.AAAA", "100.AAAA", "x.AAAA", ".AAAA" })
    {
        SCOPED_TRACE(text);
        plugin.log.lines.clear();
        savedstate old;
        old.properties[uris.map((pluginuri + ":StateString").c_str())] = { std::string(text) + '\0',
                                                                           uris.map(LV2_ATOM__String) };
        EXPECT_EQ(plugin.restore(old), LV2_STATE_ERR_UNKNOWN);
        ASSERT_EQ(plugin.log.lines.size(), 1u);
        EXPECT_EQ(plugin.log.lines[0].first, uris.map(LV2_LOG__Error));
        plugin.run();
        EXPECT_EQ(plugin.save().text(), before);
    }
    plugin.d.deactivate(plugin.handle);
}

// Memory running out anywhere in restoring a state: the restore fails with an error status and
// one line in the host's log (or, where the reader copes, succeeds), nothing crosses the C ABI,
// and the instance restores the state afterwards.
TEST_F(lv2host, aStateReaderThatThrowsFailsTheRestore)
{
    lv2instance plugin;
    ASSERT_NE(plugin.handle, nullptr);
    std::string text = "0\n3\n";
    for (int p = 0; p < 20; ++p)
        text += "Program " + std::to_string(p) + "\n0,0.25,0.5,0.75,1,\n";
    savedstate state;
    state.properties[uris.map((pluginuri + "#state").c_str())] = { text + '\0', uris.map(LV2_ATOM__String) };

    long total = 0;
    {
        alloccount counting;
        ASSERT_EQ(plugin.restore(state), LV2_STATE_SUCCESS);
        total = counting.allocations();
    }
    ASSERT_GT(total, 40);

    int thrown = 0;
    for (long at = 0; at < total; ++at)
    {
        SCOPED_TRACE("allocation " + std::to_string(at));
        plugin.log.lines.clear();
        LV2_State_Status status;
        {
            allocfailure failing(at);
            status = plugin.restore(state);
        }
        if (status != LV2_STATE_SUCCESS)
        {
            EXPECT_EQ(status, LV2_STATE_ERR_UNKNOWN);
            ++thrown;
            // The host's log may have run out of memory itself, in the same place.
            ASSERT_LE(plugin.log.lines.size(), 1u);
            if (! plugin.log.lines.empty())
                EXPECT_NE(plugin.log.lines[0].second.find("state restore failed"), std::string::npos)
                    << plugin.log.lines[0].second;
        }
    }
    EXPECT_GT(thrown, 0) << "no allocation failed outside the reader's own handling";
    EXPECT_EQ(plugin.restore(state), LV2_STATE_SUCCESS);
    EXPECT_EQ(plugin.save().text(), text + '\0');
}

// The key: unconnected (as a host that routes none leaves it) or switched off, the plug-in runs
// unkeyed, to the bit; connected and switched on, its inputs gate the main signal, so a silent
// key holds every bin at the rest gain and the main signal as its own key changes nothing.
TEST_F(lv2host, theKeyInputsGateOnlyWhenConnectedAndSwitchedOn)
{
    const auto input = program(8 * blocksize);
    enum class keyinput
    {
        none,
        silence,
        main
    };
    const auto rendered = [&](keyinput key, float switchposition, bool connectswitch) {
        lv2instance plugin;
        EXPECT_NE(plugin.handle, nullptr);
        plugin.controls[0] = -30.0f; // the threshold
        plugin.controls[rest - threshold] = -18.0f;
        float switchvalue = switchposition;
        plugin.d.connect_port(plugin.handle, keyswitch, connectswitch ? &switchvalue : nullptr);
        std::vector<float> keys[2] = { std::vector<float>(blocksize), std::vector<float>(blocksize) };
        for (uint32_t k = 0; k < 2; ++k)
            plugin.d.connect_port(plugin.handle, keyleft + k, key == keyinput::none ? nullptr : keys[k].data());
        plugin.d.activate(plugin.handle);
        std::vector<float> out;
        for (size_t at = 0; at < input.size(); at += blocksize)
        {
            const std::vector<float> block(input.begin() + (long) at, input.begin() + (long) (at + blocksize));
            for (auto& k : keys)
                k = key == keyinput::main ? block : std::vector<float>(blocksize, 0.0f);
            const auto o = plugin.run(block);
            out.insert(out.end(), o.begin(), o.end());
        }
        plugin.d.deactivate(plugin.handle);
        return out;
    };
    const auto unkeyed = rendered(keyinput::none, 0.0f, false);
    expectsame(rendered(keyinput::none, 1.0f, true), unkeyed, "switched on, no key connected");
    expectsame(rendered(keyinput::silence, 0.0f, true), unkeyed, "a key connected, switched off");
    expectsame(rendered(keyinput::silence, 1.0f, false), unkeyed, "a key connected, the switch not");
    expectsame(rendered(keyinput::main, 1.0f, true), unkeyed, "the main signal as its key");

    const auto closed = rendered(keyinput::silence, 1.0f, true);
    const std::vector<float> late(closed.begin() + 2 * blocksize, closed.end());
    const std::vector<float> open(unkeyed.begin() + 2 * blocksize, unkeyed.end());
    // The rest gain, -18 dB, nearly everywhere (the never-gated Nyquist bin aside).
    EXPECT_LT(rms(late), 0.2 * rms(open));
    EXPECT_GT(rms(late), 0.05 * rms(open));
}

// LV2 hosts may connect a channel's input and another channel's output to one buffer: here the
// left input is the right output and the right input the left output, in blocks longer than
// the length the host gave. Each channel still hears its own input: a sine on the left,
// silence on the right.
TEST_F(lv2host, crossedChannelsInPlaceHearTheirOwnInputs)
{
    lv2instance plugin;
    ASSERT_NE(plugin.handle, nullptr);
    plugin.d.activate(plugin.handle);
    const uint32_t frames = 3 * blocksize;
    std::vector<float> a(frames), b(frames);
    plugin.d.connect_port(plugin.handle, 0, a.data());
    plugin.d.connect_port(plugin.handle, 1, b.data());
    plugin.d.connect_port(plugin.handle, 2, b.data());
    plugin.d.connect_port(plugin.handle, 3, a.data());
    float leftpeak = 0.0f, rightpeak = 0.0f;
    for (uint32_t run = 0; run < 4; ++run)
    {
        const auto input = sine(frames, run * frames);
        std::copy(input.begin(), input.end(), a.begin());
        std::fill(b.begin(), b.end(), 0.0f);
        plugin.d.run(plugin.handle, frames);
        for (uint32_t n = 0; n < frames; ++n)
        {
            leftpeak = std::max(leftpeak, std::abs(b[n]));
            rightpeak = std::max(rightpeak, std::abs(a[n]));
        }
    }
    plugin.d.deactivate(plugin.handle);
    EXPECT_GT(leftpeak, 0.1f) << "the left input did not come out on the left";
    EXPECT_EQ(rightpeak, 0.0f) << "the right channel heard the left input";
}

// Hosts give the maximum block length as a 4-byte atom:Int, an 8-byte atom:Int (Audacity 3.2's
// size_t), an 8-byte atom:Long, or in a form the plug-in cannot read; with any of them it
// instantiates, and runs blocks longer than the length it was told.
// The engine counts samples in int: it runs from 1 Hz to 2^31 - 1 Hz, and no instance is made
// for any other rate.
TEST_F(lv2host, instantiatesFromOneHertzTo2To31Minus1Only)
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
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.rate);
        lv2instance plugin({ LV2_ATOM__Int, sizeof(int32_t), blocksize }, true, true, r.rate);
        ASSERT_EQ(plugin.handle != nullptr, r.accepted);
        if (! r.accepted)
            continue;
        // At unity gains a sine comes out whole, late by the latency.
        plugin.d.activate(plugin.handle);
        plugin.controls[rest - threshold] = 0.0f;
        const auto input = sine(4 * blocksize, 0);
        std::vector<float> output;
        for (size_t start = 0; start < input.size(); start += blocksize)
        {
            const auto block = plugin.run(
                std::vector<float>(input.begin() + (long) start, input.begin() + (long) (start + blocksize)));
            output.insert(output.end(), block.begin(), block.end());
        }
        plugin.d.deactivate(plugin.handle);
        for (size_t n = latency + blocksize; n < input.size(); ++n)
            ASSERT_NEAR(output[n], input[n - latency], passtolerance(input[n - latency])) << "sample " << n;
    }
}

TEST_F(lv2host, acceptsEveryFormOfBlockLengthOption)
{
    const blockoption cases[] = {
        { LV2_ATOM__Int, sizeof(int32_t), 64 },  { LV2_ATOM__Int, sizeof(int64_t), 64 },
        { LV2_ATOM__Long, sizeof(int64_t), 64 }, { LV2_ATOM__Float, sizeof(float), 64 },
        { LV2_ATOM__Int, sizeof(int32_t), 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.type) + " of " + std::to_string(c.size) + " bytes, " + std::to_string(c.value));
        lv2instance plugin(c);
        ASSERT_NE(plugin.handle, nullptr);
        plugin.controls[rest - threshold] = 0.0f;
        plugin.d.activate(plugin.handle);
        const auto input = sine(4 * blocksize);
        const auto output = plugin.run(input);
        for (size_t n = latency + blocksize; n < input.size(); ++n)
            ASSERT_NEAR(output[n], input[n - latency], passtolerance(input[n - latency])) << "sample " << n;
        EXPECT_EQ(plugin.latencyvalue, (float) latency);
        plugin.d.deactivate(plugin.handle);
    }
}

// A host with no features at all (lv2apply passes none) still gets a working plug-in, whose
// ports are connected only after instantiation; without the URID map there is no state.
TEST_F(lv2host, worksWithoutAnyFeature)
{
    lv2instance plugin({ LV2_ATOM__Int, sizeof(int32_t), blocksize }, false, false);
    ASSERT_NE(plugin.handle, nullptr);
    plugin.connect();
    plugin.controls[rest - threshold] = 0.0f;
    plugin.d.activate(plugin.handle);
    const auto input = sine(3 * blocksize);
    const auto output = plugin.run(input);
    for (size_t n = latency + blocksize; n < input.size(); ++n)
        ASSERT_NEAR(output[n], input[n - latency], passtolerance(input[n - latency])) << "sample " << n;
    EXPECT_EQ(plugin.latencyvalue, (float) latency);

    savedstate state;
    EXPECT_EQ(plugin.stateinterface().save(plugin.handle, savedstate::store, &state, 0, nullptr),
              LV2_STATE_ERR_NO_FEATURE);
    EXPECT_TRUE(state.properties.empty());
    plugin.d.deactivate(plugin.handle);
}
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i + 1 < argc; ++i)
    {
        const std::string option(argv[i]);
        if (option == "--lv2")
            bundle = argv[++i];
        else if (option == "--lv2-uri")
            pluginuri = argv[++i];
    }
    return RUN_ALL_TESTS();
}
