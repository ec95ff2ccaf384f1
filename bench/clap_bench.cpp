// The engine inside a host against the engine in this process: the built CLAP loaded through
// the project's CLAP test host, process() alone timed (48 kHz stereo, blocks of 512, after a
// warm-up), beside processBlock of a processor made here and one forward + one inverse
// 1024-point transform per channel and hop, all on the same wisdom (the plug-in measures it
// into a home folder of the run's own; this process reads the same file). Figures per
// channel-sample, medians of interleaved repetitions (15 unless the command line says
// otherwise); the program ends with each over the transforms. The host hands process() its input
// where it lies, in a long stretch of noise, so the CLAP's figure is process() and nothing of
// the host's; processBlock works in place, so its blocks include copying the input in, as the
// transforms include copying their frames (FFTW overwrites what it transforms).
//
//   taskset -c 2,3 fernhollow_clap_bench
//
// Plans differ from one measurement to the next by more than most changes to the engine, so
// to compare two builds give both the same plans: with FERNHOLLOW_BENCH_WISDOM naming a file,
// a file that exists is the wisdom the run starts from, and one that does not yet exist gets
// the wisdom the run measured. FERNHOLLOW_BENCH_CLAP names another build of the plug-in to load
// in place of this build's (a copy kept from an earlier commit, say), so that builds can be
// timed against each other in one sitting, interleaved, on the same plans.

#include "benchstart.h"
#include "claphost.h"
#include "processor.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr uint32_t blocklength = 512;
constexpr uint32_t channels = 2;

using benchstart::noise;

claphost::instance* plugin = nullptr;
FernhollowAudioProcessor* local = nullptr;
framewright_fft* floorfft = nullptr;

void clapprocess(benchmark::State& state)
{
    const size_t length = 48000;
    std::vector<float> source[channels] = { noise(length, 1), noise(length, 2) };
    std::vector<float> out[channels];
    for (uint32_t c = 0; c < channels; ++c)
        out[c].resize(blocklength);
    float* inputs[channels] = { source[0].data(), source[1].data() };
    float* outputs[channels] = { out[0].data(), out[1].data() };

    clap_audio_buffer_t inbuffer{}, outbuffer{};
    inbuffer.data32 = inputs;
    inbuffer.channel_count = channels;
    outbuffer.data32 = outputs;
    outbuffer.channel_count = channels;
    clap_process_t block{};
    block.steady_time = -1;
    block.frames_count = blocklength;
    block.audio_inputs = &inbuffer;
    block.audio_inputs_count = 1;
    block.audio_outputs = &outbuffer;
    block.audio_outputs_count = 1;
    static const clap_input_events_t noevents{ nullptr, [](const clap_input_events_t*) -> uint32_t { return 0; },
                                               [](const clap_input_events_t*, uint32_t) -> const clap_event_header_t* {
                                                   return nullptr;
                                               } };
    static const clap_output_events_t nooutput{ nullptr, [](const clap_output_events_t*, const clap_event_header_t*) {
                                                   return true;
                                               } };
    block.in_events = &noevents;
    block.out_events = &nooutput;

    size_t position = 0;
    for (auto _ : state)
    {
        // The host hands the plug-in its own buffers, the input where it lies.
        for (uint32_t c = 0; c < channels; ++c)
            inputs[c] = source[c].data() + position;
        position = (position + blocklength) % (length - blocklength);
        plugin->process(block);
        benchmark::DoNotOptimize(out[0].data());
    }
    state.SetItemsProcessed(state.iterations() * blocklength * channels);
}

void processblock(benchmark::State& state)
{
    const size_t length = 48000;
    std::vector<float> source[channels] = { noise(length, 1), noise(length, 2) };
    juce::AudioBuffer<float> buffer((int) channels, (int) blocklength);
    juce::MidiBuffer midi;
    size_t position = 0;
    for (auto _ : state)
    {
        for (uint32_t c = 0; c < channels; ++c)
            buffer.copyFrom((int) c, 0, source[c].data() + position, (int) blocklength);
        position = (position + blocklength) % (length - blocklength);
        local->processBlock(buffer, midi);
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
    }
    state.SetItemsProcessed(state.iterations() * blocklength * channels);
}

