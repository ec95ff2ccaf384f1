// The plug-in's threads together under ThreadSanitizer: a host's audio thread automating every
// parameter while the host's main thread loads states, runs JUCE's loop (the editor's timer
// and its OpenGL frames) and hides, shows and re-creates the editor. JUCE and all of the plug-in
// are instrumented (the system's libraries and the test host library are not), so any report
// TSan makes fails the test, as does a run in which nothing really happened.

#include "claphost.h"

#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool, ...) would break its templates.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace std::chrono_literals;

// TSan calls this for every report it prints (suppressed ones are not printed); counting them
// lets the test fail with a message of its own, besides TSan's exit code at the end.
namespace
{
std::atomic<int> tsanreports{ 0 };
}
extern "C" void __tsan_on_report(void*)
{
    ++tsanreports;
}

namespace
{
using clock = std::chrono::steady_clock;

constexpr const char* pluginid = "com.quillmoss.Fernhollow";
constexpr uint32_t paramcount = 4;
constexpr uint32_t channels = 2;
constexpr uint32_t blockframes = 512;
constexpr double samplerate = 48000.0;

// How long the threads run side by side, and how often the main thread does what.
constexpr auto runtime = 10s;
constexpr auto loadperiod = 100ms;
constexpr auto lookperiod = 200ms;
constexpr auto toggleperiod = 1500ms;

// Automation stays inside 0.2 .. 0.8 and the saved states outside it, so a value read back or
// sent out by the plug-in tells which of the two it came from.
double automationvalue(uint64_t block, uint32_t param)
{
    return 0.2 + 0.6 * (double) ((block * 7 + param * 13) % 101) / 100.0;
}
bool fromautomation(double value)
{
    return value >= 0.2 - 1e-6 && value <= 0.8 + 1e-6;
}

const double statevalues[2][paramcount] = {
    { 0.05, 0.95, 0.1, 0.9 },
    { 0.95, 0.05, 0.9, 0.1 },
};

// A host's window for the editor to embed in, black, with its pixels read back.
class hostwindow
{
public:
    hostwindow(int w, int h) : width(w), height(h)
    {
        display = XOpenDisplay(nullptr);
        if (display == nullptr)
            throw std::runtime_error("no X display");
        const int screen = DefaultScreen(display);
        window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, (unsigned) w, (unsigned) h, 0,
                                     BlackPixel(display, screen), BlackPixel(display, screen));
        XMapWindow(display, window);
        XSync(display, False);
    }
    ~hostwindow()
    {
        XDestroyWindow(display, window);
        XCloseDisplay(display);
    }
    hostwindow(const hostwindow&) = delete;
    hostwindow& operator=(const hostwindow&) = delete;

    unsigned long id() const { return window; }

    struct picture
    {
        uint64_t hash = 0;
        int lit = 0; // pixels that are not black
    };

    picture look() const
    {
        XSync(display, False);
        XImage* image = XGetImage(display, window, 0, 0, (unsigned) width, (unsigned) height, AllPlanes, ZPixmap);
        if (image == nullptr)
            throw std::runtime_error("XGetImage failed");
        picture p;
        p.hash = 1469598103934665603ull;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
            {
                const unsigned long pixel = XGetPixel(image, x, y) & 0xffffff;
                p.hash = (p.hash ^ pixel) * 1099511628211ull;
                // Brighter than the darkest grey on every channel's scale of 255.
                if ((pixel & 0xf0f0f0) != 0)
                    ++p.lit;
            }
        XDestroyImage(image);
        return p;
    }

    const int width;
    const int height;

private:
    Display* display = nullptr;
    Window window = 0;
};

// An editor as a host opens one: created, sized, embedded in a window of its size, shown.
struct editor
{
    const claphost::instance& plugin;
    const clap_plugin_gui_t& gui;
    std::unique_ptr<hostwindow> window;

    explicit editor(const claphost::instance& p) : plugin(p), gui(*p.extension<clap_plugin_gui_t>(CLAP_EXT_GUI))
    {
        if (! gui.create(plugin.clap(), CLAP_WINDOW_API_X11, false))
            throw std::runtime_error("gui.create failed");
        uint32_t w = 0;
        uint32_t h = 0;
        if (! gui.get_size(plugin.clap(), &w, &h) || w == 0 || h == 0)
            throw std::runtime_error("gui.get_size failed");
        window = std::make_unique<hostwindow>((int) w, (int) h);
        clap_window_t parent{};
        parent.api = CLAP_WINDOW_API_X11;
        parent.x11 = window->id();
        if (! gui.set_parent(plugin.clap(), &parent) || ! gui.show(plugin.clap()))
            throw std::runtime_error("gui.set_parent or gui.show failed");
    }
    ~editor() { gui.destroy(plugin.clap()); }
    editor(const editor&) = delete;
    editor& operator=(const editor&) = delete;
};

