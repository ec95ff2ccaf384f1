#pragma once

#include <juce_core/juce_core.h>

// Three-dimensional simplex noise for the visualiser, after Stefan Gustavson's reference
// formulation, over a 256-entry permutation of its own. Results lie roughly in -1..1.
class perlin
{
public:
    // Leaves the identity permutation; call shuffle() for a random one.
    perlin();

    // Refills the permutation from the identity by a Fisher-Yates shuffle drawn from random,
    // so a fixed seed always gives the same table.
    void shuffle(juce::Random& random);

    float noise(float x, float y, float z) const;

    unsigned char perm[256];

    // Ken Perlin's gradients, picked by the low four bits of the hash: the twelve edge midpoints
    // of a cube, and four of them again for the cases 12 to 15 (x+y, z-y, y-x, -y-z), as his
    // grad() makes them.
    static constexpr signed char gradients[16][3] = { { 1, 1, 0 }, { -1, 1, 0 },  { 1, -1, 0 }, { -1, -1, 0 },
                                                      { 1, 0, 1 }, { -1, 0, 1 },  { 1, 0, -1 }, { -1, 0, -1 },
                                                      { 0, 1, 1 }, { 0, -1, 1 },  { 0, 1, -1 }, { 0, -1, -1 },
                                                      { 1, 1, 0 }, { 0, -1, 1 },  { -1, 1, 0 }, { 0, -1, -1 } };
};
