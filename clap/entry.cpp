// The module's only exported symbol, clap_entry, and its factory with one descriptor.

#include "instance.h"
#include "presets.h"

#include "framewright_guard.h"

#include <clap/entry.h>
#include <clap/plugin-factory.h>

#include <juce_events/juce_events.h>

#include <cstring>
#include <mutex>

namespace
{
// The CLAP version this boundary follows.
constexpr clap_version_t boundaryversion{ 1, 2, 7 };

// Hosts read this list up to the null pointer, so nullptr must stay last.
const char* features[] = { FERNHOLLOW_CLAP_FEATURES, nullptr };

const clap_plugin_descriptor_t plugindescriptor{
    boundaryversion,
    FERNHOLLOW_CLAP_ID,
    JucePlugin_Name,
    JucePlugin_Manufacturer,
    JucePlugin_ManufacturerWebsite,
    "",
    "",
    JucePlugin_VersionString,
    FERNHOLLOW_CLAP_DESCRIPTION,
    features,
};

// Hosts may init the entry more than once; only the last deinit tears down. JUCE itself is
// brought up by the first instance and released when neither an init nor an instance is left.
std::mutex lifetimelock;
// Init calls not yet matched by a deinit. This and the next two variables are read and written
// only with lifetimelock held.
int initcount = 0;
int instancecount = 0;
bool juceup = false;

// The caller must already hold lifetimelock: std::mutex is not recursive, so locking again here
// would deadlock.
void releasejuceifunused()
{
    // With one init and one instance, a deinit leaves the counts at 0 and 1, so JUCE stays up
    // until releasejuce brings the second to 0.
    if (juceup && initcount == 0 && instancecount == 0)
    {
        juce::shutdownJuce_GUI();
        juceup = false;
    }
}

// Takes lifetimelock itself and drops it on return, so never call it with the lock held.
bool isinitialised()
{
    std::lock_guard<std::mutex> lock(lifetimelock);
    return initcount > 0;
}

// The entry's and the factory's calls have no host log yet: their failures go to standard error.
template <typename R, typename Call> R entrycall(const char* name, R failure, Call&& call) noexcept
{
    return framewright::guarded(plugindescriptor.name, name, failure, framewright::tostderr, call);
}

uint32_t CLAP_ABI plugincount(const clap_plugin_factory_t*)
{
    return 1;
}

const clap_plugin_descriptor_t* CLAP_ABI plugindescriptorat(const clap_plugin_factory_t*, uint32_t index)
{
    return index == 0 ? &plugindescriptor : nullptr;
}

const clap_plugin_t* CLAP_ABI createplugin(const clap_plugin_factory_t*, const clap_host_t* host, const char* id)
{
    // The cast makes R the plugin pointer type; a bare nullptr would deduce std::nullptr_t.
    return entrycall("create_plugin", (const clap_plugin_t*) nullptr, [&]() -> const clap_plugin_t* {
        if (host == nullptr || id == nullptr || host->get_extension == nullptr || ! isinitialised())
            return nullptr;
        if (! clap_version_is_compatible(host->clap_version) || std::strcmp(id, plugindescriptor.id) != 0)
            return nullptr;
        return (new fernhollowclap::clapinstance(host))->clap();
    });
}

const clap_plugin_factory_t factory{ plugincount, plugindescriptorat, createplugin };

bool CLAP_ABI entryinit(const char*)
{
    return entrycall("init", false, [] {
        std::lock_guard<std::mutex> lock(lifetimelock);
        ++initcount;
        return true;
    });
}

void CLAP_ABI entrydeinit()
{
    entrycall("deinit", false, [] {
        std::lock_guard<std::mutex> lock(lifetimelock);
        // An unmatched deinit leaves the count at 0. At -1, the next init would only reach 0 and
        // isinitialised would still say no.
        if (initcount == 0)
            return false;
        --initcount;
        releasejuceifunused();
        return true;
    });
}

const void* CLAP_ABI entryfactory(const char* id)
{
    return entrycall("get_factory", (const void*) nullptr, [&]() -> const void* {
        if (id == nullptr || ! isinitialised())
            return nullptr;
        // Both the current and the compat id lead to the same preset factory.
        if (std::strcmp(id, CLAP_PRESET_DISCOVERY_FACTORY_ID) == 0 ||
            std::strcmp(id, CLAP_PRESET_DISCOVERY_FACTORY_ID_COMPAT) == 0)
            return &fernhollowclap::presetdiscoveryfactory();
        return std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &factory : nullptr;
    });
}
}

namespace fernhollowclap
{
const clap_plugin_descriptor_t& descriptor()
{
    return plugindescriptor;
}

void acquirejuce()
{
    std::lock_guard<std::mutex> lock(lifetimelock);
    // Tests the flag, not the instance count: while an init is outstanding, JUCE outlives the last
    // instance, and the next one must not initialise it again.
    if (! juceup)
    {
        juce::initialiseJuce_GUI();
        juceup = true;
    }
    // Counted only once JUCE is up, so an exception from the initialisation leaves no instance
    // counted.
    ++instancecount;
}

void releasejuce()
{
    std::lock_guard<std::mutex> lock(lifetimelock);
    if (instancecount > 0)
        --instancecount;
    releasejuceifunused();
}
}

// Hosts look this symbol up by name. The extern also matters for linkage, as a namespace-scope
// const is otherwise internal in C++.
extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry{
    boundaryversion,
    entryinit,
    entrydeinit,
    entryfactory,
};
