#pragma once

#include <cstddef>
#include <vector>

// The arithmetic behind an editor's size: window and banner strip at a UI scale, and the
// UI-scale options that fit a display. Plain functions, so that any display size and
// rendering scale can be tried without a window.

// The banner strip is 21 physical pixels high at the default UI scale.
constexpr float banner_pixels = 21.0f;
// The option list never grows beyond this many entries.
constexpr size_t max_scale_options = 16;

struct window_size
{
    int width = 0;
    int height = 0;
};

// Window of a width x height content area at UI scale s, with or without the banner strip
// below it (logical pixels, truncated).
window_size window_size_at(int width, int height, float s, bool banner, float default_ui_scale);

// Height of the banner strip as a fraction of the window height (0 without a banner).
float banner_fraction_at(float s, int window_height, bool banner, float default_ui_scale);

// Whether a UI scale read from the settings file can size a window: finite and within what
// any display could use (1/32 to 32; the options a display offers lie well inside). Anything
// else counts as no stored scale.
bool usable_ui_scale(double s);

struct scale_choice
{
    std::vector<float> options;
    size_t index = 0;
};

struct scale_fit
{
    float display_width = 0;  // the primary display's user area, logical pixels
    float display_height = 0;
    int width = 0;            // content area at UI scale 1
    int height = 0;
    bool banner = true;
    float default_ui_scale = 1.0f;
    float render_scale = 1.0f; // physical pixels per logical pixel
    float scale_step = 0.25f;
};

// The UI scales a / render_scale that keep the window inside the display, a growing by
// scale_step (doubled after four options, tripled after eight), each making every content
// pixel a whole number of physical pixels; and the option closest to the stored scale
// (a later option wins a tie). When not even the smallest option fits, that one is kept
// so the editor always has a usable scale; the list ends after 16 options.
scale_choice fit_scale_options(const scale_fit& fit, double stored_scale);
