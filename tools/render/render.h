#pragma once

// One file through the plug-in: the settings every file of a command runs with, checked once,
// and the render of one input to its output (or its two stems).

#include "claphost.h"
#include "options.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace fernhollowrender
{
inline constexpr const char* pluginid = "com.quillmoss.Fernhollow";

// What each file is rendered with: the parameter values as the options give them.
struct settings
{
    std::vector<claphost::paramevent> values;
    bool split = false;
    bool ambisonic = false;
    // The instance that read the texts, left as it was made, for the first file: one instance
    // fewer to make before the first file starts. It goes before the module.
    std::unique_ptr<claphost::instance> spare;
};

// The Fernhollow.clap to load: the one named, or the first installed where hosts look.
std::string pluginfile(const options& o);

// Reads every parameter text and the preset through the plug-in itself; a text it cannot read
// is a usageerror, before anything is rendered.
settings resolve(const options& o, const claphost::module& module);

// The files a render of output writes: output itself, or its two stems.
std::vector<std::string> outputsof(const std::string& output, bool split);

// Renders input to output (or its stems) and returns the input's length in seconds; throws
// failure with the reason, leaving no output behind, when it cannot. The microseconds of
// input rendered so far are added to heard as it goes, when given. With a key file, Key is on
// and the key gates the input (see openkey).
double renderfile(const claphost::module& module, settings& s, const std::string& input, const std::string& output,
                  bool showprogress, std::atomic<long long>* heard = nullptr, const std::string& key = {});

// The key file of an input in the batch form: options' --key, or the file of the output's own
// name below --key-dir; empty for none.
std::string keyfor(const options& o, const std::string& output);
}
