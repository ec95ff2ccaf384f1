// What a plug-in leaves behind in a host that loads and unloads it and opens and closes its
// editor again and again (plug-in scans, project switches): resident memory and the heap in
// use, in one process, after 1, 10 and 50 cycles of
//   load the module, create an instance, activate it, run it, open the editor for a second,
//   close it, destroy the instance, unload the module,
// and then after 1, 10 and 50 openings of the editor of one instance.
//
//   fernhollow-reload-memory [--cycles N] [--openings N] [--seconds S] [path/to/Fernhollow.clap]
//
// Needs an X server with OpenGL 3.2 (e.g. xvfb-run -a -s "-screen 0 1920x1080x24").

#include "claphost.h"

#include <clap/ext/gui.h>

#include <X11/Xlib.h>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace
{
constexpr const char* pluginid = "com.quillmoss.Fernhollow";

struct memory
{
    long residentkb = 0; // VmRSS
    long anonymouskb = 0; // of which RssAnon: the heap, stacks, other private memory
    long filekb = 0;      // of which RssFile: mapped libraries and files
    long heapkb = 0;      // what malloc has handed out and not had back, in all its arenas
};

// malloc_info's totals over every arena (mallinfo2 counts the main one only, and the threads
// of JUCE, Mesa and FFTW allocate in arenas of their own): what malloc holds from the system,
// less what is free in it, plus the blocks it mapped on their own.
long heapinuse()
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (out == nullptr)
        return -1;
    malloc_info(0, out);
    std::fclose(out);
    const std::string xml(text, size);
    std::free(text);
    // The totals follow the last </heap>.
    const auto totals = xml.rfind("</heap>");
    auto value = [&](const std::string& tag) -> long long {
        const auto at = xml.find(tag, totals == std::string::npos ? 0 : totals);
        if (at == std::string::npos)
            return 0;
        const auto sizeat = xml.find("size=\"", at);
        return sizeat == std::string::npos ? 0 : std::atoll(xml.c_str() + sizeat + 6);
    };
    const long long held = value("<system type=\"current\"");
    const long long free = value("<total type=\"fast\"") + value("<total type=\"rest\"");
    const long long mapped = value("<total type=\"mmap\"");
    return (long) ((held - free + mapped) / 1024);
}

memory now()
{
    memory m;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
    {
        if (line.rfind("VmRSS:", 0) == 0)
            m.residentkb = std::atol(line.c_str() + 6);
        else if (line.rfind("RssAnon:", 0) == 0)
            m.anonymouskb = std::atol(line.c_str() + 8);
        else if (line.rfind("RssFile:", 0) == 0)
            m.filekb = std::atol(line.c_str() + 8);
    }
    m.heapkb = heapinuse();
    return m;
}

// A host window for the editor to embed in.
class hostwindow
{
public:
    hostwindow()
    {
        display = XOpenDisplay(nullptr);
        if (display == nullptr)
            throw std::runtime_error("no X display (run under xvfb-run -a -s \"-screen 0 1920x1080x24\")");
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 400, 420, 0, 0, 0);
        XMapWindow(display, window);
        XSync(display, False);
    }
    ~hostwindow()
    {
        XDestroyWindow(display, window);
        XCloseDisplay(display);
    }
    unsigned long id() const { return window; }

private:
    Display* display = nullptr;
    Window window = 0;
};

void openeditor(claphost::instance& plugin, const hostwindow& window, std::chrono::milliseconds shown)
{
    const auto* gui = plugin.extension<clap_plugin_gui_t>(CLAP_EXT_GUI);
    if (gui == nullptr || ! gui->create(plugin.clap(), CLAP_WINDOW_API_X11, false))
        throw std::runtime_error("the editor could not be created");
    clap_window_t parent{};
    parent.api = CLAP_WINDOW_API_X11;
    parent.x11 = window.id();
    if (! gui->set_parent(plugin.clap(), &parent) || ! gui->show(plugin.clap()))
        throw std::runtime_error("the editor could not be shown");
    plugin.pump(shown);
    gui->hide(plugin.clap());
    gui->destroy(plugin.clap());
    plugin.pump(20ms);
}

