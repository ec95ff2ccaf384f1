/*
 * Drives a real processor without a host and makes repeatable test signals. A test sets
 * parameters, calls prepare() and then passes audio to run(), which feeds it through in blocks and
 * returns the output.
 */
#pragma once

#include "processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

// A processor with the engine driven directly, as a host would after activation.
struct harness
{
    std::unique_ptr<FernhollowAudioProcessor> p = std::make_unique<FernhollowAudioProcessor>();

    // The value is JUCE's normalised 0 to 1, not the parameter's own unit. The id must exist,
    // since getParameter returns null for an unknown one.
    void set(const char* id, float value) { p->parameterstate.getParameter(id)->setValueNotifyingHost(value); }

    void prepare(double rate, int block = 512) { p->prepareToPlay(rate, block); }

    // Runs channels of audio through processBlock in blocks of the given length.
    std::vector<std::vector<float>> run(std::vector<std::vector<float>> audio, int block)
    {
        // Needs at least one channel, and none shorter than the first.
        const int channels = (int) audio.size();
        const int length = (int) audio[0].size();
        juce::MidiBuffer midi;
        for (int start = 0; start < length; start += block)
        {
            // The last block may be short: 1000 samples at 512 run as 512 and 488.
            const int n = std::min(block, length - start);
            std::vector<float*> pointers;
            for (auto& channel : audio)
                pointers.push_back(channel.data() + start);
            // Refers to the samples without copying, so the output replaces the input in audio.
            juce::AudioBuffer<float> buffer(pointers.data(), channels, n);
            p->processBlock(buffer, midi);
        }
        return audio;
    }

    std::vector<float> run(const std::vector<float>& mono, int block)
    {
        return run(std::vector<std::vector<float>>{ mono }, block)[0];
    }
};

inline std::vector<float> noise(int length, unsigned start = 1, float amplitude = 0.5f)
{
    std::mt19937 gen(start);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> x((size_t) length);
    for (auto& v : x)
        v = dist(gen);
    return x;
}

inline std::vector<float> sine(int length, double frequency, double rate, float amplitude)
{
    std::vector<float> x((size_t) length);
    for (int i = 0; i < length; ++i)
        x[(size_t) i] = amplitude * (float) std::sin(2.0 * M_PI * frequency * i / rate);
    return x;
}
