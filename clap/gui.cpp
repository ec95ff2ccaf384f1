// The editor side of an instance: the gui extension (X11, embedded only) and the host's
// event loop driving JUCE's while an editor is open.

#include "gui.h"
#include "instance.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace fernhollowclap
{
//==============================================================================
// editorwindow

editorwindow::editorwindow(std::unique_ptr<juce::AudioProcessorEditor> e, const clap_host_t* h,
                           const clap_host_gui_t* g)
    : editor(std::move(e)), host(h), hostgui(g)
{
    known = size();
    editor->addComponentListener(this);
}

editorwindow::~editorwindow()
{
    watchpeer(nullptr);
    editor->removeComponentListener(this);
    // The editor leaves the host's window with its peer; AudioProcessorEditor's destructor
    // tells the processor that its active editor is gone.
    editor.reset();
}

hostsize editorwindow::size() const
{
    double scale = editor->getDesktopScaleFactor();
    if (auto* peer = editor->getPeer())
        scale *= peer->getPlatformScaleFactor();
    else if (const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
        scale *= display->scale;
    const auto physical = [scale](int logical) { return (uint32_t) std::max(0L, std::lround(logical * scale)); };
    return { physical(editor->getWidth()), physical(editor->getHeight()) };
}

bool editorwindow::setparent(unsigned long x11window)
{
    if (x11window == 0)
        return false;
    watchpeer(nullptr);
    if (editor->isOnDesktop())
        editor->removeFromDesktop();
    // As JUCE's own plug-in wrappers embed on Linux: the editor's peer becomes a child window
    // of the host's. Whether it shows is up to show() and hide().
    editor->addToDesktop(0, reinterpret_cast<void*>(x11window));
    parent = x11window;
    auto* peer = editor->getPeer();
    if (peer == nullptr)
    {
        parent = 0;
        return false;
    }
    watchpeer(peer);
    // On the display, the editor's size in the host's pixels may differ from the main
    // display's guess the host was given.
    tellhost();
    return true;
}

void editorwindow::watchpeer(juce::ComponentPeer* peer)
{
    if (watched != nullptr && juce::ComponentPeer::isValidPeer(watched))
        watched->removeScaleFactorListener(this);
    watched = peer;
    if (watched != nullptr)
        watched->addScaleFactorListener(this);
}

void editorwindow::setvisible(bool visible)
{
    // An OpenGL editor's context detaches when the editor is hidden and is made anew (a new
    // GL context on JUCE's render thread) when it is shown again.
    editor->setVisible(visible);
}

void editorwindow::componentMovedOrResized(juce::Component&, bool, bool resized)
{
    if (resized)
        tellhost();
}

void editorwindow::nativeScaleFactorChanged(double)
{
    tellhost();
}

void editorwindow::tellhost()
{
    const auto now = size();
    if (now == known)
        return;
    known = now;
    if (hostgui != nullptr && hostgui->request_resize != nullptr)
        hostgui->request_resize(host, now.width, now.height);
}

//==============================================================================
// The C tables

const clap_plugin_gui_t clapinstance::guiextension{
    [](const clap_plugin_t* p, const char* api, bool floating) { return call(p, "gui.is_api_supported", &clapinstance::guiapisupported, api, floating); },
    [](const clap_plugin_t* p, const char** api, bool* floating) { return call(p, "gui.get_preferred_api", &clapinstance::guipreferredapi, api, floating); },
    [](const clap_plugin_t* p, const char* api, bool floating) { return call(p, "gui.create", &clapinstance::guicreate, api, floating); },
    [](const clap_plugin_t* p) { call(p, "gui.destroy", &clapinstance::guidestroy); },
    [](const clap_plugin_t* p, double scale) { return call(p, "gui.set_scale", &clapinstance::guisetscale, scale); },
    [](const clap_plugin_t* p, uint32_t* width, uint32_t* height) { return call(p, "gui.get_size", &clapinstance::guigetsize, width, height); },
    [](const clap_plugin_t* p) { return call(p, "gui.can_resize", &clapinstance::guicanresize); },
    [](const clap_plugin_t* p, clap_gui_resize_hints_t* hints) { return call(p, "gui.get_resize_hints", &clapinstance::guiresizehints, hints); },
    [](const clap_plugin_t* p, uint32_t* width, uint32_t* height) { return call(p, "gui.adjust_size", &clapinstance::guiadjustsize, width, height); },
    [](const clap_plugin_t* p, uint32_t width, uint32_t height) { return call(p, "gui.set_size", &clapinstance::guisetsize, width, height); },
    [](const clap_plugin_t* p, const clap_window_t* window) { return call(p, "gui.set_parent", &clapinstance::guisetparent, window); },
    [](const clap_plugin_t* p, const clap_window_t* window) { return call(p, "gui.set_transient", &clapinstance::guisettransient, window); },
    [](const clap_plugin_t* p, const char* title) { call(p, "gui.suggest_title", &clapinstance::guisuggesttitle, title); },
    [](const clap_plugin_t* p) { return call(p, "gui.show", &clapinstance::guishow); },
    [](const clap_plugin_t* p) { return call(p, "gui.hide", &clapinstance::guihide); },
};

const clap_plugin_posix_fd_support_t clapinstance::fdextension{
    [](const clap_plugin_t* p, int fd, clap_posix_fd_flags_t flags) { call(p, "posix_fd_support.on_fd", &clapinstance::onfd, fd, flags); },
};

const clap_plugin_timer_support_t clapinstance::timerextension{
    [](const clap_plugin_t* p, clap_id timer) { call(p, "timer_support.on_timer", &clapinstance::ontimer, timer); },
};

//==============================================================================
// The gui extension

namespace
{
bool isembeddedx11(const char* api, bool floating)
{
    return ! floating && api != nullptr && std::strcmp(api, CLAP_WINDOW_API_X11) == 0;
}
}

bool clapinstance::guiapisupported(const char* api, bool floating) const
{
    if (! onmain("gui.is_api_supported") || processor == nullptr || ! processor->hasEditor())
        return false;
    return isembeddedx11(api, floating);
}

bool clapinstance::guipreferredapi(const char** api, bool* floating) const
{
    if (! onmain("gui.get_preferred_api") || processor == nullptr || ! processor->hasEditor())
        return false;
    if (api == nullptr || floating == nullptr)
        return false;
    *api = CLAP_WINDOW_API_X11;
    *floating = false;
    return true;
}

bool clapinstance::guicreate(const char* api, bool floating)
{
    if (! onmain("gui.create") || processor == nullptr || window != nullptr)
        return false;
    if (! isembeddedx11(api, floating) || ! processor->hasEditor())
        return false;

    // Without the host's fd and timer support nothing would ever run the editor's messages,
    // timers or painting.
    if (const char* missing = eventloop::missingsupport(host))
    {
        char message[160];
        std::snprintf(message, sizeof message, "%s: no editor: the host does not offer %s", descriptor().name, missing);
        log(CLAP_LOG_ERROR, message);
        return false;
    }

    std::unique_ptr<juce::AudioProcessorEditor> editor(processor->createEditorIfNeeded());
    if (editor == nullptr)
        return false;
    window = std::make_unique<editorwindow>(std::move(editor), host, hostgui);
    return true;
}

void clapinstance::guidestroy()
{
    if (! onmain("gui.destroy"))
        return;
    closegui();
}

void clapinstance::closegui()
{
    // JUCE's loop stays attached (from init until destroy) for anything the editor's teardown
    // posts, and for the processor's own timers.
    window.reset();
}

bool clapinstance::guisetscale(double scale)
{
    if (! onmain("gui.set_scale"))
        return false;
    if (std::isfinite(scale) && scale > 0.0)
        hostscale = scale;
    // X11 has no scale the host could hand down reliably; the editor fits its own scale to
    // the display it is on, which a plug-in may do on X11, and says so by returning false.
    return false;
}

bool clapinstance::guigetsize(uint32_t* width, uint32_t* height) const
{
    if (! onmain("gui.get_size") || window == nullptr || width == nullptr || height == nullptr)
        return false;
    const auto now = window->size();
    *width = now.width;
    *height = now.height;
    return true;
}

bool clapinstance::guicanresize() const
{
    // The editor keeps its own size; only a UI scale picked inside it changes that.
    onmain("gui.can_resize");
    return false;
}

bool clapinstance::guiresizehints(clap_gui_resize_hints_t* hints) const
{
    // Hosts ask whether or not the editor can be resized (Qtractor logs a refusal each time
    // it opens one): it cannot by the host, and it keeps its proportions at every UI scale.
    if (! onmain("gui.get_resize_hints") || hints == nullptr || window == nullptr)
        return false;
    const auto now = window->size();
    hints->can_resize_horizontally = false;
    hints->can_resize_vertically = false;
    hints->preserve_aspect_ratio = true;
    hints->aspect_ratio_width = now.width;
    hints->aspect_ratio_height = now.height;
    return true;
}

bool clapinstance::guiadjustsize(uint32_t*, uint32_t*) const
{
    onmain("gui.adjust_size");
    return false;
}

bool clapinstance::guisetsize(uint32_t width, uint32_t height)
{
    if (! onmain("gui.set_size") || window == nullptr)
        return false;
    return window->size() == hostsize{ width, height };
}

bool clapinstance::guisetparent(const clap_window_t* parent)
{
    if (! onmain("gui.set_parent") || window == nullptr || parent == nullptr)
        return false;
    if (parent->api == nullptr || std::strcmp(parent->api, CLAP_WINDOW_API_X11) != 0)
        return false;
    return window->setparent(parent->x11);
}

bool clapinstance::guisettransient(const clap_window_t*)
{
    // Floating windows are not offered, so there is nothing to keep above the host's.
    onmain("gui.set_transient");
    return false;
}

void clapinstance::guisuggesttitle(const char*)
{
    // Only floating windows have a title.
    onmain("gui.suggest_title");
}

bool clapinstance::guishow()
{
    if (! onmain("gui.show") || window == nullptr || ! window->hasparent())
        return false;
    window->setvisible(true);
    return true;
}

bool clapinstance::guihide()
{
    if (! onmain("gui.hide") || window == nullptr)
        return false;
    window->setvisible(false);
    return true;
}

//==============================================================================
// The host's event loop

// JUCE's loop runs the editor and the processor's timers, whose changes may want a flush.
void clapinstance::onfd(int fd, clap_posix_fd_flags_t flags)
{
    if (! onmain("posix_fd_support.on_fd"))
        return;
    loop.onfd(fd, flags);
    requestflushifwanted();
}

void clapinstance::ontimer(clap_id timer)
{
    if (! onmain("timer_support.on_timer"))
        return;
    loop.ontimer(timer);
    requestflushifwanted();
}
}
