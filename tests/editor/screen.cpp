#include "screen.h"

// Xlib's macros (None, Bool, Status, ...) stay in this file.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace screen
{
namespace
{
// A bare X server has no window manager, and so none of the atoms one would create; JUCE looks
// some of them up without creating them and then fails to make its windows. Create them at
// start-up, as a desktop's window manager would have, and keep this connection open: a server
// that loses its last client resets and forgets its atoms.
struct windowmanageratoms
{
    Display* display = XOpenDisplay(nullptr);

    windowmanageratoms()
    {
        if (display == nullptr)
            return;
        const char* names[] = { "WM_PROTOCOLS", "WM_TAKE_FOCUS",     "WM_DELETE_WINDOW", "_NET_WM_PING",
                                "WM_CHANGE_STATE", "WM_STATE",       "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE",
                                "_NET_WM_STATE_HIDDEN", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_STATE_SKIP_TASKBAR" };
        for (const char* name : names)
            XInternAtom(display, name, False);
        XSync(display, False);
    }
    ~windowmanageratoms()
    {
        if (display != nullptr)
            XCloseDisplay(display);
    }
} atoms;
}

juce::Image grab(unsigned long window)
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return {};
    XWindowAttributes attributes{};
    juce::Image result;
    XSync(display, False);
    if (XGetWindowAttributes(display, (Window) window, &attributes) != 0 && attributes.width > 0)
    {
        if (XImage* x = XGetImage(display, (Window) window, 0, 0, (unsigned) attributes.width,
                                  (unsigned) attributes.height, AllPlanes, ZPixmap))
        {
            result = juce::Image(juce::Image::RGB, attributes.width, attributes.height, false);
            juce::Image::BitmapData pixels(result, juce::Image::BitmapData::writeOnly);
            for (int y = 0; y < attributes.height; ++y)
                for (int xx = 0; xx < attributes.width; ++xx)
                {
                    const unsigned long p = XGetPixel(x, xx, y);
                    pixels.setPixelColour(xx, y,
                                          juce::Colour((juce::uint8) ((p >> 16) & 0xff),
                                                       (juce::uint8) ((p >> 8) & 0xff), (juce::uint8) (p & 0xff)));
                }
            XDestroyImage(x);
        }
    }
    XCloseDisplay(display);
    return result;
}
}
