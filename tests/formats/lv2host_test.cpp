// The LV2 binary driven by a bare host of our own, with nothing but the LV2 headers: the calls
// and the call orders of real hosts, and what such a host reads back, the plug-in's patch:Set
// messages and its latency port. Hosts keep a parameter's value only from what the plug-in
// tells them, so each of these paths must end with the plug-in's real values.

#include <gtest/gtest.h>

#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{
// The bundle and the plug-in's URI, given on the command line by ctest.
std::string bundle;
std::string pluginuri;

constexpr double samplerate = 44100.0;
constexpr uint32_t blocksize = 512;
constexpr float latency = 1024.0f;

using values = std::map<std::string, float>;

// The four parameters as the plug-in reports them at its defaults.
const values defaults = { { "thresh", 0.0f }, { "release", 0.0f }, { "transients", 1.0f }, { "rest", 0.0f } };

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

    const std::string& unmap(LV2_URID id) const { return names.at(id - 1); }

    std::map<std::string, LV2_URID> ids;
    std::vector<std::string> names;
    LV2_URID_Map feature{ this, [](LV2_URID_Map_Handle self, const char* uri) {
                             return static_cast<urimap*>(self)->map(uri);
                         } };
};

urimap uris;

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
};

// How a host gives the maximum block length: the option's atom type and size.
struct blockoption
{
    const char* type;
    uint32_t size;
};

// One instance with all nine ports connected.
class lv2instance
{
public:
    explicit lv2instance(blockoption option = { LV2_ATOM__Int, sizeof(int32_t) })
    {
        maxblock = blocksize; // read as 4 or 8 bytes: the same value either way on this machine
        options[0] = { LV2_OPTIONS_INSTANCE,  0,        uris.map(LV2_BUF_SIZE__maxBlockLength), option.size,
                       uris.map(option.type), &maxblock };
        options[1] = { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr };
        const LV2_Feature* features[] = { &mapfeature, &boundedfeature, &optionsfeature, nullptr };

        handle = d.instantiate(&d, samplerate, (bundle + "/").c_str(), features);
        if (handle == nullptr)
            return;
        void* ports[] = { in[0], in[1], out[0], out[1], controlin, controlout, &latencyport, &freewheel, &enabled };
        for (uint32_t p = 0; p < 9; ++p)
            d.connect_port(handle, p, ports[p]);
    }

    ~lv2instance()
    {
        if (handle != nullptr)
            d.cleanup(handle);
    }

    // Ardour's start: activate, one run whose output it does not read (it learns the latency),
    // deactivate, and activate for good.
    void ardourstart()
    {
        d.activate(handle);
        run();
        d.deactivate(handle);
        d.activate(handle);
    }

    // One block of silence, with a patch:Get when asked for and patch:Sets for `sets`; returns
    // the values the plug-in wrote, by parameter name.
    values run(bool get = false, const values& sets = {})
    {
        LV2_Atom_Forge forge;
        lv2_atom_forge_init(&forge, &uris.feature);
        lv2_atom_forge_set_buffer(&forge, controlin, sizeof controlin);
        LV2_Atom_Forge_Frame sequence;
        lv2_atom_forge_sequence_head(&forge, &sequence, 0);
        for (const auto& [name, value] : sets)
        {
            LV2_Atom_Forge_Frame object;
            lv2_atom_forge_frame_time(&forge, 0);
            lv2_atom_forge_object(&forge, &object, 0, uris.map(LV2_PATCH__Set));
            lv2_atom_forge_key(&forge, uris.map(LV2_PATCH__property));
            lv2_atom_forge_urid(&forge, uris.map((pluginuri + ":" + name).c_str()));
            lv2_atom_forge_key(&forge, uris.map(LV2_PATCH__value));
            lv2_atom_forge_float(&forge, value);
            lv2_atom_forge_pop(&forge, &object);
        }
        if (get)
        {
            LV2_Atom_Forge_Frame object;
            lv2_atom_forge_frame_time(&forge, 0);
            lv2_atom_forge_object(&forge, &object, 0, uris.map(LV2_PATCH__Get));
            lv2_atom_forge_pop(&forge, &object);
        }
        lv2_atom_forge_pop(&forge, &sequence);

        // The host offers the whole output buffer; the plug-in writes a sequence into it.
        auto* output = reinterpret_cast<LV2_Atom_Sequence*>(controlout);
        output->atom.size = sizeof controlout - sizeof(LV2_Atom);
        output->atom.type = uris.map(LV2_ATOM__Chunk);

        d.run(handle, blocksize);

        values written;
        if (output->atom.type != uris.map(LV2_ATOM__Sequence))
            return written;
        LV2_ATOM_SEQUENCE_FOREACH(output, event)
        {
            if (event->body.type != uris.map(LV2_ATOM__Object))
                continue;
            const auto* object = reinterpret_cast<const LV2_Atom_Object*>(&event->body);
            if (object->body.otype != uris.map(LV2_PATCH__Set))
                continue;
            const LV2_Atom* property = nullptr;
            const LV2_Atom* value = nullptr;
            lv2_atom_object_get(object, uris.map(LV2_PATCH__property), &property, uris.map(LV2_PATCH__value), &value,
                                0);
            if (property == nullptr || value == nullptr || property->type != uris.map(LV2_ATOM__URID) ||
                value->type != uris.map(LV2_ATOM__Float))
            {
                ADD_FAILURE() << "a patch:Set without a parameter URID and a float value";
                continue;
            }
            const auto uri = uris.unmap(reinterpret_cast<const LV2_Atom_URID*>(property)->body);
            const auto prefix = pluginuri + ":";
            EXPECT_EQ(uri.rfind(prefix, 0), 0u) << uri;
            written[uri.substr(prefix.size())] = reinterpret_cast<const LV2_Atom_Float*>(value)->body;
        }
        return written;
    }

