#pragma once

#include <optional>
#include <stdexcept>
#include <string>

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
    bool split = false;
    std::string plugin; // empty: the installed one
    std::string input;
    std::string output;
    // The text given for each parameter, in the order of paramoptions.
    std::optional<std::string> params[paramoptioncount];
};

options parseoptions(int argc, const char* const* argv);
const char* usage();
}
