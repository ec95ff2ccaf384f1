/*
 * Turns the command line into an options value, or throws usageerror with a message for the user,
 * and holds the help text. One pass over the arguments sorts them into switches, options with a
 * value and file names; the checks on how they combine wait until the pass is over, so they do not
 * depend on the order given. Parameter values and paths are kept as text here, and only the
 * layout, job and share values are checked as they are read. The order of arguments does matter
 * between a preset and the parameters, since a preset clears what came before it.
 */
#include "options.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace fernhollowrender
{
// Plain text that the parser never reads: a new option, default or limit has to be entered both
// here and in the code that carries it out.
const char* usage()
{
    return "Usage: fernhollow-render [options] <input> <output>\n"
           "       fernhollow-render [options] --out-dir <folder> <input file or folder>...\n"
           "       fernhollow-render [--plugin <path>] --describe\n"
           "       fernhollow-render [--plugin <path>] --list-presets\n"
           "\n"
           "Renders audio files through the Fernhollow spectral gate. The output lines up with\n"
           "the input sample for sample (the plug-in's delay is taken out) and has its length,\n"
           "rate and channels; it is written in the format its extension names, or else in the\n"
           "input's. Any file libsndfile reads will do (WAV, FLAC, AIFF, OGG, ...), with 1 to 16\n"
           "channels: mono, stereo, LCR, quad, 5.0, 5.1, 7.0, 7.1, 7.1.4 or ambisonics of order\n"
           "1 to 3 (4, 9 or 16 channels); each channel is gated on its own.\n"
           "\n"
           "Parameters, each as the plug-in shows it (with its unit) or as a value from 0 to 1;\n"
           "a bare number outside 0 to 1 is refused (give 375ms, not 375):\n"
           "  --threshold <text>   level that counts as a transient, e.g. -18dB   (default -96.00dB)\n"
           "  --release <text>     how fast a bin falls back, e.g. 375ms or 1.5s  (default 0ms)\n"
           "  --transients <text>  gain of the transients, e.g. 0dB, -6dB or Off (default 0.00dB)\n"
           "  --rest <text>        gain of everything else, likewise               (default Off)\n"
           "  --preset <preset>    all four at once: a preset's name (--list-presets shows them),\n"
           "                       a preset file, or the text the editor's \"Copy preset\" gives,\n"
           "                       e.g. 0,0.5,0.25,1,0, ; parameters given after it override it\n"
           "\n"
           "Other options:\n"
           "  --split              write the transients and the rest as two files that add up to\n"
           "                       the input: <output name>.transients.<ext> and <output name>.rest.<ext>\n"
           "  --key <file>         gate by this file's spectrum instead of the input's own (turns\n"
           "                       the Key switch on): each bin opens where the same bin of the\n"
           "                       key crosses the threshold. The same rate as the input, mono\n"
           "                       or the input's channels; silence after its end\n"
           "  --layout <name>      quad (the default) or ambisonic: what 4-channel files are\n"
           "  --plugin <path>      the Fernhollow.clap to use (default: the first found in\n"
           "                       ~/.clap, CLAP_PATH, <prefix>/lib/clap beside this program,\n"
           "                       /usr/local/lib/clap, /usr/lib/clap)\n"
           "  --describe           load the plug-in and show what a host sees: its description,\n"
           "                       audio ports, latency and parameters with their texts\n"
           "  --list-presets       show the factory presets and the user's own (in\n"
           "                       $XDG_DATA_HOME/Fernhollow/Presets, by default\n"
           "                       ~/.local/share/Fernhollow/Presets) with what each does\n"
           "  -h, --help           show this text\n"
           "\n"
           "Many files at once:\n"
           "  --out-dir <folder>   render each input file, and each audio file below each input\n"
           "                       folder, to the same name below <folder> (mirroring its path\n"
           "                       below the input folder); other files are passed over\n"
           "  --jobs <n>           files rendered at once (default: one per core it may use)\n"
           "  --overwrite          render files whose output exists (default: skip them, so the\n"
           "                       same command finishes an interrupted batch)\n"
           "  --shard <k>/<n>      render only the k-th of n shares of the sorted input files, to\n"
           "                       spread one batch over n machines\n"
           "  --key-dir <folder>   key each file by the file of the same name (and path below\n"
           "                       its input folder) below <folder>; --key keys every file by one\n"
           "  A file that cannot be read or written is named with the reason and the others are\n"
           "  still rendered; a summary line ends the batch. The exit status is 1 if any failed,\n"
           "  130 when interrupted (only complete files are left). Folders are walked for\n"
           "  regular files only: FIFOs, sockets and devices in them are passed over, with a note.\n"
           "\n"
           "What it refuses, so that no file it did not make is lost:\n"
           "  - an output that is an input (the same file, however named or linked; or an\n"
           "    --out-dir that is an input folder): exit 2, before anything is written; in a\n"
           "    batch, a file whose output would be one of the inputs fails and the rest go on.\n"
           "    --overwrite does not change this.\n"
           "  - an output that is a FIFO, socket or device (/dev/null, /dev/stdout): only\n"
           "    regular files are replaced. A link is written through to its target; a\n"
           "    replaced file keeps its permissions.\n"
           "  - a file with a NaN or infinite sample, named with its first such frame; a key too.\n"
           "  - a key of another rate, or of channels neither 1 nor the input's: that file\n"
           "    fails before anything of it is written.\n"
           "  A FIFO named as an input is read as a stream, giving up after 10 s without data.\n"
           "  Temporary files are .fernhollow-render.<host>.<pid>.<random>.part beside the\n"
           "  output; only those whose process has ended are removed, no other file.\n"
           "\n"
           "Examples:\n"
           "  fernhollow-render --threshold -18dB --release 375ms --rest Off drums.wav hits.wav\n"
           "  fernhollow-render --threshold -30dB --rest -18dB --key kick.wav bass.wav bass-keyed.wav\n"
           "  fernhollow-render --split --preset 0,0.6,0.2,1,0, --out-dir stems/ library/\n"
           "  fernhollow-render --preset \"Keep only the hits\" loop.flac hits.flac\n";
}

namespace
{
// Reads the whole of text as a number from least to 65535, or throws a usageerror that names the
// option. An empty text, such as the part after the slash in "2/", makes stoul throw and is
// refused like any other.
unsigned number(const std::string& name, const std::string& text, unsigned least)
{
    size_t used = 0;
    unsigned long value = 0;
    try
    {
        value = std::stoul(text, &used);
    }
    catch (...)
    {
        // Marks failure for both of stoul's exceptions, no digits and out of range, so that the
        // one test below refuses them with the same message.
        used = 0;
    }
    // stoul stops quietly at the first character it cannot use: "4x" gives 4 with used at 1 of 2,
    // which the size test catches. It also accepts a minus sign and wraps the value round, hence
    // the look at the first character, which is reached only when used is not 0 and the text
    // therefore not empty.
    if (used == 0 || used != text.size() || text[0] == '-' || value < least || value > 65535)
        throw usageerror(name + ": '" + text + "' is not a whole number from " + std::to_string(least));
    return (unsigned) value;
}
}

// Reads from left to right, so a repeated option keeps its last value: "--jobs 2 --jobs 4" gives
// 4. Throws usageerror at the first thing it cannot accept.
options parseoptions(int argc, const char* const* argv)
{
    options result;
    std::vector<std::string> positional;
    bool onlyfiles = false;
    bool batchonly = false; // an option that means nothing without --out-dir was given

    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        // A lone "-" or an empty argument counts as a file name; the size test also comes before
        // the look at the first character. After "--" everything is a file name, so "-- -take.wav"
        // names a file that starts with a minus sign, and a second "--" is itself a name.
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
            // Reading goes on after --help, so an unknown option later on the line is still an
            // error.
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
        if (argument == "--list-presets")
        {
            result.listpresets = true;
            continue;
        }
        if (argument == "--overwrite")
        {
            result.overwrite = true;
            batchonly = true;
            continue;
        }

        // Options with a value: "--name value" or "--name=value". The value may itself start
        // with a minus sign ("--threshold -18dB").
        std::string name = argument;
        // Stays unset when there was no equals sign, which keeps "--key" (take the next argument)
        // apart from "--key=" (an empty value, refused below).
        std::optional<std::string> value;
        const auto equals = argument.find('=');
        // Only the first equals sign splits, so "--key=a=b.wav" gives the value "a=b.wav". A
        // switch written with a value, such as "--split=1", matched none of the tests above and
        // ends as an unknown option.
        if (argument.compare(0, 2, "--") == 0 && equals != std::string::npos)
        {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
        }

        // Each name here needs its own branch in the chain below, which has no final else: a name
        // added only here would have its value read and then dropped without a word.
        static const char* const valued[] = { "--plugin", "--preset", "--layout", "--out-dir",
                                              "--jobs",   "--shard",  "--key",    "--key-dir" };
        const bool known = std::find(std::begin(valued), std::end(valued), name) != std::end(valued);
        std::optional<std::string>* target = nullptr;
        // The parameter options come from the paramoptions table, and entry p there belongs to
        // params[p]. A target that stays null means the name is not one of them.
        for (int p = 0; p < paramoptioncount; ++p)
            if (name == std::string("--") + paramoptions[p].option)
                target = &result.params[p];
        // Comes before a value is looked for, so a mistyped option at the end of the line is
        // reported as unknown and not as lacking a value.
        if (! known && target == nullptr)
            throw usageerror("unknown option " + name);

        if (! value)
        {
            if (i + 1 >= argc)
                throw usageerror(name + " needs a value");
            // Takes the next argument whatever it looks like and moves past it, so in "--key
            // --split" the key is "--split" and no split is asked for.
            value = argv[++i];
        }
        if (value->empty())
            throw usageerror(name + " needs a value");

        // The text is stored as given; whether it means anything for the parameter is not tested
        // here.
        if (target != nullptr)
        {
            *target = *value;
        }
        else if (name == "--plugin")
        {
            result.plugin = *value;
        }
        else if (name == "--preset")
        {
            // The preset sets all four values: what was given before it is replaced.
            result.preset = *value;
            // After the loop, then, params holds just what followed the last --preset: "--rest Off
            // --preset X" leaves rest unset, while "--preset X --rest Off" keeps it.
            for (auto& p : result.params)
                p.reset();
        }
        else if (name == "--layout")
        {
            if (*value != "quad" && *value != "ambisonic")
                throw usageerror("--layout: '" + *value + "' is neither quad nor ambisonic");
            result.ambisonic = *value == "ambisonic";
        }
        else if (name == "--out-dir")
        {
            result.outdir = *value;
        }
        else if (name == "--key")
        {
            result.key = *value;
        }
        else if (name == "--key-dir")
        {
            result.keydir = *value;
            batchonly = true;
        }
        else if (name == "--jobs")
        {
            result.jobs = number(name, *value, 1);
            batchonly = true;
        }
        else if (name == "--shard")
        {
            // For "2/3" the slash is at 1, so "2" becomes the share and "3" the number of shares.
            // In "1/2/3" the second part is "2/3", which number refuses because of the text left
            // over.
            const auto slash = value->find('/');
            if (slash == std::string::npos)
                throw usageerror("--shard: '" + *value + "' is not K/N");
            result.shard = number(name, value->substr(0, slash), 1);
            result.shards = number(name, value->substr(slash + 1), 1);
            // Shares count from 1, so 3/3 is the last of three and 4/3 is refused.
            if (result.shard > result.shards)
                throw usageerror("--shard: share " + std::to_string(result.shard) + " of " +
                                 std::to_string(result.shards) + " does not exist");
            batchonly = true;
        }
    }

    // Returns before the checks on combinations, so --help works beside an incomplete command
    // line.
    if (result.help)
        return result;
    if (result.describe || result.listpresets)
    {
        // Neither form renders, so a file name here is a mistake. With both options given the
        // message names --describe, the one main would run.
        if (! positional.empty())
            throw usageerror(std::string(result.describe ? "--describe" : "--list-presets") + " takes no files");
        return result;
    }
    if (! result.key.empty() && ! result.keydir.empty())
        throw usageerror("--key and --key-dir: give one key for every file, or a folder of keys");
    // Indices 2 and 3 are --transients and --rest, so this line has to follow if the order of
    // paramoptions changes. Only values given on their own count: --split with a --preset passes,
    // as the preset's text is not in params.
    if (result.split && (result.params[2] || result.params[3]))
        throw usageerror("--split sets the transients and the rest itself; leave out --transients and --rest");

    // In the batch form every file name is an input, the last one too; input and output stay
    // empty.
    if (! result.outdir.empty())
    {
        if (positional.empty())
            throw usageerror("no input files or folders given");
        result.inputs = positional;
        return result;
    }
    // Reached only without --out-dir. Options that serve both forms, such as --split, --key and
    // --layout, do not set the flag.
    if (batchonly)
        throw usageerror("--jobs, --overwrite, --shard and --key-dir go with --out-dir");
    // Both messages come from one test: no names at all means input and output are missing, one
    // name is taken as the input.
    if (positional.size() < 2)
        throw usageerror(positional.empty() ? "no input and output file given" : "no output file given");
    // Index 2 is the first name too many, which often points to an unquoted space in a path.
    if (positional.size() > 2)
        throw usageerror("unexpected argument '" + positional[2] + "'");
    result.input = positional[0];
    result.output = positional[1];
    return result;
}
}
