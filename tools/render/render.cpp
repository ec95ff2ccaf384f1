#include "render.h"

#include "audiofile.h"
#include "presets.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>

namespace fernhollowrender
{
namespace
{
constexpr uint32_t blocksize = 1024;

std::string lowercase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return (char) std::tolower(c); });
    return text;
}

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string homefolder()
{
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != 0)
        return home;
    if (const passwd* user = getpwuid(getuid()); user != nullptr && user->pw_dir != nullptr)
        return user->pw_dir;
    return ".";
}

// The length of the decimal number a text starts with (sign, digits, a point, an exponent),
// 0 when it starts with none. Other forms strtod also reads (hexadecimal, "inf", "nan") are
// no numbers here: the plug-in would read them as something else without a word.
size_t decimal(const std::string& text)
{
    size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        ++at;
    const auto digits = [&] {
        const size_t from = at;
        while (at < text.size() && std::isdigit((unsigned char) text[at]))
            ++at;
        return at - from;
    };
    size_t mantissa = digits();
    if (at < text.size() && text[at] == '.')
    {
        ++at;
        mantissa += digits();
    }
    if (mantissa == 0)
        return 0;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E'))
    {
        const size_t mark = at++;
        if (at < text.size() && (text[at] == '+' || text[at] == '-'))
            ++at;
        if (digits() == 0)
            at = mark;
    }
    return at;
}

// A text split into its number and its unit (in lower case); nothing when it has no number.
struct quantity
{
    std::string number;
    std::string unit;
};

std::optional<quantity> split(const std::string& text)
{
    const auto given = trimmed(text);
    const size_t length = decimal(given);
    if (length == 0)
        return std::nullopt;
    return quantity{ given.substr(0, length), lowercase(trimmed(given.substr(length))) };
}

// The plug-in reads any text (a text without a number reads as 0, and one past either end as
// that end), so a typing mistake would pass silently. A text is taken when it is a number from
// 0 to 1, a number with a unit the parameter shows itself and within the range it shows, or a
// word the parameter shows itself ("Off"). Otherwise the reason, for the user.
std::string unreadable(const claphost::instance& plugin, clap_id id, const std::string& option, const std::string& text)
{
    std::set<std::string> units;
    std::set<std::string> words;
    std::string unitshown; // as the plug-in writes it, for the examples
    for (const double v : { 0.0, 0.25, 0.5, 0.75, 1.0 })
    {
        const auto shown = plugin.valuetotext(id, v);
        if (! shown)
            continue;
        if (const auto q = split(*shown))
        {
            if (! q->unit.empty())
            {
                units.insert(q->unit);
                unitshown = trimmed(trimmed(*shown).substr(q->number.size()));
            }
        }
        else
        {
            words.insert(lowercase(trimmed(*shown)));
        }
    }
    // A time shown in milliseconds may also be given in seconds.
    if (units.count("ms") > 0)
        units.insert("s");

    const std::string example = plugin.valuetotext(id, 0.5).value_or("0.5");
    const std::string cannot = "--" + option + ": cannot read '" + text + "'; ";
    const auto q = split(text);
    if (! q)
    {
        if (words.count(lowercase(trimmed(text))) > 0)
            return {};
        return cannot + "give a value as the plug-in shows it, e.g. '" + example + "', or a number from 0 to 1";
    }
    errno = 0;
    const double number = std::strtod(q->number.c_str(), nullptr);
    if (errno == ERANGE || ! std::isfinite(number))
        return cannot +
               (std::abs(number) > 1.0 ? "the number is too large to hold" : "the number is too small to tell from 0") +
               "; give a value as the plug-in shows it, e.g. '" + example + "', or a number from 0 to 1";
    if (q->unit.empty())
    {
        if (number >= 0.0 && number <= 1.0)
            return {};
        // 0 to 1 is the parameter's own range; a number in its unit carries the unit, so that
        // 1 and 2 do not mean things a whole range apart.
        return "--" + option + ": '" + text + "' is a bare number outside 0 to 1; give it with its unit, e.g. '" +
               q->number + unitshown + "'";
    }
    if (units.count(q->unit) == 0)
        return cannot + "give a value as the plug-in shows it, e.g. '" + example + "', or a number from 0 to 1";

    // Past the top of what the parameter shows (or below nothing, for a time) the plug-in
    // would quietly take the end.
    const auto top = plugin.valuetotext(id, 1.0);
    const auto most = top ? split(*top) : std::nullopt;
    if (most)
    {
        const double scale = q->unit == "s" && most->unit == "ms" ? 1000.0 : 1.0;
        const double given = number * scale;
        const double limit = std::strtod(most->number.c_str(), nullptr);
        const double slack = 0.005 * std::max(1.0, std::abs(limit));
        if (given > limit + slack || (most->unit == "ms" && given < 0.0))
            return "--" + option + ": '" + text + "' is outside the range, which goes from " +
                   plugin.valuetotext(id, 0.0).value_or("?") + " to " + *top;
    }
    return {};
}

