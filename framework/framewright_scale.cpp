/*
 * Turns a content area and a UI scale into a window size and the banner's share of it, and lists
 * the scales a display has room for. The functions keep no state between calls, and an option from
 * fit_scale_options can be passed on as s to the other two.
 */
#include "framewright_scale.h"

#include <cmath>

bool usable_ui_scale(double s)
{
    // Written so that NaN fails every comparison.
    return s >= 1.0 / 32.0 && s <= 32.0;
}

window_size window_size_at(int width, int height, float s, bool banner, float default_ui_scale)
{
    window_size size;
    size.width = (int) ((float) width * s);
    size.height = (int) std::floor(s * ((float) height + (banner ? banner_pixels / default_ui_scale : 0.0f)));
    return size;
}

float banner_fraction_at(float s, int window_height, bool banner, float default_ui_scale)
{
    if (! banner || window_height <= 0)
        return 0.0f;
    // Floored to whole pixels: with s 1.5, default scale 1 and a window 415 high, the strip is 31
    // / 415.
    return std::floor(banner_pixels / default_ui_scale * s) / (float) window_height;
}

scale_choice fit_scale_options(const scale_fit& fit, double stored_scale)
{
    scale_choice choice;
    const float r = fit.render_scale > 0.0f ? fit.render_scale : 1.0f;
    const float w = (float) fit.width;
    // The banner's height is floored before it is added here, unlike in the window height.
    const float h = (float) fit.height + (fit.banner ? std::floor(banner_pixels / fit.default_ui_scale) : 0.0f);

    float a = 1.0f;
    double best = 100.0;
    for (size_t i = 0; i < max_scale_options; ++i)
    {
        if (! (fit.display_width > (a / r) * w && fit.display_height > (a / r) * h))
            break;
        const float v = a / r;
        choice.options.push_back(v);
        const double d = std::abs(stored_scale - (double) v);
        // A stored scale of -1 is farther from each larger option, so index stays 0, the smallest.
        if (d <= best)
        {
            choice.index = i;
            best = d;
        }
        // With a step of 0.25, a runs 1, 1.25, 1.5, 1.75, 2, then 2.5 to 4 by halves, then 4.75.
        a += fit.scale_step * (i <= 3 ? 1.0f : i <= 7 ? 2.0f : 3.0f);
    }

    if (choice.options.empty())
    {
        choice.options.push_back(1.0f / r);
        choice.index = 0;
    }
    return choice;
}
