#include "visfield.h"

#include "vistables.h"

// Built with -ffp-contract=off (plugin/CMakeLists.txt), as perlin.cpp: a multiply and an add
// written apart must stay apart, or the vector set would round differently from the plain one.

#if defined(__x86_64__) && defined(__SSE2__)
#define FERNHOLLOW_VIS_X86 1
#include <immintrin.h>
#else
#define FERNHOLLOW_VIS_X86 0
#endif

// No check of the processor under ThreadSanitizer, as in the engine's kernels: the portable
// set runs there.
#if defined(__SANITIZE_THREAD__)
#define FERNHOLLOW_VIS_DISPATCH 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FERNHOLLOW_VIS_DISPATCH 0
#endif
#endif
#ifndef FERNHOLLOW_VIS_DISPATCH
#define FERNHOLLOW_VIS_DISPATCH FERNHOLLOW_VIS_X86
#endif

namespace
{
using textgrid::cells;
using textgrid::columns;
using textgrid::rows;

//==============================================================================
// The plain form: the definition of every set's picture.

void drawplain(const perlin& noise, textgrid::grid& grid, float bias, float loud_time, float steady_time)
{
    for (int i = 0; i < rows; ++i)
    {
        for (int j = 0; j < columns; ++j)
        {
            const int cell = columns * i + j;
            if (grid.colours[cell] != textgrid::visualiser)
                continue;
            int pattern = 0;
            for (int k = 0; k < 8; ++k)
            {
                const float x = ((float) j + 0.25f * (float) (k % 4)) / 24.0f;
                const float y = ((float) i + 0.25f * (float) (k % 2) + 0.5f * (float) (k / 4)) / 24.0f;
                // Two slow layers warp the coordinates of the third.
                const float warpx = noise.noise(-0.15f * x, -0.15f * y, loud_time);
                const float warpy = noise.noise(-0.15f * y, -0.15f * x, loud_time);
                const float field = noise.noise(5.0f * warpx + 0.2f * x, 0.2f * y + 5.0f * warpy, steady_time);
                if ((float) thresholds[8 * cell + k] / 256.0f + bias + field + 0.5f > 1.0f)
                    pattern |= 1 << k;
            }
            grid.chars[cell] = glyph_map[pattern];
        }
    }
}

void noiseplain(const perlin& noise, const float* x, const float* y, float z, float* out, int count)
{
    for (int n = 0; n < count; ++n)
        out[n] = noise.noise(x[n], y[n], z);
}

//==============================================================================
// What the faster sets share.

// The sample coordinates as the plain form computes them: x by column and sample, y by row
// and sample. Both are a multiple of 0.25 over 24, so x of column c, sample k equals y of row
// c, sample mirror[k]: the point mirrored across the diagonal.
struct samplecoordinates
{
    alignas(64) float x[columns][8];
    alignas(64) float y[rows][8];
};

const samplecoordinates& coordinates()
{
    static const samplecoordinates c = [] {
        samplecoordinates s{};
        for (int j = 0; j < columns; ++j)
            for (int k = 0; k < 8; ++k)
                s.x[j][k] = ((float) j + 0.25f * (float) (k % 4)) / 24.0f;
        for (int i = 0; i < rows; ++i)
            for (int k = 0; k < 8; ++k)
                s.y[i][k] = ((float) i + 0.25f * (float) (k % 2) + 0.5f * (float) (k / 4)) / 24.0f;
        return s;
    }();
    return c;
}

// Sample k of cell (i, j) mirrored across the diagonal is sample mirror[k] of cell (j, i), so
// the second warp layer there (noise at (-0.15 y, -0.15 x)) is the first one here.
constexpr int mirror[8] = { 0, 1, 4, 5, 2, 3, 6, 7 };

// The portable set: the plain form's arithmetic, with each warp value computed once.
void drawshared(const perlin& noise, textgrid::grid& grid, float bias, float loud_time, float steady_time)
{
    const auto& c = coordinates();
    float warp[cells * 8];
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < columns; ++j)
            for (int k = 0; k < 8; ++k)
                warp[8 * (columns * i + j) + k] = noise.noise(-0.15f * c.x[j][k], -0.15f * c.y[i][k], loud_time);

    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < columns; ++j)
        {
            const int cell = columns * i + j;
            if (grid.colours[cell] != textgrid::visualiser)
                continue;
            const float* warpx = warp + 8 * cell;
            const float* across = warp + 8 * (columns * j + i);
            int pattern = 0;
            for (int k = 0; k < 8; ++k)
            {
                const float x = c.x[j][k], y = c.y[i][k];
                const float warpy = across[mirror[k]];
                const float field = noise.noise(5.0f * warpx[k] + 0.2f * x, 0.2f * y + 5.0f * warpy, steady_time);
                if ((float) thresholds[8 * cell + k] / 256.0f + bias + field + 0.5f > 1.0f)
                    pattern |= 1 << k;
            }
            grid.chars[cell] = glyph_map[pattern];
        }
}