// One rendering of the input: an instance, the values it runs with, and where it goes.
struct run
{
    std::string path;
    std::unique_ptr<claphost::instance> plugin;
    std::vector<claphost::paramevent> settings;
    std::unique_ptr<audiowriter> writer;
    planar output;
    size_t latency = 0;
    size_t toskip = 0;
    size_t written = 0;
};

std::string stempath(const std::string& output, const char* stem)
{
    const auto slash = output.find_last_of('/');
    const auto dot = output.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
        return output + "." + stem;
    return output.substr(0, dot) + "." + stem + output.substr(dot);
}

class progressbar
{
public:
    progressbar(double total, bool wanted) : total(total), shown(wanted && isatty(STDERR_FILENO) != 0 && total > 0.0) {}

    ~progressbar()
    {
        if (shown && drawn >= 0)
            std::cerr << "\r\033[K" << std::flush;
    }

    void update(double done)
    {
        if (! shown)
            return;
        const int percent = (int) std::min(100.0, 100.0 * done / total);
        if (percent == drawn)
            return;
        drawn = percent;
        const int width = 40;
        const int filled = percent * width / 100;
        std::cerr << "\r[" << std::string((size_t) filled, '#') << std::string((size_t) (width - filled), ' ') << "] "
                  << percent << "%" << std::flush;
    }

private:
    double total;
    bool shown;
    int drawn = -1;
};

// The port configuration for a file's channels: the first with that many, except that four
// channels are quad or first-order ambisonics as asked.
bool selectlayout(claphost::instance& plugin, uint32_t channels, bool ambisonic)
{
    for (const auto& config : plugin.portconfigs())
    {
        if (! config.has_main_input || ! config.has_main_output || config.main_input_channel_count != channels ||
            config.main_output_channel_count != channels)
            continue;
        const bool isambisonic = config.main_input_port_type != nullptr &&
                                 std::strcmp(config.main_input_port_type, CLAP_PORT_AMBISONIC) == 0;
        if (channels == 4 && isambisonic != ambisonic)
            continue;
        return plugin.selectconfig(config.id);
    }
    return false;
}

// A key for a file: opened and checked before anything is written. It must have the input's
// rate (no resampling: a key at another rate would gate other bins than it sounds in) and one
// channel for all or one per channel.
std::unique_ptr<audioreader> openkey(const std::string& key, const std::string& input, const audioreader& reader)
{
    auto k = std::make_unique<audioreader>(key);
    if (k->samplerate() != reader.samplerate())
        throw failure("the key '" + key + "' is at " + std::to_string(k->samplerate()) + " Hz and '" + input + "' at " +
                      std::to_string(reader.samplerate()) + " Hz; give a key of the input's rate");
    if (k->channels() != 1 && k->channels() != reader.channels())
        throw failure("the key '" + key + "' has " + std::to_string(k->channels()) + " channels and '" + input + "' " +
                      std::to_string(reader.channels()) + "; give a mono key or one of the input's channels");
    return k;
}

