#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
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
// Arrays that loops walk side by side at the same pace, each starting a page: a load from one
// then never shares the low twelve address bits with a store to another a few iterations back,
// which the processor would take for a dependency and wait on (the engine's gate ran up to
// 45 % slower at unlucky distances between its two arrays, depending on where the heap put them).
template <typename T> using page_aligned_vector = std::vector<T, aligned_allocator<T, 4096>>;

// FFTW's plans for every transform of the process, one pair (forward, inverse) per size,
// shared by all instances: executing a finished plan is thread-safe, planning is not.
//
// Estimated plans are made at once. Measured plans run faster but take the best part of
// a second to find, so they come from FFTW wisdom kept in a file per machine; when the file
// has none for a size in use, one background thread measures them (once per process and
// size) and writes the file for every later instance and run. Transforms pick the measured
// plans up between two frames (framewright_fft::nextframe).
class framewright_fftw
{
public:
    struct plans;

    framewright_fftw();
    // Waits for a measurement under way, then destroys the plans: every transform made on
    // this planner must be gone by then.
    ~framewright_fftw();

    framewright_fftw(const framewright_fftw&) = delete;
    framewright_fftw& operator=(const framewright_fftw&) = delete;

    // The planner of the process.
    static framewright_fftw& shared();

    // Keeps wisdom in this file: read when a transform first asks for measured plans (a
    // missing, unreadable, foreign or damaged file is ignored), rewritten atomically after
    // each measurement. Without a file nothing is measured. The first call counts.
    void usewisdom(const std::string& file);

    // The plans of a size, made at once on the first call (under the planner lock).
    const plans* estimated(int order);
    // Where the measured plans of a size appear; null until they exist. With ask, this size
    // gets measured plans: from the wisdom file, or else from a measurement in the background.
    const std::atomic<const plans*>& measured(int order, bool ask);

    // Measurements run by this planner so far (at most one per size).
    int measurements() const;

    // Waits until no measurement is running or queued; false on timeout.
    bool waitidle(double seconds);

    // The switch that pins estimated plans: set to anything but "" or "0", transforms made
    // while it is set keep their estimated plans, so output is the same to the bit from one
    // run and machine state to the next.
    static constexpr const char* estimateswitch = "FERNHOLLOW_FFTW_ESTIMATE";
    static bool pinned();

    // Imports a wisdom file written for this machine and FFTW: false, and nothing imported,
    // for anything else. Never blocks on a special file, reads at most a megabyte.
    static bool readwisdom(const std::string& file);
    // Whether the wisdom FFTW holds in memory has measured plans of this size.
    static bool knows(int order);
    // Drops the wisdom FFTW holds in memory (existing plans stay valid), so that planning
    // starts from nothing again; for tests and benchmarks.
    static void forgetwisdom();

    // How many times a measurement plans a size from nothing before it keeps the fastest.
    static constexpr int measurerounds = 3;

private:
    void advance();
    void measureloop();
    // Measured plans of a size from rounds plannings from nothing, the fastest of them as
    // timed here; FFTW's memory keeps its wisdom (and whatever wisdom it held before). Null
    // when FFTW has no plan. Takes the planner lock for each planning, not in between.
    static const plans* measurebest(int order, int rounds);

    struct internals;
    std::unique_ptr<internals> d;
};

// Real-only transforms over FFTW with the block conventions of juce::dsp::FFT:
// a block of 2 × size floats; the forward transform reads floats 0..size-1 and leaves
// size complex bins as interleaved (re, im) pairs, DC and Nyquist with zero imaginary
// parts and the upper half mirrored, unnormalised; the inverse reads bins 0..size/2,
// scales by 1/size and leaves the signal in floats 0..size-1. Both work in place.
// Plans are made on aligned storage; blocks must be 64-byte aligned.
//
// The plans themselves run from one array into another (forward and inverse below): FFTW's
// in-place real transforms go through buffered algorithms that allocate their buffers on
// every call, so the in-place forms pass through a work array of this object's own.
class framewright_fft
{
public:
    // Starts with measured plans when the planner has them, else with estimated ones.
    explicit framewright_fft(int order, framewright_fftw& planner = framewright_fftw::shared());

    framewright_fft(const framewright_fft&) = delete;
    framewright_fft& operator=(const framewright_fft&) = delete;

    int getSize() const noexcept { return size; }

    // Whether the transforms run measured plans. Any thread.
    bool measured() const noexcept;

    // Called between two frames on the thread that runs the transforms: takes up measured
    // plans once they exist. Real-time safe: two atomic loads at most, no allocation, no lock.
    void nextframe() noexcept;

    // Real-time safe: no allocation, no locks. They share the work array, so one object runs
    // one transform at a time.
    void performRealOnlyForwardTransform(float* block, bool onlyCalculateNonNegativeFrequencies = false) noexcept;
    // With scale false the 1/size is left to the caller (one multiply fewer per sample
    // when it can be folded into a weight that follows).
    void performRealOnlyInverseTransform(float* block, bool scale = true) noexcept;

    // The engine's form, from one array into another (both 64-byte aligned, apart): size
    // floats of frame to bins 0..size/2 as interleaved (re, im) pairs (size + 2 floats),
    // unnormalised; the frame is overwritten. Real-time safe, and any number at once.
    void forward(float* frame, float* bins) const noexcept;
    // Bins 0..size/2 back to size floats of frame, not scaled (the caller folds in the 1/size);
    // the bins are overwritten.
    void inverse(float* bins, float* frame) const noexcept;

private:
    int size;
    aligned_floats work;
    bool pinned;
    const std::atomic<const framewright_fftw::plans*>* better;
    std::atomic<const framewright_fftw::plans*> current;
};