const visfield::kernels plainset{ drawplain, noiseplain, "plain" };
const visfield::kernels sharedset{ drawshared, noiseplain, "shared" };

//==============================================================================
// AVX2: eight samples at once, one cell per vector. The hashes of all four corners of eight
// samples are one vector of bytes, looked up in the permutation by byte shuffles (gathers are
// slower on many processors).

#if FERNHOLLOW_VIS_X86 && FERNHOLLOW_VIS_DISPATCH

constexpr float skew = 1.0f / 3.0f;
constexpr float unskew = 1.0f / 6.0f;

// The gradient components as floats, split into entries 0..7 and 8..15 for the permutes.
struct gradienttables
{
    alignas(64) float g[3][16];
};

const gradienttables& gradientfloats()
{
    static const gradienttables t = [] {
        gradienttables s{};
        for (int h = 0; h < 16; ++h)
            for (int a = 0; a < 3; ++a)
                s.g[a][h] = (float) perlin::gradients[h][a];
        return s;
    }();
    return t;
}

struct avx2context
{
    // The permutation in sixteen pieces of sixteen, each in both halves.
    __m256i pieces[16];
    __m256 glo[3], ghi[3];
};

__attribute__((target("avx2"))) inline __m256i floor8(__m256 x)
{
    const __m256i i = _mm256_cvttps_epi32(x);
    const __m256 below = _mm256_cmp_ps(x, _mm256_cvtepi32_ps(i), _CMP_LT_OQ);
    return _mm256_add_epi32(i, _mm256_castps_si256(below));
}

// The low bytes of four vectors of ints, in one vector of bytes: in each 128-bit half, a's
// four in bytes 0..3, b's in 4..7, c's in 8..11 and d's in 12..15. Byte arithmetic on them wraps
// as the lookups' & 255 does.
__attribute__((target("avx2"))) inline __m256i bytes4(__m256i a, __m256i b, __m256i c, __m256i d)
{
    const __m256i low = _mm256_set1_epi32(255);
    return _mm256_packus_epi16(_mm256_packus_epi32(_mm256_and_si256(a, low), _mm256_and_si256(b, low)),
                               _mm256_packus_epi32(_mm256_and_si256(c, low), _mm256_and_si256(d, low)));
}

// Vector q of those back as ints.
__attribute__((target("avx2"))) inline __m256i unbyte(__m256i v, int q)
{
    const char z = -128;
    const char b = (char) (4 * q);
    return _mm256_shuffle_epi8(v, _mm256_setr_epi8(b, z, z, z, (char) (b + 1), z, z, z, (char) (b + 2), z, z, z,
                                                   (char) (b + 3), z, z, z, b, z, z, z, (char) (b + 1), z, z, z,
                                                   (char) (b + 2), z, z, z, (char) (b + 3), z, z, z));
}

