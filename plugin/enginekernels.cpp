#include "enginekernels.h"
#include "framewright_place.h"

#include <algorithm>
#include <cmath>
#include <limits>

// Built with -ffp-contract=off (plugin/CMakeLists.txt): a multiply and an add written apart
// must stay apart, or the AVX2 set would round differently from the others.

#if defined(__x86_64__) && defined(__SSE2__)
#define FERNHOLLOW_X86 1
#include <immintrin.h>
#else
#define FERNHOLLOW_X86 0
#endif

// The processor check is not made under ThreadSanitizer (the baseline set runs there), as for
// every other run-time choice of code in the engine.
#if defined(__SANITIZE_THREAD__)
#define FERNHOLLOW_KERNEL_DISPATCH 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FERNHOLLOW_KERNEL_DISPATCH 0
#endif
#endif
#ifndef FERNHOLLOW_KERNEL_DISPATCH
#define FERNHOLLOW_KERNEL_DISPATCH FERNHOLLOW_X86
#endif

namespace
{
constexpr int bins = 512;
// The inverse transforms leave their frames unscaled; the output carries their 1/1024 (a power
// of two, so the products round as if the frame had been scaled first).
constexpr float unscale = 1.0f / 1024.0f;

// The largest float at or below the threshold: for a float m, (double) m > threshold exactly
// when m > floatbelow(threshold).
float floatbelow(double threshold) noexcept
{
    float below = (float) threshold;
    if ((double) below > threshold)
        below = std::nextafter(below, -std::numeric_limits<float>::infinity());
    return below;
}

// Most bins lie far above or below the threshold, and for those the square root is not needed:
// with W = w × w and q = p × W in float (p the bin's power re² + im², w its tilt weight),
// q > high makes m = w × sqrt(p) > c certain, and q < low makes it impossible. The bounds are
// c² × (1 ± 2^-16) rounded to float, at least c² × (1 ± 2^-17), while q, W, the square root and
// the product m each err by half a unit in the last place (2^-24) at most: q > high gives
// w × sqrt(p) > c × (1 + 2^-18 - 2^-23), so m > c; q < low gives m < c likewise. A q that
// underflows to 0 (FTZ) means w × sqrt(p) < 2^-63, far below any c used here (c ≥ 2^-40;
// below that, and for a NaN, both bounds are NaN and every bin takes the square root). An
// infinite or NaN q lies in neither bound's reach unless infinite above. The vector loops
// compute m exactly wherever a bin is in neither case, so the result is the exact test's.
struct powerbounds
{
    float low, high;
};

powerbounds boundsof(float c) noexcept
{
    if (! (c >= 0x1p-40f))
        return { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN() };
    const double square = (double) c * (double) c;
    return { (float) (square * (1.0 - 0x1p-16)), (float) (square * (1.0 + 0x1p-16)) };
}

// A threshold of 0 (the knob at its floor, the default) has no bounds of that kind, but needs
// no square root either: m > 0 exactly when p > 0 and w ≥ 2^-63, since then the square root
// is at least 2^-63 (p is 0 or at least 2^-126 under FTZ, and at least 2^-149 without it,
// where nothing is flushed) and m at least the smallest normal float; m is 0 or NaN, never
// above, when p or w is 0. Only a w between 0 and 2^-63, or a NaN, leaves a bin undecided.
constexpr float smallweight = 0x1p-63f;

//==============================================================================
// The plain forms: the definition of every set's results.

FRAMEWRIGHT_ENGINE_CODE("2")
void stepplain(float* __restrict x, float* __restrict first, float* __restrict second, const float* __restrict F,
               const float* __restrict G, const float* __restrict w, const float* __restrict wb, int run) noexcept
{
    for (int j = 0; j < run; ++j)
    {
        first[j] = x[j] * w[j];
        second[j] = x[j] * wb[j];
        x[j] = (F[j] * w[j] + G[j] * wb[j]) * unscale;
    }
}

FRAMEWRIGHT_ENGINE_CODE("5")
void gateplain(float* d, const float* key, double* g, const float* weights, double threshold, double attack,
               double release, float transients, float rest) noexcept
{
    for (int b = 0; b < bins; ++b)
    {
        const float re = d[2 * b];
        const float im = d[2 * b + 1];
        const float kre = key[2 * b];
        const float kim = key[2 * b + 1];
        const float m = weights[b] * std::sqrt(kre * kre + kim * kim);
        const double t = (double) m > threshold ? 1.0 : 0.0;
        const double old = g[b];
        const double a = t > old ? attack : release;
        // The clamp to 1 before the snap to 0 gives the same value as snapping first, since a
        // value above 1 is never snapped.
        double next = std::min(t + (old - t) * a, 1.0);
        next = next <= 0.00001 ? 0.0 : next;
        g[b] = next;
        const float gf = (float) next;
        const float gain = gf * transients + (1.0f - gf) * rest;
        d[2 * b] = re * gain;
        d[2 * b + 1] = im * gain;
    }
}

FRAMEWRIGHT_ENGINE_CODE("2") float finishsum(float* part, const float* x, int j, int n) noexcept
{
    for (; j < n; ++j)
        part[0] += x[j] * x[j];
    return ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
}

FRAMEWRIGHT_ENGINE_CODE("2") float sumplain(const float* x, int n) noexcept
{
    float part[8] = {};
    int j = 0;
    for (; j + 8 <= n; j += 8)
        for (int k = 0; k < 8; ++k)
            part[k] += x[j + k] * x[j + k];
    return finishsum(part, x, j, n);
}

// The key's run of one hop: its samples go, windowed, into the two frames they belong to, as
// the step does with the main input. Products alone round the same at any vector width, so
// every set shares this loop.
FRAMEWRIGHT_ENGINE_CODE("2")
void splitplain(const float* __restrict x, float* __restrict first, float* __restrict second, const float* __restrict w,
                const float* __restrict wb, int run) noexcept
{
    for (int j = 0; j < run; ++j)
    {
        first[j] = x[j] * w[j];
        second[j] = x[j] * wb[j];
    }
}

const enginekernels plainset{ stepplain, gateplain, sumplain, splitplain, "plain" };

#if FERNHOLLOW_X86
//==============================================================================
// SSE2: four floats or two doubles at a time.

FRAMEWRIGHT_ENGINE_CODE("2")
void stepsse2(float* __restrict x, float* __restrict first, float* __restrict second, const float* __restrict F,
              const float* __restrict G, const float* __restrict w, const float* __restrict wb, int run) noexcept
{
    const __m128 k = _mm_set1_ps(unscale);
    int j = 0;
    for (; j + 4 <= run; j += 4)
    {
        const __m128 v = _mm_loadu_ps(x + j), a = _mm_loadu_ps(w + j), b = _mm_loadu_ps(wb + j);
        _mm_storeu_ps(first + j, _mm_mul_ps(v, a));
        _mm_storeu_ps(second + j, _mm_mul_ps(v, b));
        const __m128 y = _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(F + j), a), _mm_mul_ps(_mm_loadu_ps(G + j), b));
        _mm_storeu_ps(x + j, _mm_mul_ps(y, k));
    }
    stepplain(x + j, first + j, second + j, F + j, G + j, w + j, wb + j, run - j);
}