void run(claphost::instance& plugin)
{
    if (! plugin.activate(48000.0, 32, 512) || ! plugin.startprocessing())
        throw std::runtime_error("the plug-in did not activate");
    std::vector<float> left(512), right(512);
    for (int block = 0; block < 100; ++block)
    {
        for (size_t i = 0; i < left.size(); ++i)
            left[i] = right[i] = (float) ((block * 512 + i) % 97) / 97.0f - 0.5f;
        float* channels[] = { left.data(), right.data() };
        plugin.process(channels, channels, 2, 512);
    }
    plugin.stopprocessing();
    plugin.deactivate();
}

void report(const char* what, const std::vector<std::pair<int, memory>>& marks)
{
    for (const auto& [count, m] : marks)
        std::printf("%-16s after %3d: resident %7ld KB (anonymous %7ld, files %7ld), heap in use %7ld KB\n", what,
                    count, m.residentkb, m.anonymouskb, m.filekb, m.heapkb);
    // After the first cycle, and over the later ones alone, when malloc's arenas for the
    // threads that come and go have all been made.
    for (size_t from : { (size_t) 0, marks.size() - 2 })
    {
        const auto& [firstcount, first] = marks[from];
        const auto& [lastcount, last] = marks.back();
        const double cycles = lastcount - firstcount;
        if (cycles > 0)
            std::printf("%-16s growth per cycle from %d to %d: resident %.1f KB (anonymous %.1f, files %.1f), "
                        "heap in use %.1f KB\n",
                        what, firstcount, lastcount, (last.residentkb - first.residentkb) / cycles,
                        (last.anonymouskb - first.anonymouskb) / cycles, (last.filekb - first.filekb) / cycles,
                        (last.heapkb - first.heapkb) / cycles);
    }
    std::printf("\n");
}
}

int main(int argc, char** argv)
{
    int cycles = 50, openings = 50;
    double seconds = 1.0;
    std::string path = FERNHOLLOW_CLAP_PATH;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help")
        {
            std::printf("usage: fernhollow-reload-memory [--cycles N] [--openings N] [--seconds S] [plugin.clap]\n"
                        "  resident memory and heap in use after 1, 10 and N cycles of load, create,\n"
                        "  activate, open the editor for S seconds, close, destroy, unload (default 50, 1 s),\n"
                        "  then after 1, 10 and N openings of one instance's editor (default 50);\n"
                        "  needs an X server with OpenGL 3.2\n");
            return 0;
        }
        if ((a == "--cycles" || a == "--openings" || a == "--seconds") && i + 1 < argc)
        {
            const double v = std::atof(argv[++i]);
            if (! (v > 0) || (a != "--seconds" && v != (int) v))
            {
                std::fprintf(stderr, "fernhollow-reload-memory: %s needs a positive %s\n", a.c_str(),
                             a == "--seconds" ? "number" : "whole number");
                return 2;
            }
            if (a == "--cycles")
                cycles = (int) v;
            else if (a == "--openings")
                openings = (int) v;
            else
                seconds = v;
        }
        else if (! a.empty() && a[0] != '-')
            path = a;
        else
        {
            std::fprintf(stderr, "fernhollow-reload-memory: unexpected argument '%s' (see --help)\n", a.c_str());
            return 2;
        }
    }

    try
    {
        hostwindow window;
        const auto shown = std::chrono::milliseconds((long) (seconds * 1000));
        const std::set<int> marks = { 1, 10, cycles };

        std::vector<std::pair<int, memory>> reloads;
        for (int cycle = 1; cycle <= cycles; ++cycle)
        {
            {
                claphost::module module(path);
                claphost::instance plugin(module, pluginid);
                run(plugin);
                openeditor(plugin, window, shown);
            }
            if (marks.count(cycle))
                reloads.push_back({ cycle, now() });
        }
        report("module reloads", reloads);

        std::vector<std::pair<int, memory>> editors;
        {
            claphost::module module(path);
            claphost::instance plugin(module, pluginid);
            run(plugin);
            const std::set<int> openmarks = { 1, 10, openings };
            for (int opening = 1; opening <= openings; ++opening)
            {
                openeditor(plugin, window, std::min(shown, std::chrono::milliseconds(300)));
                if (openmarks.count(opening))
                    editors.push_back({ opening, now() });
            }
        }
        report("editor openings", editors);
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "fernhollow-reload-memory: %s\n", error.what());
        return 1;
    }
    return 0;
}