// Entry index of the permutation, byte by byte: the low four bits pick within each piece (one
// shuffle a piece), the high four among the pieces (a tree of blends, bit 4 first).
__attribute__((target("avx2"))) inline __m256i lookup32(const avx2context& c, __m256i index)
{
    const __m256i within = _mm256_and_si256(index, _mm256_set1_epi8(15));
    __m256i r[16];
    for (int q = 0; q < 16; ++q)
        r[q] = _mm256_shuffle_epi8(c.pieces[q], within);
    // Blends look at each byte's top bit: shifting by 7 - bit moves that bit there.
    const __m256i bit4 = _mm256_slli_epi16(index, 3), bit5 = _mm256_slli_epi16(index, 2),
                  bit6 = _mm256_slli_epi16(index, 1);
    for (int q = 0; q < 8; ++q)
        r[q] = _mm256_blendv_epi8(r[2 * q], r[2 * q + 1], bit4);
    for (int q = 0; q < 4; ++q)
        r[q] = _mm256_blendv_epi8(r[2 * q], r[2 * q + 1], bit5);
    for (int q = 0; q < 2; ++q)
        r[q] = _mm256_blendv_epi8(r[2 * q], r[2 * q + 1], bit6);
    return _mm256_blendv_epi8(r[0], r[1], index);
}

// corner() of perlin.cpp, lane by lane.
__attribute__((target("avx2"))) inline __m256 corner8(const avx2context& c, __m256i h, __m256 x, __m256 y, __m256 z)
{
    __m256 t = _mm256_sub_ps(_mm256_set1_ps(0.6f), _mm256_mul_ps(x, x));
    t = _mm256_sub_ps(t, _mm256_mul_ps(y, y));
    t = _mm256_sub_ps(t, _mm256_mul_ps(z, z));
    const __m256 outside = _mm256_cmp_ps(t, _mm256_setzero_ps(), _CMP_LT_OQ);
    t = _mm256_mul_ps(t, t);

    // Entry h of the gradients: h & 7 picks within a half, bit 3 (moved to the sign) the half.
    const __m256 upper = _mm256_castsi256_ps(_mm256_slli_epi32(h, 28));
    __m256 g[3];
    for (int a = 0; a < 3; ++a)
        g[a] = _mm256_blendv_ps(_mm256_permutevar8x32_ps(c.glo[a], h), _mm256_permutevar8x32_ps(c.ghi[a], h), upper);
    const __m256 dot =
        _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(g[0], x), _mm256_mul_ps(g[1], y)), _mm256_mul_ps(g[2], z));
    return _mm256_andnot_ps(outside, _mm256_mul_ps(_mm256_mul_ps(t, t), dot));
}

// v - (float) bit + add, with the bit as a mask.
__attribute__((target("avx2"))) inline __m256 offset(__m256 v, __m256 mask, float add)
{
    return _mm256_add_ps(_mm256_sub_ps(v, _mm256_and_ps(mask, _mm256_set1_ps(1.0f))), _mm256_set1_ps(add));
}

// v + bit, with the bit as a mask (-1 when set).
__attribute__((target("avx2"))) inline __m256i step(__m256i v, __m256 mask)
{
    return _mm256_sub_epi32(v, _mm256_castps_si256(mask));
}

