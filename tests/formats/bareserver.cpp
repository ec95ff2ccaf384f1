// A host on an X server where no window manager has run (a bare Xvfb, as on render farms,
// validators and minimal sessions) that keeps Xlib's default error handler, so that any X
// error, on its own connection or the plug-in's, ends the process with status 1. It opens the
// editor in a window of its own, shows it for a second, closes it and exits 0.
//
//   fernhollow_bareserver_host clap <module.clap>
//   fernhollow_bareserver_host lv2 <bundle> <plug-in URI>
//
// CLAP goes through the project's CLAP host library with the host's event loop driven; LV2 as
// an LV2 host does it with nothing but the LV2 headers: the plug-in instantiated, then its UI
// through lv2ui_descriptor with a parent window and instance access, and idle calls.

#include "claphost.h"

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/options/options.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <X11/Xlib.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr auto shown = std::chrono::milliseconds(1000);

// The host's own window, mapped, for the editor to embed in.
struct hostwindow
{
    hostwindow()
    {
        display = XOpenDisplay(nullptr);
        if (display == nullptr)
            return;
        const int screen = DefaultScreen(display);
        window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 800, 800, 0, BlackPixel(display, screen),
                                     BlackPixel(display, screen));
        XMapWindow(display, window);
        XSync(display, False);
    }
    ~hostwindow()
    {
        if (display == nullptr)
            return;
        XDestroyWindow(display, window);
        XCloseDisplay(display);
    }
    // What a host's toolkit does between callbacks: take its own events.
    void drain()
    {
        while (XPending(display) > 0)
        {
            XEvent event;
            XNextEvent(display, &event);
        }
    }

    Display* display = nullptr;
    Window window = 0;
};

int fail(const std::string& why)
{
    std::fprintf(stderr, "bareserver: %s\n", why.c_str());
    return 3;
}

int openclap(const char* path)
{
    hostwindow parent;
    if (parent.display == nullptr)
        return fail("no X display");
    claphost::module module(path);
    const auto descriptors = module.descriptors();
    if (descriptors.empty())
        return fail("no plug-in in the module");
    claphost::instance plugin(module, descriptors.front()->id);
    const auto* gui = plugin.extension<clap_plugin_gui_t>(CLAP_EXT_GUI);
    if (gui == nullptr || ! gui->create(plugin.clap(), CLAP_WINDOW_API_X11, false))
        return fail("the gui was not created");
    clap_window_t window{};
    window.api = CLAP_WINDOW_API_X11;
    window.x11 = parent.window;
    if (! gui->set_parent(plugin.clap(), &window) || ! gui->show(plugin.clap()))
        return fail("the gui was not embedded and shown");
    for (auto end = std::chrono::steady_clock::now() + shown; std::chrono::steady_clock::now() < end;)
    {
        plugin.pump(std::chrono::milliseconds(16));
        parent.drain();
    }
    gui->hide(plugin.clap());
    gui->destroy(plugin.clap());
    plugin.pump(std::chrono::milliseconds(50));
    parent.drain();
    return 0;
}

struct urimap
{
    std::map<std::string, LV2_URID> ids;
    LV2_URID_Map feature{ this, [](LV2_URID_Map_Handle self, const char* uri) -> LV2_URID {
                             auto& ids = static_cast<urimap*>(self)->ids;
                             const auto at = ids.find(uri);
                             return at != ids.end() ? at->second : (ids[uri] = (LV2_URID) ids.size() + 1);
                         } };
};

int openlv2(const std::string& bundle, const std::string& uri)
{
    hostwindow parent;
    if (parent.display == nullptr)
        return fail("no X display");
    void* library = dlopen((bundle + "/libFernhollow.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return fail(std::string("dlopen: ") + dlerror());
    const auto plugins = reinterpret_cast<LV2_Descriptor_Function>(dlsym(library, "lv2_descriptor"));
    const auto uis = reinterpret_cast<LV2UI_DescriptorFunction>(dlsym(library, "lv2ui_descriptor"));
    const LV2_Descriptor* d = plugins != nullptr ? plugins(0) : nullptr;
    const LV2UI_Descriptor* u = uis != nullptr ? uis(0) : nullptr;
    if (d == nullptr || u == nullptr)
        return fail("no plug-in or no UI descriptor");

    urimap uris;
    const int32_t maxblock = 512;
    LV2_Options_Option options[] = {
        { LV2_OPTIONS_INSTANCE, 0, uris.feature.map(uris.feature.handle, LV2_BUF_SIZE__maxBlockLength), sizeof maxblock,
          uris.feature.map(uris.feature.handle, LV2_ATOM__Int), &maxblock },
        { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr },
    };
    const LV2_Feature mapfeature{ LV2_URID__map, &uris.feature };
    const LV2_Feature boundedfeature{ LV2_BUF_SIZE__boundedBlockLength, nullptr };
    const LV2_Feature optionsfeature{ LV2_OPTIONS__options, options };
    const LV2_Feature* pluginfeatures[] = { &mapfeature, &boundedfeature, &optionsfeature, nullptr };
    LV2_Handle handle = d->instantiate(d, 44100.0, (bundle + "/").c_str(), pluginfeatures);
    if (handle == nullptr)
        return fail("the plug-in was not instantiated");

    const LV2_Feature parentfeature{ LV2_UI__parent, reinterpret_cast<void*>(parent.window) };
    const LV2_Feature instancefeature{ LV2_INSTANCE_ACCESS_URI, handle };
    const LV2_Feature idlefeature{ LV2_UI__idleInterface, nullptr };
    const LV2_Feature* uifeatures[] = { &mapfeature, &optionsfeature, &parentfeature, &instancefeature, &idlefeature,
                                        nullptr };
    LV2UI_Widget widget = nullptr;
    const LV2UI_Write_Function write = [](LV2UI_Controller, uint32_t, uint32_t, uint32_t, const void*) {};
    LV2UI_Handle ui = u->instantiate(u, uri.c_str(), (bundle + "/").c_str(), write, nullptr, &widget, uifeatures);
    if (ui == nullptr)
        return fail("the UI was not instantiated");
    const auto* idle =
        u->extension_data != nullptr ? static_cast<const LV2UI_Idle_Interface*>(u->extension_data(LV2_UI__idleInterface))
                                     : nullptr;
    for (auto end = std::chrono::steady_clock::now() + shown; std::chrono::steady_clock::now() < end;)
    {
        if (idle != nullptr)
            idle->idle(ui);
        parent.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    u->cleanup(ui);
    d->cleanup(handle);
    parent.drain();
    return 0;
}
}

int main(int argc, char** argv)
{
    try
    {
        if (argc == 3 && std::strcmp(argv[1], "clap") == 0)
            return openclap(argv[2]);
        if (argc == 4 && std::strcmp(argv[1], "lv2") == 0)
            return openlv2(argv[2], argv[3]);
    }
    catch (const std::exception& e)
    {
        return fail(e.what());
    }
    std::fprintf(stderr, "usage: %s clap <module.clap> | lv2 <bundle> <plug-in URI>\n", argv[0]);
    return 2;
}
