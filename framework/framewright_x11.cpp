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

#else

void make_window_atoms()
{
}

#endif