// One step of two bins' gate values (t, old and the result in double).
inline __m128d stepsse2(__m128d m, __m128d old, __m128d threshold, __m128d attack, __m128d release) noexcept
{
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d t = _mm_and_pd(_mm_cmpgt_pd(m, threshold), one);
    const __m128d rising = _mm_cmpgt_pd(t, old);
    const __m128d a = _mm_or_pd(_mm_and_pd(rising, attack), _mm_andnot_pd(rising, release));
    __m128d next = _mm_min_pd(one, _mm_add_pd(t, _mm_mul_pd(_mm_sub_pd(old, t), a)));
    next = _mm_andnot_pd(_mm_cmple_pd(next, _mm_set1_pd(0.00001)), next);
    return next;
}

// The general form, for an attack other than 0 (which this product never has).
FRAMEWRIGHT_ENGINE_CODE("5")
void gategeneralsse2(float* d, const float* key, double* g, const float* weights, double threshold, double attack,
                     double release, float transients, float rest) noexcept
{
    const __m128d c = _mm_set1_pd(threshold), at = _mm_set1_pd(attack), rl = _mm_set1_pd(release);
    const __m128 tr = _mm_set1_ps(transients), rs = _mm_set1_ps(rest), one = _mm_set1_ps(1.0f);
    for (int b = 0; b < bins; b += 4)
    {
        float* p = d + 2 * b;
        double* q = g + b;
        const __m128 v0 = _mm_loadu_ps(p);     // re0 im0 re1 im1
        const __m128 v1 = _mm_loadu_ps(p + 4); // re2 im2 re3 im3
        const __m128 k0 = _mm_loadu_ps(key + 2 * b);
        const __m128 k1 = _mm_loadu_ps(key + 2 * b + 4);
        const __m128 s0 = _mm_mul_ps(k0, k0);
        const __m128 s1 = _mm_mul_ps(k1, k1);
        const __m128 re2 = _mm_shuffle_ps(s0, s1, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 im2 = _mm_shuffle_ps(s0, s1, _MM_SHUFFLE(3, 1, 3, 1));
        const __m128 m = _mm_mul_ps(_mm_loadu_ps(weights + b), _mm_sqrt_ps(_mm_add_ps(re2, im2)));

        const __m128d n0 = stepsse2(_mm_cvtps_pd(m), _mm_loadu_pd(q), c, at, rl);
        const __m128d n1 = stepsse2(_mm_cvtps_pd(_mm_movehl_ps(m, m)), _mm_loadu_pd(q + 2), c, at, rl);
        _mm_storeu_pd(q, n0);
        _mm_storeu_pd(q + 2, n1);

        const __m128 gf = _mm_movelh_ps(_mm_cvtpd_ps(n0), _mm_cvtpd_ps(n1));
        const __m128 gain = _mm_add_ps(_mm_mul_ps(gf, tr), _mm_mul_ps(_mm_sub_ps(one, gf), rs));
        _mm_storeu_ps(p, _mm_mul_ps(v0, _mm_unpacklo_ps(gain, gain)));
        _mm_storeu_ps(p + 4, _mm_mul_ps(v1, _mm_unpackhi_ps(gain, gain)));
    }
}

// With an instant attack, in one pass as gateavx2 explains; zero for a threshold of 0.
__attribute__((always_inline)) inline void gateinstantsse2(float* d, const float* key, double* g, const float* weights,
                                                           float below, double release, float transients, float rest,
                                                           bool zero) noexcept
{
    const __m128 one = _mm_set1_ps(1.0f);
    const powerbounds bounds = boundsof(below);
    const __m128 none = _mm_setzero_ps(), small = _mm_set1_ps(smallweight);
    const __m128 c = _mm_set1_ps(below);
    const __m128 low = _mm_set1_ps(bounds.low), high = _mm_set1_ps(bounds.high);
    const __m128d rl = _mm_set1_pd(release), snap = _mm_set1_pd(0.00001), ones = _mm_set1_pd(1.0);
    const __m128 tr = _mm_set1_ps(transients), rs = _mm_set1_ps(rest);
    // The gain of an open bin, with the operations below on a gate value of 1.
    const __m128 opengain = _mm_add_ps(_mm_mul_ps(one, tr), _mm_mul_ps(_mm_sub_ps(one, one), rs));
    for (int b = 0; b < bins; b += 4)
    {
        float* p = d + 2 * b;
        const __m128 v0 = _mm_loadu_ps(p); // re0 im0 re1 im1
        const __m128 v1 = _mm_loadu_ps(p + 4);
        const __m128 k0 = _mm_loadu_ps(key + 2 * b);
        const __m128 k1 = _mm_loadu_ps(key + 2 * b + 4);
        const __m128 s0 = _mm_mul_ps(k0, k0);
        const __m128 s1 = _mm_mul_ps(k1, k1);
        const __m128 power = _mm_add_ps(_mm_shuffle_ps(s0, s1, _MM_SHUFFLE(2, 0, 2, 0)),
                                        _mm_shuffle_ps(s0, s1, _MM_SHUFFLE(3, 1, 3, 1)));
        const __m128 w = _mm_loadu_ps(weights + b);
        __m128 above, under;
        if (zero)
        {
            above = _mm_and_ps(_mm_cmpgt_ps(power, none), _mm_cmpge_ps(w, small));
            under = _mm_or_ps(_mm_cmpeq_ps(power, none), _mm_cmpeq_ps(w, none));
        }
        else
        {
            const __m128 q = _mm_mul_ps(power, _mm_mul_ps(w, w));
            above = _mm_cmpgt_ps(q, high);
            under = _mm_cmplt_ps(q, low);
        }
        if (_mm_movemask_ps(_mm_or_ps(above, under)) != 0xF)
            above = _mm_cmpgt_ps(_mm_mul_ps(w, _mm_sqrt_ps(power)), c);
        double* r = g + b;
        if (_mm_movemask_ps(above) == 0xF)
        {
            // Every bin of the group open: the code below would make each gate value the larger
            // of 1 and its value times the release, which is 1 (no gate value is above 1).
            _mm_storeu_pd(r, ones);
            _mm_storeu_pd(r + 2, ones);
            _mm_storeu_ps(p, _mm_mul_ps(v0, opengain));
            _mm_storeu_ps(p + 4, _mm_mul_ps(v1, opengain));
            continue;
        }
        const __m128 t = _mm_and_ps(above, one);
        __m128d x0 = _mm_mul_pd(_mm_loadu_pd(r), rl);
        __m128d x1 = _mm_mul_pd(_mm_loadu_pd(r + 2), rl);
        x0 = _mm_andnot_pd(_mm_cmple_pd(x0, snap), x0);
        x1 = _mm_andnot_pd(_mm_cmple_pd(x1, snap), x1);
        const __m128d n0 = _mm_max_pd(x0, _mm_cvtps_pd(t));
        const __m128d n1 = _mm_max_pd(x1, _mm_cvtps_pd(_mm_movehl_ps(t, t)));
        _mm_storeu_pd(r, n0);
        _mm_storeu_pd(r + 2, n1);

        const __m128 f = _mm_movelh_ps(_mm_cvtpd_ps(n0), _mm_cvtpd_ps(n1));
        const __m128 gain = _mm_add_ps(_mm_mul_ps(f, tr), _mm_mul_ps(_mm_sub_ps(one, f), rs));
        _mm_storeu_ps(p, _mm_mul_ps(v0, _mm_unpacklo_ps(gain, gain)));
        _mm_storeu_ps(p + 4, _mm_mul_ps(v1, _mm_unpackhi_ps(gain, gain)));
    }
}

FRAMEWRIGHT_ENGINE_CODE("5")
void gatesse2(float* d, const float* key, double* g, const float* weights, double threshold, double attack,
              double release, float transients, float rest) noexcept
{
    if (attack != 0.0)
    {
        gategeneralsse2(d, key, g, weights, threshold, attack, release, transients, rest);
        return;
    }
    const float below = floatbelow(threshold);
    if (below == 0.0f)
        gateinstantsse2(d, key, g, weights, below, release, transients, rest, true);
    else
        gateinstantsse2(d, key, g, weights, below, release, transients, rest, false);
}

FRAMEWRIGHT_ENGINE_CODE("2") float sumsse2(const float* x, int n) noexcept
{
    __m128 low = _mm_setzero_ps(), high = _mm_setzero_ps();
    int j = 0;
    for (; j + 8 <= n; j += 8)
    {
        const __m128 u = _mm_loadu_ps(x + j);
        const __m128 v = _mm_loadu_ps(x + j + 4);
        low = _mm_add_ps(low, _mm_mul_ps(u, u));
        high = _mm_add_ps(high, _mm_mul_ps(v, v));
    }
    alignas(16) float part[8];
    _mm_store_ps(part, low);
    _mm_store_ps(part + 4, high);
    return finishsum(part, x, j, n);
}

const enginekernels sse2set{ stepsse2, gatesse2, sumsse2, splitplain, "sse2" };

#if FERNHOLLOW_KERNEL_DISPATCH
//==============================================================================
// AVX2: eight floats or four doubles at a time.

FRAMEWRIGHT_ENGINE_CODE("2")
__attribute__((target("avx2"))) void stepavx2(float* __restrict x, float* __restrict first, float* __restrict second,
                                              const float* __restrict F, const float* __restrict G,
                                              const float* __restrict w, const float* __restrict wb, int run) noexcept
{
    const __m256 k = _mm256_set1_ps(unscale);
    int j = 0;
    for (; j + 8 <= run; j += 8)
    {
        const __m256 v = _mm256_loadu_ps(x + j), a = _mm256_loadu_ps(w + j), b = _mm256_loadu_ps(wb + j);
        _mm256_storeu_ps(first + j, _mm256_mul_ps(v, a));
        _mm256_storeu_ps(second + j, _mm256_mul_ps(v, b));
        const __m256 y =
            _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(F + j), a), _mm256_mul_ps(_mm256_loadu_ps(G + j), b));
        _mm256_storeu_ps(x + j, _mm256_mul_ps(y, k));
    }
    // The compiler clears the upper halves when an AVX function returns, but not before a tail
    // call: without this the engine returned to the host with them in use, and SSE code (the
    // host's, and the transforms' SSE passes) then runs at about half speed.
    _mm256_zeroupper();
    stepsse2(x + j, first + j, second + j, F + j, G + j, w + j, wb + j, run - j);
}

