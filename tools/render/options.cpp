#include "options.h"

#include <vector>

namespace fernhollowrender
{
const char* usage()
{
    return "Usage: fernhollow-render [options] <input> <output>\n"
           "       fernhollow-render [--plugin <path>] --describe\n"
           "\n"
           "Renders an audio file through the Fernhollow spectral gate. The output lines up with\n"
           "the input sample for sample (the plug-in's delay is taken out) and has its length,\n"
           "rate and channels; it is written in the format its extension names, or else in the\n"
           "input's. Any file libsndfile reads will do (WAV, FLAC, AIFF, OGG, ...), mono or stereo.\n"
           "\n"
           "Parameters, each as the plug-in shows it or as a value from 0 to 1:\n"
           "  --threshold <text>   level that counts as a transient, e.g. -18dB   (default -96.00dB)\n"
           "  --release <text>     how fast a bin falls back, e.g. 375ms or 1.5s  (default 0ms)\n"
           "  --transients <text>  gain of the transients, e.g. 0dB, -6dB or Off (default 0.00dB)\n"
           "  --rest <text>        gain of everything else, likewise               (default Off)\n"
           "\n"
           "Other options:\n"
           "  --split              write the transients and the rest as two files that add up to\n"
           "                       the input: <output name>.transients.<ext> and <output name>.rest.<ext>\n"
           "  --plugin <path>      the Fernhollow.clap to use (default: the first found in\n"
           "                       ~/.clap, CLAP_PATH, <prefix>/lib/clap beside this program,\n"
           "                       /usr/local/lib/clap, /usr/lib/clap)\n"
           "  --describe           load the plug-in and show what a host sees: its description,\n"
           "                       audio ports, latency and parameters with their texts\n"
           "  -h, --help           show this text\n"
           "\n"
           "Example: fernhollow-render --threshold -18dB --release 375ms --rest Off drums.wav hits.wav\n";
}

options parseoptions(int argc, const char* const* argv)
{
    options result;
    std::vector<std::string> positional;
    bool onlyfiles = false;

    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (onlyfiles || argument.size() < 2 || argument[0] != '-')
        {
            positional.push_back(argument);
            continue;
        }
        if (argument == "--")
        {
            onlyfiles = true;
            continue;
        }
        if (argument == "-h" || argument == "--help")
        {
            result.help = true;
            continue;
        }
        if (argument == "--split")
        {
            result.split = true;
            continue;
        }
        if (argument == "--describe")
        {
            result.describe = true;
            continue;
        }

        // Options with a value: "--name value" or "--name=value". The value may itself start
        // with a minus sign ("--threshold -18dB").
        std::string name = argument;
        std::optional<std::string> value;
        const auto equals = argument.find('=');
        if (argument.compare(0, 2, "--") == 0 && equals != std::string::npos)
        {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
        }

        const bool isplugin = name == "--plugin";
        std::optional<std::string>* target = nullptr;
        for (int p = 0; p < paramoptioncount; ++p)
            if (name == std::string("--") + paramoptions[p].option)
                target = &result.params[p];
        if (! isplugin && target == nullptr)
            throw usageerror("unknown option " + name);

        if (! value)
        {
            if (i + 1 >= argc)
                throw usageerror(name + " needs a value");
            value = argv[++i];
        }
        if (value->empty())
            throw usageerror(name + " needs a value");
        if (isplugin)
            result.plugin = *value;
        else
            *target = *value;
    }

    if (result.help)
        return result;
    if (result.describe)
    {
        if (! positional.empty())
            throw usageerror("--describe takes no files");
        return result;
    }
    if (positional.size() < 2)
        throw usageerror(positional.empty() ? "no input and output file given" : "no output file given");
    if (positional.size() > 2)
        throw usageerror("unexpected argument '" + positional[2] + "'");
    result.input = positional[0];
    result.output = positional[1];

    if (result.split && (result.params[2] || result.params[3]))
        throw usageerror("--split sets the transients and the rest itself; leave out --transients and --rest");
    return result;
}
}