// perlin::noise, lane by lane: the tetrahedron picked by masks instead of branches (the same
// corners for every order of the offsets).
__attribute__((target("avx2"))) inline __m256 noise8(const avx2context& c, __m256 x, __m256 y, __m256 z)
{
    const __m256 s = _mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(x, y), z), _mm256_set1_ps(skew));
    const __m256i i = floor8(_mm256_add_ps(x, s));
    const __m256i j = floor8(_mm256_add_ps(y, s));
    const __m256i k = floor8(_mm256_add_ps(z, s));
    const __m256 t =
        _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_add_epi32(i, j), k)), _mm256_set1_ps(unskew));
    const __m256 x0 = _mm256_sub_ps(x, _mm256_sub_ps(_mm256_cvtepi32_ps(i), t));
    const __m256 y0 = _mm256_sub_ps(y, _mm256_sub_ps(_mm256_cvtepi32_ps(j), t));
    const __m256 z0 = _mm256_sub_ps(z, _mm256_sub_ps(_mm256_cvtepi32_ps(k), t));

    const __m256 xy = _mm256_cmp_ps(x0, y0, _CMP_GE_OQ);
    const __m256 yz = _mm256_cmp_ps(y0, z0, _CMP_GE_OQ);
    const __m256 xz = _mm256_cmp_ps(x0, z0, _CMP_GE_OQ);
    const __m256 i1 = _mm256_and_ps(xy, xz);
    const __m256 j1 = _mm256_andnot_ps(xy, yz);
    const __m256 k1 = _mm256_andnot_ps(_mm256_or_ps(yz, xz), _mm256_castsi256_ps(_mm256_set1_epi32(-1)));
    const __m256 i2 = _mm256_or_ps(xy, xz);
    const __m256 j2 = _mm256_or_ps(_mm256_andnot_ps(xy, _mm256_castsi256_ps(_mm256_set1_epi32(-1))), yz);
    const __m256 k2 = _mm256_andnot_ps(_mm256_and_ps(yz, xz), _mm256_castsi256_ps(_mm256_set1_epi32(-1)));

    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 x1 = offset(x0, i1, unskew), y1 = offset(y0, j1, unskew), z1 = offset(z0, k1, unskew);
    const __m256 x2 = offset(x0, i2, 2.0f * unskew), y2 = offset(y0, j2, 2.0f * unskew),
                 z2 = offset(z0, k2, 2.0f * unskew);
    const __m256 x3 = _mm256_add_ps(_mm256_sub_ps(x0, one), _mm256_set1_ps(3.0f * unskew));
    const __m256 y3 = _mm256_add_ps(_mm256_sub_ps(y0, one), _mm256_set1_ps(3.0f * unskew));
    const __m256 z3 = _mm256_add_ps(_mm256_sub_ps(z0, one), _mm256_set1_ps(3.0f * unskew));

    // The four corners' hashes, all at once.
    const __m256i ones = _mm256_set1_epi32(1);
    const __m256i ci = bytes4(i, step(i, i1), step(i, i2), _mm256_add_epi32(i, ones));
    const __m256i cj = bytes4(j, step(j, j1), step(j, j2), _mm256_add_epi32(j, ones));
    const __m256i ck = bytes4(k, step(k, k1), step(k, k2), _mm256_add_epi32(k, ones));
    __m256i h = lookup32(c, ck);
    h = lookup32(c, _mm256_add_epi8(cj, h));
    h = lookup32(c, _mm256_add_epi8(ci, h));
    h = _mm256_and_si256(h, _mm256_set1_epi8(15));
    const __m256i h0 = unbyte(h, 0), h1 = unbyte(h, 1), h2 = unbyte(h, 2), h3 = unbyte(h, 3);

    const __m256 n = _mm256_add_ps(
        _mm256_add_ps(_mm256_add_ps(corner8(c, h0, x0, y0, z0), corner8(c, h1, x1, y1, z1)), corner8(c, h2, x2, y2, z2)),
        corner8(c, h3, x3, y3, z3));
    return _mm256_mul_ps(_mm256_set1_ps(32.0f), n);
}

__attribute__((target("avx2"))) void prepare(avx2context& c, const perlin& noise)
{
    for (int q = 0; q < 16; ++q)
        c.pieces[q] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(noise.perm + 16 * q)));
    const auto& g = gradientfloats();
    for (int a = 0; a < 3; ++a)
    {
        c.glo[a] = _mm256_load_ps(g.g[a]);
        c.ghi[a] = _mm256_load_ps(g.g[a] + 8);
    }
}

__attribute__((target("avx2"))) void noiseavx2(const perlin& noise, const float* x, const float* y, float z,
                                                float* out, int count)
{
    avx2context c;
    prepare(c, noise);
    int n = 0;
    for (; n + 8 <= count; n += 8)
        _mm256_storeu_ps(out + n, noise8(c, _mm256_loadu_ps(x + n), _mm256_loadu_ps(y + n), _mm256_set1_ps(z)));
    if (n < count)
    {
        alignas(32) float xs[8] = {}, ys[8] = {}, result[8];
        for (int m = n; m < count; ++m)
            xs[m - n] = x[m], ys[m - n] = y[m];
        _mm256_store_ps(result, noise8(c, _mm256_load_ps(xs), _mm256_load_ps(ys), _mm256_set1_ps(z)));
        for (int m = n; m < count; ++m)
            out[m] = result[m - n];
    }
}