__attribute__((target("avx2"))) inline __m256d gatestepavx2(__m256d m, __m256d old, __m256d threshold, __m256d attack,
                                                            __m256d release) noexcept
{
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d t = _mm256_and_pd(_mm256_cmp_pd(m, threshold, _CMP_GT_OQ), one);
    const __m256d a = _mm256_blendv_pd(release, attack, _mm256_cmp_pd(t, old, _CMP_GT_OQ));
    __m256d next = _mm256_min_pd(one, _mm256_add_pd(t, _mm256_mul_pd(_mm256_sub_pd(old, t), a)));
    next = _mm256_andnot_pd(_mm256_cmp_pd(next, _mm256_set1_pd(0.00001), _CMP_LE_OQ), next);
    return next;
}

// The general form, for an attack other than 0 (which this product never has).
FRAMEWRIGHT_ENGINE_CODE("5")
__attribute__((target("avx2"))) void gategeneralavx2(float* d, const float* key, double* g, const float* weights,
                                                     double threshold, double attack, double release, float transients,
                                                     float rest) noexcept
{
    const __m256d c = _mm256_set1_pd(threshold), at = _mm256_set1_pd(attack), rl = _mm256_set1_pd(release);
    const __m256 tr = _mm256_set1_ps(transients), rs = _mm256_set1_ps(rest), one = _mm256_set1_ps(1.0f);
    for (int b = 0; b < bins; b += 8)
    {
        float* p = d + 2 * b;
        double* q = g + b;
        const __m256 v0 = _mm256_loadu_ps(p);     // bins 0..3, re and im
        const __m256 v1 = _mm256_loadu_ps(p + 8); // bins 4..7
        const __m256 k0 = _mm256_loadu_ps(key + 2 * b);
        const __m256 k1 = _mm256_loadu_ps(key + 2 * b + 8);
        // Pairwise sums: bins 0 1 4 5 | 2 3 6 7, then in order.
        const __m256 h = _mm256_hadd_ps(_mm256_mul_ps(k0, k0), _mm256_mul_ps(k1, k1));
        const __m256 power = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(h), 0xD8));
        const __m256 m = _mm256_mul_ps(_mm256_loadu_ps(weights + b), _mm256_sqrt_ps(power));

        const __m256d n0 = gatestepavx2(_mm256_cvtps_pd(_mm256_castps256_ps128(m)), _mm256_loadu_pd(q), c, at, rl);
        const __m256d n1 =
            gatestepavx2(_mm256_cvtps_pd(_mm256_extractf128_ps(m, 1)), _mm256_loadu_pd(q + 4), c, at, rl);
        _mm256_storeu_pd(q, n0);
        _mm256_storeu_pd(q + 4, n1);

        const __m256 gf = _mm256_set_m128(_mm256_cvtpd_ps(n1), _mm256_cvtpd_ps(n0));
        const __m256 gain = _mm256_add_ps(_mm256_mul_ps(gf, tr), _mm256_mul_ps(_mm256_sub_ps(one, gf), rs));
        const __m256 low = _mm256_unpacklo_ps(gain, gain);  // 0 0 1 1 | 4 4 5 5
        const __m256 high = _mm256_unpackhi_ps(gain, gain); // 2 2 3 3 | 6 6 7 7
        _mm256_storeu_ps(p, _mm256_mul_ps(v0, _mm256_permute2f128_ps(low, high, 0x20)));
        _mm256_storeu_ps(p + 8, _mm256_mul_ps(v1, _mm256_permute2f128_ps(low, high, 0x31)));
    }
}

