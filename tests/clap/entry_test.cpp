// The module's entry and factory, the life cycle of the entry, and the thread checks.

#include "clapsession.h"

#include <cstring>
#include <string>
#include <thread>

namespace
{
std::vector<float> silence(int frames)
{
    return std::vector<float>((size_t) frames, 0.0f);
}

// A short stereo session on a fresh instance: it must activate and process.
void expectworking(const claphost::module& m)
{
    claphost::instance plugin(m, pluginid);
    ASSERT_TRUE(plugin.activate(44100.0, 1, 256));
    ASSERT_TRUE(plugin.startprocessing());
    const auto out = render(plugin, { silence(1000), silence(1000) }, 256);
    EXPECT_EQ(out[0], silence(1000));
    EXPECT_TRUE(plugin.calls().errors().empty());
}
}

class Factory : public withmodule
{
};

TEST_F(Factory, OffersExactlyOnePluginAndCreatesNothingElse)
{
    const auto& f = module().factory();
    EXPECT_EQ(f.get_plugin_count(&f), 1u);
    ASSERT_NE(f.get_plugin_descriptor(&f, 0), nullptr);
    EXPECT_EQ(f.get_plugin_descriptor(&f, 1), nullptr);
    // Factories it does not offer (the preset-discovery factory is the presets suite's).
    for (const char* id : { "clap.plugin-invalidation-factory/1", "clap.plugin-factory ", "" })
        EXPECT_EQ(module().entry().get_factory(id), nullptr) << id;
    EXPECT_EQ(module().entry().get_factory(nullptr), nullptr);

    // A working host to ask with; only the id, the host or its version is wrong below.
    claphost::instance probe(module(), pluginid);
    const clap_host_t* host = probe.host();
    for (const char* id : { "com.quillmoss.Other", "com.quillmoss.fernhollow", "com.quillmoss.Fernhollow ", "" })
        EXPECT_EQ(f.create_plugin(&f, host, id), nullptr) << "id '" << id << "'";
    EXPECT_EQ(f.create_plugin(&f, host, nullptr), nullptr);
    EXPECT_EQ(f.create_plugin(&f, nullptr, pluginid), nullptr);

    clap_host_t older = *host;
    older.clap_version = { 0, 9, 0 };
    EXPECT_EQ(f.create_plugin(&f, &older, pluginid), nullptr);
}

TEST_F(Factory, DescribesThePlugin)
{
    const auto* d = module().descriptors().at(0);
    EXPECT_EQ(d->clap_version.major, 1u);
    EXPECT_EQ(d->clap_version.minor, 2u);
    EXPECT_EQ(d->clap_version.revision, 7u);

    const struct
    {
        const char* field;
        const char* actual;
        const char* expected;
    } fields[] = {
        { "id", d->id, "com.quillmoss.Fernhollow" }, { "name", d->name, "Fernhollow" },
        { "vendor", d->vendor, "quillmoss" },        { "url", d->url, FERNHOLLOW_VENDOR_URL },
        { "manual_url", d->manual_url, "" },         { "support_url", d->support_url, "" },
        { "version", d->version, "1.0.0" },          { "description", d->description, "Spectral gate." },
    };
    for (const auto& f : fields)
    {
        ASSERT_NE(f.actual, nullptr) << f.field;
        EXPECT_STREQ(f.actual, f.expected) << f.field;
    }

    std::vector<std::string> features;
    for (const char* const* feature = d->features; feature != nullptr && *feature != nullptr; ++feature)
        features.emplace_back(*feature);
    EXPECT_EQ(features,
              (std::vector<std::string>{ "audio-effect", "gate", "mono", "stereo", "surround", "ambisonic" }));
}

// No other module is open here, so the entry's count really reaches zero.
TEST(EntryLifecycle, RepeatedInitIsCountedAndTheLastDeinitTearsDown)
{
    {
        claphost::module m(pluginpath);
        const auto& entry = m.entry();
        EXPECT_TRUE(entry.init(pluginpath));
        EXPECT_TRUE(entry.init(pluginpath));
        entry.deinit();
        entry.deinit();
        ASSERT_NE(entry.get_factory(CLAP_PLUGIN_FACTORY_ID), nullptr);
        expectworking(m);

        // The last deinit with no instance left: nothing is offered until the next init.
        entry.deinit();
        EXPECT_EQ(entry.get_factory(CLAP_PLUGIN_FACTORY_ID), nullptr);
        ASSERT_TRUE(entry.init(pluginpath));
        expectworking(m);

        // A host that deinits too early: the instance it still holds keeps working.
        {
            claphost::instance plugin(m, pluginid);
            entry.deinit();
            ASSERT_TRUE(plugin.activate(48000.0, 1, 64));
            EXPECT_EQ(plugin.savestate().value_or(std::vector<uint8_t>{}).size(), 432u);
            EXPECT_EQ(plugin.valuetotext(transientsid, 1.0), "0.00dB");
        }
        ASSERT_TRUE(entry.init(pluginpath));
    }

    // Loaded again after the final deinit, everything comes back up.
    for (int round = 0; round < 2; ++round)
    {
        claphost::module m(pluginpath);
        expectworking(m);
    }
}

class Threads : public withmodule
{
};

TEST_F(Threads, CallsOnTheWrongThreadAreRefusedAndReported)
{
    auto plugin = create();

    // Main-thread calls from another thread.
    std::thread other([&] {
        EXPECT_FALSE(plugin->activate(48000.0, 1, 512));
        EXPECT_TRUE(plugin->params().empty());
        EXPECT_FALSE(plugin->savestate().has_value());
        EXPECT_FALSE(plugin->texttovalue(thresholdid, "0.5").has_value());
    });
    other.join();

    // Audio-thread calls from the main thread, outside any block the host runs.
    ASSERT_TRUE(plugin->activate(48000.0, 1, 512));
    const clap_process_t empty{};
    EXPECT_EQ(plugin->clap()->process(plugin->clap(), &empty), CLAP_PROCESS_ERROR);
    EXPECT_FALSE(plugin->clap()->start_processing(plugin->clap()));

    std::string reported;
    for (const auto& line : plugin->calls().log)
    {
        EXPECT_EQ(line.severity, CLAP_LOG_HOST_MISBEHAVING) << line.message;
        reported += line.message + "\n";
    }
    for (const char* call :
         { "activate", "params.count", "state.save", "params.text_to_value", "process", "start_processing" })
        EXPECT_NE(reported.find(call), std::string::npos) << call << " not reported in:\n" << reported;

    // The same calls on the right threads work and report nothing.
    plugin->clearcalls();
    ASSERT_TRUE(plugin->startprocessing());
    render(*plugin, { silence(512), silence(512) }, 512);
    EXPECT_EQ(plugin->params().size(), 5u);
    EXPECT_TRUE(plugin->calls().log.empty());
}