// The next frames of the key into its channels, silence once it has ended.
void readkey(audioreader* key, bool& ended, planar& channels, size_t frames)
{
    size_t got = 0;
    while (key != nullptr && ! ended && got < frames)
    {
        planar part(channels.size(), std::vector<float>(frames - got));
        const size_t n = key->read(part, frames - got);
        if (n == 0)
            ended = true;
        for (size_t c = 0; c < channels.size(); ++c)
            std::copy(part[c].begin(), part[c].begin() + (long) n, channels[c].begin() + (long) got);
        got += n;
    }
    for (auto& channel : channels)
        std::fill(channel.begin() + (long) got, channel.begin() + (long) frames, 0.0f);
}

std::string layoutname(int channels, bool ambisonic)
{
    switch (channels)
    {
    case 1:
        return "mono";
    case 2:
        return "stereo";
    case 4:
        return ambisonic ? "first-order ambisonic" : "quad";
    default:
        return std::to_string(channels) + "-channel";
    }
}
}

std::string pluginfile(const options& o)
{
    if (! o.plugin.empty())
        return o.plugin;
    // Where hosts look, the user's own first: ~/.clap, the folders of CLAP_PATH, then the
    // system's, starting with the one installed beside this program (<prefix>/lib/clap).
    std::vector<std::string> folders{ homefolder() + "/.clap" };
    if (const char* extra = std::getenv("CLAP_PATH"))
    {
        std::string list = extra;
        for (size_t start = 0; start <= list.size();)
        {
            const size_t end = std::min(list.find(':', start), list.size());
            if (end > start)
                folders.push_back(list.substr(start, end - start));
            start = end + 1;
        }
    }
    char self[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0)
    {
        std::string program(self, (size_t) length);
        const auto slash = program.rfind('/');
        if (slash != std::string::npos)
            folders.push_back(program.substr(0, slash) + "/../lib/clap");
    }
    folders.push_back("/usr/local/lib/clap");
    folders.push_back("/usr/lib/clap");
    for (const auto& folder : folders)
    {
        const std::string path = folder + "/Fernhollow.clap";
        if (access(path.c_str(), R_OK) == 0)
            return path;
    }
    throw failure("no Fernhollow.clap in ~/.clap, CLAP_PATH, " + folders[folders.size() - 3] +
                  ", /usr/local/lib/clap or /usr/lib/clap; install it or name it with --plugin");
}

