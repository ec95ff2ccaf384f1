#pragma once

#include "framewright.h"

// Per-frame attack and release coefficients of the gate. The release side is written by
// parameter changes on any thread while the audio thread reads it, so those two fields
// are whole-value atomics.
class envelopefollower
{
public:
    void setattack(double ms);
    void setrelease(double ms);

    // Multiplier per frame that brings a value to 1 % after ms × rate × 0.0027 frames.
    static double coefficient(double ms, int rate);

    relaxed<double> releasecoeff{ 0.0 };
    relaxed<double> releasems{ 0.0 };
    relaxed<int> rate{ 44100 };
    double attackcoeff = 0.0;
    double attackms = 0.0;
};
