/*
 * A plain model of the engine for comparing output bit by bit. process() stores input in a
 * 1024-sample ring and calls frame() every 512 samples; frame() windows the ring, gates each
 * frequency bin and writes the result to one of two banks in turn. The output overlaps both banks,
 * 1024 samples behind the input. Threshold, release and the two gains are set from outside, and
 * the order and width of the arithmetic must stay as they are, since either can change the last
 * bit.
 */
#pragma once

#include "processor.h"

#include <cmath>
#include <vector>

// The engine written the plain way, one sample at a time, with no tables or folded
// factors: the optimised processor must produce the same output to the bit.
struct reference_engine
{
    const FernhollowAudioProcessor& shape; // window, tilt formula, release coefficient
    int channels;
    int rate;
    float threshold = 0.0f, transients = 1.0f, rest = 0.0f;
    double release = 0.0;
    int position = 0;
    bool flip = false;
    std::vector<float> input, frames;
    std::vector<double> gate;
    framewright_fft fft{ 10 };

    reference_engine(const FernhollowAudioProcessor& p, int channelcount, int samplerate)
        : shape(p), channels(channelcount), rate(samplerate), input((size_t) channelcount * 2048, 0.0f),
          frames((size_t) channelcount * 4096, 0.0f), gate((size_t) channelcount * 1024, 0.0)
    {
    }

    float w(int n) const { return n < 512 ? shape.window[n] : shape.window[1024 - n]; }

    void frame()
    {
        const bool f = flip;
        float* bank = frames.data() + (f ? channels * 2048 : 0);
        std::fill(bank, bank + channels * 2048, 0.0f);
        for (int c = 0; c < channels; ++c)
        {
            float* d = bank + c * 2048;
            const float* in = input.data() + c * 2048;
            for (int n = 0; n < 1024; ++n)
                d[n] = f ? in[n] : in[(n + 512) % 1024];
        }
        const double limit = (double) threshold * (double) threshold * 10000.0;
        for (int c = 0; c < channels; ++c)
        {
            float* d = bank + c * 2048;
            for (int n = 0; n < 1024; ++n)
                d[n] *= w(n);
            fft.performRealOnlyForwardTransform(d);
            for (int b = 0; b < 512; ++b)
            {
                const float re = d[2 * b], im = d[2 * b + 1];
                const float freq = (float) (rate * 2 * b) * 0.5f * (1.0f / 1024.0f);
                const float tiltdb = 4.5f * std::log2(freq);
                // For bin 0 the logarithm is minus infinity, so x is 0 and its gate never opens,
                // even with a threshold of 0.
                const float x = tiltdb > -100.0f ? std::pow(10.0f, 0.05f * tiltdb) : 0.0f;
                const float m = x * std::sqrt(re * re + im * im);
                const double t = (double) m > limit ? 1.0 : 0.0;
                double& g = gate[(size_t) (c * 1024 + 2 * b)];
                // A gate opens at once and closes by the release factor per frame. With 0.5 it
                // falls to 0.0000076 after 17 frames and is set to 0.
                const double a = t > g ? 0.0 : release;
                double next = t + (g - t) * a;
                if (next <= 0.00001)
                    next = 0.0;
                else if (next > 1.0)
                    next = 1.0;
                g = next;
                const float gf = (float) next;
                const float gain = gf * transients + (1.0f - gf) * rest;
                d[2 * b] = re * gain;
                d[2 * b + 1] = im * gain;
            }
            fft.performRealOnlyInverseTransform(d);
        }
        if (f)
            position = 0;
        flip = ! f;
    }

    void process(std::vector<std::vector<float>>& audio)
    {
        for (size_t i = 0; i < audio[0].size(); ++i)
        {
            if ((position >= 512 && ! flip) || (position >= 1024 && flip))
                frame();
            // Read after frame(), which may have moved the position back to 0.
            const int p = position;
            for (int c = 0; c < channels; ++c)
            {
                const float* A = frames.data() + c * 2048;
                const float* B = frames.data() + (channels + c) * 2048;
                input[(size_t) (c * 2048 + p)] = audio[(size_t) c][i];
                // Both terms come from the same earlier input sample. At p = 100 they are B[100]
                // and A[612], weighted by window[100] and window[412].
                audio[(size_t) c][i] = ! flip ? B[p] * shape.window[p] + A[p + 512] * shape.window[512 - p]
                                              : B[p] * shape.window[1024 - p] + A[p - 512] * shape.window[p - 512];
            }
            ++position;
        }
    }
};
