// The editor as a host meets it, on a real X server: the gui extension, the editor embedded in
// a window of the test's own, its pixels read back, and JUCE's loop run by the host's pump.

#include "alloccount.h"
#include "clapsession.h"
#include "xwindow.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using std::chrono::milliseconds;

namespace
{
using clock = std::chrono::steady_clock;

const clap_plugin_gui_t& guiof(const claphost::instance& plugin)
{
    const auto* gui = plugin.extension<clap_plugin_gui_t>(CLAP_EXT_GUI);
    if (gui == nullptr)
        throw std::runtime_error("no gui extension");
    return *gui;
}

clap_window_t x11(unsigned long id, const char* api = CLAP_WINDOW_API_X11)
{
    clap_window_t window{};
    window.api = api;
    window.x11 = id;
    return window;
}

bool allblack(const std::vector<rgb>& pixels)
{
    for (const auto& p : pixels)
        if (p.r > 8 || p.g > 8 || p.b > 8)
            return false;
    return true;
}

bool near(const rgb& p, int r, int g, int b, int tolerance = 10)
{
    return std::abs(p.r - r) <= tolerance && std::abs(p.g - g) <= tolerance && std::abs(p.b - b) <= tolerance;
}

// What the editor promises at its default UI scale of 2: a 384 x 405 window, a 24 x 24 grid of
// 16 x 16-pixel cells above a banner strip 21 pixels high, and cell 1 (row 0, column 1) solid
// orange.
constexpr uint32_t editorwidth = 384;
constexpr uint32_t editorheight = 405;
constexpr int cellsize = 16;
constexpr int bannerheight = 21;

bool orangecell(const xwindow& window, const std::vector<rgb>& pixels)
{
    for (int y = 0; y < cellsize; ++y)
        for (int x = cellsize; x < 2 * cellsize; ++x)
            if (! near(pixels[(size_t) (y * window.width + x)], 255, 77, 0))
                return false;
    return true;
}

// Pumps the host's loop in steps until the editor's picture is in the window (its orange
// cell); how long that took.
std::optional<milliseconds> pumpuntildrawn(claphost::instance& plugin, const xwindow& window,
                                           milliseconds limit = 15000ms)
{
    const auto start = clock::now();
    while (clock::now() - start < limit)
    {
        plugin.pump(10ms);
        if (orangecell(window, window.pixels()))
            return std::chrono::duration_cast<milliseconds>(clock::now() - start);
    }
    return std::nullopt;
}

// An editor as a host opens one: created, sized, embedded in a fresh window of its size, shown.
struct openeditor
{
    claphost::instance& plugin;
    const clap_plugin_gui_t& gui;
    uint32_t width = 0;
    uint32_t height = 0;
    std::unique_ptr<xwindow> window;

    explicit openeditor(claphost::instance& p, int x = 0) : plugin(p), gui(guiof(p))
    {
        if (! gui.create(plugin.clap(), CLAP_WINDOW_API_X11, false))
            throw std::runtime_error("gui.create failed");
        if (! gui.get_size(plugin.clap(), &width, &height) || width == 0 || height == 0)
            throw std::runtime_error("gui.get_size failed");
        window = std::make_unique<xwindow>((int) width, (int) height, x);
        const auto parent = x11(window->id());
        if (! gui.set_parent(plugin.clap(), &parent) || ! gui.show(plugin.clap()))
            throw std::runtime_error("gui.set_parent or gui.show failed");
    }

    void destroy() { gui.destroy(plugin.clap()); }
};

std::set<int> fdsof(const claphost::instance& plugin)
{
    std::set<int> fds;
    for (const auto& [fd, flags] : plugin.fds())
        fds.insert(fd);
    return fds;
}

// The heap in use, all arenas, as glibc counts it.
size_t heapinuse()
{
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}
}

// Before any test: X errors are recorded rather than fatal. The server is bare (no window
// manager has run): whatever the editor needs of it, the plug-in makes itself.
class xserver : public ::testing::Environment
{
public:
    void SetUp() override { XSetErrorHandler(recordxerror); }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new xserver);

// Each test has a home of its own, so that the UI scale an editor stores in its settings file
// reaches no other test (ctest runs them side by side), and ends without an X error on any
// connection, the plug-in's included.
class Gui : public withmodule
{
protected:
    void SetUp() override
    {
        const char* outer = std::getenv("HOME");
        savedhome = outer != nullptr ? outer : "";
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        home = std::filesystem::path(savedhome.empty() ? "/tmp" : savedhome) / "gui" / test->name();
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(home);
        setenv("HOME", home.c_str(), 1);
        // The settings folder follows XDG_CONFIG_HOME before HOME.
        unsetenv("XDG_CONFIG_HOME");
        xerrors().clear();
    }

    void TearDown() override
    {
        EXPECT_TRUE(xerrors().empty()) << xerrors().size() << " X errors, the first: " << xerrors().front();
        setenv("HOME", savedhome.c_str(), 1);
    }

    // Stores a UI scale for the editors this test opens, as an earlier session would have.
    void storeuiscale(double scale)
    {
        const auto folder = home / ".config" / "Fernhollow";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "Fernhollow.settings")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            << "<PROPERTIES>\n  <VALUE name=\"UIScale\" val=\"" << scale << "\"/>\n</PROPERTIES>\n";
    }

    std::filesystem::path home;
    std::string savedhome;
};

//==============================================================================
// The extension's answers

