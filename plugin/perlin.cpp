#include "perlin.h"

#include <utility>

namespace
{
// Floor that is right for negative inputs too (a cast alone rounds towards zero).
inline int fastfloor(float x)
{
    const int i = (int) x;
    return x < (float) i ? i - 1 : i;
}

// One corner's share: the radial kernel (0.6 - d^2)^4 times the gradient's dot product.
inline float corner(int gradient, float x, float y, float z)
{
    float t = 0.6f - x * x - y * y - z * z;
    if (t < 0.0f)
        return 0.0f;
    t *= t;
    const signed char* g = perlin::gradients[gradient];
    return t * t * ((float) g[0] * x + (float) g[1] * y + (float) g[2] * z);
}
}

perlin::perlin()
{
    for (int i = 0; i < 256; ++i)
        perm[i] = (unsigned char) i;
}

void perlin::shuffle(juce::Random& random)
{
    for (int i = 0; i < 256; ++i)
        perm[i] = (unsigned char) i;
    for (int i = 255; i > 0; --i)
        std::swap(perm[i], perm[random.nextInt(i + 1)]);
}

float perlin::noise(float x, float y, float z) const
{
    constexpr float skew = 1.0f / 3.0f;
    constexpr float unskew = 1.0f / 6.0f;

    // The cell of the skewed lattice that holds the point, and the point's offset from its
    // first corner in unskewed space.
    const float s = (x + y + z) * skew;
    const int i = fastfloor(x + s);
    const int j = fastfloor(y + s);
    const int k = fastfloor(z + s);
    const float t = (float) (i + j + k) * unskew;
    const float x0 = x - ((float) i - t);
    const float y0 = y - ((float) j - t);
    const float z0 = z - ((float) k - t);

    // Which of the cube's six tetrahedra: the order of the offsets picks the second and
    // third corners.
    int i1, j1, k1, i2, j2, k2;
    if (x0 >= y0)
    {
        if (y0 >= z0)
        {
            i1 = 1, j1 = 0, k1 = 0, i2 = 1, j2 = 1, k2 = 0;
        }
        else if (x0 >= z0)
        {
            i1 = 1, j1 = 0, k1 = 0, i2 = 1, j2 = 0, k2 = 1;
        }
        else
        {
            i1 = 0, j1 = 0, k1 = 1, i2 = 1, j2 = 0, k2 = 1;
        }
    }
    else
    {
        if (y0 < z0)
        {
            i1 = 0, j1 = 0, k1 = 1, i2 = 0, j2 = 1, k2 = 1;
        }
        else if (x0 < z0)
        {
            i1 = 0, j1 = 1, k1 = 0, i2 = 0, j2 = 1, k2 = 1;
        }
        else
        {
            i1 = 0, j1 = 1, k1 = 0, i2 = 1, j2 = 1, k2 = 0;
        }
    }

    const float x1 = x0 - (float) i1 + unskew;
    const float y1 = y0 - (float) j1 + unskew;
    const float z1 = z0 - (float) k1 + unskew;
    const float x2 = x0 - (float) i2 + 2.0f * unskew;
    const float y2 = y0 - (float) j2 + 2.0f * unskew;
    const float z2 = z0 - (float) k2 + 2.0f * unskew;
    const float x3 = x0 - 1.0f + 3.0f * unskew;
    const float y3 = y0 - 1.0f + 3.0f * unskew;
    const float z3 = z0 - 1.0f + 3.0f * unskew;

    // Every lookup wraps to the 256 entries, k innermost.
    const auto hash = [this](int a, int b, int c) { return perm[(a + perm[(b + perm[c & 255]) & 255]) & 255] & 15; };

    const float n = corner(hash(i, j, k), x0, y0, z0) + corner(hash(i + i1, j + j1, k + k1), x1, y1, z1) +
                    corner(hash(i + i2, j + j2, k + k2), x2, y2, z2) + corner(hash(i + 1, j + 1, k + 1), x3, y3, z3);
    return 32.0f * n;
}