__attribute__((target("avx2"))) void drawavx2(const perlin& noise, textgrid::grid& grid, float bias, float loud_time,
                                               float steady_time)
{
    avx2context c;
    prepare(c, noise);
    const auto& at = coordinates();

    alignas(32) float warp[cells * 8];
    const __m256 loud = _mm256_set1_ps(loud_time);
    const __m256 slow = _mm256_set1_ps(-0.15f);
    for (int i = 0; i < rows; ++i)
    {
        const __m256 y = _mm256_mul_ps(slow, _mm256_load_ps(at.y[i]));
        for (int j = 0; j < columns; ++j)
            _mm256_store_ps(warp + 8 * (columns * i + j),
                            noise8(c, _mm256_mul_ps(slow, _mm256_load_ps(at.x[j])), y, loud));
    }

    const __m256i mirrored = _mm256_setr_epi32(mirror[0], mirror[1], mirror[2], mirror[3], mirror[4], mirror[5],
                                               mirror[6], mirror[7]);
    const __m256 steady = _mm256_set1_ps(steady_time);
    const __m256 five = _mm256_set1_ps(5.0f), fifth = _mm256_set1_ps(0.2f);
    const __m256 biases = _mm256_set1_ps(bias), half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f);
    const __m256 levels = _mm256_set1_ps(256.0f);
    for (int i = 0; i < rows; ++i)
    {
        const __m256 y = _mm256_load_ps(at.y[i]);
        for (int j = 0; j < columns; ++j)
        {
            const int cell = columns * i + j;
            if (grid.colours[cell] != textgrid::visualiser)
                continue;
            const __m256 x = _mm256_load_ps(at.x[j]);
            const __m256 warpx = _mm256_load_ps(warp + 8 * cell);
            const __m256 warpy = _mm256_permutevar8x32_ps(_mm256_load_ps(warp + 8 * (columns * j + i)), mirrored);
            const __m256 field = noise8(c, _mm256_add_ps(_mm256_mul_ps(five, warpx), _mm256_mul_ps(fifth, x)),
                                        _mm256_add_ps(_mm256_mul_ps(fifth, y), _mm256_mul_ps(five, warpy)), steady);
            const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(thresholds + 8 * cell));
            const __m256 threshold = _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)), levels);
            const __m256 level = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(threshold, biases), field), half);
            grid.chars[cell] = glyph_map[_mm256_movemask_ps(_mm256_cmp_ps(level, one, _CMP_GT_OQ))];
        }
    }
}

const visfield::kernels avx2set{ drawavx2, noiseavx2, "avx2" };

bool hasavx2() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

//==============================================================================
// AVX-512: sixteen samples at once, two cells per vector. The hashes of all four corners of
// sixteen samples are one vector of bytes: byte arithmetic wraps as the lookups' & 255 does, and
// a lookup in the 256-entry table is two permutes of bytes and a blend.

#define FERNHOLLOW_AVX512 "avx512f,avx512bw,avx512dq,avx512vbmi"

// GCC 12 takes the undefined pass-through lanes inside its own AVX-512 intrinsics for
// uninitialised variables.
#if defined(__GNUC__) && ! defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

struct avx512context
{
    __m512i perm[4];
    __m512 g[3];
};

__attribute__((target(FERNHOLLOW_AVX512))) inline __m512i floor16(__m512 x)
{
    const __m512i i = _mm512_cvttps_epi32(x);
    const __mmask16 below = _mm512_cmp_ps_mask(x, _mm512_cvtepi32_ps(i), _CMP_LT_OQ);
    return _mm512_mask_sub_epi32(i, below, i, _mm512_set1_epi32(1));
}

// Entry index & 255 of the permutation, byte by byte.
__attribute__((target(FERNHOLLOW_AVX512))) inline __m512i lookup64(const avx512context& c, __m512i index)
{
    const __m512i low = _mm512_permutex2var_epi8(c.perm[0], index, c.perm[1]);
    const __m512i high = _mm512_permutex2var_epi8(c.perm[2], index, c.perm[3]);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(index), low, high);
}