TEST_F(Gui, OffersOnlyAnEmbeddedX11Window)
{
    auto plugin = create();
    const auto& gui = guiof(*plugin);
    const auto* p = plugin->clap();

    const struct
    {
        const char* api;
        bool floating;
        bool supported;
    } apis[] = {
        { CLAP_WINDOW_API_X11, false, true },
        { CLAP_WINDOW_API_X11, true, false },
        { CLAP_WINDOW_API_WAYLAND, false, false },
        { CLAP_WINDOW_API_WIN32, false, false },
        { CLAP_WINDOW_API_COCOA, false, false },
        { "X11", false, false },
        { "", false, false },
        { nullptr, true, false },
        { nullptr, false, false },
    };
    for (const auto& a : apis)
    {
        SCOPED_TRACE(std::string(a.api != nullptr ? a.api : "(null)") + (a.floating ? " floating" : " embedded"));
        EXPECT_EQ(gui.is_api_supported(p, a.api, a.floating), a.supported);
        if (! a.supported)
            EXPECT_FALSE(gui.create(p, a.api, a.floating));
    }

    const char* api = nullptr;
    bool floating = true;
    ASSERT_TRUE(gui.get_preferred_api(p, &api, &floating));
    EXPECT_STREQ(api, CLAP_WINDOW_API_X11);
    EXPECT_FALSE(floating);

    // Nothing to size, show or embed before create.
    uint32_t width = 0;
    uint32_t height = 0;
    EXPECT_FALSE(gui.get_size(p, &width, &height));
    EXPECT_FALSE(gui.show(p));
    EXPECT_FALSE(gui.hide(p));

    ASSERT_TRUE(gui.create(p, CLAP_WINDOW_API_X11, false));
    EXPECT_FALSE(gui.create(p, CLAP_WINDOW_API_X11, false)) << "created twice";
    ASSERT_TRUE(gui.get_size(p, &width, &height));
    EXPECT_GT(width, 0u);
    EXPECT_GT(height, 0u);
    EXPECT_FALSE(gui.show(p)) << "shown without a parent";

    EXPECT_FALSE(gui.can_resize(p));
    // Hints all the same: not resizable by the host, in the editor's own proportions.
    clap_gui_resize_hints_t hints{ true, true, false, 0, 0 };
    ASSERT_TRUE(gui.get_resize_hints(p, &hints));
    EXPECT_FALSE(hints.can_resize_horizontally);
    EXPECT_FALSE(hints.can_resize_vertically);
    EXPECT_TRUE(hints.preserve_aspect_ratio);
    EXPECT_EQ(hints.aspect_ratio_width, width);
    EXPECT_EQ(hints.aspect_ratio_height, height);
    uint32_t w = width + 10;
    uint32_t h = height + 10;
    EXPECT_FALSE(gui.adjust_size(p, &w, &h));
    EXPECT_TRUE(gui.set_size(p, width, height));
    EXPECT_FALSE(gui.set_size(p, width + 1, height));
    EXPECT_FALSE(gui.set_size(p, width, height / 2));
    EXPECT_FALSE(gui.set_scale(p, 2.0)) << "the editor fits its own scale";

    xwindow window((int) width, (int) height);
    const auto wayland = x11(window.id(), CLAP_WINDOW_API_WAYLAND);
    EXPECT_FALSE(gui.set_parent(p, &wayland));
    EXPECT_FALSE(gui.set_transient(p, &wayland));
    const auto none = x11(0);
    EXPECT_FALSE(gui.set_parent(p, &none));
    EXPECT_FALSE(gui.set_parent(p, nullptr));
    gui.suggest_title(p, "ignored");

    // The size stays what the host was told once the editor is on the display.
    const auto parent = x11(window.id());
    ASSERT_TRUE(gui.set_parent(p, &parent));
    uint32_t embeddedwidth = 0;
    uint32_t embeddedheight = 0;
    ASSERT_TRUE(gui.get_size(p, &embeddedwidth, &embeddedheight));
    EXPECT_EQ(embeddedwidth, width);
    EXPECT_EQ(embeddedheight, height);
    EXPECT_TRUE(gui.show(p));
    EXPECT_TRUE(gui.hide(p));

    gui.destroy(p);
    EXPECT_FALSE(gui.get_size(p, &width, &height)) << "sized after destroy";
    EXPECT_TRUE(plugin->calls().errors().empty());
    EXPECT_TRUE(plugin->calls().misuse.empty());
}

TEST_F(Gui, CallsOffTheMainThreadAreRefused)
{
    auto plugin = create();
    const auto& gui = guiof(*plugin);
    bool created = true;
    std::thread([&] { created = gui.create(plugin->clap(), CLAP_WINDOW_API_X11, false); }).join();
    EXPECT_FALSE(created);
    const auto log = plugin->calls().log;
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].severity, CLAP_LOG_HOST_MISBEHAVING);
    EXPECT_NE(log[0].message.find("gui.create"), std::string::npos) << log[0].message;
}

TEST_F(Gui, HostWithoutFdOrTimerSupportGetsNoEditor)
{
    const struct
    {
        const char* missing;
        claphost::hostoptions options;
    } hosts[] = {
        { CLAP_EXT_POSIX_FD_SUPPORT, { false, true, true } },
        { CLAP_EXT_TIMER_SUPPORT, { true, false, true } },
        { CLAP_EXT_POSIX_FD_SUPPORT, { false, false, true } },
    };
    for (const auto& host : hosts)
    {
        SCOPED_TRACE(host.missing);
        claphost::instance plugin(module(), pluginid, host.options);
        EXPECT_FALSE(guiof(plugin).create(plugin.clap(), CLAP_WINDOW_API_X11, false));
        const auto log = plugin.calls().log;
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].message.find(host.missing), std::string::npos) << log[0].message;
        EXPECT_TRUE(plugin.fds().empty());
        EXPECT_TRUE(plugin.timers().empty());
        uint32_t width = 0;
        uint32_t height = 0;
        EXPECT_FALSE(guiof(plugin).get_size(plugin.clap(), &width, &height));

        // Everything but the editor works without the loop.
        ASSERT_TRUE(plugin.activate(48000.0, 1, 256));
        ASSERT_TRUE(plugin.startprocessing());
        std::vector<float> left(256, 0.25f), right(256, -0.25f);
        float* audio[2] = { left.data(), right.data() };
        EXPECT_EQ(plugin.process(audio, audio, 2, 256, { { 0, 0, 0.5 } }), CLAP_PROCESS_CONTINUE);
        EXPECT_EQ(*plugin.value(0), 0.5);
        EXPECT_TRUE(plugin.savestate().has_value());
        plugin.stopprocessing();
        plugin.deactivate();
    }
}

