// Presets in a CLAP host's browser: the preset-discovery factory, whose one provider declares
// the preset file type, the factory presets installed with this module (as a sound pack) and
// the user's folder, and reads each file's metadata; and the preset-load extension, which
// applies a preset file's four values to the instance at once.

#include "presets.h"

#include "instance.h"
#include "presetfiles.h"

#include "framewright_dsp.h"

#include <dlfcn.h>

#include <cstring>
#include <exception>
#include <string>

namespace fernhollowclap
{
namespace
{
// The same string is declared with the sound pack in init and set on every factory preset in
// metadata, which is how a host ties the two together. If one changes without the other, the
// presets point to a pack nobody declared.
constexpr const char* soundpackid = FERNHOLLOW_CLAP_ID ".factory";

// Where this module was loaded from, as the system loaded it.
std::string modulepath()
{
    // The function passes its own address, so dladdr finds the shared object that holds this code
    // rather than the host's executable. Failure gives an empty path.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&modulepath), &info) == 0 || info.dli_fname == nullptr)
        return {};
    return info.dli_fname;
}

// Plain text comparison: both paths need the same spelling, and the folder no trailing slash. With
// folder /a/presets, /a/presets/x passes, while /a/presets-old/x shares the prefix but has '-'
// where the slash must be. The folder itself is not below itself. An empty folder has to be ruled
// out first, since its empty prefix would match every absolute path.
bool isbelow(const std::string& path, const std::string& folder)
{
    return ! folder.empty() && path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

// One object serves three places: the factory hands it out at index 0, createprovider compares the
// requested id with its id, and each provider points to it as desc.
const clap_preset_discovery_provider_descriptor_t providerdescriptor{
    CLAP_VERSION,
    FERNHOLLOW_CLAP_ID ".presets",
    JucePlugin_Name " presets",
    JucePlugin_Manufacturer,
};

// One provider for one indexer; it keeps the folders it declared.
struct provider
{
    // The host holds a pointer to this member and provider_data points back to the enclosing
    // object, so a provider must stay at the address where it was made.
    clap_preset_discovery_provider_t clap{};
    const clap_preset_discovery_indexer_t* indexer = nullptr;
    // Filled by init and read again by metadata to tell factory presets from the user's. Until
    // init has run it is empty, and every preset counts as user content.
    std::string factory;
    std::string user;

    // Only a refused file type makes init fail. The results of the later declarations are ignored,
    // so a host that turns down one location can still use the other.
    bool init()
    {
        // CLAP takes a file extension without its dot, hence the + 1 that steps over the first
        // character.
        const clap_preset_discovery_filetype_t filetype{
            JucePlugin_Name " preset",
            "Name, description and the four values of one preset, as text",
            fernhollowpresets::extension + 1,
        };
        if (! indexer->declare_filetype(indexer, &filetype))
            return false;

        factory = fernhollowpresets::factoryfolder(modulepath());
        // Without a factory folder neither the pack nor its location is declared, so the browser
        // shows no empty pack.
        if (! factory.empty())
        {
            const clap_preset_discovery_soundpack_t soundpack{
                CLAP_PRESET_DISCOVERY_IS_FACTORY_CONTENT,
                soundpackid,
                JucePlugin_Name " factory presets",
                "Starting points: keep or take out the hits, soften or lift the attacks, gate the noise floor",
                JucePlugin_ManufacturerWebsite,
                JucePlugin_Manufacturer,
                nullptr,
                CLAP_TIMESTAMP_UNKNOWN,
            };
            indexer->declare_soundpack(indexer, &soundpack);
            const clap_preset_discovery_location_t location{
                CLAP_PRESET_DISCOVERY_IS_FACTORY_CONTENT,
                JucePlugin_Name " factory presets",
                CLAP_PRESET_DISCOVERY_LOCATION_FILE,
                factory.c_str(),
            };
            indexer->declare_location(indexer, &location);
        }
        // The user's folder is declared whether or not it exists yet: a host may watch it
        // for the first preset dropped there.
        user = fernhollowpresets::userfolder();
        if (! user.empty())
        {
            const clap_preset_discovery_location_t location{
                CLAP_PRESET_DISCOVERY_IS_USER_CONTENT,
                JucePlugin_Name " user presets",
                CLAP_PRESET_DISCOVERY_LOCATION_FILE,
                user.c_str(),
            };
            indexer->declare_location(indexer, &location);
        }
        return true;
    }

    // Reports one file to the host's receiver. The result is false only when there is no receiver
    // or the file could not be used.
    bool metadata(uint32_t kind, const char* location, const clap_preset_discovery_metadata_receiver_t* receiver)
    {
        if (receiver == nullptr)
            return false;
        // Returns false itself, so that a failing path can report and leave in one statement. The
        // callback is optional and is checked before use.
        const auto error = [&](int32_t oserror, const std::string& why) {
            if (receiver->on_error != nullptr)
                receiver->on_error(receiver, oserror, why.c_str());
            return false;
        };
        if (kind != CLAP_PRESET_DISCOVERY_LOCATION_FILE || location == nullptr)
            return error(0, "Fernhollow presets are files");
        fernhollowpresets::preset p;
        std::string why;
        int oserror = 0;
        // The file is read completely before begin_preset, so a bad file gives an error and never
        // a half-described preset.
        if (! fernhollowpresets::readpresetfile(location, p, why, &oserror))
            return error(oserror, std::string(location) + ": " + why);

        // The load key is null because a file holds exactly one preset. A false answer means the
        // host wants no more, which is no failure of the file, so the result is still true.
        if (! receiver->begin_preset(receiver, p.name.c_str(), nullptr))
            return true;
        const clap_universal_plugin_id_t id{ "clap", FERNHOLLOW_CLAP_ID };
        receiver->add_plugin_id(receiver, &id);
        if (! p.description.empty())
            receiver->set_description(receiver, p.description.c_str());
        if (isbelow(location, factory))
        {
            receiver->set_soundpack_id(receiver, soundpackid);
            receiver->set_flags(receiver, CLAP_PRESET_DISCOVERY_IS_FACTORY_CONTENT);
            receiver->add_creator(receiver, JucePlugin_Manufacturer);
        }
        else
        {
            // Everything outside the factory folder lands here, whether or not it lies in the
            // user's folder.
            receiver->set_flags(receiver, CLAP_PRESET_DISCOVERY_IS_USER_CONTENT);
        }
        return true;
    }
};

// Valid from createprovider, which sets provider_data, until destroy.
provider& from(const clap_preset_discovery_provider_t* p)
{
    return *static_cast<provider*>(p->provider_data);
}

const clap_preset_discovery_provider_t* CLAP_ABI createprovider(const clap_preset_discovery_factory_t*,
                                                                 const clap_preset_discovery_indexer_t* indexer,
                                                                 const char* id)
{
    // The caller is C code, through which no C++ exception may pass. Each entry point that can
    // throw therefore turns an exception into null or false.
    try
    {
        // init calls these three indexer functions without checking them, so a provider is made
        // only when all are present.
        if (indexer == nullptr || id == nullptr || std::strcmp(id, providerdescriptor.id) != 0 ||
            indexer->declare_filetype == nullptr || indexer->declare_location == nullptr ||
            indexer->declare_soundpack == nullptr)
            return nullptr;
        // Ownership goes to the host with the returned pointer; the destroy callback below is the
        // one place that deletes the object.
        auto* made = new provider;
        made->indexer = indexer;
        made->clap.desc = &providerdescriptor;
        made->clap.provider_data = made;
        made->clap.init = [](const clap_preset_discovery_provider_t* p) {
            try
            {
                return from(p).init();
            }
            catch (...)
            {
                return false;
            }
        };
        // The struct p points to is a member of the deleted object, so p is dangling after this
        // call.
        made->clap.destroy = [](const clap_preset_discovery_provider_t* p) { delete &from(p); };
        made->clap.get_metadata = [](const clap_preset_discovery_provider_t* p, uint32_t kind, const char* location,
                                     const clap_preset_discovery_metadata_receiver_t* receiver) {
            try
            {
                return from(p).metadata(kind, location, receiver);
            }
            catch (...)
            {
                return false;
            }
        };
        made->clap.get_extension = [](const clap_preset_discovery_provider_t*, const char*) -> const void* {
            return nullptr;
        };
        return &made->clap;
    }
    catch (...)
    {
        return nullptr;
    }
}

// The three entries follow the order of the CLAP struct: provider count, descriptor by index,
// creation. Count and index check must change together if a second provider is added.
const clap_preset_discovery_factory_t factory{
    [](const clap_preset_discovery_factory_t*) -> uint32_t { return 1; },
    [](const clap_preset_discovery_factory_t*, uint32_t index) {
        return index == 0 ? &providerdescriptor : nullptr;
    },
    createprovider,
};
}

// The factory has static storage, so the reference holds for as long as the module is loaded.
const clap_preset_discovery_factory_t& presetdiscoveryfactory()
{
    return factory;
}

//==============================================================================
// preset-load

const clap_plugin_preset_load_t clapinstance::presetloadextension{
    [](const clap_plugin_t* p, uint32_t kind, const char* location, const char* key) {
        try
        {
            return from(p).loadpreset(kind, location, key);
        }
        catch (...)
        {
            return false;
        }
    },
};

// Reads the file, hands its text to the processor and then tells the host. Nothing in the instance
// changes until the file has been read successfully.
bool clapinstance::loadpreset(uint32_t kind, const char* location, const char* key)
{
    if (! onmain("preset_load.from_location"))
        return false;
    // Looked up before anything can fail, because fail reports through it. Hosts that know the
    // extension only by its earlier id are asked a second time.
    const auto* hostload = static_cast<const clap_host_preset_load_t*>(host->get_extension(host, CLAP_EXT_PRESET_LOAD));
    if (hostload == nullptr)
        hostload = static_cast<const clap_host_preset_load_t*>(host->get_extension(host, CLAP_EXT_PRESET_LOAD_COMPAT));
    // Each failure goes to the log and, if the host offers on_error, to the host with the location
    // and key it passed in.
    const auto fail = [&](int32_t oserror, const std::string& why) {
        log(CLAP_LOG_WARNING, why.c_str());
        if (hostload != nullptr && hostload->on_error != nullptr)
            hostload->on_error(host, kind, location, key, oserror, why.c_str());
        return false;
    };
    if (extras == nullptr)
        return fail(0, "this plug-in loads no presets");
    if (kind != CLAP_PRESET_DISCOVERY_LOCATION_FILE || location == nullptr)
        return fail(0, "Fernhollow presets are files");
    fernhollowpresets::preset p;
    std::string why;
    int oserror = 0;
    if (! fernhollowpresets::readpresetfile(location, p, why, &oserror))
        return fail(oserror, "cannot load the preset " + std::string(location) + ": " + why);
    // As the editor's paste: the current program takes the values, and every parameter
    // changes at once, each change sent to the host.
    if (! extras->apply_preset(juce::String::fromUTF8(p.text.c_str()), processor->getCurrentProgram(), ','))
        return fail(0, "the plug-in refused the preset text of " + std::string(location));
    // The parameters now differ from what the host last saved, so its project has to count as
    // changed.
    if (hoststate != nullptr)
        hoststate->mark_dirty(host);
    // The key is reported as null whatever the host passed, matching the null load key given in
    // metadata.
    if (hostload != nullptr && hostload->loaded != nullptr)
        hostload->loaded(host, kind, location, nullptr);
    return true;
}
}
