#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fernhollowrender
{
// A command line that cannot be run as given.
class usageerror : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A parameter as the command line names it, and as the plug-in names it.
struct paramoption
{
    const char* option;
    const char* name;
};

inline constexpr paramoption paramoptions[] = {
    { "threshold", "Threshold" },
    { "release", "Release" },
    { "transients", "Transients" },
    { "rest", "The rest" },
};
inline constexpr int paramoptioncount = 4;

struct options
{
    bool help = false;
    bool describe = false;
    bool listpresets = false;
    bool split = false;
    std::string plugin; // empty: the installed one
    std::string input;
    std::string output;
    // The editor's preset text, a preset file's path or a preset's name, which sets all four
    // parameters; the texts of params given after it override single values.
    std::optional<std::string> preset;
    // The text given for each parameter, in the order of paramoptions.
    std::optional<std::string> params[paramoptioncount];
    // Four channels as first-order ambisonics rather than quad.
    bool ambisonic = false;
    // The key that gates every file (turning Key on), or the folder holding each file's key
    // under the file's own name below its input folder (the batch form).
    std::string key;
    std::string keydir;

    // The batch form: inputs (files and folders) rendered below outdir.
    std::string outdir; // empty: the single-file form
    std::vector<std::string> inputs;
    unsigned jobs = 0; // 0: one per core the process may use
    bool overwrite = false;
    unsigned shard = 1; // this share, 1 .. shards
    unsigned shards = 1;
};

options parseoptions(int argc, const char* const* argv);
const char* usage();
}