// With an instant attack (as after every reset) a bin above the threshold lands on exactly 1
// and one below it on old × release snapped to 0, the values the general form gives; the
// new value is then the larger of that and t. Most groups of bins lie clearly above or below
// the threshold, where the tilted power decides without a square root; at a threshold of 0
// (zero), the power and the weight decide alone.
__attribute__((target("avx2"), always_inline)) inline void gateinstantavx2(float* d, const float* key, double* g,
                                                                           const float* weights, float below,
                                                                           double release, float transients, float rest,
                                                                           bool zero) noexcept
{
    const __m256 one = _mm256_set1_ps(1.0f);
    const powerbounds bounds = boundsof(below);
    const __m256 none = _mm256_setzero_ps(), small = _mm256_set1_ps(smallweight);
    const __m256 c = _mm256_set1_ps(below);
    const __m256 low = _mm256_set1_ps(bounds.low), high = _mm256_set1_ps(bounds.high);
    const __m256d rl = _mm256_set1_pd(release), snap = _mm256_set1_pd(0.00001), ones = _mm256_set1_pd(1.0);
    const __m256 tr = _mm256_set1_ps(transients), rs = _mm256_set1_ps(rest);
    // The gain of an open bin, with the operations below on a gate value of 1.
    const __m256 opengain = _mm256_add_ps(_mm256_mul_ps(one, tr), _mm256_mul_ps(_mm256_sub_ps(one, one), rs));
    for (int b = 0; b < bins; b += 8)
    {
        float* p = d + 2 * b;
        const __m256 v0 = _mm256_loadu_ps(p);
        const __m256 v1 = _mm256_loadu_ps(p + 8);
        const __m256 k0 = _mm256_loadu_ps(key + 2 * b);
        const __m256 k1 = _mm256_loadu_ps(key + 2 * b + 8);
        const __m256 h = _mm256_hadd_ps(_mm256_mul_ps(k0, k0), _mm256_mul_ps(k1, k1));
        const __m256 power = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(h), 0xD8));
        const __m256 w = _mm256_loadu_ps(weights + b);
        __m256 above, under;
        if (zero)
        {
            above = _mm256_and_ps(_mm256_cmp_ps(power, none, _CMP_GT_OQ), _mm256_cmp_ps(w, small, _CMP_GE_OQ));
            under = _mm256_or_ps(_mm256_cmp_ps(power, none, _CMP_EQ_OQ), _mm256_cmp_ps(w, none, _CMP_EQ_OQ));
        }
        else
        {
            const __m256 q = _mm256_mul_ps(power, _mm256_mul_ps(w, w));
            above = _mm256_cmp_ps(q, high, _CMP_GT_OQ);
            under = _mm256_cmp_ps(q, low, _CMP_LT_OQ);
        }
        if (_mm256_movemask_ps(_mm256_or_ps(above, under)) != 0xFF)
            above = _mm256_cmp_ps(_mm256_mul_ps(w, _mm256_sqrt_ps(power)), c, _CMP_GT_OQ);
        double* r = g + b;
        if (_mm256_movemask_ps(above) == 0xFF)
        {
            // Every bin of the group open: the code below would make each gate value the larger
            // of 1 and its value times the release, which is 1 (no gate value is above 1).
            _mm256_storeu_pd(r, ones);
            _mm256_storeu_pd(r + 4, ones);
            _mm256_storeu_ps(p, _mm256_mul_ps(v0, opengain));
            _mm256_storeu_ps(p + 8, _mm256_mul_ps(v1, opengain));
            continue;
        }
        const __m256 t = _mm256_and_ps(above, one);
        __m256d x0 = _mm256_mul_pd(_mm256_loadu_pd(r), rl);
        __m256d x1 = _mm256_mul_pd(_mm256_loadu_pd(r + 4), rl);
        x0 = _mm256_andnot_pd(_mm256_cmp_pd(x0, snap, _CMP_LE_OQ), x0);
        x1 = _mm256_andnot_pd(_mm256_cmp_pd(x1, snap, _CMP_LE_OQ), x1);
        const __m256d n0 = _mm256_max_pd(x0, _mm256_cvtps_pd(_mm256_castps256_ps128(t)));
        const __m256d n1 = _mm256_max_pd(x1, _mm256_cvtps_pd(_mm256_extractf128_ps(t, 1)));
        _mm256_storeu_pd(r, n0);
        _mm256_storeu_pd(r + 4, n1);

        const __m256 f = _mm256_set_m128(_mm256_cvtpd_ps(n1), _mm256_cvtpd_ps(n0));
        const __m256 gain = _mm256_add_ps(_mm256_mul_ps(f, tr), _mm256_mul_ps(_mm256_sub_ps(one, f), rs));
        const __m256 lo = _mm256_unpacklo_ps(gain, gain); // 0 0 1 1 | 4 4 5 5
        const __m256 hi = _mm256_unpackhi_ps(gain, gain); // 2 2 3 3 | 6 6 7 7
        _mm256_storeu_ps(p, _mm256_mul_ps(v0, _mm256_permute2f128_ps(lo, hi, 0x20)));
        _mm256_storeu_ps(p + 8, _mm256_mul_ps(v1, _mm256_permute2f128_ps(lo, hi, 0x31)));
    }
}

