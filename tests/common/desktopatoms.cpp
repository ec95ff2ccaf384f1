/*
 * Creates a fixed list of window-manager atoms on the X server, over a connection of its own.
 */
#include "desktopatoms.h"

#include <X11/Xlib.h>

#include <initializer_list>

void makedesktopatoms()
{
    // The initialiser runs on the first call only; if no display opens, null is kept and later
    // calls do not retry.
    static Display* display = [] {
        Display* d = XOpenDisplay(nullptr);
        if (d == nullptr)
            return d;
        for (const char* name :
             { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "WM_CHANGE_STATE", "WM_STATE", "_NET_WM_PING",
               "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_STATE",
               "_NET_WM_STATE_HIDDEN", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_FULLSCREEN",
               "_NET_WM_ALLOWED_ACTIONS", "_NET_FRAME_EXTENTS", "_NET_WORKAREA", "_MOTIF_WM_HINTS" })
            XInternAtom(d, name, False);
        XSync(d, False);
        return d;
    }();
    (void) display;
}
