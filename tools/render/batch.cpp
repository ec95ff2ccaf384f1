#include "batch.h"

#include "audiofile.h"
#include "render.h"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

namespace fernhollowrender
{
namespace fs = std::filesystem;

namespace
{
std::string named(const std::string& path)
{
    return "'" + path + "'";
}

class walker
{
public:
    walker(std::vector<batchitem>& items, std::vector<std::string>& notes, const fs::path& outdir)
        : items(items), notes(notes), outdir(outdir)
    {
        std::error_code ignored;
        outcanonical = fs::weakly_canonical(outdir, ignored);
    }

    void file(const fs::path& input) { items.push_back({ input.string(), (outdir / input.filename()).string(), {} }); }

    void folder(const fs::path& folder, const fs::path& below)
    {
        struct stat status
        {
        };
        // A folder reached twice (through a link back up the tree) is walked once.
        if (stat(folder.c_str(), &status) == 0 && ! seen.insert({ status.st_dev, status.st_ino }).second)
            return;

        std::error_code error;
        fs::directory_iterator entries(folder, error);
        if (error)
        {
            items.push_back(
                { folder.string(), {}, "cannot read the folder " + named(folder.string()) + ": " + error.message() });
            return;
        }
        for (; entries != fs::directory_iterator(); entries.increment(error))
        {
            if (error)
            {
                items.push_back({ folder.string(),
                                  {},
                                  "cannot read the folder " + named(folder.string()) + ": " + error.message() });
                return;
            }
            const fs::path path = entries->path();
            std::error_code statuserror;
            const auto type = entries->status(statuserror);
            if (statuserror)
            {
                // A loop of links, whatever its name, or a link to nowhere named like an audio
                // file or a folder.
                if (statuserror == std::errc::too_many_symbolic_link_levels || isaudiofile(path.string()) ||
                    ! path.has_extension())
                    items.push_back(
                        { path.string(), {}, "cannot read " + named(path.string()) + ": " + statuserror.message() });
                continue;
            }
            if (fs::is_directory(type))
            {
                // The output folder may lie inside an input folder: its renders are no inputs.
                std::error_code ignored;
                if (fs::weakly_canonical(path, ignored) != outcanonical)
                    this->folder(path, below / path.filename());
            }
            else if (fs::is_regular_file(type))
            {
                if (isaudiofile(path.string()))
                    items.push_back({ path.string(), (outdir / below / path.filename()).string(), {} });
            }
            else
            {
                // Reading a FIFO waits for a writer, and a device may never end: a library
                // holds files, and only its regular files are read.
                struct stat special
                {
                };
                const bool known = stat(path.c_str(), &special) == 0;
                const bool stream = known && (S_ISFIFO(special.st_mode) || S_ISCHR(special.st_mode));
                notes.push_back("passed over " + named(path.string()) + ": it is " +
                                (known ? kindof(special.st_mode) : std::string("something else")) +
                                ", not a regular file" + (stream ? " (named on its own, it is read as a stream)" : ""));
            }
        }
    }

private:
    std::vector<batchitem>& items;
    std::vector<std::string>& notes;
    fs::path outdir;
    fs::path outcanonical;
    std::set<std::pair<dev_t, ino_t>> seen;
};

// What identifies an input among the others: the file itself where it can be found, else
// its spelling.
std::string inputkey(const std::string& path)
{
    std::error_code error;
    const auto canonical = fs::weakly_canonical(path, error);
    if (! error && ! canonical.empty())
        return canonical.string();
    return fs::absolute(path, error).lexically_normal().string();
}

unsigned usablecores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::max(1, CPU_COUNT(&set));
}

enum class outcome : uint32_t
{
    rendered,
    skipped,
    failed,
    ready,   // a render process has read the settings and waits for the start
    refused, // it could not read them: a mistake on the command line
    stopped, // it could not start: the plug-in did not load
};

// What a render process tells the batch about one file; small enough to reach the pipe in
// one piece from any number of writers.
struct report
{
    uint32_t index;
    outcome result;
    double seconds;
    char message[1000];
};
static_assert(sizeof(report) <= PIPE_BUF);

void send(int fd, uint32_t index, outcome result, double seconds, const std::string& message)
{
    report r{};
    r.index = index;
    r.result = result;
    r.seconds = seconds;
    std::snprintf(r.message, sizeof r.message, "%s", message.c_str());
    while (write(fd, &r, sizeof r) < 0 && errno == EINTR)
    {
    }
}

// What the render processes share: the next file to take, and the audio rendered so far, for
// the progress line.
struct sharedstate
{
    std::atomic<size_t> next{ 0 };
    std::atomic<long long> heard{ 0 }; // microseconds
};

// One render process: loads the plug-in and reads the settings through it, waits until every
// process has done so (so that a mistake stops the batch before anything is rendered), then
// takes the next file of the batch until none is left. The batch's own process never loads
// the plug-in: a copy of a process that runs the plug-in's threads is no safe place to run it.
[[noreturn]] void worker(const options& o, const std::string& pluginpath, const std::vector<batchitem>& items,
                         sharedstate& shared, int fd, int start, uint32_t ordinal)
{
    std::unique_ptr<claphost::module> module;
    settings s;
    try
    {
        module = std::make_unique<claphost::module>(pluginpath);
        s = resolve(o, *module);
    }
    catch (const usageerror& e)
    {
        send(fd, ordinal, outcome::refused, 0.0, e.what());
        _exit(2);
    }
    catch (const std::exception& e)
    {
        send(fd, ordinal, outcome::stopped, 0.0, e.what());
        _exit(1);
    }
    send(fd, ordinal, outcome::ready, 0.0, {});
    char go = 0;
    ssize_t got;
    while ((got = read(start, &go, 1)) < 0 && errno == EINTR)
    {
    }
    if (got != 1)
        _exit(0);

    std::set<std::string> swept; // folders cleared of what killed renders left
    for (size_t i = shared.next.fetch_add(1); i < items.size(); i = shared.next.fetch_add(1))
    {
        const auto& item = items[i];
        if (! item.error.empty())
        {
            send(fd, (uint32_t) i, outcome::failed, 0.0, item.error);
            continue;
        }
        try
        {
            const auto outputs = outputsof(item.output, o.split);
            for (const auto& output : outputs)
            {
                const auto where = folderof(writethrough(output));
                if (swept.insert(where).second)
                    removeleftovers(where);
            }
            // Done when every output is a file: anything else there is refused by the writer.
            const bool done = std::all_of(outputs.begin(), outputs.end(), [](const std::string& output) {
                std::error_code ignored;
                return fs::is_regular_file(output, ignored);
            });
            if (done && ! o.overwrite)
            {
                send(fd, (uint32_t) i, outcome::skipped, 0.0, {});
                continue;
            }
            const auto parent = fs::path(item.output).parent_path();
            std::error_code error;
            if (! parent.empty())
                fs::create_directories(parent, error);
            if (error)
                throw failure("cannot make the folder " + named(parent.string()) + ": " + error.message());
            const double seconds =
                renderfile(*module, s, item.input, item.output, false, &shared.heard, keyfor(o, item.output));
            send(fd, (uint32_t) i, outcome::rendered, seconds, {});
        }
        catch (const std::exception& e)
        {
            std::string message = e.what();
            if (message.find(named(item.input)) == std::string::npos)
                message = named(item.input) + ": " + message;
            send(fd, (uint32_t) i, outcome::failed, 0.0, message);
        }
    }
    s.spare.reset();
    module.reset();
    _exit(0);
}

volatile sig_atomic_t interrupted = 0;

void oninterrupt(int)
{
    interrupted = 1;
}

std::string duration(double seconds)
{
    char text[64];
    if (seconds < 60.0)
        std::snprintf(text, sizeof text, "%.1f s", seconds);
    else if (seconds < 3600.0)
        std::snprintf(text, sizeof text, "%dm%02ds", (int) seconds / 60, (int) seconds % 60);
    else
        std::snprintf(text, sizeof text, "%dh%02dm", (int) seconds / 3600, (int) seconds / 60 % 60);
    return text;
}

// The line the batch keeps redrawing on a terminal.
class progressline
{
public:
    explicit progressline(size_t total) : total(total), shown(isatty(STDERR_FILENO) != 0 && total > 0) {}

