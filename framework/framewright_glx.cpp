#include "framewright_glx.h"

// JUCE's X11 symbol table is declared with the X headers only.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#if JUCE_LINUX || JUCE_BSD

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

void release_window_visual()
{
}

#endif
