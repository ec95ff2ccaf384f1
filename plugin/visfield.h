#pragma once

#include "perlin.h"
#include "textgrid.h"

// The visualiser's picture while audio flows. Every visualiser cell of the grid is sampled at
// eight points (bit k of its pattern at (0.25 × (k % 4), 0.25 × (k % 2) + 0.5 × (k / 4)) cells
// from its corner); at each, two slow noise layers at loud_time warp the coordinates of a third
// at steady_time, and the sample lights up when the field plus bias beats its dither threshold.
// The cell shows the glyph of its pattern; other cells are left alone.
//
// The plain form is the definition. The faster sets compute every noise value with the same
// operations in the same order (no fused multiply-adds, no reordered sums), so every set draws
// the same grid to the bit on any processor; they share the warp layers between samples (the
// second layer at a sample is the first at its mirror image across the diagonal) and run
// eight samples at once where the processor can.
namespace visfield
{
struct kernels
{
    void (*draw)(const perlin& noise, textgrid::grid& grid, float bias, float loud_time, float steady_time);
    // noise.noise(x[n], y[n], z) for n in 0..count-1, into out (for the tests).
    void (*noise)(const perlin& noise, const float* x, const float* y, float z, float* out, int count);
    const char* name;

    // The set for this processor, chosen on the first call.
    static const kernels& best() noexcept;
    // The plain form, the same on every processor.
    static const kernels& plain() noexcept;
    // Every set this processor can run (for tests), ending with a null pointer.
    static const kernels* const* available() noexcept;
};
}
