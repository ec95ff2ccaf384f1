#pragma once

// Whether the upper halves of the vector registers are left in use. Code that returns with
// them in use (an AVX loop left without vzeroupper) makes every SSE instruction after it, the
// host's included, wait on those halves until something clears them: on the processors here
// SSE code runs about half as fast in that state.
//
// XGETBV with ECX = 1 tells which state components are not in their initial state: bit 2 the
// upper halves of ymm0..15, bit 6 the upper halves of zmm0..15 (ymm16..31 and the mask
// registers never slow SSE code, and the C library's own routines leave them in use).

#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace vectorstate
{
// False where the processor cannot tell (then the tests that ask skip).
inline bool cantell()
{
#if defined(__x86_64__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_max(0, nullptr) < 0xd)
        return false;
    __cpuid(1, a, b, c, d);
    if ((c & (1u << 27)) == 0) // OSXSAVE
        return false;
    __cpuid_count(0xd, 1, a, b, c, d);
    return (a & (1u << 2)) != 0;
#else
    return false;
#endif
}

#if defined(__x86_64__)
inline uint64_t inuse()
{
    uint32_t low = 0, high = 0;
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(1));
    return ((uint64_t) high << 32) | low;
}

inline void clear()
{
    // Only where AVX exists, which cantell() implies.
    asm volatile("vzeroupper" ::: "memory");
}
#else
inline uint64_t inuse()
{
    return 0;
}
inline void clear() {}
#endif

inline bool upperhalvesdirty()
{
    return (inuse() & ((1u << 2) | (1u << 6))) != 0;
}
}