// What the audio thread did, read by the main thread once it has been joined.
struct audiorecord
{
    uint64_t blocks = 0;
    int failedblocks = 0;
    bool started = false;
    bool finite = true;
    double energy = 0.0;
    // Parameter values the plug-in sent to the host: those of each loaded state, automated
    // ones (a block's automation may land between a load's parsing and its applying, and
    // then the load applies it), and any other.
    int statevaluesout[2] = {};
    int automatedvaluesout = 0;
    int othervaluesout = 0;
};

// The host's audio thread: real-time pacing, noise in, every parameter automated in every
// block at its own sample, the block split by the plug-in at each of them.
void audiothread(claphost::instance& plugin, const std::atomic<bool>& running, audiorecord& record)
{
    record.started = plugin.startprocessing();
    if (! record.started)
        return;

    std::mt19937 random(7);
    std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
    std::vector<std::vector<float>> in(channels, std::vector<float>(blockframes));
    std::vector<std::vector<float>> out(channels, std::vector<float>(blockframes));
    const float* inputs[channels] = { in[0].data(), in[1].data() };
    float* outputs[channels] = { out[0].data(), out[1].data() };
    std::vector<claphost::paramevent> events;
    std::vector<claphost::outevent> produced;

    const auto blocktime =
        std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>((double) blockframes / samplerate));
    auto due = clock::now();
    while (running.load())
    {
        for (auto& channel : in)
            for (auto& s : channel)
                s = sample(random);
        events.clear();
        for (uint32_t p = 0; p < paramcount; ++p)
            events.push_back({ p * 100, p, automationvalue(record.blocks, p) });
        produced.clear();
        if (plugin.process(inputs, outputs, channels, blockframes, events, &produced) != CLAP_PROCESS_CONTINUE)
            ++record.failedblocks;

        for (const auto& channel : out)
            for (const float s : channel)
            {
                record.finite = record.finite && std::isfinite(s);
                record.energy += (double) s * (double) s;
            }
        for (const auto& e : produced)
        {
            if (e.type != CLAP_EVENT_PARAM_VALUE || e.param >= paramcount)
                continue;
            bool matched = false;
            for (int state = 0; state < 2; ++state)
                if (std::abs(e.value - statevalues[state][e.param]) < 1e-6)
                {
                    ++record.statevaluesout[state];
                    matched = true;
                }
            if (! matched)
                ++(fromautomation(e.value) ? record.automatedvaluesout : record.othervaluesout);
        }
        ++record.blocks;

        due += blocktime;
        std::this_thread::sleep_until(due);
        // A block that ran late (TSan makes everything slower) starts the next one at once.
        if (clock::now() > due + 4 * blocktime)
            due = clock::now();
    }
    plugin.stopprocessing();
}
}

