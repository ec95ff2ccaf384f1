// The block a CLAP host sends when it wakes the plug-in: sound again after it let the plug-in
// sleep through a silence, its steady time moved on by the silence's length. The plug-in first
// goes through the skipped time as if it had processed it, so the cost of that block must not
// grow with the length of the sleep. Beside it, the same block without a sleep before it; and
// the silent blocks of a host without steady time that calls the plug-in all the same.

#include "claphost.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

namespace
{
constexpr uint32_t blocklength = 512;
constexpr uint32_t channels = 2;
constexpr double rate = 48000.0;

void wake(benchmark::State& state)
{
    const auto gap = (int64_t) state.range(0);
    claphost::module module(FERNHOLLOW_CLAP_PATH);
    claphost::instance plugin(module, "com.quillmoss.Fernhollow");
    if (! plugin.activate(rate, 32, blocklength) || ! plugin.startprocessing())
    {
        state.SkipWithError("the plug-in did not start");
        return;
    }

    std::mt19937 random(3);
    std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
    std::vector<std::vector<float>> sound(channels, std::vector<float>(blocklength));
    for (auto& channel : sound)
        for (auto& s : channel)
            s = sample(random);
    std::vector<std::vector<float>> in(channels, std::vector<float>(blocklength)), out = in;
    std::vector<const float*> inputs;
    std::vector<float*> outputs;
    for (uint32_t c = 0; c < channels; ++c)
    {
        inputs.push_back(in[c].data());
        outputs.push_back(out[c].data());
    }
    const auto block = [&](bool loud) {
        // Into the same storage: the host's pointers stay valid.
        for (uint32_t c = 0; c < channels; ++c)
            if (loud)
                std::copy(sound[c].begin(), sound[c].end(), in[c].begin());
            else
                std::fill(in[c].begin(), in[c].end(), 0.0f);
        return plugin.process(inputs.data(), outputs.data(), channels, blocklength);
    };

    // The longest release, so that the bins are still falling back when the plug-in sleeps.
    const auto release = plugin.texttovalue(1, "1500ms");
    plugin.process(inputs.data(), outputs.data(), channels, blocklength, { { 0, 0, 0.35 }, { 0, 1, *release } });

    for (auto _ : state)
    {
        state.PauseTiming();
        block(true);
        int silent = 0;
        while (block(false) != CLAP_PROCESS_SLEEP && ++silent < 100)
        {
        }
        if (silent == 100)
        {
            state.SkipWithError("the plug-in did not sleep");
            break;
        }
        plugin.skip(gap);
        for (uint32_t c = 0; c < channels; ++c)
            std::copy(sound[c].begin(), sound[c].end(), in[c].begin());
        state.ResumeTiming();

        plugin.process(inputs.data(), outputs.data(), channels, blocklength);
        benchmark::DoNotOptimize(out[0].data());
    }
    plugin.stopprocessing();
    plugin.deactivate();
}
}

BENCHMARK(wake)
    ->Name("wake_block")
    ->ArgName("skipped")
    ->Arg(0)
    ->Arg((int64_t) (3600 * rate))
    ->Arg((int64_t) (24 * 3600 * rate))
    ->Arg(int64_t(1) << 44)
    ->Unit(benchmark::kMicrosecond);

namespace
{
// A host without steady time that goes on calling with silence: once the plug-in said it may
// sleep (asleep), against the same silence as -0, which the plug-in takes for sound and so
// processes awake. Calling a sleeping plug-in must cost no more than the processing it spares.
template <bool asleep> void calledwithsilence(benchmark::State& state)
{
    claphost::module module(FERNHOLLOW_CLAP_PATH);
    claphost::instance plugin(module, "com.quillmoss.Fernhollow");
    if (! plugin.activate(rate, 32, blocklength) || ! plugin.startprocessing())
    {
        state.SkipWithError("the plug-in did not start");
        return;
    }
    plugin.sendsteadytime(false);
    plugin.inputconstantmask(asleep ? 3 : 0);
    std::vector<std::vector<float>> in(channels, std::vector<float>(blocklength, asleep ? 0.0f : -0.0f));
    auto out = in;
    std::vector<const float*> inputs;
    std::vector<float*> outputs;
    for (uint32_t c = 0; c < channels; ++c)
    {
        inputs.push_back(in[c].data());
        outputs.push_back(out[c].data());
    }
    const auto release = plugin.texttovalue(1, "1500ms");
    plugin.process(inputs.data(), outputs.data(), channels, blocklength, { { 0, 0, 0.35 }, { 0, 1, *release } });
    clap_process_status status = CLAP_PROCESS_CONTINUE;
    for (int i = 0; i < 100; ++i)
        status = plugin.process(inputs.data(), outputs.data(), channels, blocklength);
    if ((status == CLAP_PROCESS_SLEEP) != asleep)
    {
        state.SkipWithError(asleep ? "the plug-in did not sleep" : "the plug-in slept");
        return;
    }

    for (auto _ : state)
    {
        plugin.process(inputs.data(), outputs.data(), channels, blocklength);
        benchmark::DoNotOptimize(out[0].data());
    }
    plugin.stopprocessing();
    plugin.deactivate();
}
}

BENCHMARK(calledwithsilence<true>)->Name("silence_without_steady_time/asleep")->Unit(benchmark::kMicrosecond);
BENCHMARK(calledwithsilence<false>)->Name("silence_without_steady_time/awake")->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
