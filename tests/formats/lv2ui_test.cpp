// The LV2 UI as a host drives it, on a real X server: the editor embedded in the host's window,
// JUCE's loop run from the idle interface, a knob dragged with real pointer input writing the
// control port through write_function, and port_event moving the knob. The suite links
// nothing of JUCE or the plug-in; everything comes through the bundle's binary.

#include "alloccount.h"

#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool, ...) would clash with its names.
#include "xwindow.h"

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/atom/atom.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/state/state.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace
{
std::string bundle;
std::string pluginuri;

constexpr uint32_t thresholdport = 4;

void* library()
{
    static void* l = dlopen((bundle + "/libFernhollow.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    return l;
}

const LV2_Descriptor* plugindescriptor()
{
    auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(library(), "lv2_descriptor"));
    return entry != nullptr ? entry(0) : nullptr;
}

const LV2UI_Descriptor* uidescriptor()
{
    auto entry = reinterpret_cast<LV2UI_DescriptorFunction>(dlsym(library(), "lv2ui_descriptor"));
    return entry != nullptr ? entry(0) : nullptr;
}

// What the UI told the host.
struct hostside
{
    struct write
    {
        uint32_t port;
        float value;
    };
    std::vector<write> writes;
    std::vector<std::pair<uint32_t, bool>> touches;
    std::vector<std::pair<int, int>> sizes;
};

class ui
{
public:
    // With `instance` the UI gets instance-access to it; `parent` and `idle` may be left out.
    // With `failat` the instantiation runs out of memory at that allocation of its own.
    ui(hostside& h, LV2_Handle instance, unsigned long parent, bool idle = true, long failat = -1) : host(h)
    {
        std::vector<const LV2_Feature*> list;
        parentfeature = { LV2_UI__parent, reinterpret_cast<void*>(parent) };
        if (parent != 0)
            list.push_back(&parentfeature);
        if (idle)
            list.push_back(&idlefeature);
        if (instance != nullptr)
        {
            instancefeature = { LV2_INSTANCE_ACCESS_URI, instance };
            list.push_back(&instancefeature);
        }
        list.push_back(&resizefeature);
        list.push_back(&touchfeature);
        list.push_back(nullptr);

        const auto* d = uidescriptor();
        const std::string path = bundle + "/";
        if (failat >= 0)
        {
            allocfailure failing(failat);
            handle = d->instantiate(d, pluginuri.c_str(), path.c_str(), &ui::written, this, &widget, list.data());
            ranout = failing.failed();
        }
        else
        {
            alloccount counting;
            handle = d->instantiate(d, pluginuri.c_str(), path.c_str(), &ui::written, this, &widget, list.data());
            allocations = counting.allocations();
        }
    }

    ~ui()
    {
        if (handle != nullptr)
            uidescriptor()->cleanup(handle);
    }

    // Runs the UI's idle for a while, as a host's UI loop does.
    void pump(std::chrono::milliseconds time)
    {
        const auto* idle =
            static_cast<const LV2UI_Idle_Interface*>(uidescriptor()->extension_data(LV2_UI__idleInterface));
        const auto end = std::chrono::steady_clock::now() + time;
        do
        {
            idle->idle(handle);
            std::this_thread::sleep_for(5ms);
        } while (std::chrono::steady_clock::now() < end);
    }

    void portevent(uint32_t port, float value) { uidescriptor()->port_event(handle, port, sizeof value, 0, &value); }

    LV2UI_Handle handle = nullptr;
    LV2UI_Widget widget = nullptr;
    // The allocations instantiate made; whether the one to fail came.
    long allocations = 0;
    bool ranout = false;

private:
    static void written(LV2UI_Controller self, uint32_t port, uint32_t size, uint32_t protocol, const void* buffer)
    {
        auto& h = static_cast<ui*>(self)->host;
        ASSERT_EQ(size, sizeof(float));
        ASSERT_EQ(protocol, 0u);
        h.writes.push_back({ port, *static_cast<const float*>(buffer) });
    }

    hostside& host;
    LV2_Feature parentfeature{};
    LV2_Feature instancefeature{};
    LV2_Feature idlefeature{ LV2_UI__idleInterface, nullptr };
    LV2UI_Resize resize{ &host, [](LV2UI_Feature_Handle h, int width, int height) {
                            static_cast<hostside*>(h)->sizes.push_back({ width, height });
                            return 0;
                        } };
    LV2_Feature resizefeature{ LV2_UI__resize, &resize };
    LV2UI_Touch touch{ &host, [](LV2UI_Feature_Handle h, uint32_t port, bool grabbed) {
                          static_cast<hostside*>(h)->touches.push_back({ port, grabbed });
                      } };
    LV2_Feature touchfeature{ LV2_UI__touch, &touch };
};

// The host's URI map.
struct urimap
{
    std::map<std::string, LV2_URID> ids;
    LV2_URID_Map feature{ this, [](LV2_URID_Map_Handle self, const char* uri) {
                             auto& ids = static_cast<urimap*>(self)->ids;
                             const auto at = ids.find(uri);
                             return at != ids.end() ? at->second : ids[uri] = (LV2_URID) ids.size() + 1;
                         } };
    LV2_URID map(const std::string& uri) { return feature.map(this, uri.c_str()); }
};

// A plug-in instance for instance-access, its ports at the description's defaults.
struct plugin
{
    plugin()
    {
        const LV2_Feature* features[] = { &mapfeature, nullptr };
        handle = d->instantiate(d, 48000.0, (bundle + "/").c_str(), features);
        for (uint32_t p = 0; p < 9; ++p)
            d->connect_port(handle, p, p < 4 ? (void*) audio[p] : p < 8 ? (void*) &controls[p - 4] : (void*) &latency);
        d->activate(handle);
    }
    ~plugin()
    {
        d->deactivate(handle);
        d->cleanup(handle);
    }

    void run() { d->run(handle, 64); }

    // The plug-in's state property (its state text), and its restore as a host does it.
    std::string save() const
    {
        std::string text;
        state().save(
            handle,
            [](LV2_State_Handle self, uint32_t, const void* value, size_t size, uint32_t, uint32_t) {
                static_cast<std::string*>(self)->assign(static_cast<const char*>(value), size);
                return LV2_STATE_SUCCESS;
            },
            &text, LV2_STATE_IS_POD, nullptr);
        return text;
    }
    LV2_State_Status restore(const std::string& text) { return restore(pluginuri + "#state", text, LV2_ATOM__String); }
    const LV2_State_Interface& state() const
    {
        return *static_cast<const LV2_State_Interface*>(d->extension_data(LV2_STATE__interface));
    }

    // Restores one property (the processor's state text, or a preset's program index).
    LV2_State_Status restore(const std::string& key, const std::string& value, const char* type)
    {
        struct property
        {
            LV2_URID key, type;
            const std::string& value;
        } p{ uris.map(key), uris.map(type), value };
        const auto* state = static_cast<const LV2_State_Interface*>(d->extension_data(LV2_STATE__interface));
        return state->restore(
            handle,
            [](LV2_State_Handle self, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags) -> const void* {
                const auto& p = *static_cast<property*>(self);
                if (key != p.key)
                    return nullptr;
                *size = p.value.size();
                *type = p.type;
                *flags = LV2_STATE_IS_POD;
                return p.value.data();
            },
            &p, 0, nullptr);
    }

    urimap uris;
    LV2_Feature mapfeature{ LV2_URID__map, &uris.feature };
    const LV2_Descriptor* d = plugindescriptor();
    LV2_Handle handle = nullptr;
    float audio[4][64] = {};
    float controls[4] = { -96.0f, 0.0f, 0.0f, -96.0f };
    float latency = 0.0f;
};

// xdotool's commands, run while the UI keeps being idled (JUCE sees the pointer only so).
void pointer(ui& u, const std::string& commands)
{
    std::atomic<bool> done{ false };
    int status = -1;
    std::thread tool([&] {
        status = std::system(("xdotool " + commands).c_str());
        done = true;
    });
    while (! done)
        u.pump(5ms);
    tool.join();
    ASSERT_EQ(status, 0) << "xdotool " << commands;
    u.pump(100ms);
}

// A press on the threshold knob's centre (the window at the top left of the screen, UI scale
// 2), a drag of `pixels` (upwards when positive) in steps, and the release. The pointer comes
// from elsewhere: an editor sees it only once it has moved over it.
std::string drag(int pixels)
{
    std::string commands = "mousemove 300 300 sleep 0.1 mousemove 104 104 sleep 0.2 mousedown 1 sleep 0.1";
    const int step = pixels > 0 ? -5 : 5;
    for (int moved = 0; moved < std::abs(pixels); moved += 5)
        commands += " mousemove_relative -- 0 " + std::to_string(step) + " sleep 0.02";
    return commands + " sleep 0.1 mouseup 1 sleep 0.2";
}

// Idles the UI until `done` holds, for 3 s at most: on a busy machine the editor may take a
// while to hand the end of a gesture over.
template <typename Predicate> bool pumpuntil(ui& u, Predicate done)
{
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (! done())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        u.pump(10ms);
    }
    return true;
}

// Idles the UI until the editor has drawn into the host's window: its knobs take the pointer
// only from then on.
bool pumpuntildrawn(ui& u, const xwindow& window)
{
    return pumpuntil(u, [&] {
        for (const auto& p : window.pixels())
            if (p.r + p.g + p.b > 100)
                return true;
        return false;
    });
}

std::vector<float> writesto(const hostside& host, uint32_t port)
{
    std::vector<float> values;
    for (const auto& w : host.writes)
        if (w.port == port)
            values.push_back(w.value);
    return values;
}

// X errors are recorded rather than fatal. The server is bare (no window manager has run):
// whatever the editor needs of it, the plug-in makes itself.
class xserver : public ::testing::Environment
{
public:
    void SetUp() override { XSetErrorHandler(recordxerror); }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new xserver);

class lv2ui : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_NE(uidescriptor(), nullptr) << "no lv2ui_descriptor in " << bundle;
        xerrors().clear();
    }
    void TearDown() override
    {
        EXPECT_TRUE(xerrors().empty()) << xerrors().size() << " X errors, the first: " << xerrors().front();
    }
};
}

