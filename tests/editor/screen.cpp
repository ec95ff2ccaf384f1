#include "screen.h"

#include "desktopatoms.h"

// Xlib's macros (None, Bool, Status, ...) stay in this file.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace screen
{
namespace
{
// Before JUCE connects: a bare X server must look like a desktop to it.
struct desktop
{
    desktop() { makedesktopatoms(); }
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