// Memory running out at the end of building the editor (its constructor, then the window
// around it): gui.create fails with one line in the host's log, nothing crosses the C ABI, and
// an editor opens and draws afterwards.
TEST_F(Gui, AnEditorThatThrowsWhileBuiltFailsCreate)
{
    auto plugin = create();
    const auto& gui = guiof(*plugin);
    const auto* p = plugin->clap();
    // The first editor sets up what JUCE keeps for good; the second is counted.
    ASSERT_TRUE(gui.create(p, CLAP_WINDOW_API_X11, false));
    gui.destroy(p);
    plugin->pump(50ms);
    long total = 0;
    {
        alloccount counting;
        ASSERT_TRUE(gui.create(p, CLAP_WINDOW_API_X11, false));
        total = counting.allocations();
    }
    gui.destroy(p);
    plugin->pump(50ms);
    ASSERT_GT(total, 20);

    int failures = 0;
    for (long at = total - 1; at >= total - 12; --at)
    {
        SCOPED_TRACE("allocation " + std::to_string(at));
        plugin->clearcalls();
        bool created = false;
        {
            allocfailure failing(at);
            created = gui.create(p, CLAP_WINDOW_API_X11, false);
        }
        const auto errors = plugin->calls().errors();
        if (created)
        {
            EXPECT_TRUE(errors.empty());
            gui.destroy(p);
        }
        else
        {
            ++failures;
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].find("gui.create failed"), std::string::npos) << errors[0];
            uint32_t width = 0, height = 0;
            EXPECT_FALSE(gui.get_size(p, &width, &height)) << "an editor was left behind";
        }
        plugin->pump(20ms);
    }
    EXPECT_GE(failures, 10);

    openeditor editor(*plugin);
    EXPECT_TRUE(pumpuntildrawn(*plugin, *editor.window).has_value());
    editor.destroy();
}

//==============================================================================
// The picture

TEST_F(Gui, EditorDrawsIntoTheHostWindow)
{
    auto plugin = create();
    const auto start = clock::now();
    openeditor editor(*plugin);
    EXPECT_EQ(editor.width, editorwidth);
    EXPECT_EQ(editor.height, editorheight);

    // JUCE's message queue and the X connection, for reading only, and one timer.
    const auto fds = plugin->fds();
    EXPECT_GE(fds.size(), 2u);
    for (const auto& [fd, flags] : fds)
        EXPECT_EQ(flags, (clap_posix_fd_flags_t) CLAP_POSIX_FD_READ) << "fd " << fd;
    ASSERT_EQ(plugin->timers().size(), 1u);
    EXPECT_GE(plugin->timers().begin()->second, 10u);
    EXPECT_LE(plugin->timers().begin()->second, 16u);

    // Nothing reaches the window while nobody runs the loop.
    EXPECT_TRUE(allblack(editor.window->pixels()));

    const auto drawn = pumpuntildrawn(*plugin, *editor.window);
    ASSERT_TRUE(drawn.has_value()) << "no picture";
    const auto total = std::chrono::duration_cast<milliseconds>(clock::now() - start);
    std::cout << "[ measure  ] create to first pixels: " << total.count() << " ms (" << drawn->count()
              << " ms of pumping)" << std::endl;
    RecordProperty("create_to_first_pixels_ms", (int) total.count());

    // The banner strip: grey text on black, nothing of the content's colours.
    plugin->pump(200ms);
    const auto pixels = editor.window->pixels();
    int lit = 0;
    for (int y = editor.window->height - bannerheight; y < editor.window->height; ++y)
        for (int x = 0; x < editor.window->width; ++x)
        {
            const auto& p = pixels[(size_t) (y * editor.window->width + x)];
            ASSERT_TRUE(std::abs(p.r - p.g) <= 12 && std::abs(p.g - p.b) <= 12)
                << "not grey at " << x << "," << y << ": " << p.r << " " << p.g << " " << p.b;
            lit += p.r > 40 ? 1 : 0;
        }
    EXPECT_GT(lit, 100) << "no text in the banner strip";
    EXPECT_LT(lit, editor.window->width * bannerheight / 2) << "the banner strip is not black behind its text";

    editor.destroy();
    EXPECT_TRUE(plugin->calls().errors().empty());
    EXPECT_TRUE(plugin->calls().misuse.empty());
}

// A host that never polls the registered descriptors: the timer alone runs JUCE's loop, and the
// editor draws all the same.
TEST_F(Gui, EditorDrawsThroughTheTimerAlone)
{
    claphost::hostoptions options;
    options.pollfds = false;
    claphost::instance plugin(module(), pluginid, options);
    openeditor editor(plugin);
    EXPECT_FALSE(plugin.fds().empty());
    ASSERT_TRUE(pumpuntildrawn(plugin, *editor.window).has_value());
    const auto pumped = plugin.pump(200ms);
    EXPECT_EQ(pumped.fdcalls, 0);
    EXPECT_GT(pumped.timercalls, 5);
    editor.destroy();
}

