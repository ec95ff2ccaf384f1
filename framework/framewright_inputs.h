#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

// A host's input buffers taken into its output buffers, where the processor works in place:
// out[c] = in[c] for every channel, or silence for a channel without input, as if every input
// had been read before any output was written. A host working in place may hand one channel's
// input buffer as another channel's output (crossed channels); such an input is saved into
// `spare` first, at `spareframes` floats per channel. With no room there (more frames than
// `spareframes`, or more channels than `maxchannels`) the inputs are taken in channel order.
// Null outputs are left alone. Allocates nothing and takes no lock.
namespace framewright
{
constexpr int maxchannels = 16;
// The room a boundary keeps per channel for that: a host's promised block length, up to this.
constexpr int maxspareframes = 8192;

namespace inputs
{
inline bool overlap(const void* a, const void* b, std::uintptr_t bytes) noexcept
{
    const auto x = reinterpret_cast<std::uintptr_t>(a), y = reinterpret_cast<std::uintptr_t>(b);
    return x < y + bytes && y < x + bytes;
}

// The rare case, apart: inputs that other channels' outputs overlap go to `spare` first.
[[gnu::noinline, gnu::cold]] inline void takecrossed(float* const* out, const float* const* in, int channels,
                                                     int frames, float* spare, int spareframes) noexcept
{
    const auto bytes = (std::uintptr_t) frames * sizeof(float);
    const float* from[maxchannels] = {};
    const bool room = spare != nullptr && frames <= spareframes && channels <= maxchannels;
    for (int c = 0; room && c < channels; ++c)
    {
        from[c] = in[c];
        if (from[c] == nullptr)
            continue;
        for (int d = 0; d < channels; ++d)
            if (d != c && out[d] != nullptr && overlap(from[c], out[d], bytes))
            {
                float* saved = spare + (size_t) c * (size_t) spareframes;
                std::memcpy(saved, from[c], (size_t) bytes);
                from[c] = saved;
                break;
            }
    }
    for (int c = 0; c < channels; ++c)
    {
        if (out[c] == nullptr)
            continue;
        const float* source = room ? from[c] : in[c];
        if (source == nullptr)
            std::fill(out[c], out[c] + frames, 0.0f);
        else if (source != out[c])
            std::memmove(out[c], source, (size_t) bytes);
    }
}
}

inline void take_inputs(float* const* out, const float* const* in, int channels, int frames, float* spare,
                        int spareframes) noexcept
{
    if (channels <= 0 || frames <= 0)
        return;
    const auto bytes = (std::uintptr_t) frames * sizeof(float);
    for (int c = 0; c < channels; ++c)
        for (int d = 0; d < channels; ++d)
            if (d != c && in[c] != nullptr && out[d] != nullptr && inputs::overlap(in[c], out[d], bytes))
            {
                inputs::takecrossed(out, in, channels, frames, spare, spareframes);
                return;
            }
    for (int c = 0; c < channels; ++c)
    {
        if (out[c] == nullptr)
            continue;
        if (in[c] == nullptr)
            std::fill(out[c], out[c] + frames, 0.0f);
        else if (in[c] != out[c])
            std::memmove(out[c], in[c], (size_t) bytes);
    }
}
}
