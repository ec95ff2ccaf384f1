// Presets as a CLAP host's browser meets them: the preset-discovery factory and its provider,
// crawled here as an indexer crawls, and the preset-load extension.

#include "clapsession.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace
{
constexpr const char* sourcepresets = FERNHOLLOW_PRESETS_SOURCE;

// A factory preset as its file in the source tree says, read here on its own.
struct sourcepreset
{
    // The bare file name. It is the key that pairs this preset with the file crawled from the
    // provider's factory folder, and it is joined to that folder when the preset is loaded.
    std::string file;
    std::string name;
    std::string description;
    // In the order of the parameter ids: values[0] belongs to id 0 and values[3] to id 3. The
    // loading test indexes both with the same number.
    double values[4] = {};
};

// Gives what follows "key: " on the first line that starts so, or an empty string when no line
// does. The search is pinned to position 0, so "# name: x" does not answer for "name"; for "name:
// My snare" the key's 4 characters plus 2 are cut off, leaving "My snare".
std::string field(const std::string& text, const std::string& key)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key + ": ", 0) == 0)
            return line.substr(key.size() + 2);
    return {};
}

// Parses the source files with code separate from the plug-in's, so that a mistake in the
// plug-in's reader cannot hide by appearing on both sides of a comparison. The order is that of
// the directory iterator, which is unspecified: match presets by file name, not by position.
std::vector<sourcepreset> factorypresets()
{
    std::vector<sourcepreset> presets;
    for (const auto& entry : fs::directory_iterator(sourcepresets))
    {
        if (entry.path().extension() != ".fhpreset")
            continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        sourcepreset p{ entry.path().filename().string(), field(text.str(), "name"),
                        field(text.str(), "description"), {} };
        // For "preset: 0,0.4,0,1,0," the first piece, 0, is read and dropped, and the next four
        // give the values 0.4, 0, 1 and 0.
        std::istringstream values(field(text.str(), "preset"));
        std::string piece;
        std::getline(values, piece, ','); // the format number
        for (double& v : p.values)
        {
            std::getline(values, piece, ',');
            // Throws on a piece that does not start with a number, so a line without a "preset: "
            // field stops the test instead of yielding zeros.
            v = std::stod(piece);
        }
        presets.push_back(p);
    }
    return presets;
}

// What one get_metadata call told the receiver.
struct metadata
{
    // Counts the begin calls, so 0 means that the file offered no preset.
    int presets = 0;
    std::string name;
    std::string description;
    std::vector<std::pair<std::string, std::string>> pluginids;
    std::string soundpack;
    uint32_t flags = 0;
    std::vector<std::string> errors;
};

// A preset-discovery indexer as a host runs one: it records the declarations and crawls the
// locations for files of the declared type.
struct indexer
{
    // Holds copies of the declared strings, so they can be compared after the provider has been
    // destroyed.
    struct location
    {
        uint32_t flags;
        std::string name;
        uint32_t kind;
        std::string path;
    };
    std::vector<std::string> extensions;
    std::vector<location> locations;
    std::vector<std::pair<std::string, uint32_t>> soundpacks; // id, flags

    // Filled by position, so the entries must stay in the order of the CLAP header's struct. It
    // stores this object's address: a copied or moved indexer would still record into the one it
    // came from, and the indexer must stay alive for as long as the provider may call it.
    clap_preset_discovery_indexer_t clap{
        CLAP_VERSION,
        "fernhollow-tests",
        "quillmoss",
        "",
        "1.0.0",
        this,
        [](const clap_preset_discovery_indexer_t* i, const clap_preset_discovery_filetype_t* type) {
            // A null extension is recorded as an empty string, which then fails the comparison
            // with "fhpreset" instead of crashing here.
            of(i).extensions.push_back(type->file_extension != nullptr ? type->file_extension : "");
            return true;
        },
        [](const clap_preset_discovery_indexer_t* i, const clap_preset_discovery_location_t* l) {
            of(i).locations.push_back({ l->flags, l->name, l->kind, l->location != nullptr ? l->location : "" });
            return true;
        },
        [](const clap_preset_discovery_indexer_t* i, const clap_preset_discovery_soundpack_t* pack) {
            of(i).soundpacks.emplace_back(pack->id, pack->flags);
            return true;
        },
        [](const clap_preset_discovery_indexer_t*, const char*) -> const void* { return nullptr; },
    };

