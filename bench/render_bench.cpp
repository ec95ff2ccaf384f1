// The renderer's batch form as a user runs it, on a library of 12 files of 20 s stereo at
// 48 kHz: `--jobs 2` against `--jobs 1`, and the splitting of FLAC files into two FLAC stems
// against the plain render of the same files. Each benchmark is whole runs of the program;
// the figures that matter are the ratios printed at the end, all from the same run.

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{
constexpr int filecount = 12;
constexpr double fileseconds = 20.0;
constexpr int samplerate = 48000;

fs::path workfolder;
std::map<std::string, std::vector<double>> times;

fs::path library(const char* kind)
{
    return workfolder / (std::string("library-") + kind);
}

// Noise with a drum hit every half second, in folders of four, as a sample library has them.
bool makelibrary(const char* kind, int format)
{
    std::mt19937 random(11);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    const auto frames = (size_t) (fileseconds * samplerate);
    std::vector<float> samples(frames * 2);
    for (int f = 0; f < filecount; ++f)
    {
        for (size_t n = 0; n < frames; ++n)
        {
            const size_t since = n % (samplerate / 2);
            const float hit = since < 2000 ? 0.7f * std::exp(-(float) since / 300.0f) : 0.0f;
            samples[2 * n] = noise(random) + hit;
            samples[2 * n + 1] = noise(random) + hit;
        }
        const auto path = library(kind) / ("kit" + std::to_string(f / 4)) /
                          ("take" + std::to_string(f) + (format == SF_FORMAT_FLAC ? ".flac" : ".wav"));
        fs::create_directories(path.parent_path());
        SF_INFO info{};
        info.channels = 2;
        info.samplerate = samplerate;
        info.format = format | SF_FORMAT_PCM_24;
        SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
        if (file == nullptr)
            return false;
        sf_writef_float(file, samples.data(), (sf_count_t) frames);
        sf_close(file);
    }
    return true;
}

// One run of the renderer into a fresh output folder, on the given core only when one is given;
// the wall time, or a negative number when it failed.
double render(const std::vector<std::string>& options, int core = -1)
{
    const auto out = workfolder / "out";
    fs::remove_all(out);
    // The settings of the README's examples, read by the plug-in as a user's would be.
    std::vector<std::string> arguments = { FERNHOLLOW_RENDER_PATH,
                                           "--plugin",
                                           FERNHOLLOW_CLAP_PATH,
                                           "--threshold",
                                           "12dB",
                                           "--release",
                                           "100ms",
                                           "--out-dir",
                                           out.string() };
    arguments.insert(arguments.end(), options.begin(), options.end());
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0)
    {
        if (core >= 0)
        {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(core, &set);
            if (sched_setaffinity(0, sizeof set, &set) != 0)
                _exit(126);
        }
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        std::vector<char*> argv;
        for (auto& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1.0;
}

void batch(benchmark::State& state, const std::string& name, const std::vector<std::string>& options,
           int core = -1)
{
    for (auto _ : state)
    {
        const double seconds = render(options, core);
        if (seconds < 0.0)
        {
            state.SkipWithError("fernhollow-render failed");
            return;
        }
        state.SetIterationTime(seconds);
        times[name].push_back(seconds);
    }
    state.counters["x_realtime"] = filecount * fileseconds / times[name].back();
}

void BM_BatchWav(benchmark::State& state)
{
    const auto jobs = std::to_string(state.range(0));
    batch(state, "wav, --jobs " + jobs, { "--jobs", jobs, library("wav").string() });
}

// One process on one core, for each of the first two: what each core does alone. Shared
// machines' cores need not be equally fast (a neighbour on the same physical core), and two
// cores can then be no more than the sum of their speeds as fast as the faster one.
void BM_BatchWavOnCore(benchmark::State& state)
{
    const int core = (int) state.range(0);
    cpu_set_t usable;
    if (sched_getaffinity(0, sizeof usable, &usable) != 0 || ! CPU_ISSET(core, &usable))
    {
        state.SkipWithError("no such core");
        return;
    }
    batch(state, "wav, core " + std::to_string(core), { "--jobs", "1", library("wav").string() }, core);
}

void BM_BatchFlac(benchmark::State& state)
{
    if (state.range(0) != 0)
        batch(state, "flac, --split", { "--jobs", "1", "--split", library("flac").string() });
    else
        batch(state, "flac", { "--jobs", "1", library("flac").string() });
}

// The two figures of each pair run alternately, so that a change in the machine's load
// falls on both.
BENCHMARK(BM_BatchWav)
    ->ArgName("jobs")
    ->Args({ 1 })
    ->Args({ 2 })
    ->Args({ 1 })
    ->Args({ 2 })
    ->Args({ 1 })
    ->Args({ 2 })
    ->Args({ 1 })
    ->Args({ 2 })
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchWavOnCore)
    ->ArgName("core")
    ->Args({ 0 })
    ->Args({ 1 })
    ->Args({ 0 })
    ->Args({ 1 })
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchFlac)
    ->ArgName("split")
    ->Args({ 0 })
    ->Args({ 1 })
    ->Args({ 0 })
    ->Args({ 1 })
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

double median(std::vector<double> x)
{
    std::sort(x.begin(), x.end());
    return x.empty() ? 0.0 : x[x.size() / 2];
}
}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 2;

    std::string pattern = (fs::temp_directory_path() / "fernhollow-render-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        return 1;
    workfolder = pattern;
    // A home of its own: the plug-in measures its FFTW plans once there, in the warm-up run,
    // as it does on a user's first run.
    fs::create_directories(workfolder / "home");
    setenv("HOME", (workfolder / "home").c_str(), 1);
    if (! makelibrary("wav", SF_FORMAT_WAV) || ! makelibrary("flac", SF_FORMAT_FLAC) ||
        render({ "--jobs", "1", library("wav").string() }) < 0.0)
    {
        std::fprintf(stderr, "cannot make or render the library in %s\n", workfolder.c_str());
        return 1;
    }

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const double audio = filecount * fileseconds;
    const double one = median(times["wav, --jobs 1"]);
    const double two = median(times["wav, --jobs 2"]);
    const double flac = median(times["flac"]);
    const double split = median(times["flac, --split"]);
    if (one > 0.0 && two > 0.0)
        std::printf("%d files of %.0f s stereo: --jobs 1 %.2f s (%.0fx realtime), --jobs 2 %.2f s (%.0fx realtime): "
                    "%.2fx as fast\n",
                    filecount, fileseconds, one, audio / one, two, audio / two, one / two);
    const double core0 = median(times["wav, core 0"]);
    const double core1 = median(times["wav, core 1"]);
    if (core0 > 0.0 && core1 > 0.0)
        std::printf("--jobs 1 on core 0 alone %.2f s, on core 1 alone %.2f s: together at most %.2fx as fast as "
                    "the faster alone\n",
                    core0, core1, 1.0 + std::min(core0, core1) / std::max(core0, core1));
    if (flac > 0.0 && split > 0.0)
        std::printf("FLAC to FLAC, --jobs 1: plain %.0fx realtime, --split %.0fx realtime (%.2fx the time)\n",
                    audio / flac, audio / split, split / flac);
    fs::remove_all(workfolder);
    return 0;
}