TEST_F(lv2ui, describesItsUiUnderThePluginsUri)
{
    EXPECT_EQ(std::string(uidescriptor()->URI), pluginuri + "#ui");
    EXPECT_NE(uidescriptor()->extension_data(LV2_UI__idleInterface), nullptr);
}

// Without the host's window to embed in there is no editor: the host is refused cleanly, and
// one that asks for a UI of another plug-in gets none.
TEST_F(lv2ui, refusesHostsLackingARequiredFeature)
{
    hostside host;
    ui noparent(host, nullptr, 0);
    EXPECT_EQ(noparent.handle, nullptr);
    EXPECT_TRUE(host.writes.empty());

    xwindow window(400, 420);
    LV2_Feature parent{ LV2_UI__parent, reinterpret_cast<void*>(window.id()) };
    const LV2_Feature* features[] = { &parent, nullptr };
    LV2UI_Widget widget = nullptr;
    const auto* d = uidescriptor();
    EXPECT_EQ(d->instantiate(
                  d, "urn:another:plugin", bundle.c_str(),
                  [](LV2UI_Controller, uint32_t, uint32_t, uint32_t, const void*) {}, nullptr, &widget, features),
              nullptr);
}

// Memory running out while the UI and its editor are built: instantiate gives no UI and writes one
// line (to standard error: this host has no log), nothing crosses the C ABI, the running
// processor keeps no listener into the UI that never was, and a UI opens afterwards.
TEST_F(lv2ui, anEditorThatThrowsWhileBuiltFailsInstantiate)
{
    plugin dsp;
    hostside host;
    xwindow window(400, 420);
    {
        ui first(host, dsp.handle, window.id());
        ASSERT_NE(first.handle, nullptr);
        first.pump(50ms);
    }
    long total = 0;
    {
        ui counted(host, dsp.handle, window.id());
        ASSERT_NE(counted.handle, nullptr);
        total = counted.allocations;
    }
    ASSERT_GT(total, 20);

    // The middle half of them, which the editor's own constructor makes. (A failure in the first
    // few, in the constructor of JUCE's editor base class, which is noexcept, ends any process;
    // JUCE's attaching of its OpenGL context at the end does not survive one either.)
    int failures = 0;
    for (long at = total / 4; at < total * 3 / 4; ++at)
    {
        SCOPED_TRACE("allocation " + std::to_string(at));
        testing::internal::CaptureStderr();
        bool made = false;
        bool ranout = false;
        {
            ui attempt(host, dsp.handle, window.id(), true, at);
            made = attempt.handle != nullptr;
            ranout = attempt.ranout;
        }
        const std::string written = testing::internal::GetCapturedStderr();
        if (! made)
        {
            ++failures;
            EXPECT_TRUE(ranout);
            EXPECT_NE(written.find("ui instantiate failed"), std::string::npos) << written;
            EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
        }
        // The processor tells its listeners of a change: none may be a UI that is gone.
        dsp.controls[0] = (float) (at % 20);
        dsp.d->run(dsp.handle, 64);
    }
    EXPECT_GE(failures, total / 3);

    ui editor(host, dsp.handle, window.id());
    ASSERT_NE(editor.handle, nullptr);
    EXPECT_TRUE(pumpuntildrawn(editor, window));
}