// One forward and one inverse per channel for each block of 512.
void transforms(benchmark::State& state)
{
    aligned_floats frame(1024), spectrum(1026), out(1024);
    const auto input = noise(1024, 3);
    for (auto _ : state)
    {
        for (uint32_t c = 0; c < channels; ++c)
        {
            std::copy(input.begin(), input.end(), frame.begin());
            floorfft->forward(frame.data(), spectrum.data());
            floorfft->inverse(spectrum.data(), out.data());
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * blocklength * channels);
}

class ratioreporter : public benchstart::medianreporter
{
public:
    ratioreporter() : medianreporter(blocklength * channels) {}

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const auto floor = medians.find("transforms");
        if (floor == medians.end())
            return;
        for (const char* name : { "clap_process", "processblock" })
            if (const auto m = medians.find(name); m != medians.end())
                std::printf("%s: %.2f ns per channel-sample, %.3f x the transforms (%.2f ns)\n", name, m->second,
                            m->second / floor->second, floor->second);
    }
};
}

BENCHMARK(clapprocess)->Name("clap_process");
BENCHMARK(processblock)->Name("processblock");
BENCHMARK(transforms)->Name("transforms");

int main(int argc, char** argv)
{
    if (! benchstart::initialise(argc, argv, 15, true))
        return 2;
    const auto folder = benchstart::folder("fernhollow-clapbench");
    if (folder.empty())
        return 1;
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", folder.c_str(), 1);
    const auto wisdom = folder / ".config" / "Fernhollow" / "Fernhollow.fftw-wisdom";
    const char* kept = std::getenv("FERNHOLLOW_BENCH_WISDOM");
    const bool keep = kept != nullptr && *kept != 0;
    const bool reuse = keep && std::filesystem::is_regular_file(kept);
    if (reuse)
    {
        std::filesystem::create_directories(wisdom.parent_path());
        std::filesystem::copy_file(kept, wisdom);
    }

    int status = 0;
    try
    {
        const char* other = std::getenv("FERNHOLLOW_BENCH_CLAP");
        claphost::module module(other != nullptr && *other != 0 ? other : FERNHOLLOW_CLAP_PATH);
        claphost::instance instance(module, "com.quillmoss.Fernhollow");
        if (! instance.selectchannels(channels) || ! instance.activate(48000.0, blocklength, blocklength) ||
            ! instance.startprocessing())
            throw claphost::error("the plug-in would not start processing");
        // The plug-in measures its plans in the background: wait for its wisdom, then run it
        // for a while so that it has taken them up and is warm.
        std::vector<float> a(blocklength), b(blocklength);
        float* io[channels] = { a.data(), b.data() };
        for (int i = 0; i < 300 && ! std::filesystem::exists(wisdom); ++i)
        {
            instance.process(io, io, channels, blocklength);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (! std::filesystem::exists(wisdom))
        {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
                std::fprintf(stderr, "  %s\n", entry.path().c_str());
            throw claphost::error("the plug-in wrote no wisdom");
        }
        for (int i = 0; i < 400; ++i)
            instance.process(io, io, channels, blocklength);

        juce::ScopedJuceInitialiser_GUI juce;
        framewright_fftw::forgetwisdom();
        framewright_fftw planner;
        planner.usewisdom(wisdom.string());
        framewright_fft fft(10, planner);
        if (! fft.measured())
            std::printf("this process did not take the plug-in's wisdom: its transforms are estimated\n");
        auto processor = std::make_unique<FernhollowAudioProcessor>();
        processor->prepareToPlay(48000.0, (int) blocklength);

        plugin = &instance;
        local = processor.get();
        floorfft = &fft;
        ratioreporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        plugin = nullptr;
        local = nullptr;
        floorfft = nullptr;
        processor.reset();
        instance.stopprocessing();
        instance.deactivate();
        if (keep && ! reuse)
            std::filesystem::copy_file(wisdom, kept);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "fernhollow_clap_bench: %s\n", e.what());
        status = 1;
    }
    std::filesystem::remove_all(folder);
    return status;
}
