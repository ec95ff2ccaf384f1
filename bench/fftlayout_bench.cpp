// The engine's transforms with the spectrum at several distances from the start of a page,
// the frames each starting a page as in the engine: a load that follows a store at the same
// address modulo 4096 waits for it on many processors (4K aliasing), so where the buffers sit
// relative to each other may cost time. One forward transform from a frame into the spectrum and
// one inverse from it into another frame, with measured plans (measured at the start into a
// wisdom file of the run's own); medians of interleaved repetitions (15 unless the command line
// says otherwise), and each offset's median over the page-aligned one's at the end.
//
//   taskset -c 2,3 fernhollow_fftlayout_bench

#include "benchstart.h"
#include "framewright_fft.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace
{
constexpr int size = 1024;

framewright_fft* transform = nullptr;

void transforms(benchmark::State& state)
{
    const auto offset = (size_t) state.range(0) / sizeof(float);
    page_aligned_vector<float> input(size), frame(size), spectrum(size + 16 + 1024), output(size);
    for (int i = 0; i < size; ++i)
        input[(size_t) i] = (float) ((i * 37) % 101) / 101.0f - 0.5f;
    float* bins = spectrum.data() + offset;
    for (auto _ : state)
    {
        std::copy(input.begin(), input.end(), frame.begin());
        transform->forward(frame.data(), bins);
        transform->inverse(bins, output.data());
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
}

class ratioreporter : public benchstart::medianreporter
{
public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const auto aligned = medians.find("transforms/spectrum offset:0");
        if (aligned == medians.end())
            return;
        for (const auto& [name, time] : medians)
            std::printf("%s: %.3f x the page-aligned spectrum (%.0f ns)\n", name.c_str(), time / aligned->second,
                        time);
    }
};
}

BENCHMARK(transforms)->ArgName("spectrum offset")->Arg(0)->Arg(64)->Arg(256)->Arg(1024)->Arg(2048)->Arg(3072);

int main(int argc, char** argv)
{
    if (! benchstart::initialise(argc, argv, 15, true))
        return 2;
    const auto folder = benchstart::folder("fernhollow-layout");
    if (folder.empty())
        return 1;
    {
        framewright_fftw::forgetwisdom();
        framewright_fftw planner;
        planner.usewisdom((folder / "wisdom").string());
        framewright_fft fft(10, planner);
        planner.waitidle(600.0);
        fft.nextframe();
        if (! fft.measured())
            std::printf("no measured plans: the figures are for estimated ones\n");
        transform = &fft;
        ratioreporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        transform = nullptr;
    }
    std::filesystem::remove_all(folder);
    return 0;
}
