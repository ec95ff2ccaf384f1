#pragma once

// The presets the renderer knows by name: the factory presets installed beside the plug-in
// and the user's own (plugin/presetfiles.h tells the file format and the folders).

#include "options.h"

#include <string>

namespace fernhollowrender
{
// The preset text that --preset names: the text itself, a preset file's path, or a factory or
// user preset's name (in any case). A usageerror, with the reason, when it is none of them.
std::string presettext(const std::string& given, const std::string& pluginpath);

// Lists the factory and user presets with their descriptions, and the files passed over.
int listpresets(const options& o);
}