FRAMEWRIGHT_ENGINE_CODE("5")
__attribute__((target("avx2"))) void gateavx2(float* d, const float* key, double* g, const float* weights,
                                              double threshold, double attack, double release, float transients,
                                              float rest) noexcept
{
    if (attack != 0.0)
    {
        gategeneralavx2(d, key, g, weights, threshold, attack, release, transients, rest);
        return;
    }
    const float below = floatbelow(threshold);
    if (below == 0.0f)
        gateinstantavx2(d, key, g, weights, below, release, transients, rest, true);
    else
        gateinstantavx2(d, key, g, weights, below, release, transients, rest, false);
}

FRAMEWRIGHT_ENGINE_CODE("2") __attribute__((target("avx2"))) float sumavx2(const float* x, int n) noexcept
{
    __m256 sum = _mm256_setzero_ps();
    int j = 0;
    for (; j + 8 <= n; j += 8)
    {
        const __m256 v = _mm256_loadu_ps(x + j);
        sum = _mm256_add_ps(sum, _mm256_mul_ps(v, v));
    }
    alignas(32) float part[8];
    _mm256_store_ps(part, sum);
    return finishsum(part, x, j, n);
}

const enginekernels avx2set{ stepavx2, gateavx2, sumavx2, splitplain, "avx2" };