    savedstate save() const
    {
        savedstate state;
        EXPECT_EQ(stateinterface().save(handle, savedstate::store, &state, LV2_STATE_IS_POD, nullptr),
                  LV2_STATE_SUCCESS);
        return state;
    }

    void restore(savedstate& state)
    {
        EXPECT_EQ(stateinterface().restore(handle, savedstate::retrieve, &state, 0, nullptr), LV2_STATE_SUCCESS);
    }

    const LV2_State_Interface& stateinterface() const
    {
        return *static_cast<const LV2_State_Interface*>(d.extension_data(LV2_STATE__interface));
    }

    const LV2_Descriptor& d = *descriptor();
    LV2_Handle handle = nullptr;
    float latencyport = -1.0f;

private:
    int64_t maxblock = 0;
    LV2_Options_Option options[2] = {};
    LV2_Feature mapfeature{ LV2_URID__map, &uris.feature };
    LV2_Feature boundedfeature{ LV2_BUF_SIZE__boundedBlockLength, nullptr };
    LV2_Feature optionsfeature{ LV2_OPTIONS__options, options };

    float in[2][blocksize] = {};
    float out[2][blocksize] = {};
    alignas(8) uint8_t controlin[4096] = {};
    alignas(8) uint8_t controlout[16384] = {};
    float freewheel = 0.0f;
    float enabled = 1.0f;
};

void expectvalues(const values& written, const values& expected, const char* when)
{
    ASSERT_EQ(written.size(), expected.size()) << when;
    for (const auto& [name, value] : expected)
    {
        const auto at = written.find(name);
        ASSERT_NE(at, written.end()) << when << ": no value for " << name;
        EXPECT_NEAR(at->second, value, 1e-6f) << when << ": " << name;
    }
}

class lv2host : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_NE(descriptor(), nullptr) << "no lv2_descriptor in " << bundle; }
};

TEST_F(lv2host, tellsthevaluesafterinstantiation)
{
    lv2instance plugin;
    ASSERT_NE(plugin.handle, nullptr);
    plugin.d.activate(plugin.handle);
    expectvalues(plugin.run(), defaults, "first run");
    // After that only changes are told, until the host asks.
    expectvalues(plugin.run(), {}, "second run");
    plugin.d.deactivate(plugin.handle);
}

TEST_F(lv2host, answerspatchgetwiththecurrentvalues)
{
    lv2instance plugin;
    ASSERT_NE(plugin.handle, nullptr);
    plugin.d.activate(plugin.handle);
    plugin.run();

    expectvalues(plugin.run(true), defaults, "patch:Get");

    // A value the host set is not echoed, but is what the next answer holds.
    const values set = { { "transients", 0.5f }, { "rest", 0.25f } };
    expectvalues(plugin.run(false, set), {}, "run with patch:Set");
    auto expected = defaults;
    expected["transients"] = 0.5f;
    expected["rest"] = 0.25f;
    expectvalues(plugin.run(true), expected, "patch:Get after patch:Set");
    plugin.d.deactivate(plugin.handle);
}

// Ardour's start (ardourstart): the values must come with the run it reads.
TEST_F(lv2host, tellsthevaluesafterardoursdryrun)
{
    lv2instance plugin;
    ASSERT_NE(plugin.handle, nullptr);
    plugin.ardourstart();
    expectvalues(plugin.run(), defaults, "run after the second activation");
    plugin.d.deactivate(plugin.handle);
}

// A session load: the state restored into a new instance before its dry run.
TEST_F(lv2host, tellstheloadedvaluesafterastateload)
{
    const values chosen = { { "thresh", 0.5f }, { "release", 0.25f }, { "transients", 0.75f }, { "rest", 0.125f } };
    savedstate state;
    {
        lv2instance first;
        ASSERT_NE(first.handle, nullptr);
        first.d.activate(first.handle);
        first.run(false, chosen);
        expectvalues(first.run(true), chosen, "patch:Get before saving");
        state = first.save();
        first.d.deactivate(first.handle);
    }
    ASSERT_FALSE(state.properties.empty());

    lv2instance second;
    ASSERT_NE(second.handle, nullptr);
    second.restore(state);
    second.ardourstart();
    expectvalues(second.run(), chosen, "run after the state load and Ardour's dry run");
    second.d.deactivate(second.handle);
}

// Hosts give the maximum block length as a 4-byte atom:Int, an 8-byte atom:Long, or (Audacity
// 3.2, its size_t) an 8-byte atom:Int; each must instantiate and run.
TEST_F(lv2host, acceptsblocklengthoptionsofeitherwidth)
{
    const blockoption cases[] = {
        { LV2_ATOM__Int, sizeof(int32_t) },
        { LV2_ATOM__Int, sizeof(int64_t) },
        { LV2_ATOM__Long, sizeof(int64_t) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.type) + " of " + std::to_string(c.size) + " bytes");
        lv2instance plugin(c);
        ASSERT_NE(plugin.handle, nullptr);
        plugin.d.activate(plugin.handle);
        expectvalues(plugin.run(), defaults, "first run");
        EXPECT_EQ(plugin.latencyport, latency);
        plugin.d.deactivate(plugin.handle);
    }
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
