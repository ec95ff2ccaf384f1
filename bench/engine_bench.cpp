#include "benchstart.h"
#include "processor.h"

#include <benchmark/benchmark.h>
#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

// Every figure is reported per channel-sample of 48 kHz stereo audio in 512-sample blocks,
// so processBlock and the transforms alone can be compared directly; the program ends with
// their ratio and their difference, the engine's own work beside its transforms (both against
// the transforms with the same plans). Before the benchmarks it reports the two costs of
// measured FFTW plans: the one-time measurement on a machine without wisdom, and the start-up
// of a later run that finds the wisdom file. The run keeps its wisdom in a folder of its own,
// so the user's own wisdom is neither read nor changed. On a shared machine only medians of
// interleaved repetitions compare: the program runs 9 of each, interleaved at random, unless
// told otherwise (--benchmark_repetitions, --benchmark_enable_random_interleaving).

namespace
{
constexpr int blocklength = 512;
constexpr int channels = 2;

using benchstart::noise;

void setparameters(FernhollowAudioProcessor& p)
{
    const std::pair<const char*, float> values[] = {
        { "thresh", 0.3f }, { "release", 0.5f }, { "transients", 1.0f }, { "rest", 0.2f }
    };
    for (auto [id, v] : values)
        p.parameterstate.getParameter(id)->setValueNotifyingHost(v);
}

// Transforms made while this lives keep estimated plans.
struct pinscope
{
    explicit pinscope(bool pin)
    {
        if (pin)
            setenv(framewright_fftw::estimateswitch, "1", 1);
    }
    ~pinscope() { unsetenv(framewright_fftw::estimateswitch); }
};

// The processor's model name as the kernel reports it.
std::string processormodel()
{
    std::ifstream info("/proc/cpuinfo");
    for (std::string text; std::getline(info, text);)
        if (text.rfind("model name", 0) == 0 && text.find(':') != std::string::npos)
            return text.substr(text.find_first_not_of(" \t", text.find(':') + 1));
    return "an unknown processor";
}

// The set of the engine's loops the processBlock benchmarks run: the processor's own choice, or
// the one named in FERNHOLLOW_BENCH_LOOPS (plain, sse2, avx2, avx512) to compare them; null
// when that names none this processor has.
const enginekernels* benchloops()
{
    const char* name = std::getenv("FERNHOLLOW_BENCH_LOOPS");
    if (name == nullptr || name[0] == '\0')
        return &enginekernels::best();
    for (auto set = enginekernels::available(); *set != nullptr; ++set)
        if (std::string((*set)->name) == name)
            return *set;
    return nullptr;
}

// Gives the processor those loops, or skips the benchmark when there are none to give.
bool usebenchloops(FernhollowAudioProcessor& p, benchmark::State& state)
{
    p.kernels = benchloops();
    if (p.kernels == nullptr)
        state.SkipWithError("FERNHOLLOW_BENCH_LOOPS names no set of loops this processor has");
    return p.kernels != nullptr;
}

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}
}

template <bool measured> static void processblock(benchmark::State& state)
{
    std::unique_ptr<FernhollowAudioProcessor> p;
    {
        pinscope pin(! measured);
        p = std::make_unique<FernhollowAudioProcessor>();
    }
    if (p->fft.measured() != measured)
    {
        state.SkipWithError("the processor does not run the plans asked for");
        return;
    }
    if (! usebenchloops(*p, state))
        return;
    setparameters(*p);
    p->prepareToPlay(48000.0, blocklength);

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
        p->processBlock(buffer, midi);
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
        position = (position + blocklength) % (length - blocklength);
    }
    state.SetItemsProcessed(state.iterations() * blocklength * channels);
}
BENCHMARK(processblock<true>)->Name("processblock");
BENCHMARK(processblock<false>)->Name("processblock_estimated");