//==============================================================================
// AVX-512 (F): sixteen floats or eight doubles at a time, with mask registers and two-source
// permutes in place of the shuffles of the AVX2 set.

FRAMEWRIGHT_ENGINE_CODE("2")
__attribute__((target("avx512f"))) void stepavx512(float* __restrict x, float* __restrict first,
                                                   float* __restrict second, const float* __restrict F,
                                                   const float* __restrict G, const float* __restrict w,
                                                   const float* __restrict wb, int run) noexcept
{
    const __m512 k = _mm512_set1_ps(unscale);
    int j = 0;
    for (; j + 16 <= run; j += 16)
    {
        const __m512 v = _mm512_loadu_ps(x + j), a = _mm512_loadu_ps(w + j), b = _mm512_loadu_ps(wb + j);
        _mm512_storeu_ps(first + j, _mm512_mul_ps(v, a));
        _mm512_storeu_ps(second + j, _mm512_mul_ps(v, b));
        const __m512 y =
            _mm512_add_ps(_mm512_mul_ps(_mm512_loadu_ps(F + j), a), _mm512_mul_ps(_mm512_loadu_ps(G + j), b));
        _mm512_storeu_ps(x + j, _mm512_mul_ps(y, k));
    }
    stepavx2(x + j, first + j, second + j, F + j, G + j, w + j, wb + j, run - j);
}