// The low bytes of four vectors of ints, in one vector of bytes (a in bytes 0..15).
__attribute__((target(FERNHOLLOW_AVX512))) inline __m512i bytes4(__m512i a, __m512i b, __m512i c, __m512i d)
{
    __m512i v = _mm512_zextsi128_si512(_mm512_cvtepi32_epi8(a));
    v = _mm512_inserti32x4(v, _mm512_cvtepi32_epi8(b), 1);
    v = _mm512_inserti32x4(v, _mm512_cvtepi32_epi8(c), 2);
    return _mm512_inserti32x4(v, _mm512_cvtepi32_epi8(d), 3);
}

__attribute__((target(FERNHOLLOW_AVX512))) inline __m512 corner16(const avx512context& c, __m512i h, __m512 x,
                                                                   __m512 y, __m512 z)
{
    __m512 t = _mm512_sub_ps(_mm512_set1_ps(0.6f), _mm512_mul_ps(x, x));
    t = _mm512_sub_ps(t, _mm512_mul_ps(y, y));
    t = _mm512_sub_ps(t, _mm512_mul_ps(z, z));
    const __mmask16 inside = _mm512_cmp_ps_mask(t, _mm512_setzero_ps(), _CMP_NLT_UQ);
    t = _mm512_mul_ps(t, t);
    const __m512 dot = _mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(_mm512_permutexvar_ps(h, c.g[0]), x),
                                                   _mm512_mul_ps(_mm512_permutexvar_ps(h, c.g[1]), y)),
                                     _mm512_mul_ps(_mm512_permutexvar_ps(h, c.g[2]), z));
    return _mm512_maskz_mov_ps(inside, _mm512_mul_ps(_mm512_mul_ps(t, t), dot));
}

__attribute__((target(FERNHOLLOW_AVX512))) inline __m512 offset16(__m512 v, __mmask16 bit, float add)
{
    return _mm512_add_ps(_mm512_sub_ps(v, _mm512_maskz_mov_ps(bit, _mm512_set1_ps(1.0f))), _mm512_set1_ps(add));
}

__attribute__((target(FERNHOLLOW_AVX512))) inline __m512i step16(__m512i v, __mmask16 bit)
{
    return _mm512_mask_add_epi32(v, bit, v, _mm512_set1_epi32(1));
}