// A state whose programs hold numbers outside the parameters' ranges, restored with the UI
// open, and then a preset naming such a program (its glide runs on the UI's loop): every port
// value the UI writes lies within the port's declared range.
TEST_F(lv2ui, portsWrittenStayWithinTheirDeclaredRanges)
{
    plugin dsp;
    hostside host;
    xwindow window(400, 420);
    ui editor(host, dsp.handle, window.id());
    ASSERT_NE(editor.handle, nullptr);
    ASSERT_TRUE(pumpuntildrawn(editor, window));

    std::string state = "0\n0\n";
    for (int p = 0; p < 20; ++p)
        state += "Program\n0," + std::string(p % 2 == 0 ? "5,-3,1.5,-0.5," : "-2,4,-1,7,") + "\n";
    state.push_back('\0');
    ASSERT_EQ(dsp.restore(pluginuri + "#state", state, LV2_ATOM__String), LV2_STATE_SUCCESS);
    editor.pump(300ms);
    const auto written = host.writes.size();
    // A preset names a program and its port values come from the host: the UI tells nothing.
    const int32_t program = 1;
    ASSERT_EQ(dsp.restore(pluginuri + ":Program", std::string(reinterpret_cast<const char*>(&program), sizeof program),
                          LV2_ATOM__Int),
              LV2_STATE_SUCCESS);
    editor.pump(1500ms);
    EXPECT_EQ(host.writes.size(), written);

    const struct
    {
        float minimum, maximum;
    } ranges[] = { { -96.0f, 21.6f }, { 0.0f, 1500.0f }, { -96.0f, 0.0f }, { -96.0f, 0.0f } };
    ASSERT_GE(host.writes.size(), 4u);
    for (const auto& w : host.writes)
    {
        ASSERT_GE(w.port, thresholdport);
        ASSERT_LT(w.port, thresholdport + 4);
        const auto& range = ranges[w.port - thresholdport];
        EXPECT_GE(w.value, range.minimum) << "port " << w.port;
        EXPECT_LE(w.value, range.maximum) << "port " << w.port;
    }
    // The last values are the ends the current program's numbers lie beyond.
    const float ends[] = { 21.6f, 0.0f, 0.0f, -96.0f };
    for (uint32_t c = 0; c < 4; ++c)
    {
        const auto values = writesto(host, thresholdport + c);
        ASSERT_FALSE(values.empty()) << "port " << thresholdport + c;
        EXPECT_EQ(values.back(), ends[c]) << "port " << thresholdport + c;
    }
}