    void draw(size_t done, size_t failed, double audio)
    {
        if (! shown)
            return;
        const size_t width = 30;
        const size_t filled = done * width / total;
        std::ostringstream line;
        line << "\r\033[K[" << std::string(filled, '#') << std::string(width - filled, ' ') << "] " << done << "/"
             << total << " files";
        if (failed > 0)
            line << ", " << failed << " failed";
        line << ", " << duration(audio) << " of audio";
        if (drawn && line.str() == last)
            return;
        last = line.str();
        std::cerr << last << std::flush;
        drawn = true;
    }

    void clear()
    {
        if (shown && drawn)
            std::cerr << "\r\033[K" << std::flush;
        drawn = false;
    }

private:
    size_t total;
    bool shown;
    bool drawn = false;
    std::string last;
};
}

std::vector<batchitem> collect(const options& o, std::vector<std::string>* notes)
{
    // Renders written among their own sources would replace them, or be taken as sources by
    // the next run.
    const auto outfolder = identity(o.outdir);
    for (const auto& input : o.inputs)
    {
        std::error_code error;
        if (outfolder && fs::is_directory(input, error) && identity(input) == outfolder)
            throw usageerror("--out-dir " + named(o.outdir) + " is the input folder " + named(input) +
                             ": the renders would replace or join their own sources; name another folder");
    }

    std::vector<batchitem> items;
    std::vector<std::string> passed;
    walker walk(items, passed, o.outdir);
    for (const auto& input : o.inputs)
    {
        std::error_code error;
        if (fs::is_directory(input, error))
            walk.folder(input, {});
        else
            walk.file(input);
    }
    if (notes != nullptr)
        *notes = passed;

    std::stable_sort(items.begin(), items.end(),
                     [](const batchitem& a, const batchitem& b) { return a.input < b.input; });

    // The stems an earlier run of the same batch wrote are its outputs, not more inputs.
    if (o.split)
    {
        std::set<std::pair<unsigned long, unsigned long>> stems;
        for (const auto& item : items)
            if (item.error.empty())
                for (const auto& stem : outputsof(item.output, true))
                    if (const auto id = identity(stem))
                        stems.insert(*id);
        items.erase(std::remove_if(items.begin(), items.end(),
                                   [&](const batchitem& item) {
                                       const auto id = identity(item.input);
                                       return item.error.empty() && id && stems.count(*id) > 0;
                                   }),
                    items.end());
    }

    // A file named twice, or named and found in a folder, is rendered once; two files that
    // would go to one output are not both rendered.
    std::vector<batchitem> unique;
    std::set<std::string> inputs;
    std::map<std::string, std::string> outputs;
    for (auto& item : items)
    {
        if (! inputs.insert(inputkey(item.input)).second)
            continue;
        if (item.error.empty())
        {
            const auto key = fs::path(item.output).lexically_normal().string();
            const auto [at, fresh] = outputs.emplace(key, item.input);
            if (! fresh)
                item.error = "cannot write " + named(item.output) + " for " + named(item.input) + ": " +
                             named(at->second) + " goes there";
        }
        unique.push_back(std::move(item));
    }

    // An output that is one of the inputs, however reached, is not written.
    std::map<std::pair<unsigned long, unsigned long>, std::string> sources;
    for (const auto& item : unique)
        if (const auto id = identity(item.input))
            sources.emplace(*id, item.input);
    for (auto& item : unique)
    {
        if (! item.error.empty())
            continue;
        for (const auto& output : outputsof(item.output, o.split))
        {
            const auto id = identity(output);
            const auto source = id ? sources.find(*id) : sources.end();
            if (source == sources.end())
                continue;
            item.error = "cannot write " + named(output) + " for " + named(item.input) + ": it is the input " +
                         named(source->second) + ", and an output never replaces an input";
            break;
        }
    }

    std::vector<batchitem> share;
    for (size_t i = 0; i < unique.size(); ++i)
        if (i % o.shards == o.shard - 1)
            share.push_back(std::move(unique[i]));
    return share;
}

