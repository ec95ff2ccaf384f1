#include "processor.h"

#include <benchmark/benchmark.h>
#include <juce_dsp/juce_dsp.h>

#include <random>

// Every figure is reported per channel-sample of 48 kHz stereo audio in 512-sample blocks,
// so processBlock and the transforms alone can be compared directly.

namespace
{
constexpr int blocklength = 512;
constexpr int channels = 2;

std::vector<float> noise(size_t n, unsigned start)
{
    std::mt19937 gen(start);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> x(n);
    for (auto& v : x)
        v = dist(gen);
    return x;
}

void setparameters(FernhollowAudioProcessor& p)
{
    const std::pair<const char*, float> values[] = {
        { "thresh", 0.3f }, { "release", 0.5f }, { "transients", 1.0f }, { "rest", 0.2f }
    };
    for (auto [id, v] : values)
        p.parameterstate.getParameter(id)->setValueNotifyingHost(v);
}
}

static void processblock(benchmark::State& state)
{
    FernhollowAudioProcessor p;
    setparameters(p);
    p.prepareToPlay(48000.0, blocklength);

    // A long stretch of noise, so frames see changing spectra and the gate moves.
    const size_t length = 48000;
    std::vector<float> source[channels] = { noise(length, 1), noise(length, 2) };
    juce::AudioBuffer<float> buffer(channels, blocklength);
    juce::MidiBuffer midi;
    size_t position = 0;

    for (auto _ : state)
    {
        for (int c = 0; c < channels; ++c)
            buffer.copyFrom(c, 0, source[c].data() + position, blocklength);
        p.processBlock(buffer, midi);
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
        position = (position + blocklength) % (length - blocklength);
    }
    state.SetItemsProcessed(state.iterations() * blocklength * channels);
}
BENCHMARK(processblock);

// One forward and one inverse 1024-point transform per channel for every 512 samples:
// the floor of the engine's cost, with our aligned FFTW transforms and with JUCE's own.
template <typename transform, typename storage> static void transforms(benchmark::State& state)
{
    transform fft(10);
    storage block(2048);
    const auto frame = noise(1024, 3);

    for (auto _ : state)
    {
        std::copy(frame.begin(), frame.end(), block.begin());
        fft.performRealOnlyForwardTransform(block.data(), true);
        fft.performRealOnlyInverseTransform(block.data());
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(transforms<framewright_fft, aligned_floats>)->Name("fftwaligned");
BENCHMARK(transforms<juce::dsp::FFT, std::vector<float>>)->Name("jucefft");

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