// The editor is a child of the host's window and tells the host its size.
TEST_F(lv2ui, embedsInTheHostsWindowAndTellsItsSize)
{
    hostside host;
    xwindow window(400, 420);
    ui editor(host, nullptr, window.id());
    ASSERT_NE(editor.handle, nullptr);
    ASSERT_NE(editor.widget, nullptr);
    editor.pump(300ms);

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    ASSERT_NE(
        XQueryTree(display, (Window) reinterpret_cast<uintptr_t>(editor.widget), &root, &parent, &children, &count), 0);
    if (children != nullptr)
        XFree(children);
    EXPECT_EQ(parent, window.id());
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, (Window) reinterpret_cast<uintptr_t>(editor.widget), &attributes);
    XCloseDisplay(display);

    ASSERT_FALSE(host.sizes.empty());
    EXPECT_EQ(host.sizes.back(), std::make_pair(attributes.width, attributes.height));
    EXPECT_GT(attributes.width, 100);
}

// A drag on the threshold knob: the host hears a touch, rising threshold values on the port
// in dB, and the release; with instance-access the running processor has the last of them.
TEST_F(lv2ui, draggingAKnobWritesTheControlPort)
{
    plugin dsp;
    hostside host;
    xwindow window(400, 420);
    ui editor(host, dsp.handle, window.id());
    ASSERT_NE(editor.handle, nullptr);
    ASSERT_TRUE(pumpuntildrawn(editor, window));
    editor.pump(300ms);

    pointer(editor, drag(60));
    EXPECT_TRUE(pumpuntil(editor, [&] { return ! host.touches.empty() && ! host.touches.back().second; }))
        << "the gesture did not end";
    const auto values = writesto(host, thresholdport);
    ASSERT_GE(values.size(), 3u);
    for (size_t i = 1; i < values.size(); ++i)
        EXPECT_GE(values[i], values[i - 1]) << "write " << i;
    // 60 of the 200 pixels that cover the range: 0.3, which is 40·log10(0.3) + 21.6 = 0.69 dB.
    EXPECT_NEAR(values.back(), 0.69f, 0.7f);
    ASSERT_GE(host.touches.size(), 2u);
    EXPECT_EQ(host.touches.front(), std::make_pair(thresholdport, true));
    EXPECT_EQ(host.touches.back(), std::make_pair(thresholdport, false));
    for (const auto& w : host.writes)
        EXPECT_EQ(w.port, thresholdport) << "only the dragged knob's port is written";
}