int renderbatch(const options& o)
{
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> notes;
    const auto items = collect(o, &notes);
    for (const auto& note : notes)
        std::cerr << "fernhollow-render: " << note << "\n";
    const std::string pluginpath = pluginfile(o);

    // One process at least, to read the settings even when there is nothing to render.
    const size_t jobs = std::max<size_t>(1, std::min<size_t>(o.jobs > 0 ? o.jobs : usablecores(), items.size()));
    void* memory = mmap(nullptr, sizeof(sharedstate), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        throw failure(std::string("cannot start: ") + std::strerror(errno));
    auto* shared = new (memory) sharedstate;

    int results[2];
    int go[2];
    if (pipe(results) != 0 || pipe(go) != 0)
        throw failure(std::string("cannot start: ") + std::strerror(errno));

    // Ctrl-C reaches every process of the terminal's group; a SIGINT or SIGTERM sent to this
    // one alone is passed on. Each render process then removes its temporary files and stops,
    // and this one reports what was completed.
    struct sigaction action
    {
    };
    action.sa_handler = oninterrupt;
    sigemptyset(&action.sa_mask);
    for (const int s : { SIGINT, SIGTERM, SIGHUP })
        sigaction(s, &action, nullptr);

    const pid_t parent = getpid();
    std::vector<pid_t> workers;
    std::cout << std::flush;
    std::cerr << std::flush;
    for (size_t j = 0; j < jobs; ++j)
    {
        const pid_t child = fork();
        if (child == 0)
        {
            struct sigaction initial
            {
            };
            initial.sa_handler = SIG_DFL;
            sigemptyset(&initial.sa_mask);
            for (const int s : { SIGINT, SIGTERM, SIGHUP })
                sigaction(s, &initial, nullptr);
            // Stopped with the batch, however the batch stops.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent || interrupted)
                _exit(1);
            close(results[0]);
            close(go[1]);
            worker(o, pluginpath, items, *shared, results[1], go[0], (uint32_t) j);
        }
        if (child > 0)
            workers.push_back(child);
    }
    close(results[1]);
    close(go[0]);

    std::vector<bool> reported(items.size(), false);
    size_t counts[3] = {};
    double audio = 0.0;
    size_t ready = 0;
    std::string refusal;
    std::vector<std::string> stops;
    std::vector<bool> settled(workers.size(), false); // has read the settings, or died trying
    std::vector<bool> reaped(workers.size(), false);
    bool started = false;
    bool passedon = false;
    progressline progress(items.size());

    // The batch starts once one process has read the settings: every process reads the same
    // options through the same plug-in, so its answer holds for all of them, and each of the
    // others starts as soon as it has loaded instead of all waiting for the slowest. A mistake
    // on the command line lets the processes go unstarted; so does a plug-in that no process
    // could load.
    const auto maybestart = [&] {
        if (started)
            return;
        const bool goahead = ready > 0 && refusal.empty() && ! interrupted;
        if (! goahead && refusal.empty() && ! interrupted &&
            std::find(settled.begin(), settled.end(), false) != settled.end())
            return;
        started = true;
        if (goahead)
        {
            // A start for every process, read by each once it is ready.
            const std::string tokens(workers.size(), 'g');
            (void) ! write(go[1], tokens.data(), tokens.size());
            progress.draw(0, 0, 0.0);
        }
        close(go[1]);
        go[1] = -1;
    };

    std::vector<char> pending;
    const auto take = [&](const report& r) {
        if (r.result == outcome::ready || r.result == outcome::refused || r.result == outcome::stopped)
        {
            if (r.index >= workers.size() || settled[r.index])
                return;
            settled[r.index] = true;
            if (r.result == outcome::ready)
                ++ready;
            else if (r.result == outcome::refused && ! started)
                refusal = r.message;
            else
                stops.push_back(r.message);
            maybestart();
            return;
        }
        if (r.index >= items.size() || reported[r.index])
            return;
        reported[r.index] = true;
        ++counts[(size_t) r.result];
        audio += r.seconds;
        if (r.result == outcome::failed)
        {
            progress.clear();
            std::cerr << "fernhollow-render: " << r.message << "\n";
        }
    };
    // Reads what the pipe holds, waiting up to timeout milliseconds for it; false once every
    // render process has closed its end and all they wrote has been taken.
    bool open = true;
    const auto receive = [&](int timeout) {
        pollfd wait{ results[0], POLLIN, 0 };
        if (poll(&wait, 1, timeout) <= 0)
            return false;
        char buffer[4 * sizeof(report)];
        const ssize_t n = read(results[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            return true;
        if (n <= 0)
        {
            open = false;
            return false;
        }
        pending.insert(pending.end(), buffer, buffer + n);
        while (pending.size() >= sizeof(report))
        {
            report r;
            std::memcpy(&r, pending.data(), sizeof r);
            pending.erase(pending.begin(), pending.begin() + (long) sizeof r);
            r.message[sizeof r.message - 1] = 0;
            take(r);
        }
        return true;
    };

    while (open)
    {
        if (interrupted && ! passedon)
        {
            passedon = true;
            for (const pid_t w : workers)
                kill(w, SIGINT);
        }
        // A process that died before it could tell (the plug-in crashed while loading). One
        // that told and then ended has its report waiting in the pipe: everything there is
        // read before its silence counts.
        for (size_t j = 0; j < workers.size() && ! started; ++j)
        {
            if (reaped[j] || waitpid(workers[j], nullptr, WNOHANG) != workers[j])
                continue;
            reaped[j] = true;
            while (! settled[j] && receive(0))
            {
            }
            if (! settled[j])
            {
                settled[j] = true;
                stops.push_back(pluginpath + " stopped the program while loading");
            }
            maybestart();
        }
        // Woken at least five times a second: to redraw the progress of long files, and to
        // notice a process that died before it could say so.
        receive(200);
        if (started)
            progress.draw(counts[0] + counts[1] + counts[2], counts[2], (double) shared->heard.load() * 1e-6);
    }
    if (go[1] >= 0)
        close(go[1]);
    close(results[0]);
    for (size_t j = 0; j < workers.size(); ++j)
        while (! reaped[j] && waitpid(workers[j], nullptr, 0) < 0 && errno == EINTR)
        {
        }
    progress.clear();
    munmap(memory, sizeof(sharedstate));

    if (! refusal.empty())
        throw usageerror(refusal);
    if (ready == 0 && ! interrupted)
        throw failure(stops.empty() ? pluginpath + " stopped the program while loading" : stops.front());

    // Files no render process answered for: all of them stopped early (one crashed, say).
    if (! interrupted)
    {
        const std::string reason = stops.empty() ? "a render process stopped" : stops.front();
        for (size_t i = 0; i < items.size(); ++i)
            if (! reported[i])
            {
                ++counts[2];
                std::cerr << "fernhollow-render: " << named(items[i].input) << ": not rendered: " << reason << "\n";
            }
    }

    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char summary[256];
    std::snprintf(summary, sizeof summary,
                  "%s%zu rendered, %zu skipped, %zu failed; %.1f s of audio in %.1f s, %.1fx realtime\n",
                  interrupted ? "interrupted: " : "", counts[0], counts[1], counts[2], audio, wall,
                  wall > 0.0 ? audio / wall : 0.0);
    std::cout << summary << std::flush;
    if (interrupted)
        return 130;
    return counts[2] > 0 ? 1 : 0;
}
}
