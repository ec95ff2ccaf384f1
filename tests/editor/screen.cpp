#include "screen.h"

// Xlib's macros (None, Bool, Status, ...) stay in this file.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

namespace screen
{
namespace
{
// A window may go away between two requests (an app replacing its windows while it starts,
// a host closing one): here that is a window not found, not the end of the test program,
// which is what Xlib's default error handler makes of it. Every request below waits for its
// reply, so its error arrives while this is in place.
class ignoringxerrors
{
public:
    ignoringxerrors() : previous(XSetErrorHandler(&ignore)) {}
    ~ignoringxerrors() { XSetErrorHandler(previous); }
    ignoringxerrors(const ignoringxerrors&) = delete;
    ignoringxerrors& operator=(const ignoringxerrors&) = delete;

private:
    static int ignore(Display*, XErrorEvent*) { return 0; }
    XErrorHandler previous;
};
}

juce::Image grab(unsigned long window)
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return {};
    const ignoringxerrors ignoring;
    XWindowAttributes attributes{};
    juce::Image result;
    XSync(display, False);
    // Only a window that is mapped, with its parents, can be read.
    if (XGetWindowAttributes(display, (Window) window, &attributes) != 0 && attributes.width > 0 &&
        attributes.map_state == IsViewable)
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

namespace
{
unsigned long findin(Display* display, Window window, const char* name)
{
    // The title as set, in whatever encoding (JUCE writes UTF-8, which XFetchName refuses).
    XTextProperty title{};
    if (XGetWMName(display, window, &title) != 0 && title.value != nullptr)
    {
        const bool match = std::string((const char*) title.value, title.nitems) == name;
        XFree(title.value);
        if (match)
            return window;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    unsigned long found = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count) != 0)
    {
        for (unsigned int i = 0; i < count && found == 0; ++i)
            found = findin(display, children[i], name);
        if (children != nullptr)
            XFree(children);
    }
    return found;
}
}

unsigned long findwindow(const char* name)
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return 0;
    const ignoringxerrors ignoring;
    const auto found = findin(display, DefaultRootWindow(display), name);
    XCloseDisplay(display);
    return found;
}
}