settings resolve(const options& o, const claphost::module& module)
{
    if (module.find(pluginid) == nullptr)
        throw failure(module.path() + " does not hold Fernhollow");
    settings result;
    result.split = o.split;
    result.ambisonic = o.ambisonic;
    // With no text to read, no instance is made to read it: every render process starts sooner.
    if (! o.preset &&
        std::none_of(std::begin(o.params), std::end(o.params), [](const auto& p) { return p.has_value(); }))
        return result;
    auto probe = std::make_unique<claphost::instance>(module, pluginid);
    auto& plugin = *probe;

    std::vector<clap_id> ids;
    for (const auto& p : paramoptions)
    {
        const auto id = plugin.paramid(p.name);
        if (! id)
            throw failure(module.path() + " has no parameter \"" + p.name + "\"");
        ids.push_back(*id);
    }

    // The preset goes through the plug-in's own reading of it, as a paste in the editor does;
    // the four values it leaves are what the file is rendered with.
    double values[paramoptioncount] = {};
    bool given[paramoptioncount] = {};
    if (o.preset)
    {
        const auto* text = plugin.extension<fernhollow_plugin_preset_text_t>(FERNHOLLOW_EXT_PRESET_TEXT);
        if (text == nullptr)
            throw failure(module.path() + " takes no preset text");
        const auto chosen = presettext(*o.preset, module.path());
        if (! text->apply(plugin.clap(), chosen.c_str()))
            throw usageerror("--preset: '" + chosen +
                             "' is not a preset text; copy one with the editor's \"Copy preset\", e.g. "
                             "'0,0.5,0.25,1,0,'");
        for (int p = 0; p < paramoptioncount; ++p)
        {
            const auto value = plugin.value(ids[(size_t) p]);
            if (! value)
                throw failure(module.path() + " does not tell the value of \"" + paramoptions[p].name + "\"");
            values[p] = *value;
            given[p] = true;
        }
    }

    for (int p = 0; p < paramoptioncount; ++p)
    {
        if (! o.params[p])
            continue;
        const auto id = ids[(size_t) p];
        const auto why = unreadable(plugin, id, paramoptions[p].option, *o.params[p]);
        if (! why.empty())
            throw usageerror(why);
        const auto value = plugin.texttovalue(id, *o.params[p]);
        if (! value)
            throw usageerror("--" + std::string(paramoptions[p].option) + ": cannot read '" + *o.params[p] +
                             "'; give a value as the plug-in shows it, e.g. '" +
                             plugin.valuetotext(id, 0.5).value_or("0.5") + "', or a number from 0 to 1");
        values[p] = *value;
        given[p] = true;
    }
    for (int p = 0; p < paramoptioncount; ++p)
        if (given[p])
            result.values.push_back({ 0, ids[(size_t) p], values[p] });
    // Asked for texts only, it is as new; a preset has changed its programs.
    if (! o.preset)
        result.spare = std::move(probe);
    return result;
}

std::string keyfor(const options& o, const std::string& output)
{
    if (! o.key.empty() || o.keydir.empty())
        return o.key;
    namespace fs = std::filesystem;
    return (fs::path(o.keydir) / fs::path(output).lexically_relative(o.outdir)).string();
}

std::vector<std::string> outputsof(const std::string& output, bool split)
{
    if (split)
        return { stempath(output, "transients"), stempath(output, "rest") };
    return { output };
}