// The same, keyed: Key on and a key of noise, stereo (one more forward transform per channel
// per frame) or mono (one for all), beside processblock in the summary.
template <int keychannels> static void processblockkeyed(benchmark::State& state)
{
    auto p = std::make_unique<FernhollowAudioProcessor>();
    if (! p->fft.measured())
    {
        state.SkipWithError("the processor does not run measured plans");
        return;
    }
    if (! usebenchloops(*p, state))
        return;
    setparameters(*p);
    p->parameterstate.getParameter(FernhollowAudioProcessor::keyid)->setValueNotifyingHost(1.0f);
    p->prepareToPlay(48000.0, blocklength);

    const size_t length = 48000;
    std::vector<float> source[channels] = { noise(length, 1), noise(length, 2) };
    std::vector<float> key[channels] = { noise(length, 5), noise(length, 6) };
    juce::AudioBuffer<float> buffer(channels, blocklength);
    size_t position = 0;

    for (auto _ : state)
    {
        for (int c = 0; c < channels; ++c)
            buffer.copyFrom(c, 0, source[c].data() + position, blocklength);
        const float* keys[channels] = { key[0].data() + position, key[1].data() + position };
        p->process_with_key(buffer, keys, keychannels, 0);
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
        position = (position + blocklength) % (length - blocklength);
    }
    state.SetItemsProcessed(state.iterations() * blocklength * channels);
}
BENCHMARK(processblockkeyed<2>)->Name("processblock_keyed");
BENCHMARK(processblockkeyed<1>)->Name("processblock_keyed_mono");

// A silent track: processBlock on silence (what every format does while the host calls), and
// what the CLAP boundary does instead once the engine holds only silence and the host keeps
// calling: the engine moved on without a transform. Asleep, the host does not call at all.
template <bool skipping> static void silence(benchmark::State& state)
{
    auto p = std::make_unique<FernhollowAudioProcessor>();
    if (! usebenchloops(*p, state))
        return;
    setparameters(*p);
    p->prepareToPlay(48000.0, blocklength);
    juce::AudioBuffer<float> buffer(channels, blocklength);
    juce::MidiBuffer midi;
    // Sound, then silence until the engine has drained.
    const auto sound = noise(blocklength, 3);
    for (int c = 0; c < channels; ++c)
        buffer.copyFrom(c, 0, sound.data(), blocklength);
    p->processBlock(buffer, midi);
    for (int i = 0; i < 8; ++i)
    {
        buffer.clear();
        p->processBlock(buffer, midi);
    }
    if (! p->holds_only_silence())
    {
        state.SkipWithError("the engine did not drain");
        return;
    }

    for (auto _ : state)
    {
        buffer.clear();
        if (skipping)
            p->advance_silence(blocklength);
        else
            p->processBlock(buffer, midi);
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
    }
    state.SetItemsProcessed(state.iterations() * blocklength * channels);
}
BENCHMARK(silence<false>)->Name("silence_processed");
BENCHMARK(silence<true>)->Name("silence_skipped");