// The editor fits its UI scale to the options the display allows: a stored scale that is not
// one of them (1.3, here) gives way to the nearest (1) once the editor is on the display. The
// editor resizes itself, as when the user picks a scale in it, and the host is asked to follow.
TEST_F(Gui, EditorResizingItselfAsksTheHost)
{
    storeuiscale(1.3);
    auto plugin = create();
    openeditor editor(*plugin);
    EXPECT_NE(editor.width, 192u);
    EXPECT_TRUE(plugin->calls().resizerequests.empty());

    const auto start = clock::now();
    while (plugin->calls().resizerequests.empty() && clock::now() - start < 15s)
        plugin->pump(10ms);
    const auto requests = plugin->calls().resizerequests;
    ASSERT_EQ(requests.size(), 1u) << "no resize requested";
    // 24 cells of 8 pixels across at UI scale 1.
    EXPECT_EQ(requests[0].first, 192u);
    uint32_t width = 0;
    uint32_t height = 0;
    ASSERT_TRUE(editor.gui.get_size(plugin->clap(), &width, &height));
    EXPECT_EQ(requests[0], std::make_pair(width, height));
    EXPECT_TRUE(editor.gui.set_size(plugin->clap(), width, height));

    // Asked once: later frames and moves ask nothing more.
    plugin->pump(300ms);
    EXPECT_EQ(plugin->calls().resizerequests.size(), 1u);
    editor.destroy();
}

TEST_F(Gui, HiddenAndShownAgainDrawsAgain)
{
    auto plugin = create();
    openeditor editor(*plugin);
    ASSERT_TRUE(pumpuntildrawn(*plugin, *editor.window).has_value());

    // Twice: each show makes the editor's (OpenGL) context anew.
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        ASSERT_TRUE(editor.gui.hide(plugin->clap()));
        plugin->pump(100ms);
        editor.window->clear();
        EXPECT_TRUE(allblack(editor.window->pixels())) << "still shown after hide";
        EXPECT_TRUE(plugin->pump(100ms).timercalls > 0) << "the loop stopped while hidden";

        ASSERT_TRUE(editor.gui.show(plugin->clap()));
        EXPECT_TRUE(pumpuntildrawn(*plugin, *editor.window).has_value()) << "no picture after show";
    }
    editor.destroy();
    EXPECT_TRUE(plugin->calls().misuse.empty());
}

// The orange glyphs of the threshold knob: cells 4 to 8 of rows 3 to 9.
std::vector<bool> thresholdknob(const xwindow& window)
{
    const auto pixels = window.pixels();
    std::vector<bool> mask;
    for (int y = 3 * cellsize; y < 10 * cellsize; ++y)
        for (int x = 4 * cellsize; x < 9 * cellsize; ++x)
        {
            const auto& p = pixels[(size_t) (y * window.width + x)];
            mask.push_back(p.r > 150 && p.g < 150 && p.b < 60);
        }
    return mask;
}

// A host whose loop runs 30 times a second keeps the editor drawing: its animation goes on, and
// every change of a parameter the host makes turns the knob in the picture within a few rounds.
TEST_F(Gui, PumpingAt30HzKeepsTheEditorRendering)
{
    auto plugin = create();
    openeditor editor(*plugin);
    ASSERT_TRUE(pumpuntildrawn(*plugin, *editor.window).has_value());

    const auto round = [&] {
        std::this_thread::sleep_for(33ms);
        plugin->pump(0ms);
    };
    // Waits until the knob has stood still for ten rounds (its trails faded).
    const auto settle = [&] {
        auto last = thresholdknob(*editor.window);
        for (int rounds = 0, still = 0; rounds < 150; ++rounds)
        {
            round();
            auto now = thresholdknob(*editor.window);
            still = now == last ? still + 1 : 0;
            last = std::move(now);
            if (still == 10)
                return true;
        }
        return false;
    };

    // Frames while nothing changes: the picture animates.
    auto previous = editor.window->pixels();
    int frames = 0;
    for (int rounds = 0; rounds < 30; ++rounds)
    {
        round();
        auto now = editor.window->pixels();
        frames += std::equal(now.begin(), now.end(), previous.begin(),
                             [](const rgb& a, const rgb& b) { return a.r == b.r && a.g == b.g && a.b == b.b; })
                      ? 0
                      : 1;
        previous = std::move(now);
    }
    EXPECT_GT(frames, 5) << "the picture stood still for a second";

    milliseconds slowest{ 0 };
    for (const double value : { 0.9, 0.1, 0.7, 0.3, 1.0 })
    {
        SCOPED_TRACE(value);
        ASSERT_TRUE(settle()) << "the knob never stood still";
        const auto before = thresholdknob(*editor.window);
        plugin->flush({ { 0, thresholdid, value } });
        const auto start = clock::now();
        bool turned = false;
        for (int rounds = 0; rounds < 60 && ! turned; ++rounds)
        {
            round();
            turned = thresholdknob(*editor.window) != before;
        }
        EXPECT_TRUE(turned) << "the knob did not follow the parameter in 2 s";
        slowest = std::max(slowest, std::chrono::duration_cast<milliseconds>(clock::now() - start));
    }
    std::cout << "[ measure  ] at 30 Hz: " << frames
              << " new pictures in 30 rounds; slowest parameter change to knob: " << slowest.count() << " ms"
              << std::endl;
    RecordProperty("pictures_in_30_rounds", frames);
    RecordProperty("slowest_change_to_picture_ms", (int) slowest.count());
    editor.destroy();
}

//==============================================================================
// Lifetimes and registrations

