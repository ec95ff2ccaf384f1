// Plans measured on a busy machine against plans measured on a quiet one, both then run on the
// quiet machine: what a first run leaves a user with when it measures while the host loads a
// whole session.
//
// The 1024-point plans are measured four times: with a load generator running (twice as many
// threads as there are cores this process may use, each sweeping 16 MB of its own, so the
// planner is preempted and shares the caches) and then without, each time as a first run makes them (the
// planner's background measurement, into a wisdom file of its own) and as one measurement of
// FFTW's alone would (what the planner did before it took the best of several). The benchmarks
// then time each set of plans, one forward and one inverse transform, on the quiet machine:
// medians of interleaved repetitions (15 unless the command line says otherwise). The program
// ends with the busy plans' time over the quiet plans' for each way. Run it on cores of its
// own, e.g. `taskset -c 2,3 fernhollow_plan_bench`.

#include "benchstart.h"
#include "framewright_fft.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

namespace
{
constexpr int order = 10;
constexpr int size = 1 << order;

// Busy threads, two for every core this process may run on, for as long as this lives.
class loadgenerator
{
public:
    loadgenerator()
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 2;
        for (int t = 0; t < 2 * cores; ++t)
            threads.emplace_back([this] {
                std::vector<float> memory((size_t) 4 << 20, 1.0f);
                while (! stop.load(std::memory_order_relaxed))
                    for (size_t i = 0; i < memory.size(); i += 16)
                        memory[i] = memory[i] * 0.999f + 0.001f;
            });
    }
    ~loadgenerator()
    {
        stop = true;
        for (auto& t : threads)
            t.join();
    }

private:
    std::atomic<bool> stop{ false };
    std::vector<std::thread> threads;
};

std::string readtext(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// FFTW's wisdom text after planning as a first run does: the planner measuring in the
// background into a file of its own, from no wisdom anywhere.
std::string firstrun(const std::filesystem::path& folder, const char* name)
{
    framewright_fftw::forgetwisdom();
    const auto file = folder / name;
    {
        framewright_fftw planner;
        planner.usewisdom(file.string());
        framewright_fft transform(order, planner);
        planner.waitidle(600.0);
    }
    const auto text = readtext(file);
    // The first line is the planner's own (which machine and FFTW made it).
    const auto body = text.find('\n');
    return body == std::string::npos ? std::string() : text.substr(body + 1);
}

// The same from one measurement of FFTW's alone, with the planner's flags.
std::string onemeasurement()
{
    framewright_fftw::forgetwisdom();
    aligned_floats frame(size), spectrum(size + 2);
    auto* bins = reinterpret_cast<fftwf_complex*>(spectrum.data());
    const unsigned flags = FFTW_MEASURE | FFTW_DESTROY_INPUT | FFTW_NO_BUFFERING;
    auto forward = fftwf_plan_dft_r2c_1d(size, frame.data(), bins, flags);
    auto inverse = fftwf_plan_dft_c2r_1d(size, bins, frame.data(), flags);
    char* text = fftwf_export_wisdom_to_string();
    std::string wisdom = text != nullptr ? text : "";
    std::free(text);
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(inverse);
    return wisdom;
}

// The codelets a wisdom text names, in its order, each once.
std::string codeletsof(const std::string& wisdom)
{
    const std::string mark = "(fftwf_codelet_";
    std::string names;
    for (size_t at = wisdom.find(mark); at != std::string::npos; at = wisdom.find(mark, at + 1))
    {
        const size_t start = at + mark.size();
        const std::string name = wisdom.substr(start, wisdom.find(' ', start) - start);
        if ((" " + names + " ").find(" " + name + " ") == std::string::npos)
            names += (names.empty() ? "" : " ") + name;
    }
    return names;
}

struct planpair
{
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
};

// The plans a wisdom text gives (null ones when it gives none).
planpair fromwisdom(const std::string& wisdom)
{
    framewright_fftw::forgetwisdom();
    planpair p;
    if (! fftwf_import_wisdom_from_string(wisdom.c_str()))
        return p;
    aligned_floats frame(size), spectrum(size + 2);
    auto* bins = reinterpret_cast<fftwf_complex*>(spectrum.data());
    const unsigned flags = FFTW_MEASURE | FFTW_WISDOM_ONLY | FFTW_DESTROY_INPUT | FFTW_NO_BUFFERING;
    p.forward = fftwf_plan_dft_r2c_1d(size, frame.data(), bins, flags);
    p.inverse = fftwf_plan_dft_c2r_1d(size, bins, frame.data(), flags);
    return p;
}

void transforms(benchmark::State& state, planpair p)
{
    if (p.forward == nullptr || p.inverse == nullptr)
    {
        state.SkipWithError("the wisdom gave no plans");
        return;
    }
    aligned_floats input(size), frame(size), spectrum(size + 2);
    for (int i = 0; i < size; ++i)
        input[(size_t) i] = (float) ((i * 37) % 101) / 101.0f - 0.5f;
    auto* bins = reinterpret_cast<fftwf_complex*>(spectrum.data());
    for (auto _ : state)
    {
        std::copy(input.begin(), input.end(), frame.begin());
        fftwf_execute_dft_r2c(p.forward, frame.data(), bins);
        fftwf_execute_dft_c2r(p.inverse, bins, frame.data());
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
}

// The console's report, then the busy plans over the quiet ones by the medians.
class ratioreporter : public benchstart::medianreporter
{
public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const char* way : { "first run", "one FFTW measurement" })
        {
            const auto busy = medians.find(std::string("plans/measured busy/") + way);
            const auto quiet = medians.find(std::string("plans/measured quiet/") + way);
            if (busy != medians.end() && quiet != medians.end())
                std::printf("%s: plans measured busy take %.3f x the time of plans measured quiet (%.0f against "
                            "%.0f ns per forward + inverse, medians)\n",
                            way, busy->second / quiet->second, busy->second, quiet->second);
        }
    }
};
}

int main(int argc, char** argv)
{
    if (! benchstart::initialise(argc, argv, 15, true))
        return 2;
    const auto folder = benchstart::folder("fernhollow-plans");
    if (folder.empty())
        return 1;

    std::map<std::string, std::string> wisdom;
    const auto start = std::chrono::steady_clock::now();
    {
        loadgenerator load;
        wisdom["measured busy/first run"] = firstrun(folder, "busy");
        wisdom["measured busy/one FFTW measurement"] = onemeasurement();
    }
    const double busytime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    wisdom["measured quiet/first run"] = firstrun(folder, "quiet");
    wisdom["measured quiet/one FFTW measurement"] = onemeasurement();
    std::printf("measured with the load generator in %.1f s, then without\n", busytime);
    std::filesystem::remove_all(folder);

    std::vector<planpair> kept;
    for (const auto& [name, text] : wisdom)
    {
        kept.push_back(fromwisdom(text));
        // The codelets each wisdom names, not FFTW's plan printer: calling that would link more
        // of FFTW than the plug-in has and so move its codelets (tools.fftwplacement).
        if (std::getenv("FERNHOLLOW_BENCH_PRINT_PLANS") != nullptr)
            std::printf("%s: %s\n", name.c_str(), codeletsof(text).c_str());
        benchmark::RegisterBenchmark(("plans/" + name).c_str(), transforms, kept.back());
    }

    ratioreporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (auto& p : kept)
    {
        if (p.forward != nullptr)
            fftwf_destroy_plan(p.forward);
        if (p.inverse != nullptr)
            fftwf_destroy_plan(p.inverse);
    }
    return 0;
}
