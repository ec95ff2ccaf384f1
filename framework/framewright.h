#pragma once

#include <atomic>

// A value shared between threads without a lock: every read and write is one whole,
// relaxed atomic access. Unlike std::atomic it copies, so records that hold it stay
// plain values.
template <typename T> class relaxed
{
public:
    relaxed() noexcept : v(T{}) {}
    relaxed(T x) noexcept : v(x) {}
    relaxed(const relaxed& other) noexcept : v(other.load()) {}
    relaxed& operator=(const relaxed& other) noexcept
    {
        store(other.load());
        return *this;
    }
    relaxed& operator=(T x) noexcept
    {
        store(x);
        return *this;
    }

    operator T() const noexcept { return load(); }
    T load() const noexcept { return v.load(std::memory_order_relaxed); }
    void store(T x) noexcept { v.store(x, std::memory_order_relaxed); }

private:
    std::atomic<T> v;
    static_assert(std::atomic<T>::is_always_lock_free, "shared values must be lock-free");
};

#include <juce_audio_basics/juce_audio_basics.h>

// One parameter definition. Plain values map to positions through minimum and maximum.
struct paramdef
{
    juce::String name;
    juce::String id;
    float minimum = 0.0f;
    float maximum = 1.0f;
    float defaultvalue = 0.0f;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> smooth;
    float smoothtime = 0.0f;

    float normalise(float plain) const noexcept { return (plain - minimum) / (maximum - minimum); }
    float denormalise(float position) const noexcept { return minimum + (maximum - minimum) * position; }
};

// The definitions of all parameters, copied from processor to editor.
struct pluginparams
{
    paramdef defs[4];
};

// One program: a name and the plain value of each parameter in parameter order.
struct pluginpreset
{
    juce::String name;
    relaxed<float> values[4];
};