TEST(Tsan, AutomationAndStateLoadsWhileTheEditorRenders)
{
    // A home of its own: the editor opens at its default UI scale, whatever a user stored.
    const auto home = std::filesystem::temp_directory_path() / ("fernhollow-tsan-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");

    auto module = std::make_unique<claphost::module>(FERNHOLLOW_CLAP_PATH);
    auto plugin = std::make_unique<claphost::instance>(*module, pluginid);
    const auto* params = plugin->extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    ASSERT_NE(params, nullptr);
    // The four values, then the Key switch, which the states here leave off.
    ASSERT_EQ(plugin->params().size(), (size_t) paramcount + 1);

    // Two states saved with every parameter far apart, so that each load moves every knob.
    std::vector<uint8_t> states[2];
    for (int s = 0; s < 2; ++s)
    {
        std::vector<claphost::paramevent> values;
        for (uint32_t p = 0; p < paramcount; ++p)
            values.push_back({ 0, p, statevalues[s][p] });
        plugin->flush(values);
        auto saved = plugin->savestate();
        ASSERT_TRUE(saved.has_value());
        states[s] = *saved;
    }
    ASSERT_NE(states[0], states[1]);

    // The editor's first picture, before the threads run side by side: under TSan its first
    // context takes a while, and every later stretch is then measured the same way.
    auto view = std::make_unique<editor>(*plugin);
    const auto opened = clock::now();
    while (view->window->look().lit == 0 && clock::now() - opened < 30s)
        plugin->pump(20ms);
    const double firstpicture = std::chrono::duration<double>(clock::now() - opened).count();
    ASSERT_GT(view->window->look().lit, 0) << "the editor drew nothing in 30 s";
    ASSERT_TRUE(plugin->activate(samplerate, 1, blockframes));

    // The audio thread stops and is joined however this test ends.
    std::atomic<bool> running{ true };
    audiorecord audio;
    struct joiner
    {
        std::atomic<bool>& running;
        std::thread thread;
        void stop()
        {
            running = false;
            if (thread.joinable())
                thread.join();
        }
        ~joiner() { stop(); }
    } audiosthread{ running, std::thread(audiothread, std::ref(*plugin), std::cref(running), std::ref(audio)) };

    int loads = 0;
    int failedloads = 0;
    int hides = 0;
    int recreations = 0;
    std::set<double> automationseen;
    std::set<double> stateseen;
    // Distinct non-black pictures in each stretch of time the editor was shown.
    std::vector<std::set<uint64_t>> shownpictures(1);
    bool shown = true;

    const auto start = clock::now();
    auto nextload = start + loadperiod;
    auto nextlook = start + lookperiod;
    auto nexttoggle = start + toggleperiod;
    bool recreated = false;
    while (clock::now() - start < runtime)
    {
        plugin->pump(10ms);
        const auto now = clock::now();

        if (now >= nextload)
        {
            nextload = now + loadperiod;
            if (! plugin->loadstate(states[loads % 2]))
                ++failedloads;
            ++loads;
        }
        for (uint32_t p = 0; p < paramcount; ++p)
        {
            double v = -1.0;
            if (params->get_value(plugin->clap(), p, &v))
                (fromautomation(v) ? automationseen : stateseen).insert(v);
        }

        if (shown && now >= nextlook)
        {
            nextlook = now + lookperiod;
            const auto picture = view->window->look();
            if (picture.lit > 0)
                shownpictures.back().insert(picture.hash);
        }

        if (now >= nexttoggle)
        {
            nexttoggle = now + toggleperiod;
            if (shown)
            {
                EXPECT_TRUE(view->gui.hide(plugin->clap()));
                ++hides;
            }
            else if (! recreated && now - start > runtime / 2)
            {
                // Once, the editor goes and a new one comes in a new window, while the audio
                // thread goes on notifying the parameters' listeners.
                view.reset();
                plugin->pump(50ms);
                view = std::make_unique<editor>(*plugin);
                recreated = true;
                ++recreations;
                shownpictures.emplace_back();
            }
            else
            {
                EXPECT_TRUE(view->gui.show(plugin->clap()));
                shownpictures.emplace_back();
            }
            shown = ! shown;
            // After a show the picture comes with the new context's first frames.
            nextlook = now + lookperiod;
        }
    }

    audiosthread.stop();
    plugin->deactivate();
    view.reset();
    const auto calls = plugin->calls();
    plugin->destroy();
    plugin.reset();
    module.reset();
    std::filesystem::remove_all(home);

    const double seconds = std::chrono::duration<double>(clock::now() - start).count();
    std::cout << "[ measure  ] first picture after " << firstpicture << " s; then " << seconds << " s: " << audio.blocks
              << " blocks, " << loads << " state loads, " << hides << " hides, " << recreations
              << " new editors, pictures per shown stretch:";
    for (const auto& pictures : shownpictures)
        std::cout << " " << pictures.size();
    std::cout << "; values read back: " << automationseen.size() << " automated, " << stateseen.size()
              << " loaded; sent out: " << audio.statevaluesout[0] << " + " << audio.statevaluesout[1] << " loaded, "
              << audio.automatedvaluesout << " automated, " << audio.othervaluesout << " other" << std::endl;

    EXPECT_EQ(tsanreports.load(), 0) << "ThreadSanitizer reported races (printed above)";

    // The audio thread ran all the time, automating and producing finite sound.
    ASSERT_TRUE(audio.started);
    EXPECT_EQ(audio.failedblocks, 0);
    EXPECT_GT(audio.blocks, 200u);
    EXPECT_TRUE(audio.finite);
    EXPECT_GT(audio.energy, 0.0);
    EXPECT_GE(automationseen.size(), 10u) << "the automation did not reach the parameters";

    // Every state load took: the values of both states came back to the audio thread as the
    // plug-in's own changes, and it sent nothing that was neither loaded nor automated.
    EXPECT_GT(loads, 50);
    EXPECT_EQ(failedloads, 0);
    EXPECT_GT(audio.statevaluesout[0], 0);
    EXPECT_GT(audio.statevaluesout[1], 0);
    EXPECT_EQ(audio.othervaluesout, 0) << "the plug-in sent values nobody gave it";

    // The editor drew after every show and in its new window (the last stretch may end before
    // a new context's first frame), and its picture kept moving with the knobs and the
    // visualiser.
    EXPECT_GE(hides, 2);
    EXPECT_EQ(recreations, 1);
    std::set<uint64_t> allpictures;
    for (size_t i = 0; i < shownpictures.size(); ++i)
    {
        if (i + 1 < shownpictures.size())
            EXPECT_FALSE(shownpictures[i].empty()) << "shown stretch " << i << " drew nothing";
        allpictures.insert(shownpictures[i].begin(), shownpictures[i].end());
    }
    EXPECT_GE(allpictures.size(), 10u) << "the picture hardly moved";

    // The plug-in saw every call on the thread it belongs to.
    EXPECT_TRUE(calls.errors().empty()) << calls.errors().front();
    EXPECT_TRUE(calls.misuse.empty()) << calls.misuse.front();
}