// JUCE's loop is registered with the host from init until destroy, editor or not: the
// processor's own timers need it too.
TEST_F(Gui, TheLoopIsRegisteredFromInitUntilDestroy)
{
    auto plugin = create();
    const auto atinit = fdsof(*plugin);
    EXPECT_FALSE(atinit.empty()) << "JUCE's message queue";
    EXPECT_EQ(plugin->timers().size(), 1u);

    openeditor editor(*plugin);
    ASSERT_TRUE(pumpuntildrawn(*plugin, *editor.window).has_value());
    // In a fresh process JUCE connects to the X server only for the first window: that
    // connection joins its descriptors later and reaches the host too.
    const auto witheditor = fdsof(*plugin);
    EXPECT_GE(witheditor.size(), 2u);
    EXPECT_TRUE(std::includes(witheditor.begin(), witheditor.end(), atinit.begin(), atinit.end()));

    editor.destroy();
    EXPECT_FALSE(plugin->fds().empty());
    EXPECT_EQ(plugin->timers().size(), 1u);
    EXPECT_GT(plugin->pump(50ms).timercalls, 0);

    // A second editor draws through the same registrations.
    openeditor again(*plugin);
    EXPECT_TRUE(pumpuntildrawn(*plugin, *again.window).has_value());
    plugin->destroy();
    EXPECT_TRUE(plugin->fds().empty());
    EXPECT_TRUE(plugin->timers().empty());
    EXPECT_TRUE(plugin->calls().misuse.empty()) << plugin->calls().misuse.front();
}

// The settings file's delayed write runs on JUCE's timers: with the host driving the loop it
// happens about 3 s after a change, with no editor open and the plug-in still alive.
TEST_F(Gui, SettingsAreWrittenLaterWithoutAnEditor)
{
    auto plugin = create();
    const auto file = home / ".config" / "Fernhollow" / "Fernhollow.settings";
    {
        // An editor on a fresh home stores its default scale, then closes at once.
        openeditor editor(*plugin);
        editor.destroy();
    }
    EXPECT_FALSE(std::filesystem::exists(file)) << "written at once";
    const auto start = clock::now();
    while (! std::filesystem::exists(file) && clock::now() - start < 6s)
        plugin->pump(20ms);
    const auto after = std::chrono::duration_cast<milliseconds>(clock::now() - start);
    ASSERT_TRUE(std::filesystem::exists(file)) << "not written while the host ran the loop";
    EXPECT_GE(after.count(), 2500);
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("name=\"UIScale\" val=\"2.0\""), std::string::npos) << text;
}

TEST_F(Gui, PluginDestroyedWithItsEditorOpen)
{
    auto plugin = create();
    {
        openeditor editor(*plugin);
        ASSERT_TRUE(pumpuntildrawn(*plugin, *editor.window).has_value());
        // The host destroys the plug-in without destroying its gui first (the window goes
        // after the plug-in here, as a host tearing down would have it).
        plugin->destroy();
    }
    EXPECT_TRUE(plugin->fds().empty());
    EXPECT_TRUE(plugin->timers().empty());
    const auto misuse = plugin->calls().misuse;
    EXPECT_TRUE(misuse.empty()) << misuse.front();
}

// Shows the editor again after hiding it and pumps through plugin until its new (OpenGL)
// context has drawn: the loop that plugin's host runs is the one serving JUCE.
static void redrawsthrough(claphost::instance& plugin, openeditor& editor)
{
    ASSERT_TRUE(editor.gui.hide(editor.plugin.clap()));
    plugin.pump(50ms);
    editor.window->clear();
    ASSERT_TRUE(editor.gui.show(editor.plugin.clap()));
    EXPECT_TRUE(pumpuntildrawn(plugin, *editor.window).has_value());
}

// Each of JUCE's descriptors is registered with one host at a time: the instance initialised
// first holds them; when it goes, the next one takes them over, and editors of any instance
// draw through whichever host holds them.
TEST_F(Gui, RegistrationsPassBetweenInstances)
{
    auto first = create();
    auto second = create();
    auto third = create();
    EXPECT_FALSE(first->fds().empty());
    EXPECT_TRUE(second->fds().empty());
    EXPECT_TRUE(third->timers().empty());
    EXPECT_EQ(second->pump(50ms).timercalls, 0);

    openeditor b(*second);
    ASSERT_TRUE(pumpuntildrawn(*first, *b.window).has_value());
    EXPECT_TRUE(second->fds().empty());
    const auto juce = fdsof(*first);
    ASSERT_GE(juce.size(), 2u);

    first->destroy();
    EXPECT_TRUE(first->fds().empty());
    EXPECT_TRUE(first->timers().empty());
    EXPECT_EQ(fdsof(*second), juce);
    EXPECT_EQ(second->timers().size(), 1u);
    redrawsthrough(*second, b);

    // The holder goes with its editor open; the last instance takes over and draws its own.
    second->destroy();
    EXPECT_EQ(fdsof(*third), juce);
    EXPECT_EQ(third->timers().size(), 1u);
    openeditor c(*third);
    ASSERT_TRUE(pumpuntildrawn(*third, *c.window).has_value());
    c.destroy();
    EXPECT_EQ(third->timers().size(), 1u);
    third->destroy();
    EXPECT_TRUE(third->fds().empty());
    EXPECT_TRUE(third->timers().empty());
    for (const auto* plugin : { first.get(), second.get(), third.get() })
        EXPECT_TRUE(plugin->calls().misuse.empty()) << plugin->calls().misuse.front();
}

// Two instances with their editors open side by side, both drawing.
TEST_F(Gui, TwoEditorsDrawSideBySide)
{
    auto first = create();
    auto second = create();
    openeditor a(*first);
    ASSERT_TRUE(pumpuntildrawn(*first, *a.window).has_value());
    openeditor b(*second, 600);
    ASSERT_TRUE(pumpuntildrawn(*first, *b.window).has_value());
    first->pump(500ms);
    EXPECT_TRUE(orangecell(*a.window, a.window->pixels())) << "the first editor stopped showing";
    EXPECT_TRUE(orangecell(*b.window, b.window->pixels()));
    b.destroy();
    a.destroy();
}