// The instant-attack form of gateavx2, for a threshold of 0 (zero) or any other.
__attribute__((target("avx512f"), always_inline)) inline void gateinstantavx512(float* d, const float* key, double* g,
                                                                                const float* weights, float below,
                                                                                double release, float transients,
                                                                                float rest, bool zero) noexcept
{
    const __m512 one = _mm512_set1_ps(1.0f);
    const powerbounds bounds = boundsof(below);
    const __m512 none = _mm512_setzero_ps(), small = _mm512_set1_ps(smallweight);
    const __m512 c = _mm512_set1_ps(below);
    const __m512 low = _mm512_set1_ps(bounds.low), high = _mm512_set1_ps(bounds.high);
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    const __m512d rl = _mm512_set1_pd(release), snap = _mm512_set1_pd(0.00001);
    const __m512d ones = _mm512_set1_pd(1.0);
    const __m512 tr = _mm512_set1_ps(transients), rs = _mm512_set1_ps(rest);
    // The gain of an open bin, with the operations below on a gate value of 1.
    const __m512 opengain = _mm512_add_ps(_mm512_mul_ps(one, tr), _mm512_mul_ps(_mm512_sub_ps(one, one), rs));
    const __m512i lowpairs = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
    const __m512i highpairs = _mm512_setr_epi32(8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15);
    for (int b = 0; b < bins; b += 16)
    {
        float* p = d + 2 * b;
        const __m512 v0 = _mm512_loadu_ps(p);      // bins 0..7, re and im
        const __m512 v1 = _mm512_loadu_ps(p + 16); // bins 8..15
        const __m512 k0 = _mm512_loadu_ps(key + 2 * b);
        const __m512 k1 = _mm512_loadu_ps(key + 2 * b + 16);
        const __m512 s0 = _mm512_mul_ps(k0, k0);
        const __m512 s1 = _mm512_mul_ps(k1, k1);
        const __m512 power = _mm512_add_ps(_mm512_permutex2var_ps(s0, even, s1), _mm512_permutex2var_ps(s0, odd, s1));
        const __m512 w = _mm512_loadu_ps(weights + b);
        __mmask16 above, under;
        if (zero)
        {
            above = _mm512_mask_cmp_ps_mask(_mm512_cmp_ps_mask(power, none, _CMP_GT_OQ), w, small, _CMP_GE_OQ);
            under = _mm512_cmp_ps_mask(power, none, _CMP_EQ_OQ) | _mm512_cmp_ps_mask(w, none, _CMP_EQ_OQ);
        }
        else
        {
            const __m512 q = _mm512_mul_ps(power, _mm512_mul_ps(w, w));
            above = _mm512_cmp_ps_mask(q, high, _CMP_GT_OQ);
            under = _mm512_cmp_ps_mask(q, low, _CMP_LT_OQ);
        }
        if ((__mmask16) (above | under) != 0xFFFF)
            above = _mm512_cmp_ps_mask(_mm512_mul_ps(w, _mm512_sqrt_ps(power)), c, _CMP_GT_OQ);

        double* r = g + b;
        if (above == 0xFFFF)
        {
            // Every bin of the group open (at a threshold of 0, any bin with sound): the gate
            // values are 1 whatever they were, and every bin takes the gain of an open one.
            _mm512_storeu_pd(r, ones);
            _mm512_storeu_pd(r + 8, ones);
            _mm512_storeu_ps(p, _mm512_mul_ps(v0, opengain));
            _mm512_storeu_ps(p + 16, _mm512_mul_ps(v1, opengain));
            continue;
        }
        __m512d x0 = _mm512_mul_pd(_mm512_loadu_pd(r), rl);
        __m512d x1 = _mm512_mul_pd(_mm512_loadu_pd(r + 8), rl);
        x0 = _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(x0, snap, _CMP_NLE_UQ), x0);
        x1 = _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(x1, snap, _CMP_NLE_UQ), x1);
        const __m512d n0 = _mm512_mask_mov_pd(x0, (__mmask8) above, ones);
        const __m512d n1 = _mm512_mask_mov_pd(x1, (__mmask8) (above >> 8), ones);
        _mm512_storeu_pd(r, n0);
        _mm512_storeu_pd(r + 8, n1);

        const __m512 f = _mm512_castpd_ps(_mm512_insertf64x4(
            _mm512_castpd256_pd512(_mm256_castps_pd(_mm512_cvtpd_ps(n0))), _mm256_castps_pd(_mm512_cvtpd_ps(n1)), 1));
        const __m512 gain = _mm512_add_ps(_mm512_mul_ps(f, tr), _mm512_mul_ps(_mm512_sub_ps(one, f), rs));
        _mm512_storeu_ps(p, _mm512_mul_ps(v0, _mm512_permutexvar_ps(lowpairs, gain)));
        _mm512_storeu_ps(p + 16, _mm512_mul_ps(v1, _mm512_permutexvar_ps(highpairs, gain)));
    }
}