    // The callbacks are plain C function pointers and can capture nothing, so they find their
    // indexer through the data pointer.
    static indexer& of(const clap_preset_discovery_indexer_t* i) { return *static_cast<indexer*>(i->indexer_data); }
};

// Asks the provider about one file and collects the answers. Both the receiver and its data are
// locals, so the provider may use them only during the call. A caller that passes no ok pointer
// judges by the collected fields alone.
metadata readmetadata(const clap_preset_discovery_provider_t* provider, const std::string& path, bool* ok = nullptr)
{
    metadata m;
    clap_preset_discovery_metadata_receiver_t receiver{
        &m,
        [](const clap_preset_discovery_metadata_receiver_t* r, int32_t, const char* message) {
            static_cast<metadata*>(r->receiver_data)->errors.push_back(message);
        },
        [](const clap_preset_discovery_metadata_receiver_t* r, const char* name, const char*) {
            auto& m = *static_cast<metadata*>(r->receiver_data);
            // A further preset in the same file would overwrite the name, so the count is what
            // shows that there was exactly one.
            ++m.presets;
            m.name = name != nullptr ? name : "";
            return true;
        },
        [](const clap_preset_discovery_metadata_receiver_t* r, const clap_universal_plugin_id_t* id) {
            static_cast<metadata*>(r->receiver_data)->pluginids.emplace_back(id->abi, id->id);
        },
        [](const clap_preset_discovery_metadata_receiver_t* r, const char* id) {
            static_cast<metadata*>(r->receiver_data)->soundpack = id;
        },
        [](const clap_preset_discovery_metadata_receiver_t* r, uint32_t flags) {
            static_cast<metadata*>(r->receiver_data)->flags = flags;
        },
        [](const clap_preset_discovery_metadata_receiver_t*, const char*) {},
        [](const clap_preset_discovery_metadata_receiver_t* r, const char* description) {
            static_cast<metadata*>(r->receiver_data)->description = description;
        },
        [](const clap_preset_discovery_metadata_receiver_t*, clap_timestamp, clap_timestamp) {},
        [](const clap_preset_discovery_metadata_receiver_t*, const char*) {},
        [](const clap_preset_discovery_metadata_receiver_t*, const char*, const char*) {},
    };
    const bool result = provider->get_metadata(provider, CLAP_PRESET_DISCOVERY_LOCATION_FILE, path.c_str(), &receiver);
    if (ok != nullptr)
        *ok = result;
    return m;
}

// A folder of its own as XDG_DATA_HOME, for the user's presets, while the test runs.
class presets : public withmodule
{
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time out of each other's
        // folders. Whatever a process with the same id left behind is removed first.
        data = fs::temp_directory_path() / ("fernhollow-presets-" + std::to_string(getpid()));
        fs::remove_all(data);
        user = data / "Fernhollow" / "Presets";
        fs::create_directories(user);
        // Set before the test body creates its provider or plug-in, so the user's folder they work
        // out lies under the temporary one.
        setenv("XDG_DATA_HOME", data.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("XDG_DATA_HOME");
        fs::remove_all(data);
    }

    // Writes the bytes as given, NULs included, and replaces an existing file. The stream closes
    // on return, so the text is on hand for a reader straight afterwards.
    void write(const fs::path& path, const std::string& text)
    {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }

    // Null when the module does not know the id, so the tests assert on the result before using
    // it.
    const clap_preset_discovery_factory_t* factory()
    {
        return static_cast<const clap_preset_discovery_factory_t*>(
            module().entry().get_factory(CLAP_PRESET_DISCOVERY_FACTORY_ID));
    }