// One forward and one inverse 1024-point transform per channel for every 512 samples:
// the floor of the engine's cost, with our aligned FFTW transforms called as the engine calls
// them (frame to spectrum and back into a frame of its own, the 1/1024 left to the synthesis
// window), and with JUCE's own in place. The frame is copied in each time, as the transforms
// overwrite it and the unscaled round trip would grow it.
template <typename transform, typename storage, typename run>
static void transforms(benchmark::State& state, transform& fft, run roundtrip)
{
    storage block(2048), out(1024);
    const auto frame = noise(1024, 3);

    for (auto _ : state)
    {
        std::copy(frame.begin(), frame.end(), block.begin());
        roundtrip(fft, block.data(), out.data());
        benchmark::DoNotOptimize(block.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * 512);
}

template <bool measured> static void fftw(benchmark::State& state)
{
    std::unique_ptr<framewright_fft> fft;
    {
        pinscope pin(! measured);
        fft = std::make_unique<framewright_fft>(10);
    }
    if (fft->measured() != measured)
    {
        state.SkipWithError("the transform does not run the plans asked for");
        return;
    }
    aligned_floats spectrum(1040);
    transforms<framewright_fft, aligned_floats>(state, *fft, [&](const framewright_fft& f, float* block, float* out) {
        f.forward(block, spectrum.data());
        f.inverse(spectrum.data(), out);
    });
}
BENCHMARK(fftw<true>)->Name("fftwaligned");
BENCHMARK(fftw<false>)->Name("fftwaligned_estimated");

// A host's own SSE2 work (a mixing loop, built for the x86-64 baseline as distributions build
// hosts) right after processBlock returns, against the same loop alone: code that leaves the
// upper halves of the vector registers in use makes every SSE instruction after it wait, so
// the ratio of the two shows what the plug-in costs the host beyond its own time.
__attribute__((noinline)) static void hostmix(float* bus, const float* track, int n)
{
    for (int i = 0; i < n; ++i)
        bus[i] = bus[i] * 0.5f + track[i];
}

template <bool afterprocessing> static void hostsse2(benchmark::State& state)
{
    constexpr int mixed = 4096;
    std::vector<float> bus(mixed, 0.0f), track = noise(mixed, 4);
    FernhollowAudioProcessor p;
    if (! usebenchloops(p, state))
        return;
    p.prepareToPlay(48000.0, blocklength);
    const auto source = noise(blocklength, 5);
    juce::AudioBuffer<float> buffer(channels, blocklength);
    juce::MidiBuffer midi;
    for (auto _ : state)
    {
        if (afterprocessing)
        {
            for (int c = 0; c < channels; ++c)
                buffer.copyFrom(c, 0, source.data(), blocklength);
            p.processBlock(buffer, midi);
        }
        const auto start = std::chrono::steady_clock::now();
        hostmix(bus.data(), track.data(), mixed);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        benchmark::DoNotOptimize(bus.data());
    }
    state.SetItemsProcessed(state.iterations() * mixed);
}
BENCHMARK(hostsse2<false>)->Name("hostsse2_alone")->UseManualTime();
BENCHMARK(hostsse2<true>)->Name("hostsse2_after_processblock")->UseManualTime();

static void jucefft(benchmark::State& state)
{
    juce::dsp::FFT fft(10);
    transforms<juce::dsp::FFT, std::vector<float>>(state, fft, [](juce::dsp::FFT& f, float* block, float*) {
        f.performRealOnlyForwardTransform(block, true);
        f.performRealOnlyInverseTransform(block);
    });
}
BENCHMARK(jucefft);

namespace
{
// The console table as usual, and at the end processBlock against the measured transforms
// from the same run (medians when the run has repetitions).
class ratioreporter : public benchmark::ConsoleReporter
{
public:
    ratioreporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& reports) override
    {
        ConsoleReporter::ReportRuns(reports);
        for (const auto& run : reports)
        {
            const auto rate = run.counters.find("items_per_second");
            if (run.error_occurred || rate == run.counters.end() || rate->second.value <= 0.0)
                continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && ! median)
                continue;
            auto& f = figures[run.run_name.function_name];
            if (median || ! f.median)
                f = { 1e9 / rate->second.value, median, median ? run.repetitions : 1 };
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const auto floor = figures.find("fftwaligned");
        if (floor == figures.end())
            return;
        auto& out = GetOutputStream();
        const auto line = [&](const char* label, double ns, double ratio) {
            char text[128];
            if (ratio > 0.0)
                std::snprintf(text, sizeof text, "  %-40s %6.3f   ratio %.2f\n", label, ns, ratio);
            else
                std::snprintf(text, sizeof text, "  %-40s %6.3f\n", label, ns);
            out << text;
        };
        out << "\nns per channel-sample, 48 kHz stereo, ";
        if (floor->second.median)
            out << "medians of " << floor->second.repetitions << " interleaved repetitions";
        else
            out << "single runs (no medians)";
        out << ", engine loops " << (benchloops() != nullptr ? benchloops()->name : "none") << ", on "
            << processormodel() << ":\n";
        line("measured-plan transforms alone", floor->second.ns, 0.0);
        // The engine's own work beside its transforms (window, gate, overlap-add, meter,
        // copies): processBlock less the transforms alone with the same plans, and the ratio.
        for (const auto& [name, transforms, label, rest] :
             { std::tuple{ "processblock", "fftwaligned", "processBlock, measured plans", "  beside the transforms" },
               { "processblock_estimated", "fftwaligned_estimated", "processBlock, estimated plans",
                 "  beside the estimated transforms" } })
        {
            const auto f = figures.find(name);
            if (f == figures.end())
                continue;
            const auto t = figures.find(transforms);
            line(label, f->second.ns, t != figures.end() ? f->second.ns / t->second.ns : 0.0);
            if (t != figures.end())
                line(rest, f->second.ns - t->second.ns, 0.0);
        }
        // Keyed against unkeyed, both with the processor's own plans.
        if (const auto plain = figures.find("processblock"); plain != figures.end())
            for (const auto& [name, label] : { std::pair{ "processblock_keyed", "processBlock keyed, stereo key" },
                                               { "processblock_keyed_mono", "processBlock keyed, mono key" } })
                if (const auto f = figures.find(name); f != figures.end())
                    line(label, f->second.ns, f->second.ns / plain->second.ns);
        if (const auto alone = figures.find("hostsse2_alone"); alone != figures.end())
            if (const auto after = figures.find("hostsse2_after_processblock"); after != figures.end())
                line("a host's SSE2 mix after processBlock", after->second.ns, after->second.ns / alone->second.ns);
        // A silent stereo track: CPU per second of silence, in microseconds.
        for (const auto& [name, label] : { std::pair{ "silence_processed", "silence processed (us per second)" },
                                           { "silence_skipped", "silence, CLAP awake (us per second)" } })
        {
            const auto f = figures.find(name);
            if (f != figures.end())
                line(label, f->second.ns * 48000.0 * channels / 1000.0, 0.0);
        }
        out << "  silence, CLAP asleep (us per second)          0.000 (not called)\n";
        out << std::flush;
    }

private:
    struct figure
    {
        double ns = 0.0;
        bool median = false;
        long long repetitions = 1;
    };
    std::map<std::string, figure> figures;
};
}

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    // Medians of 9 repetitions, interleaved at random, unless the command line asks otherwise
    // (a flag given there comes later and wins).
    if (! benchstart::initialise(argc, argv, 9, false))
        return 2;
    const auto folder = benchstart::folder("fernhollow-bench");
    if (folder.empty())
        return 1;
    // FERNHOLLOW_BENCH_WISDOM names a wisdom file to keep between runs: measured plans differ
    // from one measurement to the next, so two builds compare only with the same plans. The
    // first run with it measures into it.
    const char* kept = std::getenv("FERNHOLLOW_BENCH_WISDOM");
    const auto wisdom =
        kept != nullptr && kept[0] != '\0' ? std::string(kept) : (folder / "Fernhollow.fftw-wisdom").string();

    // The one-time cost: no wisdom anywhere, the measurement in the planner's background
    // thread, timed from the first transform (which runs at once, estimated) to the file.
    framewright_fftw::forgetwisdom();
    double measuring = 0.0;
    const bool measure = ! std::filesystem::exists(wisdom);
    if (measure)
    {
        framewright_fftw planner;
        planner.usewisdom(wisdom);
        const auto start = std::chrono::steady_clock::now();
        framewright_fft first(10, planner);
        planner.waitidle(600.0);
        measuring = seconds(start);
    }

    // A later run: from FFTW's memory empty to a transform on measured plans, as a process
    // that finds the wisdom file makes its first (reading and importing the file, then
    // planning from it; no estimated plans are made). Beside it, what a process without
    // wisdom pays before its first transform: the estimated plans. Medians of several tries,
    // each with a new planner.
    std::vector<double> estimating, fromwisdom;
    bool measured = true;
    for (int i = 0; i < 21; ++i)
    {
        framewright_fftw::forgetwisdom();
        {
            framewright_fftw planner;
            const auto start = std::chrono::steady_clock::now();
            planner.usewisdom(wisdom);
            framewright_fft first(10, planner);
            fromwisdom.push_back(seconds(start));
            measured = first.measured() && measured;
        }
        framewright_fftw::forgetwisdom();
        {
            framewright_fftw planner;
            const auto start = std::chrono::steady_clock::now();
            planner.estimated(10);
            estimating.push_back(seconds(start));
        }
    }
    const auto median = [](std::vector<double> x) {
        std::nth_element(x.begin(), x.begin() + (long) x.size() / 2, x.end());
        return x[x.size() / 2] * 1e3;
    };

    if (measure)
        std::printf("FFTW 1024-point plans: measuring once %.0f ms, in the background\n", measuring * 1e3);
    else
        std::printf("FFTW 1024-point plans: from %s\n", wisdom.c_str());
    std::printf("  start-up with wisdom %.2f ms to measured plans%s; without wisdom, estimated plans %.2f ms\n",
                median(fromwisdom), measured ? "" : " (the wisdom was NOT taken)", median(estimating));
    std::fflush(stdout);

    // The benchmarks' own transforms and processors plan from this run's wisdom.
    framewright_fftw::forgetwisdom();
    framewright_fftw::shared().usewisdom(wisdom);

    ratioreporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::filesystem::remove_all(folder);
    return 0;
}