FRAMEWRIGHT_ENGINE_CODE("5")
__attribute__((target("avx512f"))) void gateavx512(float* d, const float* key, double* g, const float* weights,
                                                   double threshold, double attack, double release, float transients,
                                                   float rest) noexcept
{
    if (attack != 0.0)
    {
        gategeneralavx2(d, key, g, weights, threshold, attack, release, transients, rest);
        return;
    }
    const float below = floatbelow(threshold);
    if (below == 0.0f)
        gateinstantavx512(d, key, g, weights, below, release, transients, rest, true);
    else
        gateinstantavx512(d, key, g, weights, below, release, transients, rest, false);
}

// The meter keeps the AVX2 loop: its eight partial sums are what every set adds up.
const enginekernels avx512set{ stepavx512, gateavx512, sumavx2, splitplain, "avx512" };

bool hasavx2() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

// AVX-512F is all the set uses; VBMI2 is asked for as well to leave out the first processors
// with AVX-512 (Intel's Skylake and Cascade Lake server parts), which lower their clock for
// 512-bit work and would slow down everything else the host runs; from Ice Lake and Zen 4 on
// every processor with AVX-512 has VBMI2 and runs it at full speed.
bool hasavx512() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vbmi2");
}
#endif
#endif
}

const enginekernels& enginekernels::plain() noexcept
{
    return plainset;
}

const enginekernels& enginekernels::best() noexcept
{
#if FERNHOLLOW_X86 && FERNHOLLOW_KERNEL_DISPATCH
    static const enginekernels& chosen = hasavx512() ? avx512set : hasavx2() ? avx2set : sse2set;
    return chosen;
#elif FERNHOLLOW_X86
    return sse2set;
#else
    return plainset;
#endif
}

const enginekernels* const* enginekernels::available() noexcept
{
#if FERNHOLLOW_X86 && FERNHOLLOW_KERNEL_DISPATCH
    static const enginekernels* const all[] = { &plainset, &sse2set, &avx2set, &avx512set, nullptr };
    static const enginekernels* const upto2[] = { &plainset, &sse2set, &avx2set, nullptr };
    static const enginekernels* const baseline[] = { &plainset, &sse2set, nullptr };
    return hasavx512() ? all : hasavx2() ? upto2 : baseline;
#elif FERNHOLLOW_X86
    static const enginekernels* const sets[] = { &plainset, &sse2set, nullptr };
    return sets;
#else
    static const enginekernels* const sets[] = { &plainset, nullptr };
    return sets;
#endif
}
