#pragma once

// A host's window on the X server for the editor to embed in, and its pixels read back.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// X errors of every connection in the process, the plug-in's included, as a host's toolkit
// would log them. Without a handler, Xlib's default ends the process on the first error.
inline std::vector<std::string>& xerrors()
{
    static std::vector<std::string> errors;
    return errors;
}

inline int recordxerror(Display* display, XErrorEvent* event)
{
    char text[128] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    xerrors().push_back(std::string(text) + " (request " + std::to_string(event->request_code) + ")");
    return 0;
}

struct rgb
{
    int r, g, b;
};

class xwindow
{
public:
    // At (x, y) on the screen: windows of several editors must not cover each other, or the
    // covered parts read back as nothing (a bare X server keeps no hidden contents).
    xwindow(int w, int h, int x = 0, int y = 0) : width(w), height(h)
    {
        XSetErrorHandler(recordxerror);
        display = XOpenDisplay(nullptr);
        if (display == nullptr)
            throw std::runtime_error("no X display");
        const int screen = DefaultScreen(display);
        // Black, so that anything the editor draws shows against it.
        window = XCreateSimpleWindow(display, RootWindow(display, screen), x, y, (unsigned) width, (unsigned) height, 0,
                                     BlackPixel(display, screen), BlackPixel(display, screen));
        XMapWindow(display, window);
        XSync(display, False);
    }

    ~xwindow()
    {
        XDestroyWindow(display, window);
        XCloseDisplay(display);
    }

    xwindow(const xwindow&) = delete;
    xwindow& operator=(const xwindow&) = delete;

    unsigned long id() const { return window; }

    // Repaints the window's own background: whatever a hidden child left behind is gone.
    void clear()
    {
        XClearWindow(display, window);
        XSync(display, False);
    }

    // The window's pixels as the screen shows them, children included, row by row.
    std::vector<rgb> pixels() const
    {
        XSync(display, False);
        XImage* image = XGetImage(display, window, 0, 0, (unsigned) width, (unsigned) height, AllPlanes, ZPixmap);
        if (image == nullptr)
            throw std::runtime_error("XGetImage failed");
        std::vector<rgb> out;
        out.reserve((size_t) width * (size_t) height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
            {
                const unsigned long p = XGetPixel(image, x, y);
                out.push_back(
                    { channel(p, image->red_mask), channel(p, image->green_mask), channel(p, image->blue_mask) });
            }
        XDestroyImage(image);
        return out;
    }

    // Windows that pop up above everything (override-redirect, mapped, at least 40 x 40), as
    // menus do: their screen rectangles as x, y, width, height.
    std::vector<std::vector<int>> popups() const
    {
        std::vector<std::vector<int>> found;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0)
            return found;
        for (unsigned int i = 0; i < count; ++i)
        {
            XWindowAttributes a{};
            if (XGetWindowAttributes(display, children[i], &a) != 0 && a.override_redirect &&
                a.map_state == IsViewable && a.width >= 40 && a.height >= 40)
                found.push_back({ a.x, a.y, a.width, a.height });
        }
        if (children != nullptr)
            XFree(children);
        return found;
    }

    const int width;
    const int height;

private:
    static int channel(unsigned long pixel, unsigned long mask)
    {
        if (mask == 0)
            return 0;
        int shift = 0;
        while (((mask >> shift) & 1) == 0)
            ++shift;
        const unsigned long max = mask >> shift;
        return (int) (((pixel & mask) >> shift) * 255 / max);
    }

    Display* display = nullptr;
    Window window = 0;
};