    // Files that are no presets, each beside what makes it so.
    std::vector<std::pair<fs::path, std::string>> brokenfiles()
    {
        // One reason to refuse per file: a value of 1.5, a piece that is no number, two values in
        // place of four, no preset line, NUL bytes, and too great a size. The last two start with
        // a line that would be valid alone, so only the bytes after it can be the cause. The
        // explicit length of 15 is 13 characters of text plus the two NULs, which a plain C string
        // would lose.
        std::vector<std::pair<fs::path, std::string>> files = {
            { user / "outside.fhpreset", "name: Too far\npreset: 0,0.5,0,1.5,0,\n" },
            { user / "garbled.fhpreset", "name: Garbled\npreset: 0,0.5,abc,1,0,\n" },
            { user / "short.fhpreset", "name: Short\npreset: 0,0.5,0,\n" },
            { user / "nothing.fhpreset", "name: Nothing\ndescription: no preset line\n" },
            { user / "binary.fhpreset", std::string("0,0.5,0,1,0,\n\0\0", 15) },
            { user / "huge.fhpreset", "0,0.5,0,1,0,\n# " + std::string(70 * 1024, 'x') + "\n" },
        };
        // Runs before the folder and the pipe join the list: neither could be written this way,
        // and opening a pipe for writing would wait for a reader.
        for (const auto& [path, text] : files)
            write(path, text);
        fs::create_directories(user / "folder.fhpreset");
        files.push_back({ user / "folder.fhpreset", "" });
        // Nobody ever writes to this pipe, so a reader that opens it in the ordinary blocking way
        // hangs the test instead of failing it.
        mkfifo((user / "fifo.fhpreset").c_str(), 0600);
        files.push_back({ user / "fifo.fhpreset", "" });
        // Listed but never created, so opening it fails with ENOENT.
        files.push_back({ user / "vanished.fhpreset", "" });
        return files;
    }

    fs::path data, user;
};

// A parameter that gives no value reads as -1, which none of the expected values equals, so the
// comparison fails without an exception.
double value(claphost::instance& plugin, clap_id id)
{
    return plugin.value(id).value_or(-1.0);
}
}