// An editor closed at once, before its context drew anything, while another one is open and
// drawing: again and again, with the host's loop running in between as a host's would.
TEST_F(Gui, EditorsClosedBeforeTheirFirstFrame)
{
    auto first = create();
    auto second = create();
    openeditor a(*first);
    ASSERT_TRUE(pumpuntildrawn(*first, *a.window).has_value());
    for (int round = 0; round < 20; ++round)
    {
        {
            openeditor b(*second, 600);
            second->pump(std::chrono::milliseconds(round % 4 * 5));
            b.destroy();
        }
        first->pump(std::chrono::milliseconds(20));
    }
    first->pump(300ms);
    EXPECT_TRUE(orangecell(*a.window, a.window->pixels()));
    a.destroy();
    EXPECT_TRUE(xerrors().empty()) << xerrors().front();
}

// Opening and closing the editor again and again leaves the heap where it was.
TEST_F(Gui, RepeatedOpeningDoesNotGrowTheHeap)
{
    auto plugin = create();
    const auto cycle = [&] {
        openeditor editor(*plugin);
        ASSERT_TRUE(pumpuntildrawn(*plugin, *editor.window).has_value());
        plugin->pump(100ms);
        editor.destroy();
        plugin->pump(100ms);
    };
    // JUCE fills its caches (fonts, glyphs, the X connection's) on the first openings.
    for (int i = 0; i < 3; ++i)
        cycle();
    const size_t before = heapinuse();
    constexpr int cycles = 10;
    for (int i = 0; i < cycles; ++i)
        cycle();
    const auto growth = (long) heapinuse() - (long) before;
    std::cout << "[ measure  ] heap growth over " << cycles << " editor openings: " << growth << " bytes" << std::endl;
    EXPECT_LT(growth, 4 * 1024L * cycles);
}

// The entry's last deinit after an editor: JUCE shuts down with nothing of the editor left,
// and comes up again for the next load with a working editor.
TEST(GuiEntry, EditorWorksAfterTheModuleWasReleasedAndLoadedAgain)
{
    xerrors().clear();
    for (int load = 0; load < 2; ++load)
    {
        SCOPED_TRACE(load);
        claphost::module m(pluginpath);
        claphost::instance plugin(m, pluginid);
        openeditor editor(plugin);
        ASSERT_TRUE(pumpuntildrawn(plugin, *editor.window).has_value());
        plugin.destroy();
        EXPECT_TRUE(plugin.calls().misuse.empty());
    }
    EXPECT_TRUE(xerrors().empty());
}

//==============================================================================
// Real pointer input

namespace
{
// Runs xdotool with the given commands while the host's loop keeps going (JUCE sees the
// pointer only through it), calling between() after each round of the loop.
void pointer(claphost::instance& plugin, const std::string& commands, const std::function<void()>& between = {})
{
    std::atomic<bool> done{ false };
    int status = -1;
    std::thread tool([&] {
        status = std::system(("xdotool " + commands).c_str());
        done = true;
    });
    while (! done)
    {
        plugin.pump(5ms);
        if (between)
            between();
    }
    tool.join();
    ASSERT_EQ(status, 0) << "xdotool " << commands;
    for (int i = 0; i < 20; ++i)
    {
        plugin.pump(5ms);
        if (between)
            between();
    }
}

// A press on the threshold knob's centre (cell (6, 6) at UI scale 2, the window at the top
// left of the screen), a drag upwards in steps, and the release.
std::string dragup(int pixels)
{
    std::string commands = "mousemove 104 104 sleep 0.2 mousedown 1 sleep 0.1";
    for (int moved = 0; moved < pixels; moved += 5)
        commands += " mousemove_relative -- 0 -5 sleep 0.02";
    return commands + " sleep 0.1 mouseup 1 sleep 0.2";
}

// The gesture the host must see for one drag of parameter 0: begin, values, end, in order.
void expectgesture(const std::vector<claphost::outevent>& events, double from, double to)
{
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().type, CLAP_EVENT_PARAM_GESTURE_BEGIN);
    EXPECT_EQ(events.back().type, CLAP_EVENT_PARAM_GESTURE_END);
    double last = from;
    for (size_t i = 0; i < events.size(); ++i)
    {
        EXPECT_EQ(events[i].param, 0u);
        if (i == 0 || i + 1 == events.size())
            continue;
        EXPECT_EQ(events[i].type, CLAP_EVENT_PARAM_VALUE) << "event " << i;
        EXPECT_GE(events[i].value, last) << "event " << i; // upwards all the way
        last = events[i].value;
    }
    EXPECT_NEAR(last, to, 0.011);
}

double lastvalueof(const std::vector<claphost::outevent>& events)
{
    double last = -1.0;
    for (const auto& e : events)
        if (e.type == CLAP_EVENT_PARAM_VALUE)
            last = e.value;
    return last;
}

std::vector<rgb> region(const xwindow& window, const std::vector<rgb>& pixels, int x0, int y0, int size)
{
    std::vector<rgb> part;
    for (int y = y0; y < y0 + size; ++y)
        for (int x = x0; x < x0 + size; ++x)
            part.push_back(pixels[(size_t) (y * window.width + x)]);
    return part;
}

int differing(const std::vector<rgb>& a, const std::vector<rgb>& b)
{
    int n = 0;
    for (size_t i = 0; i < a.size(); ++i)
        n += std::abs(a[i].r - b[i].r) + std::abs(a[i].g - b[i].g) + std::abs(a[i].b - b[i].b) > 30 ? 1 : 0;
    return n;
}
}

