#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

// Storage for transforms: FFTW's SIMD code runs only on data aligned as its plans were.
template <typename T, std::size_t Alignment = 64> struct aligned_allocator
{
    using value_type = T;
    template <typename U> struct rebind
    {
        using other = aligned_allocator<U, Alignment>;
    };

    aligned_allocator() noexcept = default;
    template <typename U> aligned_allocator(const aligned_allocator<U, Alignment>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(Alignment))); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t(Alignment)); }

    template <typename U> bool operator==(const aligned_allocator<U, Alignment>&) const noexcept { return true; }
    template <typename U> bool operator!=(const aligned_allocator<U, Alignment>&) const noexcept { return false; }
};

using aligned_floats = std::vector<float, aligned_allocator<float>>;

// Real-only transforms over FFTW with the block conventions of juce::dsp::FFT:
// a block of 2 × size floats; the forward transform reads floats 0..size-1 and leaves
// size complex bins as interleaved (re, im) pairs, DC and Nyquist with zero imaginary
// parts and the upper half mirrored, unnormalised; the inverse reads bins 0..size/2,
// scales by 1/size and leaves the signal in floats 0..size-1. Both work in place.
// Plans are made once, on aligned storage; blocks must be 64-byte aligned.
class framewright_fft
{
public:
    explicit framewright_fft(int order);
    ~framewright_fft();

    framewright_fft(const framewright_fft&) = delete;
    framewright_fft& operator=(const framewright_fft&) = delete;

    int getSize() const noexcept { return size; }

    // Real-time safe: no allocation, no locks.
    void performRealOnlyForwardTransform(float* block, bool onlyCalculateNonNegativeFrequencies = false) const noexcept;
    // With scale false the 1/size is left to the caller (one multiply fewer per sample
    // when it can be folded into a weight that follows).
    void performRealOnlyInverseTransform(float* block, bool scale = true) const noexcept;

private:
    int size;
    struct plans;
    std::unique_ptr<plans> p;
};