__attribute__((target(FERNHOLLOW_AVX512))) inline __m512 noise16(const avx512context& c, __m512 x, __m512 y, __m512 z)
{
    const __m512 s = _mm512_mul_ps(_mm512_add_ps(_mm512_add_ps(x, y), z), _mm512_set1_ps(skew));
    const __m512i i = floor16(_mm512_add_ps(x, s));
    const __m512i j = floor16(_mm512_add_ps(y, s));
    const __m512i k = floor16(_mm512_add_ps(z, s));
    const __m512 t =
        _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_add_epi32(_mm512_add_epi32(i, j), k)), _mm512_set1_ps(unskew));
    const __m512 x0 = _mm512_sub_ps(x, _mm512_sub_ps(_mm512_cvtepi32_ps(i), t));
    const __m512 y0 = _mm512_sub_ps(y, _mm512_sub_ps(_mm512_cvtepi32_ps(j), t));
    const __m512 z0 = _mm512_sub_ps(z, _mm512_sub_ps(_mm512_cvtepi32_ps(k), t));

    const __mmask16 xy = _mm512_cmp_ps_mask(x0, y0, _CMP_GE_OQ);
    const __mmask16 yz = _mm512_cmp_ps_mask(y0, z0, _CMP_GE_OQ);
    const __mmask16 xz = _mm512_cmp_ps_mask(x0, z0, _CMP_GE_OQ);
    const __mmask16 i1 = xy & xz, j1 = (__mmask16) (~xy & yz), k1 = (__mmask16) ~(yz | xz);
    const __mmask16 i2 = xy | xz, j2 = (__mmask16) (~xy | yz), k2 = (__mmask16) ~(yz & xz);

    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 x1 = offset16(x0, i1, unskew), y1 = offset16(y0, j1, unskew), z1 = offset16(z0, k1, unskew);
    const __m512 x2 = offset16(x0, i2, 2.0f * unskew), y2 = offset16(y0, j2, 2.0f * unskew),
                 z2 = offset16(z0, k2, 2.0f * unskew);
    const __m512 x3 = _mm512_add_ps(_mm512_sub_ps(x0, one), _mm512_set1_ps(3.0f * unskew));
    const __m512 y3 = _mm512_add_ps(_mm512_sub_ps(y0, one), _mm512_set1_ps(3.0f * unskew));
    const __m512 z3 = _mm512_add_ps(_mm512_sub_ps(z0, one), _mm512_set1_ps(3.0f * unskew));

    const __m512i ones = _mm512_set1_epi32(1);
    const __m512i ci = bytes4(i, step16(i, i1), step16(i, i2), _mm512_add_epi32(i, ones));
    const __m512i cj = bytes4(j, step16(j, j1), step16(j, j2), _mm512_add_epi32(j, ones));
    const __m512i ck = bytes4(k, step16(k, k1), step16(k, k2), _mm512_add_epi32(k, ones));
    __m512i h = lookup64(c, ck);
    h = lookup64(c, _mm512_add_epi8(cj, h));
    h = lookup64(c, _mm512_add_epi8(ci, h));
    h = _mm512_and_si512(h, _mm512_set1_epi8(15));
    const __m512i h0 = _mm512_cvtepu8_epi32(_mm512_castsi512_si128(h));
    const __m512i h1 = _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(h, 1));
    const __m512i h2 = _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(h, 2));
    const __m512i h3 = _mm512_cvtepu8_epi32(_mm512_extracti32x4_epi32(h, 3));

    const __m512 n = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(corner16(c, h0, x0, y0, z0), corner16(c, h1, x1, y1, z1)),
                                                 corner16(c, h2, x2, y2, z2)),
                                   corner16(c, h3, x3, y3, z3));
    return _mm512_mul_ps(_mm512_set1_ps(32.0f), n);
}

__attribute__((target(FERNHOLLOW_AVX512))) void prepare(avx512context& c, const perlin& noise)
{
    for (int q = 0; q < 4; ++q)
        c.perm[q] = _mm512_loadu_si512(noise.perm + 64 * q);
    const auto& g = gradientfloats();
    for (int a = 0; a < 3; ++a)
        c.g[a] = _mm512_loadu_ps(g.g[a]);
}

__attribute__((target(FERNHOLLOW_AVX512))) void noiseavx512(const perlin& noise, const float* x, const float* y,
                                                            float z, float* out, int count)
{
    avx512context c;
    prepare(c, noise);
    int n = 0;
    for (; n + 16 <= count; n += 16)
        _mm512_storeu_ps(out + n, noise16(c, _mm512_loadu_ps(x + n), _mm512_loadu_ps(y + n), _mm512_set1_ps(z)));
    if (n < count)
    {
        const __mmask16 rest = (__mmask16) ((1u << (count - n)) - 1);
        _mm512_mask_storeu_ps(out + n, rest,
                              noise16(c, _mm512_maskz_loadu_ps(rest, x + n), _mm512_maskz_loadu_ps(rest, y + n),
                                      _mm512_set1_ps(z)));
    }
}

// Eight floats at a and eight at b, in one vector.
__attribute__((target(FERNHOLLOW_AVX512))) inline __m512 halves(const float* a, const float* b)
{
    return _mm512_insertf32x8(_mm512_zextps256_ps512(_mm256_load_ps(a)), _mm256_load_ps(b), 1);
}