// The host moves the threshold port to its top: the knob follows, so a short drag down from
// there writes values just below the top (from the default it could only write the floor).
TEST_F(lv2ui, portEventMovesTheKnob)
{
    for (const bool withinstance : { false, true })
    {
        SCOPED_TRACE(withinstance ? "with instance-access" : "without instance-access");
        plugin dsp;
        hostside host;
        xwindow window(400, 420);
        ui editor(host, withinstance ? dsp.handle : nullptr, window.id());
        ASSERT_NE(editor.handle, nullptr);
        ASSERT_TRUE(pumpuntildrawn(editor, window));
        editor.pump(300ms);
        editor.portevent(thresholdport, 21.6f);
        editor.pump(300ms);
        EXPECT_TRUE(host.writes.empty()) << "the host's own change is not written back";

        pointer(editor, drag(-20));
        pumpuntil(editor, [&] { return ! host.touches.empty() && ! host.touches.back().second; });
        const auto values = writesto(host, thresholdport);
        ASSERT_FALSE(values.empty());
        // 20 pixels down from the top: 0.9, 40·log10(0.9) + 21.6 = 19.77 dB.
        EXPECT_NEAR(values.back(), 19.77f, 0.5f);
    }
}

// A restored state keeps running while the host's ports hold what they held at the restore
// (a session of the earlier build, which had no control ports, leaves them at the defaults):
// the port events a host sends when a UI opens tell those values and leave the state alone,
// and a value the host then sets reaches the parameter.
TEST_F(lv2ui, portEventsOfPortsNotYetSetLeaveARestoredStateRunning)
{
    plugin source;
    const float chosen[4] = { -18.4f, 375.0f, -6.0206f, -20.0f };
    std::copy(std::begin(chosen), std::end(chosen), source.controls);
    source.run();
    auto text = source.save();
    ASSERT_FALSE(text.empty());

    plugin dsp;
    ASSERT_EQ(dsp.restore(text), LV2_STATE_SUCCESS);
    hostside host;
    xwindow window(400, 420);
    ui editor(host, dsp.handle, window.id());
    ASSERT_NE(editor.handle, nullptr);
    for (uint32_t c = 0; c < 4; ++c)
        editor.portevent(thresholdport + c, dsp.controls[c]);
    editor.pump(200ms);
    dsp.run();
    EXPECT_EQ(dsp.save(), text) << "the restored values still run";
    EXPECT_TRUE(host.writes.empty());

    dsp.controls[0] = 21.6f;
    editor.portevent(thresholdport, 21.6f);
    editor.pump(100ms);
    dsp.run();
    EXPECT_NE(dsp.save(), text);
    EXPECT_NE(dsp.save().find("\n0,1,0.5,0.5,0.1,\n"), std::string::npos) << dsp.save();
}

