// fernhollow-render: an offline CLAP host that runs audio files through Fernhollow.clap.

#include "audiofile.h"
#include "batch.h"
#include "claphost.h"
#include "options.h"
#include "presets.h"
#include "render.h"

#include <iostream>

namespace fernhollowrender
{
namespace
{
// The larger of the two block sizes given to activate, beside 1 for the smaller; describe passes
// no audio through the plug-in.
constexpr uint32_t blocksize = 1024;

// What a host sees of the plug-in: loaded, activated at 48 kHz and asked for everything.
int describe(const options& o)
{
    const std::string path = pluginfile(o);
    claphost::module module(path);
    const auto* d = module.find(pluginid);
    if (d == nullptr)
        throw failure(path + " does not hold Fernhollow");

    std::cout << d->name << " " << d->version << " by " << d->vendor << " (" << path << ")\n"
              << "  id           " << d->id << "\n"
              << "  description  " << d->description << "\n"
              << "  url          " << d->url << "\n"
              << "  CLAP         " << d->clap_version.major << "." << d->clap_version.minor << "."
              << d->clap_version.revision << "\n"
              << "  features    ";
    // The feature list ends with a null pointer and has no count; the first test also covers a
    // plug-in that gives no list at all.
    for (const char* const* f = d->features; f != nullptr && *f != nullptr; ++f)
        std::cout << " " << *f;
    std::cout << "\n";

    claphost::instance plugin(module, pluginid);
    std::cout << "\nAudio ports\n";
    for (const bool input : { true, false })
        for (const auto& port : plugin.ports(input))
            std::cout << "  " << (input ? "in   " : "out  ") << port.name << ", " << port.channel_count << " channel"
                      << (port.channel_count == 1 ? "" : "s") << "\n";
    std::cout << "  layouts     ";
    for (const auto& config : plugin.portconfigs())
        std::cout << " " << config.name;
    std::cout << "\n";

    // CLAP answers for latency only while a plug-in is active, so the figures are read between
    // activate and deactivate. If activation fails, this line is left out and the parameters are
    // still listed.
    if (plugin.activate(48000.0, 1, blocksize))
    {
        std::cout << "  latency      " << plugin.latency() << " samples, tail " << plugin.tail()
                  << " samples (at 48 kHz)\n";
        plugin.deactivate();
    }

    std::cout << "\nParameters (value 0 .. 1: texts at 0, 0.25, 0.5, 0.75, 1)\n";
    for (const auto& info : plugin.params())
    {
        // A value the plug-in has no text for shows as "?", so one such value does not end the
        // listing.
        const auto text = [&](double v) { return plugin.valuetotext(info.id, v).value_or("?"); };
        std::cout << "  " << info.id << " " << info.name << ": default " << text(info.default_value) << "; ";
        for (const double v : { 0.0, 0.25, 0.5, 0.75, 1.0 })
            std::cout << (v > 0.0 ? ", " : "") << text(v);
        std::cout << "\n";
    }
    return 0;
}

int render(const options& o)
{
    // Refused before anything is loaded or written: however it is spelt or linked, an output
    // that is the input would replace the source with its render.
    const auto input = identity(o.input);
    // With --split there can be more than one output, and each is compared with both the input and
    // the key.
    for (const auto& output : outputsof(o.output, o.split))
    {
        // The test of input comes first because two empty identities would compare equal: without
        // it, an input and an output that both have none would be taken for the same file.
        if (input && identity(output) == input)
            throw usageerror("'" + output + "' is the input '" + o.input +
                             "' (the same file): an output never replaces its input");
        if (const auto key = identity(o.key); key && identity(output) == key)
            throw usageerror("'" + output + "' is the key '" + o.key +
                             "' (the same file): an output never replaces its key");
        // The folder is taken after writethrough, so for a linked output it is the target's folder
        // that is cleared of leftovers, not the link's.
        removeleftovers(folderof(writethrough(output)));
    }
    const std::string path = pluginfile(o);
    claphost::module module(path);
    auto s = resolve(o, module);
    renderfile(module, s, o.input, o.output, true, nullptr, o.key);
    return 0;
}
}
}

int main(int argc, char** argv)
{
    using namespace fernhollowrender;
    try
    {
        const auto o = parseoptions(argc, argv);
        // The order decides when several are given: --help wins over --describe, and --describe
        // over --list-presets.
        if (o.help)
        {
            std::cout << usage();
            return 0;
        }
        if (o.describe)
            return describe(o);
        if (o.listpresets)
            return listpresets(o);
        // An output folder is what selects the batch form; parseoptions has filled inputs for it,
        // or input and output for a single file.
        return o.outdir.empty() ? render(o) : renderbatch(o);
    }
    catch (const usageerror& e)
    {
        std::cerr << "fernhollow-render: " << e.what() << " (see --help)\n";
        return 2;
    }
    catch (const std::exception& e)
    {
        std::cerr << "fernhollow-render: " << e.what() << "\n";
        return 1;
    }
}
