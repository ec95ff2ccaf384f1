#pragma once

// What the engine's benchmark programs do first: Google Benchmark set up to interleave its
// repetitions at random (the command line comes after these defaults, so a flag given there
// wins), FFTW allowed its measured plans, and a temporary folder of the program's own.

#include "framewright_fft.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace benchstart
{
// False when the command line holds something Google Benchmark does not know (it has said
// what). `aggregatesonly`: report the repetitions' aggregates, not each repetition.
inline bool initialise(int argc, char** argv, int repetitions, bool aggregatesonly)
{
    // Google Benchmark may keep pointers into the arguments: they live as long as the program.
    static std::vector<std::string> defaults;
    static std::vector<char*> args;
    defaults = { "--benchmark_repetitions=" + std::to_string(repetitions),
                 "--benchmark_enable_random_interleaving=true" };
    if (aggregatesonly)
        defaults.push_back("--benchmark_report_aggregates_only=true");
    args.assign(argv, argv + argc);
    for (size_t i = 0; i < defaults.size(); ++i)
        args.insert(args.begin() + 1 + (long) i, defaults[i].data());
    int count = (int) args.size();
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    return ! benchmark::ReportUnrecognizedArguments(count, args.data());
}

// A new folder <temporary folder>/<prefix>-XXXXXX, with FFTW's measured plans allowed in this
// process; empty when none could be made.
inline std::filesystem::path folder(const char* prefix)
{
    unsetenv(framewright_fftw::estimateswitch);
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr)
        return {};
    return pattern;
}

// The console's report, keeping each benchmark's median real time (divided by `per`, e.g. the
// channel-samples of one iteration) for the summary a program's Finalize prints after it.
class medianreporter : public benchmark::ConsoleReporter
{
public:
    explicit medianreporter(double divisor = 1.0) : per(divisor) {}
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[run.run_name.str()] = run.GetAdjustedRealTime() / per;
    }

protected:
    std::map<std::string, double> medians;

private:
    double per;
};

// Uniform noise in -0.5..0.5, the same for the same start.
inline std::vector<float> noise(size_t n, unsigned start)
{
    std::mt19937 gen(start);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> x(n);
    for (auto& v : x)
        v = dist(gen);
    return x;
}
}
