/*
 * Checks the FFTW-backed transform against JUCE's, forward and inverse, on seeded random frames,
 * then against known values for a constant frame. Order 10 means 1024 real samples, transformed in
 * place in a buffer of 2048 floats that holds interleaved real and imaginary parts.
 */
#include "framewright_fft.h"

#include <gtest/gtest.h>
#include <juce_dsp/juce_dsp.h>

#include <random>

// Our FFTW transforms must keep every convention of juce::dsp::FFT that the gate uses.
TEST(Fft, MatchesJuceOnRandomFrames)
{
    framewright_fft ours(10);
    juce::dsp::FFT theirs(10);
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);

    for (int frame = 0; frame < 20; ++frame)
    {
        aligned_floats a(2048, 0.0f);
        std::vector<float> b(2048, 0.0f);
        for (int i = 0; i < 1024; ++i)
            a[(size_t) i] = b[(size_t) i] = dist(gen);

        ours.performRealOnlyForwardTransform(a.data());
        theirs.performRealOnlyForwardTransform(b.data());
        float peak = 0.0f;
        for (float v : b)
            peak = std::max(peak, std::abs(v));
        // The forward transform is unnormalised, so the tolerance follows the frame's largest
        // value.
        for (int i = 0; i < 2048; ++i)
            ASSERT_NEAR(a[(size_t) i], b[(size_t) i], peak * 2e-6f) << "bin float " << i;
        // Imaginary parts of bins 0 and 512, which are zero for real input.
        EXPECT_EQ(a[1], 0.0f);
        EXPECT_EQ(a[1025], 0.0f);

        // Scale some bins as the gate does, then back to time.
        for (int i = 0; i < 1024; ++i)
        {
            a[(size_t) i] *= (float) (i % 7) / 7.0f;
            // Both inverses start from identical values for bins 0 to 511; from bin 512 up each
            // buffer keeps its own forward result.
            b[(size_t) i] = a[(size_t) i];
        }
        ours.performRealOnlyInverseTransform(a.data());
        theirs.performRealOnlyInverseTransform(b.data());
        for (int i = 0; i < 1024; ++i)
            ASSERT_NEAR(a[(size_t) i], b[(size_t) i], 2e-6f) << "sample " << i;
    }
}

TEST(Fft, ConstantFrameGivesUnnormalisedDcAndInverseScales)
{
    framewright_fft fft(10);
    aligned_floats block(2048, 0.0f);
    std::fill(block.begin(), block.begin() + 1024, 1.0f);
    fft.performRealOnlyForwardTransform(block.data());
    // 1024 ones sum to 1024 in bin 0; the inverse must divide by 1024 to return 1.
    EXPECT_FLOAT_EQ(block[0], 1024.0f);
    for (int i = 2; i < 2048; ++i)
        ASSERT_NEAR(block[(size_t) i], 0.0f, 1e-3f) << i;
    fft.performRealOnlyInverseTransform(block.data());
    for (int i = 0; i < 1024; ++i)
        ASSERT_NEAR(block[(size_t) i], 1.0f, 1e-6f) << i;
}
