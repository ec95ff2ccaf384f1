#pragma once

// Helpers for tests that look at the editor on a real X server: driving JUCE's message loop
// as a host does, and reading back what a window shows.

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

namespace juce
{
// JUCE's Linux message loop, one message at a time (its plug-in wrappers use the same).
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace screen
{
// Runs JUCE's message loop on this (the message) thread for the given time.
inline void pump(int milliseconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end)
        if (! juce::dispatchNextMessageOnSystemQueue(true))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Runs the message loop until done() holds or the time is up; returns done().
template <typename F> bool waitfor(F&& done, int milliseconds = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (! done())
    {
        if (std::chrono::steady_clock::now() >= end)
            return done();
        pump(5);
    }
    return true;
}

// Runs the message loop until everything posted to it so far has been delivered. JUCE's own
// hosting (its X11 embedding) posts calls that use its components without guarding them, so a
// test that plays host lets those calls run before it deletes the components.
inline bool settle(int milliseconds = 100)
{
    pump(milliseconds);
    auto reached = std::make_shared<bool>(false);
    juce::MessageManager::callAsync([reached] { *reached = true; });
    return waitfor([&] { return *reached; });
}

struct rgb
{
    int r = 0, g = 0, b = 0;
};

inline rgb colourat(const juce::Image& image, int x, int y)
{
    const auto c = image.getPixelAt(x, y);
    return { c.getRed(), c.getGreen(), c.getBlue() };
}

inline bool near(rgb a, rgb b, int tolerance = 3)
{
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

constexpr rgb black{ 0, 0, 0 };
constexpr rgb orange{ 255, 77, 0 }; // (1, 0.3, 0)

// What the X server shows of a window (and the windows inside it), as an RGB image.
juce::Image grab(unsigned long window);

// The first window (depth first from the root) titled name, or 0.
unsigned long findwindow(const char* name);



// The first 16 x 16 block of solid orange in raster order (at UI scale 2, the label's second
// cell), or (-1, -1).
inline juce::Point<int> findorangeblock(const juce::Image& image)
{
    for (int y = 0; y + 16 <= image.getHeight(); ++y)
        for (int x = 0; x + 16 <= image.getWidth(); ++x)
        {
            bool solid = true;
            for (int yy = y; yy < y + 16 && solid; ++yy)
                for (int xx = x; xx < x + 16 && solid; ++xx)
                    solid = near(colourat(image, xx, yy), orange);
            if (solid)
                return { x, y };
        }
    return { -1, -1 };
}

// Keeps a picture as <name>.png in the folder $FERNHOLLOW_SCREENSHOTS names, if it names one.
inline void keep(const juce::Image& image, const juce::String& name)
{
    const auto folder = juce::SystemStats::getEnvironmentVariable("FERNHOLLOW_SCREENSHOTS", {});
    if (folder.isEmpty() || ! image.isValid())
        return;
    const auto file = juce::File(folder).getChildFile(name + ".png");
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat().writeImageToStream(image, out);
}

inline juce::Image grab(juce::Component& component)
{
    auto* peer = component.getPeer();
    return peer != nullptr ? grab((unsigned long) peer->getNativeHandle()) : juce::Image();
}
}