double renderfile(const claphost::module& module, settings& s, const std::string& inputpath,
                  const std::string& outputpath, bool showprogress, std::atomic<long long>* heard,
                  const std::string& keypath)
{
    audioreader reader(inputpath);
    const int channels = reader.channels();
    if (channels > 16)
        throw failure("'" + inputpath + "' has " + std::to_string(channels) +
                      " channels; Fernhollow renders files of 1 to 16 channels");
    const auto key = keypath.empty() ? nullptr : openkey(keypath, inputpath, reader);
    planar keychannels(key ? (size_t) key->channels() : 0, std::vector<float>(blocksize));
    std::vector<const float*> keyin(keychannels.size());
    for (size_t c = 0; c < keychannels.size(); ++c)
        keyin[c] = keychannels[c].data();
    bool keyended = false;

    const auto paths = outputsof(outputpath, s.split);
    std::vector<run> runs(paths.size());
    for (size_t i = 0; i < runs.size(); ++i)
    {
        runs[i].path = paths[i];
        runs[i].plugin = s.spare ? std::move(s.spare) : std::make_unique<claphost::instance>(module, pluginid);
    }
    if (s.split)
    {
        // The transients alone, and everything with both gains at 1; the rest stem is the
        // difference, so the stems add up exactly to what the plug-in passes at unity, which
        // is the input. (A render with the gains the other way round would not: the gate
        // leaves the Nyquist bin alone, so each of the two renders would carry it whole.)
        const auto transients = runs[0].plugin->paramid(paramoptions[2].name);
        const auto rest = runs[0].plugin->paramid(paramoptions[3].name);
        if (! transients || ! rest)
            throw failure(module.path() + " has no transients and rest parameters");
        runs[0].settings = { { 0, *transients, 1.0 }, { 0, *rest, 0.0 } };
        runs[1].settings = { { 0, *transients, 1.0 }, { 0, *rest, 1.0 } };
    }

    size_t flushlength = 0;
    for (auto& r : runs)
    {
        if (! selectlayout(*r.plugin, (uint32_t) channels, s.ambisonic))
            throw failure("'" + inputpath + "' has " + std::to_string(channels) +
                          " channels, and Fernhollow offers no " + layoutname(channels, s.ambisonic) + " layout");
        if (! r.plugin->activate((double) reader.samplerate(), 1, blocksize) || ! r.plugin->startprocessing())
            throw failure("Fernhollow cannot run at " + std::to_string(reader.samplerate()) + " Hz");
        r.settings.insert(r.settings.begin(), s.values.begin(), s.values.end());
        if (key)
        {
            const auto keyswitch = r.plugin->paramid("Key");
            if (! keyswitch)
                throw failure(module.path() + " has no Key switch");
            r.settings.push_back({ 0, *keyswitch, 1.0 });
        }
        r.latency = r.plugin->latency();
        r.toskip = r.latency;
        flushlength = std::max(flushlength, r.latency + (size_t) r.plugin->tail());
        r.output.assign((size_t) channels, std::vector<float>(blocksize));
    }

    const int format = outputformat(outputpath, reader.format());
    for (auto& r : runs)
        r.writer = std::make_unique<audiowriter>(r.path, format, channels, reader.samplerate());

    planar input((size_t) channels, std::vector<float>(blocksize));
    std::vector<const float*> in((size_t) channels);
    std::vector<float*> out((size_t) channels);
    size_t inputframes = 0;
    long long told = 0;
    size_t flushed = 0;
    bool ended = false;
    progressbar progress((double) std::max<sf_count_t>(reader.frames(), 0) + (double) flushlength, showprogress);

    // Blocks of the file, then silence for the delay and the tail; the first `latency`
    // samples out are the delay and are dropped, and no more is kept than came in.
    while (! ended || flushed < flushlength)
    {
        size_t frames = 0;
        if (! ended)
        {
            frames = reader.read(input, blocksize);
            inputframes += frames;
            ended = frames == 0;
        }
        if (ended)
        {
            frames = std::min<size_t>(blocksize, flushlength - flushed);
            for (auto& channel : input)
                std::fill(channel.begin(), channel.begin() + (long) frames, 0.0f);
            flushed += frames;
            if (frames == 0)
                break;
        }
        readkey(key.get(), keyended, keychannels, frames);

        for (auto& r : runs)
        {
            for (size_t c = 0; c < (size_t) channels; ++c)
            {
                in[c] = input[c].data();
                out[c] = r.output[c].data();
            }
            if (r.plugin->process(in.data(), out.data(), (uint32_t) channels, (uint32_t) frames, r.settings, nullptr,
                                  key ? keyin.data() : nullptr, (uint32_t) keyin.size()) == CLAP_PROCESS_ERROR)
                throw failure("Fernhollow failed to process a block");
            r.settings.clear();

            if (s.split && &r == &runs[1])
                for (size_t c = 0; c < (size_t) channels; ++c)
                    for (size_t i = 0; i < frames; ++i)
                        r.output[c][i] -= runs[0].output[c][i];

            const size_t skip = std::min(r.toskip, frames);
            r.toskip -= skip;
            const size_t keep = std::min(frames - skip, inputframes - r.written);
            r.writer->write(r.output, skip, keep);
            r.written += keep;
        }
        progress.update((double) (inputframes + flushed));
        if (heard != nullptr)
        {
            // From the running total, so that the blocks' roundings do not add up.
            const long long total = (long long) inputframes * 1000000 / reader.samplerate();
            heard->fetch_add(total - told, std::memory_order_relaxed);
            told = total;
        }
    }

    for (auto& r : runs)
    {
        const auto errors = r.plugin->calls().errors();
        if (! errors.empty())
            throw failure("Fernhollow reported: " + errors.front());
    }
    for (auto& r : runs)
        r.writer->commit();
    return (double) inputframes / (double) reader.samplerate();
}
}
