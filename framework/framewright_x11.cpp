#include "framewright_x11.h"

// JUCE's X11 windowing (its display, its symbol table and its atoms) is declared with the X
// headers only.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#if JUCE_LINUX || JUCE_BSD

#include <atomic>

void make_window_atoms()
{
    auto* windowing = juce::XWindowSystem::getInstance();
    ::Display* display = windowing != nullptr ? windowing->getDisplay() : nullptr;
    if (display == nullptr)
        return;

    // The display JUCE last fixed; JUCE opens a new one if it is shut down and started again.
    static std::atomic<::Display*> done{ nullptr };
    if (done.load() == display)
        return;

    // Every atom JUCE looks up without creating and may name in a request, and those a desktop
    // has that JUCE reads, so that it meets a bare server as it meets a desktop.
    static const char* const names[] = { "WM_PROTOCOLS",
                                         "WM_TAKE_FOCUS",
                                         "WM_DELETE_WINDOW",
                                         "WM_CHANGE_STATE",
                                         "WM_STATE",
                                         "_NET_WM_PING",
                                         "_NET_WM_WINDOW_TYPE",
                                         "_NET_WM_WINDOW_TYPE_NORMAL",
                                         "_NET_WM_WINDOW_TYPE_COMBO",
                                         "_NET_WM_STATE",
                                         "_NET_WM_STATE_HIDDEN",
                                         "_NET_WM_STATE_SKIP_TASKBAR",
                                         "_NET_WM_STATE_FULLSCREEN",
                                         "_NET_WM_ALLOWED_ACTIONS",
                                         "_NET_FRAME_EXTENTS",
                                         "_NET_WORKAREA",
                                         "_MOTIF_WM_HINTS" };

    auto* x = juce::X11Symbols::getInstance();
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        for (const char* name : names)
            x->xInternAtom(display, name, False);

        // JUCE read its own set when it opened the display, None where an atom was missing;
        // it reads them again now that they all exist.
        const auto& cached = windowing->getAtoms();
        const_cast<juce::XWindowSystemUtilities::Atoms&>(cached) = juce::XWindowSystemUtilities::Atoms(display);
        x->xSync(display, False);
    }
    done.store(display);
}

// JUCE 7's GL context asks GLX for the visual of its frame-buffer configuration when it makes
// its window, and never frees it: 640 bytes at every opening of an editor. The link sends
// that call here (--wrap, for our binary alone). JUCE uses the visual only inside the
// context's constructor, on the message thread, so the last one handed out can go at the next
// call, or when an editor has closed.
namespace
{
void* lastvisual = nullptr; // message thread
}

extern "C" void* __real_glXGetVisualFromFBConfig(void* display, void* config);

extern "C" void* __wrap_glXGetVisualFromFBConfig(void* display, void* config)
{
    release_window_visual();
    lastvisual = __real_glXGetVisualFromFBConfig(display, config);
    return lastvisual;
}

void release_window_visual()
{
    if (lastvisual != nullptr)
        juce::X11Symbols::getInstance()->xFree(lastvisual);
    lastvisual = nullptr;
}

#else

void make_window_atoms()
{
}

void release_window_visual()
{
}

#endif