// The factory answers under both ids with one provider; the provider declares the file type,
// the factory location with its sound pack and the user's folder, and a crawl of them finds
// every factory preset with its name, description, plug-in and sound pack, and a user's file
// dropped in the folder; files that are no presets are reported, not indexed.
TEST_F(presets, discoveryIndexesTheFactoryAndTheUsersPresets)
{
    const auto* f = factory();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(module().entry().get_factory(CLAP_PRESET_DISCOVERY_FACTORY_ID_COMPAT), f);
    ASSERT_EQ(f->count(f), 1u);
    const auto* descriptor = f->get_descriptor(f, 0);
    ASSERT_NE(descriptor, nullptr);
    EXPECT_EQ(f->get_descriptor(f, 1), nullptr);

    indexer host;
    EXPECT_EQ(f->create(f, &host.clap, "no.such.provider"), nullptr);
    const auto* provider = f->create(f, &host.clap, descriptor->id);
    ASSERT_NE(provider, nullptr);
    EXPECT_TRUE(host.locations.empty()) << "the indexer was called before init";
    // The declarations arrive during init, so the indexer's lists may be read only from here on.
    ASSERT_TRUE(provider->init(provider));

    EXPECT_EQ(host.extensions, std::vector<std::string>{ "fhpreset" });
    ASSERT_EQ(host.soundpacks.size(), 1u);
    EXPECT_EQ(host.soundpacks[0].second, (uint32_t) CLAP_PRESET_DISCOVERY_IS_FACTORY_CONTENT);
    ASSERT_EQ(host.locations.size(), 2u);
    std::string factoryfolder, userfolder;
    for (const auto& l : host.locations)
    {
        EXPECT_EQ(l.kind, (uint32_t) CLAP_PRESET_DISCOVERY_LOCATION_FILE);
        EXPECT_FALSE(l.name.empty());
        // Compares the whole flag word, so a location marked as both factory and user content
        // would count as neither and leave its folder empty.
        if (l.flags == CLAP_PRESET_DISCOVERY_IS_FACTORY_CONTENT)
            factoryfolder = l.path;
        if (l.flags == CLAP_PRESET_DISCOVERY_IS_USER_CONTENT)
            userfolder = l.path;
    }
    ASSERT_FALSE(factoryfolder.empty());
    EXPECT_EQ(userfolder, user.string());

    // The crawl of the factory location finds the files of the source tree, each as it says.
    const auto expected = factorypresets();
    // Without a lower bound, an empty source folder would let the loop below pass with nothing
    // checked.
    ASSERT_GE(expected.size(), 8u);
    std::map<std::string, metadata> found;
    for (const auto& entry : fs::directory_iterator(factoryfolder))
        if (entry.path().extension() == ".fhpreset")
            found[entry.path().filename().string()] = readmetadata(provider, entry.path().string());
    // Equal sizes, together with each expected file being found below, mean that the two sets are
    // the same and the factory folder holds no extra preset.
    EXPECT_EQ(found.size(), expected.size());
    for (const auto& p : expected)
    {
        SCOPED_TRACE(p.file);
        // Has to stop the test here, since the lookup on the next line would insert an empty entry
        // for a missing file.
        ASSERT_EQ(found.count(p.file), 1u);
        const auto& m = found[p.file];
        EXPECT_TRUE(m.errors.empty());
        EXPECT_EQ(m.presets, 1);
        EXPECT_EQ(m.name, p.name);
        EXPECT_EQ(m.description, p.description);
        EXPECT_FALSE(m.description.empty());
        EXPECT_EQ(m.pluginids, (std::vector<std::pair<std::string, std::string>>{ { "clap", pluginid } }));
        // The id must be the one declared to the indexer, or a host could not connect the preset
        // with its sound pack.
        EXPECT_EQ(m.soundpack, host.soundpacks[0].first);
        EXPECT_EQ(m.flags, (uint32_t) CLAP_PRESET_DISCOVERY_IS_FACTORY_CONTENT);
    }

    // A copied line pasted into a file is a preset, named after the file; a full one too.
    write(user / "Pasted line.fhpreset", "0,0.3,0.2,1,0.5,\n");
    write(user / "mine.fhpreset", "# mine\nname: My snare\ndescription: Short.\npreset: 0,0.4,0,1,0,\n");
    const auto pasted = readmetadata(provider, (user / "Pasted line.fhpreset").string());
    EXPECT_EQ(pasted.presets, 1);
    EXPECT_EQ(pasted.name, "Pasted line");
    EXPECT_EQ(pasted.flags, (uint32_t) CLAP_PRESET_DISCOVERY_IS_USER_CONTENT);
    EXPECT_TRUE(pasted.soundpack.empty());
    const auto mine = readmetadata(provider, (user / "mine.fhpreset").string());
    EXPECT_EQ(mine.name, "My snare");
    EXPECT_EQ(mine.description, "Short.");

    for (const auto& [path, text] : brokenfiles())
    {
        SCOPED_TRACE(path.filename().string());
        // Starts as true, so the expectation of false can only be met by the provider's own
        // answer.
        bool ok = true;
        const auto m = readmetadata(provider, path.string(), &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(m.presets, 0);
        ASSERT_EQ(m.errors.size(), 1u);
        EXPECT_NE(m.errors[0].find(path.string()), std::string::npos) << m.errors[0];
    }
    provider->destroy(provider);
}

// Loading a factory preset sets all four values at once, tells the host of each change and
// that the preset is loaded, and renders to the bit as the four values given one by one.
TEST_F(presets, loadingAPresetRendersAsItsValuesGivenOneByOne)
{
    indexer host;
    const auto* f = factory();
    ASSERT_NE(f, nullptr);
    const auto* provider = f->create(f, &host.clap, f->get_descriptor(f, 0)->id);
    ASSERT_TRUE(provider->init(provider));
    std::string factoryfolder;
    for (const auto& l : host.locations)
        if (l.flags == CLAP_PRESET_DISCOVERY_IS_FACTORY_CONTENT)
            factoryfolder = l.path;
    // Only the folder's path is needed from the provider, and the indexer keeps its own copy of
    // it. Loading goes through the plug-in's extension alone.
    provider->destroy(provider);
    ASSERT_FALSE(factoryfolder.empty());

    const auto input = noise(2, 48000 / 2);
    for (const auto& p : factorypresets())
    {
        SCOPED_TRACE(p.name);
        const auto path = factoryfolder + "/" + p.file;
        // Two new instances for each preset, so no value or signal history carries over from the
        // one before.
        auto loaded = create();
        auto byhand = create();
        const auto* load = loaded->extension<clap_plugin_preset_load_t>(CLAP_EXT_PRESET_LOAD);
        ASSERT_NE(load, nullptr);
        EXPECT_EQ(loaded->extension<clap_plugin_preset_load_t>(CLAP_EXT_PRESET_LOAD_COMPAT), load);
        ASSERT_TRUE(load->from_location(loaded->clap(), CLAP_PRESET_DISCOVERY_LOCATION_FILE, path.c_str(), nullptr));

        const auto calls = loaded->calls();
        EXPECT_EQ(calls.presetsloaded, std::vector<std::string>{ "0:" + path });
        EXPECT_TRUE(calls.preseterrors.empty());
        // Every parameter the preset moved reaches the host with its new value.
        std::map<clap_id, double> told;
        for (const auto& e : loaded->flush())
            if (e.type == CLAP_EVENT_PARAM_VALUE)
                told[e.param] = e.value;
        // A new instance already holds these values, so an event is required only where the preset
        // differs. A preset of 0.4, 0, 1, 0 has to report parameter 0 and no other. The comparison
        // is made in float, as the value checks are.
        const double defaults[4] = { 0.0, 0.0, 1.0, 0.0 };
        for (clap_id id = 0; id < 4; ++id)
        {
            EXPECT_FLOAT_EQ(value(*loaded, id), p.values[id]);
            if ((float) p.values[id] != (float) defaults[id])
                EXPECT_FLOAT_EQ(told.count(id) ? told[id] : -1.0, p.values[id]) << "parameter " << id;
        }

        // Given before activation, as the preset was loaded, so both instances enter processing
        // with their values already in place.
        byhand->flush({ { 0, thresholdid, p.values[0] },
                        { 0, releaseid, p.values[1] },
                        { 0, transientsid, p.values[2] },
                        { 0, restid, p.values[3] } });
        for (auto* plugin : { loaded.get(), byhand.get() })
        {
            ASSERT_TRUE(plugin->activate(48000.0, 1, 512));
            ASSERT_TRUE(plugin->startprocessing());
        }
        const auto a = render(*loaded, input, 512);
        const auto b = render(*byhand, input, 512);
        // Compared without a tolerance, which is fair because both instances get the same input,
        // sample rate and block size.
        EXPECT_TRUE(a == b);
        // Guards against an empty success: two instances that passed the input through untouched
        // would also equal each other.
        EXPECT_FALSE(a == input);
        for (auto* plugin : { loaded.get(), byhand.get() })
        {
            plugin->stopprocessing();
            plugin->deactivate();
        }
    }
}

// A file that is no preset, or is gone, is reported to the host through on_error (with the
// system's error where there is one) and changes nothing: values, state, events.
TEST_F(presets, aBrokenOrVanishedFileIsReportedAndChangesNothing)
{
    auto plugin = create();
    // Both values differ from the defaults of 0, so a failed load that reset the parameters would
    // show up as well as one that applied part of a file.
    plugin->flush({ { 0, thresholdid, 0.25 }, { 0, restid, 0.5 } });
    const auto before = plugin->savestate();
    ASSERT_TRUE(before.has_value());
    // Drops what the preparation above recorded, so the counts below belong to the loads.
    plugin->clearcalls();
    const auto* load = plugin->extension<clap_plugin_preset_load_t>(CLAP_EXT_PRESET_LOAD);
    ASSERT_NE(load, nullptr);

    for (const auto& [path, text] : brokenfiles())
    {
        SCOPED_TRACE(path.filename().string());
        EXPECT_FALSE(load->from_location(plugin->clap(), CLAP_PRESET_DISCOVERY_LOCATION_FILE, path.c_str(), nullptr));
        const auto calls = plugin->calls();
        EXPECT_TRUE(calls.presetsloaded.empty());
        ASSERT_EQ(calls.preseterrors.size(), 1u);
        EXPECT_NE(calls.preseterrors[0].find(path.string()), std::string::npos) << calls.preseterrors[0];
        if (path.filename() == "vanished.fhpreset")
            EXPECT_EQ(calls.presetoserrors[0], ENOENT);
        // An empty flush shows that the failed load left no parameter change waiting for the host.
        EXPECT_TRUE(plugin->flush().empty());
        EXPECT_EQ(plugin->savestate(), before);
        EXPECT_DOUBLE_EQ(value(*plugin, thresholdid), 0.25);
        // Each round expects exactly one error, so the record must start empty again.
        plugin->clearcalls();
    }
    // Nor a location of another kind, or none.
    EXPECT_FALSE(load->from_location(plugin->clap(), CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, "x"));
    // The loop's last round cleared the record, so the one error is that of the call just above.
    EXPECT_EQ(plugin->calls().preseterrors.size(), 1u);
    EXPECT_EQ(plugin->savestate(), before);
}