__attribute__((target(FERNHOLLOW_AVX512))) void drawavx512(const perlin& noise, textgrid::grid& grid, float bias,
                                                           float loud_time, float steady_time)
{
    avx512context c;
    prepare(c, noise);
    const auto& at = coordinates();

    // Cells j and j + 1 of a row share a vector (24 columns: always a pair).
    alignas(64) float warp[cells * 8];
    const __m512 loud = _mm512_set1_ps(loud_time);
    const __m512 slow = _mm512_set1_ps(-0.15f);
    for (int i = 0; i < rows; ++i)
    {
        const __m512 y = _mm512_mul_ps(slow, halves(at.y[i], at.y[i]));
        for (int j = 0; j < columns; j += 2)
            _mm512_store_ps(warp + 8 * (columns * i + j),
                            noise16(c, _mm512_mul_ps(slow, _mm512_load_ps(at.x[j])), y, loud));
    }

    const __m512i mirrored = _mm512_setr_epi32(mirror[0], mirror[1], mirror[2], mirror[3], mirror[4], mirror[5],
                                               mirror[6], mirror[7], 8 + mirror[0], 8 + mirror[1], 8 + mirror[2],
                                               8 + mirror[3], 8 + mirror[4], 8 + mirror[5], 8 + mirror[6],
                                               8 + mirror[7]);
    const __m512 steady = _mm512_set1_ps(steady_time);
    const __m512 five = _mm512_set1_ps(5.0f), fifth = _mm512_set1_ps(0.2f);
    const __m512 biases = _mm512_set1_ps(bias), half = _mm512_set1_ps(0.5f), one = _mm512_set1_ps(1.0f);
    const __m512 levels = _mm512_set1_ps(256.0f);
    for (int i = 0; i < rows; ++i)
    {
        const __m512 y = halves(at.y[i], at.y[i]);
        for (int j = 0; j < columns; j += 2)
        {
            const int cell = columns * i + j;
            const bool first = grid.colours[cell] == textgrid::visualiser;
            const bool second = grid.colours[cell + 1] == textgrid::visualiser;
            if (! first && ! second)
                continue;
            const __m512 x = _mm512_load_ps(at.x[j]);
            const __m512 warpx = _mm512_load_ps(warp + 8 * cell);
            const __m512 warpy = _mm512_permutexvar_ps(
                mirrored, halves(warp + 8 * (columns * j + i), warp + 8 * (columns * (j + 1) + i)));
            const __m512 field = noise16(c, _mm512_add_ps(_mm512_mul_ps(five, warpx), _mm512_mul_ps(fifth, x)),
                                         _mm512_add_ps(_mm512_mul_ps(fifth, y), _mm512_mul_ps(five, warpy)), steady);
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(thresholds + 8 * cell));
            const __m512 threshold = _mm512_div_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(bytes)), levels);
            const __m512 level = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(threshold, biases), field), half);
            const unsigned pattern = _mm512_cmp_ps_mask(level, one, _CMP_GT_OQ);
            if (first)
                grid.chars[cell] = glyph_map[pattern & 255];
            if (second)
                grid.chars[cell + 1] = glyph_map[pattern >> 8];
        }
    }
}

#if defined(__GNUC__) && ! defined(__clang__)
#pragma GCC diagnostic pop
#endif

const visfield::kernels avx512set{ drawavx512, noiseavx512, "avx512" };

// As for the engine's kernels: VBMI2 as well leaves out the first processors with AVX-512,
// which lower their clock for 512-bit work.
bool hasavx512() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vbmi") &&
           __builtin_cpu_supports("avx512vbmi2");
}
#endif
}

namespace visfield
{
const kernels& kernels::plain() noexcept
{
    return plainset;
}

const kernels& kernels::best() noexcept
{
#if FERNHOLLOW_VIS_X86 && FERNHOLLOW_VIS_DISPATCH
    static const kernels& chosen = hasavx512() ? avx512set : hasavx2() ? avx2set : sharedset;
    return chosen;
#else
    return sharedset;
#endif
}

const kernels* const* kernels::available() noexcept
{
#if FERNHOLLOW_VIS_X86 && FERNHOLLOW_VIS_DISPATCH
    static const kernels* const all[] = { &plainset, &sharedset, &avx2set, &avx512set, nullptr };
    static const kernels* const upto2[] = { &plainset, &sharedset, &avx2set, nullptr };
    static const kernels* const portable[] = { &plainset, &sharedset, nullptr };
    return hasavx512() ? all : hasavx2() ? upto2 : portable;
#else
    static const kernels* const portable[] = { &plainset, &sharedset, nullptr };
    return portable;
#endif
}
}
