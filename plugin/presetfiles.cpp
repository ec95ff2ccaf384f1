/*
 * Turns preset files on disk into checked preset values, in layers that each hand their result to
 * the next. readfolder lists a folder and gives each path to readpresetfile, which loads the bytes
 * and passes them to readpreset for the lines, which in turn leaves the numbers to readpresettext.
 * A failure travels back up as false with a reason, to which readpreset adds the line number. Each
 * reader fills a local object and hands it over only at the end, so a failed read leaves the
 * caller's values or preset as they were. Nothing is kept between calls.
 */
#include "presetfiles.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

namespace fernhollowpresets
{
namespace
{
// Spelt out rather than left to isspace, so the answer does not depend on the locale. Counting the
// carriage return as blank lets files with Windows line ends read like any other.
bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Text that is all blanks gives an empty string: start runs up to end and the second loop has
// nothing left to do.
std::string trimmed(const std::string& text)
{
    size_t start = 0, end = text.size();
    while (start < end && blank(text[start]))
        ++start;
    while (end > start && blank(text[end - 1]))
        --end;
    return text.substr(start, end - start);
}

std::string lower(std::string text)
{
    // The cast matters: tolower is undefined for negative values, which bytes of UTF-8 text are
    // where char is signed.
    for (auto& c : text)
        c = (char) std::tolower((unsigned char) c);
    return text;
}

bool endswith(const std::string& text, const std::string& end)
{
    // The size test must come first, since the subtraction would wrap round for a text shorter
    // than the ending.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Names and descriptions are shown by hosts on one line.
constexpr size_t longestname = 200;
// Both limits are compared with the string's size, so they count bytes; an accented letter in
// UTF-8 takes two or more.
constexpr size_t longestdescription = 1000;
}

bool readpresettext(const std::string& given, std::array<float, valuecount>& values, std::string& why)
{
    const std::string text = trimmed(given);
    if (text.empty() || text.back() != ',')
    {
        why = "a preset text ends with a comma, as in 0,0.2,0.0632,1,0,";
        return false;
    }
    std::vector<std::string> fields;
    // Each comma closes a field, so "0,0.2,0.0632,1,0," gives the five fields 0, 0.2, 0.0632, 1
    // and 0, with nothing left over after the last comma.
    size_t start = 0;
    for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
        fields.push_back(text.substr(start, comma - start));
    // More fields than five are accepted, and those after the fourth value are neither checked nor
    // stored.
    if (fields.size() < 1 + valuecount)
    {
        why = "a preset text holds the format number and four values, as in 0,0.2,0.0632,1,0,";
        return false;
    }
    // Any whole number that fits a long passes here; its value does not change how the rest is
    // read.
    long format = 0;
    const auto& first = fields[0];
    const auto f = std::from_chars(first.data(), first.data() + first.size(), format);
    if (first.empty() || f.ec != std::errc() || f.ptr != first.data() + first.size())
    {
        why = "'" + first + "' is not a format number";
        return false;
    }
    static const char* names[valuecount] = { "threshold", "release", "transients", "rest" };
    std::array<float, valuecount> read{};
    for (int i = 0; i < valuecount; ++i)
    {
        const auto& field = fields[(size_t) i + 1];
        // from_chars takes no leading '+', which the editor never writes.
        const auto r = std::from_chars(field.data(), field.data() + field.size(), read[(size_t) i]);
        // from_chars stops at the first character it cannot use, so the end pointer must be
        // compared too: "0.5x" would otherwise pass as 0.5.
        if (field.empty() || r.ec != std::errc() || r.ptr != field.data() + field.size())
        {
            why = std::string("the ") + names[i] + " '" + field + "' is not a number";
            return false;
        }
        // from_chars also reads "nan" and "inf". NaN fails both range comparisons, so only the
        // isfinite test catches it.
        if (! std::isfinite(read[(size_t) i]) || read[(size_t) i] < 0.0f || read[(size_t) i] > 1.0f)
        {
            why = std::string("the ") + names[i] + " " + field + " is outside 0 to 1";
            return false;
        }
    }
    values = read;
    return true;
}

bool readpreset(const std::string& contents, const std::string& fallbackname, preset& result, std::string& why)
{
    if (contents.find('\0') != std::string::npos)
    {
        why = "not a text file";
        return false;
    }
    preset p;
    bool named = false, described = false, withtext = false;
    size_t number = 0;
    // The bound is inclusive so that a last line without a newline is still read; end is then the
    // size and start moves one past it, which ends the loop. The count also rises for skipped
    // lines, so reported numbers match a text editor's.
    for (size_t start = 0; start <= contents.size(); ++number)
    {
        auto end = contents.find('\n', start);
        if (end == std::string::npos)
            end = contents.size();
        const std::string line = trimmed(contents.substr(start, end - start));
        start = end + 1;
        const auto where = "line " + std::to_string(number + 1) + ": ";
        if (line.empty() || line[0] == '#')
            continue;

        // Only the first colon splits the line, so a description may contain more of them.
        const auto colon = line.find(':');
        std::string key, value;
        if (colon != std::string::npos)
        {
            key = lower(trimmed(line.substr(0, colon)));
            value = trimmed(line.substr(colon + 1));
        }
        else
        {
            // A bare line is the preset text, as the editor copies it.
            key = "preset";
            value = line;
        }
        // Points at the flag of the known key, so one test below refuses a repeat of any of the
        // three. Unknown keys leave before that test and may repeat.
        bool* seen = nullptr;
        if (key == "name")
            seen = &named;
        else if (key == "description")
            seen = &described;
        else if (key == "preset")
            seen = &withtext;
        else if (key.find_first_not_of("abcdefghijklmnopqrstuvwxyz-_") == std::string::npos && ! key.empty())
            continue; // a field of a later format
        else
        {
            why = where + "'" + line + "' is neither \"key: value\" nor a preset text";
            return false;
        }
        if (*seen)
        {
            why = where + "a second \"" + key + "\"";
            return false;
        }
        *seen = true;
        if (key == "name")
        {
            if (value.empty() || value.size() > longestname)
            {
                why = where + "a name has 1 to " + std::to_string(longestname) + " characters";
                return false;
            }
            p.name = value;
        }
        else if (key == "description")
        {
            if (value.size() > longestdescription)
            {
                why = where + "a description has at most " + std::to_string(longestdescription) + " characters";
                return false;
            }
            p.description = value;
        }
        else
        {
            std::string reason;
            if (! readpresettext(value, p.values, reason))
            {
                why = where + reason;
                return false;
            }
            p.text = value;
        }
    }
    if (! withtext)
    {
        why = "no preset text (a line such as preset: 0,0.2,0.0632,1,0,)";
        return false;
    }
    // The fallback must meet the same length limits as a written name.
    if (! named)
    {
        p.name = trimmed(fallbackname);
        if (p.name.empty() || p.name.size() > longestname)
        {
            why = "no name";
            return false;
        }
    }
    result = std::move(p);
    return true;
}

bool readpresetfile(const std::string& path, preset& result, std::string& why, int* oserror)
{
    // Sets oserror to 0 when the file's content, not the system, is the cause. On success oserror
    // is not written.
    const auto fail = [&](const std::string& reason, int error) {
        why = reason;
        if (oserror != nullptr)
            *oserror = error;
        return false;
    };
    // Opened without waiting, so that a FIFO in the folder never blocks the caller; then
    // checked for what it is on the descriptor itself.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
    {
        // Saved at once, because building the message could change errno.
        const int error = errno;
        return fail(std::string("cannot open it: ") + std::strerror(error), error);
    }
    struct stat info;
    std::string contents;
    bool ok = true;
    std::string reason;
    int error = 0;
    if (::fstat(fd, &info) != 0)
    {
        error = errno;
        ok = false;
        reason = std::string("cannot read it: ") + std::strerror(error);
    }
    else if (! S_ISREG(info.st_mode))
    {
        ok = false;
        reason = "not a regular file";
    }
    else if (info.st_size > largest)
    {
        ok = false;
        reason = "larger than " + std::to_string(largest / 1024) + " KiB";
    }
    else
    {
        char buffer[4096];
        for (;;)
        {
            const auto n = ::read(fd, buffer, sizeof buffer);
            // A signal interrupted the read before any data came, so it is simply tried again.
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
            {
                error = errno;
                ok = false;
                reason = std::string("cannot read it: ") + std::strerror(error);
                break;
            }
            if (n == 0)
                break;
            contents.append(buffer, (size_t) n);
            // A file that grows while it is read is judged by what it became.
            if ((long long) contents.size() > largest)
            {
                ok = false;
                reason = "larger than " + std::to_string(largest / 1024) + " KiB";
                break;
            }
        }
    }
    ::close(fd);
    // Failures inside the block above only set ok and reason, so that every path reaches the close
    // before returning.
    if (! ok)
        return fail(reason, error);

    // "/a/Hits.fhpreset" gives the fallback name "Hits".
    auto name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (endswith(name, extension))
        name.resize(name.size() - std::strlen(extension));
    preset p;
    if (! readpreset(contents, name, p, reason))
        return fail(reason, 0);
    p.path = path;
    result = std::move(p);
    return true;
}

std::vector<preset> readfolder(const std::string& folder, std::vector<std::string>* skipped)
{
    std::vector<preset> presets;
    if (folder.empty())
        return presets;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return presets;
    std::vector<std::string> files;
    while (const dirent* entry = ::readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] == '.' || ! endswith(name, extension))
            continue;
        files.push_back(folder + (endswith(folder, "/") ? "" : "/") + name);
    }
    ::closedir(dir);
    // readdir returns entries in no fixed order. Sorting by path first, then stably by name, puts
    // presets of equal name in file order.
    std::sort(files.begin(), files.end());
    for (const auto& file : files)
    {
        preset p;
        std::string why;
        if (readpresetfile(file, p, why))
            presets.push_back(std::move(p));
        else if (skipped != nullptr)
            skipped->push_back(file + ": " + why);
    }
    std::stable_sort(presets.begin(), presets.end(),
                     [](const preset& a, const preset& b) { return lower(a.name) < lower(b.name); });
    return presets;
}

