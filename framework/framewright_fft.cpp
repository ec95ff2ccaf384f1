#include "framewright_fft.h"

#include <fftw3.h>

#include <cassert>
#include <complex>
#include <cstdint>
#include <mutex>

namespace
{
// FFTW's planner is not thread-safe; execution of a finished plan is.
std::mutex& planner_mutex()
{
    static std::mutex m;
    return m;
}
}

struct framewright_fft::plans
{
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
};

framewright_fft::framewright_fft(int order) : size(1 << order), p(std::make_unique<plans>())
{
    // Plan in place on a block of the same shape and alignment as the caller's. Estimated
    // rather than measured plans: measuring takes most of a second per process, and it
    // chooses by timing, so the same audio could come out different in its last bits
    // from one run to the next.
    aligned_floats scratch((size_t) size * 2, 0.0f);
    auto* data = scratch.data();
    auto* bins = reinterpret_cast<fftwf_complex*>(data);

    std::lock_guard<std::mutex> lock(planner_mutex());
    p->forward = fftwf_plan_dft_r2c_1d(size, data, bins, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    p->inverse = fftwf_plan_dft_c2r_1d(size, bins, data, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
}

framewright_fft::~framewright_fft()
{
    std::lock_guard<std::mutex> lock(planner_mutex());
    fftwf_destroy_plan(p->forward);
    fftwf_destroy_plan(p->inverse);
}

void framewright_fft::performRealOnlyForwardTransform(float* block,
                                                      bool onlyCalculateNonNegativeFrequencies) const noexcept
{
    assert((reinterpret_cast<std::uintptr_t>(block) & 63) == 0);
    fftwf_execute_dft_r2c(p->forward, block, reinterpret_cast<fftwf_complex*>(block));

    if (onlyCalculateNonNegativeFrequencies)
        return;

    // Bins size/2+1 .. size-1 are the conjugates of bins size/2-1 .. 1.
    const int half = size / 2;
    for (int k = half + 1; k < size; ++k)
    {
        block[2 * k] = block[2 * (size - k)];
        block[2 * k + 1] = -block[2 * (size - k) + 1];
    }
}

void framewright_fft::performRealOnlyInverseTransform(float* block, bool scale) const noexcept
{
    assert((reinterpret_cast<std::uintptr_t>(block) & 63) == 0);
    fftwf_execute_dft_c2r(p->inverse, reinterpret_cast<fftwf_complex*>(block), block);

    if (! scale)
        return;
    const float factor = 1.0f / (float) size;
    for (int i = 0; i < size; ++i)
        block[i] *= factor;
}
