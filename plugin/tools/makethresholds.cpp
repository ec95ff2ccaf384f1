// Usage: g++ -O2 makethresholds.cpp -o mt && ./mt > t.txt, then t.txt replaces the thresholds in vistables.cpp.
//
// Writes the visualiser's dither table: one group of 8 thresholds per cell of the 24 x 24 screen. Sample k of
// a cell sits at (k % 4, k % 2 + 2 * (k / 4)) quarter cells from the cell's top-left corner, so all samples lie
// on a 96 x 96 lattice of quarter cells, on the points where x + y is even. The table is blue noise over those
// points: each value 0..255 is used 18 times (less the fixed groups' uses), starting from a shuffled order,
// then pairs of entries are swapped whenever that lowers an energy that is high where near points hold near
// values: w(d) exp(-sqrt(|dv| / 255) / sigma_s^2), where w(d) = exp(-d^2 / sigma_i^2) with d in units of the
// points' mean spacing, plus a small extra weight for the same sample one cell across or down (those two
// decide whether neighbouring cells show alike glyphs). The groups fixed below never move. Everything is
// deterministic: the same program gives the same table. Its statistics go to stderr.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

namespace
{
constexpr int columns = 24;
constexpr int rows = 24;
constexpr int cells = columns * rows;
constexpr int entries = cells * 8;
constexpr int side = 96; // lattice points across and down

struct fixedgroup
{
    int cell;
    unsigned char values[8];
};

const fixedgroup fixedgroups[] = {
    { 0, { 27, 237, 153, 89, 163, 51, 112, 182 } },   { 1, { 203, 224, 249, 94, 24, 127, 77, 137 } },
    { 2, { 10, 50, 157, 134, 212, 116, 74, 19 } },    { 3, { 176, 118, 251, 82, 100, 220, 163, 146 } },
    { 575, { 57, 225, 44, 108, 171, 147, 88, 180 } },
};

// Tuning: the spatial and value widths of the energy, the extra weight of the next cell's same sample, and
// how many swaps are tried. A narrower sigma_i anticorrelates the samples within a cell more strongly; the
// Gaussian alone leaves the next cell's sample slightly positively correlated, which the extra weight undoes.
constexpr double sigmai = 2.8;
constexpr double sigmas = 1.0;
constexpr double nextcellweight = 0.01;
constexpr int radius = 10; // lattice units; the Gaussian is below 0.002 of its peak beyond
constexpr long attempts = 20'000'000;

// splitmix64: a small generator whose output does not depend on the standard library.
struct generator
{
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    int below(int n) { return (int) (next() % (uint64_t) n); }
};

int latticex(int entry)
{
    const int cell = entry / 8, k = entry % 8;
    return 4 * (cell % columns) + k % 4;
}

int latticey(int entry)
{
    const int cell = entry / 8, k = entry % 8;
    return 4 * (cell / columns) + k % 2 + 2 * (k / 4);
}

double correlation(const std::vector<int>& v, const std::vector<std::pair<int, int>>& pairs)
{
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (auto [a, b] : pairs)
    {
        sa += v[(size_t) a], sb += v[(size_t) b];
        saa += (double) v[(size_t) a] * v[(size_t) a], sbb += (double) v[(size_t) b] * v[(size_t) b];
        sab += (double) v[(size_t) a] * v[(size_t) b];
    }
    const double n = (double) pairs.size();
    const double cov = sab / n - sa / n * sb / n;
    return cov / std::sqrt((saa / n - sa / n * sa / n) * (sbb / n - sb / n * sb / n));
}
}