std::string userfolder()
{
    const char* data = std::getenv("XDG_DATA_HOME");
    // A relative path would depend on the current directory, so it counts as unset.
    if (data != nullptr && data[0] == '/')
        return std::string(data) + "/Fernhollow/Presets";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.local/share/Fernhollow/Presets";
    return {};
}

std::string factoryfolder(const std::string& path)
{
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    // <prefix>/lib/clap or <prefix>/bin, and ~/.clap or ~/.local/bin.
    for (const char* below : { "/../../share/fernhollow/presets", "/../share/fernhollow/presets",
                               "/../.local/share/fernhollow/presets" })
    {
        // For /usr/lib/clap/Fernhollow.clap the first candidate leads to
        // /usr/share/fernhollow/presets. The first one that is a directory wins, even if it is
        // empty.
        const std::string candidate = folder + below;
        struct stat info;
        if (::stat(candidate.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        {
            char resolved[PATH_MAX];
            // Removes the ".." steps for a tidy path; should that fail, the unresolved candidate
            // still names the same folder.
            return ::realpath(candidate.c_str(), resolved) != nullptr ? std::string(resolved) : candidate;
        }
    }
    return {};
}

bool samename(const std::string& a, const std::string& b)
{
    return lower(trimmed(a)) == lower(trimmed(b));
}
}
