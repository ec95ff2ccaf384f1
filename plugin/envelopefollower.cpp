/*
 * Turns gate times into per-frame multipliers using the rate held at that moment, so after a rate
 * change both setters must run again.
 */
#include "envelopefollower.h"

#include <cmath>

double envelopefollower::coefficient(double ms, int rate)
{
    if (ms <= 0.0)
        return 0.0;
    return std::pow(0.01, 1.0 / (ms * (double) rate * 0.0027));
}

void envelopefollower::setattack(double ms)
{
    attackms = ms;
    attackcoeff = coefficient(ms, rate);
}

void envelopefollower::setrelease(double ms)
{
    releasems = ms;
    releasecoeff = coefficient(ms, rate);
}
