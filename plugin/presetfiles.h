#pragma once

// Preset files: one small text file per preset, read the same way by the CLAP preset discovery
// and preset-load, the LV2 description generator and the renderer. Plain C++, no JUCE, so that
// each of them can link it.
//
// The format (UTF-8 text, one entry a line; blank lines and lines starting with '#' are
// skipped; at most 64 KiB):
//
//   name: Keep only the hits
//   description: Passes the attacks alone; turn Threshold first to choose what counts as one.
//   preset: 0,0.2,0.0632,1,0,
//
// "preset" is the one-line text the editor's "Copy preset" gives: the format number, then
// threshold, release, transients and rest, each a value from 0 to 1, each followed by a
// comma. A line holding nothing but such a text counts as the preset line, so a copied line
// pasted into a file is a preset; without a "name" line the preset is named after its file.
// "description" may be left out; other "key: value" lines are passed over.

#include <array>
#include <string>
#include <vector>

namespace fernhollowpresets
{
// What a preset file's name ends with.
inline constexpr const char* extension = ".fhpreset";
// Larger files are not presets.
inline constexpr long long largest = 64 * 1024;
inline constexpr int valuecount = 4;

struct preset
{
    std::string name;
    std::string description;
    // The preset text as the file gives it, trimmed: what the plug-in is handed.
    std::string text;
    // Threshold, release, transients and rest, each 0..1.
    std::array<float, valuecount> values{};
    // The file it was read from (empty when read from text).
    std::string path;
};

// Reads a preset text ("0,0.2,0.0632,1,0,"): false, with the reason, when it is not one
// with four values from 0 to 1.
bool readpresettext(const std::string& text, std::array<float, valuecount>& values, std::string& why);

// Reads a preset from a file's contents; fallbackname names it when no "name" line does.
// False, with the reason, when it is not a preset.
bool readpreset(const std::string& contents, const std::string& fallbackname, preset& result, std::string& why);

// Reads a preset file: false, with the reason (and errno where the system gave one), when it
// cannot be read or is not a regular file, is too large, or is not a preset.
bool readpresetfile(const std::string& path, preset& result, std::string& why, int* oserror = nullptr);

// The presets of a folder (not its sub-folders), sorted by name and then by file name; the
// files that are not presets are passed over, and named with their reason in skipped when
// given.
std::vector<preset> readfolder(const std::string& folder, std::vector<std::string>* skipped = nullptr);

// The user's presets: $XDG_DATA_HOME/Fernhollow/Presets, or ~/.local/share/Fernhollow/Presets
// when XDG_DATA_HOME is not an absolute path. Empty when neither can be told.
std::string userfolder();

// The factory presets installed with the plug-in whose module or program is at path: below
// the data folder of either install layout (<prefix>/lib/clap/Fernhollow.clap with
// <prefix>/share/fernhollow/presets; ~/.clap/Fernhollow.clap with
// ~/.local/share/fernhollow/presets). Empty when none of them exists.
std::string factoryfolder(const std::string& path);

// The name a preset is looked up by, in any case, ignoring leading and trailing blanks.
bool samename(const std::string& a, const std::string& b);
}
