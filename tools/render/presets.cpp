/*
 * Turns what --preset was given into a preset text, and prints the presets that can be named. The
 * text is only recognised by its characters here; resolve hands it to the plug-in, which may still
 * refuse it. Both functions look in the same two folders, the factory one found from the plug-in's
 * path, and keep no state between calls.
 */
#include "presets.h"

#include "presetfiles.h"
#include "render.h"

#include <sys/stat.h>

#include <iostream>
#include <vector>

namespace fernhollowrender
{
namespace
{
// What the editor's "Copy preset" gives: digits, signs, points, exponents and commas.
bool lookslikepresettext(const std::string& text)
{
    // The comma tells a preset text from a plain number: "0,0.5" passes, "0.5" goes on to the file
    // and name tests.
    return ! text.empty() && text.find_first_not_of("0123456789.,-+eE \t") == std::string::npos &&
           text.find(',') != std::string::npos;
}

bool isfilename(const std::string& text)
{
    struct stat info;
    // The size test must come before compare, as the subtraction would wrap on a shorter text.
    // With stat, anything of that name in the working directory hides a preset so named.
    return text.find('/') != std::string::npos ||
           (text.size() > std::string(fernhollowpresets::extension).size() &&
            text.compare(text.size() - std::string(fernhollowpresets::extension).size(), std::string::npos,
                         fernhollowpresets::extension) == 0) ||
           ::stat(text.c_str(), &info) == 0;
}
}

std::string presettext(const std::string& given, const std::string& pluginpath)
{
    if (lookslikepresettext(given))
        return given;
    if (isfilename(given))
    {
        fernhollowpresets::preset p;
        std::string why;
        if (! fernhollowpresets::readpresetfile(given, p, why))
            throw usageerror("--preset: '" + given + "' is not a preset file: " + why);
        return p.text;
    }
    // The user's folder comes first, so a user preset wins over a factory one of the same name.
    for (const auto& folder : { fernhollowpresets::userfolder(), fernhollowpresets::factoryfolder(pluginpath) })
        for (const auto& p : fernhollowpresets::readfolder(folder))
            if (fernhollowpresets::samename(p.name, given))
                return p.text;
    throw usageerror("--preset: no preset is named '" + given +
                     "' (--list-presets shows them); give a name, a preset file or a preset text such as "
                     "0,0.5,0.25,1,0,");
}

int listpresets(const options& o)
{
    // Throws when no plug-in is found, before even the user's presets are listed.
    const auto path = pluginfile(o);
    const struct
    {
        const char* title;
        std::string folder;
    } places[] = {
        { "Factory presets", fernhollowpresets::factoryfolder(path) },
        { "User presets", fernhollowpresets::userfolder() },
    };
    for (const auto& place : places)
    {
        std::vector<std::string> skipped;
        const auto presets = fernhollowpresets::readfolder(place.folder, &skipped);
        std::cout << place.title << " (" << (place.folder.empty() ? "none found" : place.folder) << ")\n";
        for (const auto& p : presets)
            std::cout << "  " << p.name << "  [" << p.text << "]\n"
                      << (p.description.empty() ? "" : "      " + p.description + "\n");
        if (presets.empty())
            std::cout << "  (none)\n";
        // On stderr, so that a redirected list holds presets only.
        for (const auto& why : skipped)
            std::cerr << "fernhollow-render: passed over " << why << "\n";
        std::cout << "\n";
    }
    std::cout << "Render with one: --preset \"<name>\", or --preset <file>" << fernhollowpresets::extension << "\n";
    return 0;
}
}