// Hosts open a second UI on an instance that has one (a second window, or a UI reopened before
// the first one's cleanup ran): each UI has an editor of its own, and whichever closes first,
// the other keeps drawing and following the host until its own cleanup.
TEST_F(lv2ui, twoUisOnOneInstanceEachHaveTheirOwnEditor)
{
    for (const bool firstclosesfirst : { true, false })
    {
        SCOPED_TRACE(firstclosesfirst ? "the first UI closes first" : "the second UI closes first");
        plugin dsp;
        hostside firsthost, secondhost;
        xwindow firstwindow(400, 420), secondwindow(400, 420, 500, 0);
        auto first = std::make_unique<ui>(firsthost, dsp.handle, firstwindow.id());
        auto second = std::make_unique<ui>(secondhost, dsp.handle, secondwindow.id());
        ASSERT_NE(first->handle, nullptr);
        ASSERT_NE(second->handle, nullptr);
        EXPECT_NE(first->widget, second->widget);
        ASSERT_TRUE(pumpuntildrawn(*first, firstwindow));
        ASSERT_TRUE(pumpuntildrawn(*second, secondwindow));

        auto& closing = firstclosesfirst ? first : second;
        auto& staying = firstclosesfirst ? second : first;
        auto& stayingwindow = firstclosesfirst ? secondwindow : firstwindow;
        closing.reset();
        stayingwindow.clear();
        EXPECT_TRUE(pumpuntildrawn(*staying, stayingwindow)) << "the other editor no longer draws";
        staying->portevent(thresholdport, 21.6f);
        staying->pump(100ms);
        staying.reset();
    }
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i + 1 < argc; ++i)
    {
        const std::string option(argv[i]);
        if (option == "--lv2")
            bundle = argv[++i];
        else if (option == "--lv2-uri")
            pluginuri = argv[++i];
    }
    return RUN_ALL_TESTS();
}
