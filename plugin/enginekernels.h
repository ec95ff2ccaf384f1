#pragma once

// The engine's loops over bins and samples, beside the transforms: the windows and the
// overlap-add of each hop, the gate's per-bin work and the meter's sum of squares.
//
// On x86-64 they are written out for SSE2 (the baseline every x86-64 processor has), AVX2 and
// AVX-512; the widest set the processor and the system support is chosen once, at run time
// (AVX-512 only on processors that run it at full clock, see hasavx512 in enginekernels.cpp).
// Other processors get the plain loops. Every set computes each element with the same
// operations in the same order as the plain form (no reordered sums, and no fused
// multiply-adds: FMA would round a product and a sum once instead of twice and so change the
// output), so the engine's output and gate values are the same to the bit whichever set runs,
// on any processor and any block size. Under ThreadSanitizer the SSE2 set is used without any
// check of the processor: code picked at load time (target_clones) runs before the sanitizer's
// runtime has started and ends the program, and the engine keeps to one rule for all of it.
struct enginekernels
{
    // A run of one hop for one channel: each input sample x[j] goes, windowed, into the two
    // frames it belongs to, first[j] = x[j] × w[j] and second[j] = x[j] × wb[j], and is
    // replaced by the output, the two transformed frames that cover it under the same halves of
    // the window: x[j] = (F[j] × w[j] + G[j] × wb[j]) × 1/1024 (the inverse transforms' scale).
    void (*step)(float* x, float* first, float* second, const float* F, const float* G, const float* w, const float* wb,
                 int run) noexcept;

    // The gate of bins 0..511 of one spectrum (interleaved re, im in d), with the channel's
    // gate values in g[0..511]. Each bin opens or falls by the tilted magnitude of the same bin
    // in key (the key's spectrum, or d itself when unkeyed) and scales d's bin.
    void (*gate)(float* d, const float* key, double* g, const float* weights, double threshold, double attack,
                 double release, float transients, float rest) noexcept;

    // Σ x[j]² in eight running partial sums (lane k takes j ≡ k mod 8 of the whole groups of
    // eight, the rest goes to lane 0), added up as ((0+1)+(2+3))+((4+5)+(6+7)).
    float (*sumofsquares)(const float* x, int n) noexcept;

    // A run of one hop of a key channel: key[j] × w[j] to first[j] and key[j] × wb[j] to
    // second[j], the framing the step gives the main input.
    void (*split)(const float* key, float* first, float* second, const float* w, const float* wb, int run) noexcept;

    const char* name;

    // The set for this processor, chosen on the first call.
    static const enginekernels& best() noexcept;
    // The plain loops, the same on every processor.
    static const enginekernels& plain() noexcept;
    // Every set this processor can run (for tests), ending with a null pointer.
    static const enginekernels* const* available() noexcept;
};
