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
};