TEST_F(Gui, DraggingAKnobWithThePointerReachesTheHost)
{
    auto plugin = create();
    openeditor editor(*plugin);
    ASSERT_TRUE(pumpuntildrawn(*plugin, *editor.window).has_value());
    plugin->pump(300ms);
    // Knob 0's 5 x 5 cells, in the window.
    const auto knobbefore = region(*editor.window, editor.window->pixels(), 64, 64, 80);

    // Not processing: the host is asked to flush, and its flush takes the whole gesture.
    plugin->clearcalls();
    pointer(*plugin, dragup(60));
    EXPECT_GT(plugin->calls().flushrequests, 0);
    expectgesture(plugin->flush(), 0.0, 0.3);
    EXPECT_NEAR(*plugin->value(0), 0.3, 0.011);

    // The knob turned on the screen, and the pointer is back where it was pressed.
    plugin->pump(200ms);
    EXPECT_GT(differing(knobbefore, region(*editor.window, editor.window->pixels(), 64, 64, 80)), 50);
    std::string location;
    {
        FILE* out = popen("xdotool getmouselocation", "r");
        ASSERT_NE(out, nullptr);
        char line[128] = {};
        if (fgets(line, sizeof line, out) != nullptr)
            location = line;
        pclose(out);
    }
    EXPECT_EQ(location.rfind("x:104 y:104 ", 0), 0u) << location;

    // Processing: the gesture comes out of the next process calls.
    ASSERT_TRUE(plugin->activate(48000, 32, 256));
    ASSERT_TRUE(plugin->startprocessing());
    std::vector<float> left(256), right(256);
    float* audio[2] = { left.data(), right.data() };
    std::vector<claphost::outevent> produced;
    pointer(*plugin, dragup(40), [&] { plugin->process(audio, audio, 2, 256, {}, &produced); });
    expectgesture(produced, 0.3, 0.5);
    plugin->stopprocessing();
    plugin->deactivate();
    editor.destroy();
}

// Hosts whose output queue refuses gesture events (Carla's does) or is full for a while: every
// value of a drag still reaches them, in order, and the queue that was only full gets the
// gesture around them as well.
namespace
{
void dragwithoutputqueue(claphost::instance& plugin, bool refusegestures)
{
    openeditor editor(plugin);
    ASSERT_TRUE(pumpuntildrawn(plugin, *editor.window).has_value());
    plugin.pump(300ms);
    ASSERT_TRUE(plugin.activate(48000, 32, 256));
    ASSERT_TRUE(plugin.startprocessing());

    std::vector<float> left(256), right(256);
    float* audio[2] = { left.data(), right.data() };
    std::vector<claphost::outevent> produced;
    // The full queue stays full from the press until 20 blocks after the knob first moved.
    int fullafter = 20;
    plugin.outputqueue(refusegestures, refusegestures ? 0 : 1);
    pointer(plugin, dragup(60), [&] {
        if (! refusegestures)
        {
            const bool moved = *plugin.value(0) > 0.0;
            plugin.outputqueue(false, ! moved || fullafter-- > 0 ? 1 : 0);
        }
        plugin.process(audio, audio, 2, 256, {}, &produced);
    });
    for (int i = 0; i < 4; ++i)
        plugin.process(audio, audio, 2, 256, {}, &produced);

    if (refusegestures)
    {
        ASSERT_GE(produced.size(), 3u);
        double last = 0.0;
        for (const auto& e : produced)
        {
            EXPECT_EQ(e.type, CLAP_EVENT_PARAM_VALUE);
            EXPECT_EQ(e.param, 0u);
            EXPECT_GE(e.value, last);
            last = e.value;
        }
        EXPECT_NEAR(last, 0.3, 0.011);
    }
    else
    {
        EXPECT_LT(fullafter, 0) << "the drag ended before the queue opened";
        expectgesture(produced, 0.0, 0.3);
    }
    EXPECT_EQ(lastvalueof(produced), *plugin.value(0)) << "the host's last value is the parameter's";
    plugin.stopprocessing();
    plugin.deactivate();
    editor.destroy();
}
}

TEST_F(Gui, ARefusedGestureHoldsUpNoValueBehindIt)
{
    auto plugin = create();
    dragwithoutputqueue(*plugin, true);
}

TEST_F(Gui, AHostQueueFullForAWhileGetsTheWholeGestureLater)
{
    auto plugin = create();
    dragwithoutputqueue(*plugin, false);
}

// A drag far past either end and the wheel turned on at either end: the host hears only values
// inside the declared 0..1, and the knob rests exactly at the end.
TEST_F(Gui, PastEitherEndTheHostHearsOnlyValuesInRange)
{
    auto plugin = create();
    openeditor editor(*plugin);
    ASSERT_TRUE(pumpuntildrawn(*plugin, *editor.window).has_value());
    plugin->pump(300ms);

    const auto expectinrange = [&](const std::vector<claphost::outevent>& events, const char* what) {
        int values = 0;
        for (const auto& e : events)
        {
            if (e.type != CLAP_EVENT_PARAM_VALUE)
                continue;
            ++values;
            EXPECT_GE(e.value, 0.0) << what;
            EXPECT_LE(e.value, 1.0) << what;
        }
        EXPECT_GT(values, 0) << what << ": the host heard nothing";
    };
    const auto dragby = [](int pixels) {
        std::string commands = "mousemove 104 104 sleep 0.2 mousedown 1 sleep 0.1";
        for (int moved = 0; moved < std::abs(pixels); moved += 10)
            commands +=
                pixels > 0 ? " mousemove_relative -- 0 -10 sleep 0.02" : " mousemove_relative -- 0 10 sleep 0.02";
        return commands + " sleep 0.1 mouseup 1 sleep 0.2";
    };
    // Three notches of the wheel over knob 0: button 4 turns it up, button 5 down.
    const auto wheel = [](int button) {
        return "mousemove 104 104 sleep 0.2 click --repeat 3 --delay 80 " + std::to_string(button) + " sleep 0.2";
    };

    // 200 pixels cover the whole range: 400 go a whole range past the top, and back down.
    pointer(*plugin, dragby(400));
    expectinrange(plugin->flush(), "drag past the top");
    EXPECT_EQ(*plugin->value(0), 1.0);
    pointer(*plugin, wheel(4));
    expectinrange(plugin->flush(), "wheel at the top");
    EXPECT_EQ(*plugin->value(0), 1.0);

    pointer(*plugin, dragby(-400));
    expectinrange(plugin->flush(), "drag past the bottom");
    EXPECT_EQ(*plugin->value(0), 0.0);
    pointer(*plugin, wheel(5));
    expectinrange(plugin->flush(), "wheel at the bottom");
    EXPECT_EQ(*plugin->value(0), 0.0);
    editor.destroy();
}