int main()
{
    std::vector<int> value(entries, -1);
    std::vector<bool> fixed(entries, false);
    std::vector<int> uses(256, 18);
    for (const auto& g : fixedgroups)
        for (int k = 0; k < 8; ++k)
        {
            value[(size_t) (g.cell * 8 + k)] = g.values[k];
            fixed[(size_t) (g.cell * 8 + k)] = true;
            --uses[g.values[k]];
        }

    // The free entries, in a shuffled order, take the remaining uses of each value.
    generator gen{ 0x46e726e686f6c6cull };
    std::vector<int> free;
    for (int e = 0; e < entries; ++e)
        if (! fixed[(size_t) e])
            free.push_back(e);
    std::vector<int> pool;
    for (int v = 0; v < 256; ++v)
        for (int n = 0; n < uses[(size_t) v]; ++n)
            pool.push_back(v);
    for (int i = (int) pool.size() - 1; i > 0; --i)
        std::swap(pool[(size_t) i], pool[(size_t) gen.below(i + 1)]);
    for (size_t i = 0; i < free.size(); ++i)
        value[(size_t) free[i]] = pool[i];

    // Which entry sits at each lattice point (-1 where none), and the spatial weight of each offset. The
    // points have a mean spacing of sqrt(2) lattice units.
    std::vector<int> at(side * side, -1);
    for (int e = 0; e < entries; ++e)
        at[(size_t) (latticey(e) * side + latticex(e))] = e;
    struct offset
    {
        int dx, dy;
        double weight;
    };
    std::vector<offset> offsets;
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx)
            if ((dx + dy) % 2 == 0 && (dx != 0 || dy != 0) && dx * dx + dy * dy <= radius * radius)
            {
                const bool nextcell = (dx == 0 || dy == 0) && dx * dx + dy * dy == 16;
                offsets.push_back(
                    { dx, dy,
                      std::exp(-(dx * dx + dy * dy) / 2.0 / (sigmai * sigmai)) + (nextcell ? nextcellweight : 0.0) });
            }
    std::vector<double> valueweight(256);
    for (int d = 0; d < 256; ++d)
        valueweight[(size_t) d] = std::exp(-std::sqrt(d / 255.0) / (sigmas * sigmas));

    // The energy of entry e if it held value v, skipping entry other (its swap partner).
    const auto energy = [&](int e, int v, int other) {
        const int x = latticex(e), y = latticey(e);
        double sum = 0;
        for (const auto& o : offsets)
        {
            const int nx = x + o.dx, ny = y + o.dy;
            if (nx < 0 || ny < 0 || nx >= side || ny >= side)
                continue;
            const int n = at[(size_t) (ny * side + nx)];
            if (n < 0 || n == other)
                continue;
            sum += o.weight * valueweight[(size_t) std::abs(v - value[(size_t) n])];
        }
        return sum;
    };

    long accepted = 0;
    for (long a = 0; a < attempts; ++a)
    {
        const int p = free[(size_t) gen.below((int) free.size())];
        const int q = free[(size_t) gen.below((int) free.size())];
        const int vp = value[(size_t) p], vq = value[(size_t) q];
        if (vp == vq)
            continue;
        const double before = energy(p, vp, q) + energy(q, vq, p);
        const double after = energy(p, vq, q) + energy(q, vp, p);
        if (after < before)
        {
            value[(size_t) p] = vq, value[(size_t) q] = vp;
            ++accepted;
        }
    }

    // Statistics, for the record.
    std::vector<std::pair<int, int>> horizontal, vertical, within;
    for (int c = 0; c < cells; ++c)
        for (int k = 0; k < 8; ++k)
        {
            if (c % columns + 1 < columns)
                horizontal.push_back({ c * 8 + k, (c + 1) * 8 + k });
            if (c / columns + 1 < rows)
                vertical.push_back({ c * 8 + k, (c + columns) * 8 + k });
            if (k < 7)
                within.push_back({ c * 8 + k, c * 8 + k + 1 });
        }
    std::vector<int> histogram(256, 0);
    for (int v : value)
        ++histogram[(size_t) v];
    int least = entries, most = 0;
    for (int h : histogram)
        least = std::min(least, h), most = std::max(most, h);
    std::fprintf(stderr, "swaps %ld of %ld; uses per value %d..%d\n", accepted, attempts, least, most);
    std::fprintf(stderr, "correlation: horizontal %.4f, vertical %.4f, within a group %.4f\n",
                 correlation(value, horizontal), correlation(value, vertical), correlation(value, within));

    std::printf("// Written by plugin/tools/makethresholds.cpp.\n");
    std::printf("const unsigned char thresholds[4608] = {\n");
    for (int c = 0; c < cells; ++c)
    {
        if (c % columns == 0)
            std::printf("    // cell %d (row %d)\n", c, c / columns);
        std::printf("   ");
        for (int k = 0; k < 8; ++k)
            std::printf(" %d,", value[(size_t) (c * 8 + k)]);
        std::printf("\n");
    }
    std::printf("};\n");
}
