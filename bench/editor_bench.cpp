// The editor's message-thread work per tick: the visualiser's recomputation and a knob's
// redraw. Run under an X server (e.g. xvfb-run) so the editor can ask for its display.

#include "editor.h"
#include "visfield.h"

#include <benchmark/benchmark.h>

#include <filesystem>

namespace
{
struct fixture
{
    FernhollowAudioProcessor processor;
    std::unique_ptr<FernhollowAudioProcessorEditor> editor;

    explicit fixture(float threshold)
    {
        processor.parameterstate.getParameter("thresh")->setValueNotifyingHost(threshold);
        editor = std::make_unique<FernhollowAudioProcessorEditor>(processor, processor.paramcount,
                                                                  processor.programs[0], processor.params);
        editor->stopTimer();
    }
};
}

// Noise mode: every visualiser cell sampled at eight points, three noise values each.
static void calcvis_noise(benchmark::State& state)
{
    fixture f(0.5f);
    for (auto _ : state)
    {
        f.editor->steady_time += 0.0008f;
        f.editor->loud_time += 0.001f;
        f.editor->calcvis();
        benchmark::DoNotOptimize(f.editor->grid);
    }
}
BENCHMARK(calcvis_noise)->Unit(benchmark::kMicrosecond);

// The noise picture alone, by each set of loops this processor runs (calcvis uses the best).
static void visfield_draw(benchmark::State& state, const visfield::kernels* set)
{
    perlin noise;
    juce::Random random(3);
    noise.shuffle(random);
    auto grid = textgrid::initialgrid("example.com");
    float steady = 0.0f, loud = 0.0f;
    for (auto _ : state)
    {
        steady += 0.0008f;
        loud += 0.001f;
        set->draw(noise, grid, 0.0f, loud, steady);
        benchmark::DoNotOptimize(grid);
    }
}

// Idle mode: one random character.
static void calcvis_idle(benchmark::State& state)
{
    fixture f(0.5f);
    f.editor->audio_idle = true;
    for (auto _ : state)
    {
        f.editor->calcvis();
        benchmark::DoNotOptimize(f.editor->grid);
    }
}
BENCHMARK(calcvis_idle)->Unit(benchmark::kMicrosecond);

// One knob: its text, its angle and five glyph quads.
static void recalcknob(benchmark::State& state)
{
    fixture f(0.5f);
    float v = 0.0f;
    for (auto _ : state)
    {
        v = v >= 1.0f ? 0.0f : v + 0.001f;
        f.editor->knobs[0].value = v;
        f.editor->recalcknob(0);
    }
}
BENCHMARK(recalcknob)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;
    for (const auto* const* set = visfield::kernels::available(); *set != nullptr; ++set)
        benchmark::RegisterBenchmark((std::string("visfield_draw/") + (*set)->name).c_str(), visfield_draw, *set)
            ->Unit(benchmark::kMicrosecond);
    // The editor stores its UI scale in the settings file: keep that out of the user's home,
    // in a folder that goes when the run ends.
    char home[] = "/tmp/fernhollow-bench-home-XXXXXX";
    if (mkdtemp(home) != nullptr)
        setenv("HOME", home, 1);
    {
        juce::ScopedJuceInitialiser_GUI juce;
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return 0;
}