TEST_F(Gui, RightClickMenuCopiesThePresetToTheClipboard)
{
    auto plugin = create();
    openeditor editor(*plugin);
    ASSERT_TRUE(pumpuntildrawn(*plugin, *editor.window).has_value());
    plugin->pump(200ms);
    ASSERT_TRUE(editor.window->popups().empty());

    // A real right click on the editor opens the menu at the pointer.
    pointer(*plugin, "mousemove 150 300 sleep 0.2 click 3 sleep 0.3");
    std::vector<std::vector<int>> menus;
    for (int i = 0; i < 100 && menus.empty(); ++i)
    {
        plugin->pump(10ms);
        menus = editor.window->popups();
    }
    ASSERT_EQ(menus.size(), 1u) << "no menu appeared";
    const auto& menu = menus.front();
    EXPECT_NEAR(menu[0], 150, 40);
    EXPECT_NEAR(menu[1], 300, 40);

    // Its first item, "Copy preset": the current program's preset text on the clipboard.
    const int x = menu[0] + 40, y = menu[1] + 2 + 15;
    pointer(*plugin, "mousemove " + std::to_string(x) + " " + std::to_string(y) + " sleep 0.2 click 1 sleep 0.2");
    for (int i = 0; i < 50 && ! editor.window->popups().empty(); ++i)
        plugin->pump(10ms);
    EXPECT_TRUE(editor.window->popups().empty()) << "the menu stayed open";

    std::string text;
    std::atomic<bool> done{ false };
    std::thread reader([&] {
        if (FILE* out = popen("xclip -o -selection clipboard", "r"))
        {
            char buffer[256] = {};
            while (fgets(buffer, sizeof buffer, out) != nullptr)
                text += buffer;
            pclose(out);
        }
        done = true;
    });
    while (! done)
        plugin->pump(10ms); // the plug-in answers the clipboard request from its loop
    reader.join();
    EXPECT_EQ(text, "0,0,0,1,0,"); // the Default program
    editor.destroy();
}

// "Paste preset" with a preset text whose numbers lie outside 0..1 (the program keeps them):
// the host hears each parameter's own value, within 0..1.
TEST_F(Gui, APastedPresetTellsTheHostOnlyValuesWithin0And1)
{
    auto plugin = create();
    openeditor editor(*plugin);
    ASSERT_TRUE(pumpuntildrawn(*plugin, *editor.window).has_value());
    plugin->pump(200ms);
    {
        // xclip keeps serving the clipboard from the background.
        FILE* in = popen("xclip -i -selection clipboard", "w");
        ASSERT_NE(in, nullptr);
        std::fputs("0,5,-3,1.5,-0.5,", in);
        ASSERT_EQ(pclose(in), 0);
    }

    std::vector<std::vector<int>> menus;
    pointer(*plugin, "mousemove 150 300 sleep 0.2 click 3 sleep 0.3");
    for (int i = 0; i < 100 && menus.empty(); ++i)
    {
        plugin->pump(10ms);
        menus = editor.window->popups();
    }
    ASSERT_EQ(menus.size(), 1u) << "no menu appeared";
    const auto& menu = menus.front();
    // Two items, a separator of 2 pixels and one more item, inside a border of 2: the second
    // item's middle.
    const int item = (menu[3] - 4 - 2) / 3;
    const int x = menu[0] + 40, y = menu[1] + 2 + item + item / 2;
    plugin->clearcalls();
    pointer(*plugin, "mousemove " + std::to_string(x) + " " + std::to_string(y) + " sleep 0.2 click 1 sleep 0.2");
    for (int i = 0; i < 50 && ! editor.window->popups().empty(); ++i)
        plugin->pump(10ms);
    plugin->pump(100ms);

    const auto events = plugin->flush();
    const double own[] = { 1.0, 0.0, 1.0, 0.0 };
    int told = 0;
    for (const auto& e : events)
    {
        if (e.type != CLAP_EVENT_PARAM_VALUE)
            continue;
        ++told;
        EXPECT_GE(e.value, 0.0) << "parameter " << e.param;
        EXPECT_LE(e.value, 1.0) << "parameter " << e.param;
    }
    EXPECT_GE(told, 4) << "the paste did not reach the host";
    for (clap_id id = 0; id < 4; ++id)
        EXPECT_EQ(*plugin->value(id), own[id]) << "parameter " << id;
    // The program keeps the numbers it was given.
    const auto saved = plugin->savestate();
    ASSERT_TRUE(saved.has_value());
    EXPECT_NE(std::string(saved->begin(), saved->end()).find("\n0,5,-3,1.5,-0.5,\n"), std::string::npos);
    editor.destroy();
}
