// fernhollow-render run as a user runs it, on files written here.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{
struct audio
{
    int channels = 0;
    int samplerate = 0;
    int format = 0;
    std::vector<float> samples; // interleaved
};

void writeaudio(const fs::path& path, const audio& a)
{
    SF_INFO info{};
    info.channels = a.channels;
    info.samplerate = a.samplerate;
    info.format = a.format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    const auto frames = (sf_count_t) (a.samples.size() / (size_t) a.channels);
    EXPECT_EQ(sf_writef_float(file, a.samples.data(), frames), frames);
    sf_close(file);
}

audio readaudio(const fs::path& path)
{
    audio a;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr)
    {
        ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
        return a;
    }
    a.channels = info.channels;
    a.samplerate = info.samplerate;
    a.format = info.format;
    a.samples.resize((size_t) (info.frames * info.channels));
    sf_readf_float(file, a.samples.data(), info.frames);
    sf_close(file);
    return a;
}

// Quiet noise with a loud click every 0.1 s: something for the gate to split.
audio clicks(int channels, int samplerate, int format, double seconds)
{
    audio a{ channels, samplerate, format, {} };
    const auto frames = (size_t) (seconds * samplerate);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    a.samples.resize(frames * (size_t) channels);
    for (size_t n = 0; n < frames; ++n)
        for (size_t c = 0; c < (size_t) channels; ++c)
            a.samples[n * (size_t) channels + c] = noise(random) + (n % (size_t) (samplerate / 10) < 8 ? 0.8f : 0.0f);
    return a;
}

struct result
{
    int status;
    std::string errors;
};

// Runs the renderer with the built plug-in and keeps what it writes to stderr (and to stdout,
// when asked; otherwise that goes nowhere).
result runrender(std::vector<std::string> arguments, bool withplugin = true, bool keepoutput = false)
{
    if (withplugin)
        arguments.insert(arguments.begin(), { "--plugin", FERNHOLLOW_CLAP_PATH });
    arguments.insert(arguments.begin(), FERNHOLLOW_RENDER_PATH);

    int pipefd[2];
    if (pipe(pipefd) != 0)
        return { -1, "pipe failed" };
    const pid_t child = fork();
    if (child == 0)
    {
        dup2(pipefd[1], STDERR_FILENO);
        if (keepoutput)
            dup2(pipefd[1], STDOUT_FILENO);
        else
            dup2(open("/dev/null", O_WRONLY), STDOUT_FILENO);
        close(pipefd[0]);
        std::vector<char*> argv;
        for (auto& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(pipefd[1]);
    std::string errors;
    char buffer[256];
    ssize_t n;
    while ((n = read(pipefd[0], buffer, sizeof buffer)) > 0)
        errors.append(buffer, (size_t) n);
    close(pipefd[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return { WIFEXITED(status) ? WEXITSTATUS(status) : -1, errors };
}

class Render : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = fs::temp_directory_path() / ("fernhollow-render-test-" + std::to_string(getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
    }

    void TearDown() override { fs::remove_all(folder); }

    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path folder;
};

// The window's overlap adds up to within 0.16 % of unity; integer formats add their step.
void expectsame(const audio& expected, const audio& actual, float step)
{
    ASSERT_EQ(actual.channels, expected.channels);
    ASSERT_EQ(actual.samplerate, expected.samplerate);
    ASSERT_EQ(actual.samples.size(), expected.samples.size());
    for (size_t i = 0; i < expected.samples.size(); ++i)
        ASSERT_NEAR(actual.samples[i], expected.samples[i], 0.0016f * std::abs(expected.samples[i]) + step)
            << "frame " << i / (size_t) expected.channels;
}
}

TEST_F(Render, OutputLinesUpWithTheInputInTheFormatAsked)
{
    const struct
    {
        const char* input;
        int channels;
        int format;
        const char* output;
        int expectedformat;
        float step;
    } cases[] = {
        { "float.wav", 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT, "out.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1e-5f },
        { "mono.flac", 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, "out.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 3e-6f },
        { "pcm.aiff", 2, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "out.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1e-4f },
        { "float2.wav", 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT, "out.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 3e-6f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.input);
        const auto input = clicks(c.channels, 44100, c.format, 1.3);
        writeaudio(folder / c.input, input);
        const auto source = readaudio(folder / c.input); // as quantised in the file
        fs::remove(folder / c.output);

        const auto r = runrender(
            { "--transients", "0dB", "--rest", "0.00dB", (folder / c.input).string(), (folder / c.output).string() });
        ASSERT_EQ(r.status, 0) << r.errors;
        EXPECT_EQ(r.errors, "");
        const auto output = readaudio(folder / c.output);
        EXPECT_EQ(output.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK), c.expectedformat);
        expectsame(source, output, c.step);
    }
}

TEST_F(Render, StemsAddUpToTheInput)
{
    const auto input = clicks(2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1.0);
    const auto path = [&](const char* name) { return (folder / name).string(); };
    writeaudio(folder / "drums.wav", input);

    const auto r =
        runrender({ "--split", "--threshold", "0dB", "--release", "375ms", path("drums.wav"), path("hits.wav") });
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(files(), (std::vector<std::string>{ "drums.wav", "hits.rest.wav", "hits.transients.wav" }));

    // The transients stem is the plug-in's own render with the rest off; the two stems add
    // up to the render with both gains at 1, which is the input within the window's ripple.
    ASSERT_EQ(runrender({ "--threshold", "0dB", "--release", "375ms", "--transients", "1", "--rest", "0",
                          path("drums.wav"), path("alone.wav") })
                  .status,
              0);
    ASSERT_EQ(runrender({ "--threshold", "0dB", "--release", "375ms", "--transients", "1", "--rest", "1",
                          path("drums.wav"), path("unity.wav") })
                  .status,
              0);

    const auto transients = readaudio(folder / "hits.transients.wav");
    const auto rest = readaudio(folder / "hits.rest.wav");
    const auto alone = readaudio(folder / "alone.wav");
    const auto unity = readaudio(folder / "unity.wav");
    for (const auto* a : { &transients, &rest, &alone, &unity })
        ASSERT_EQ(a->samples.size(), input.samples.size());

    audio sum = input;
    double energy[2] = { 0.0, 0.0 };
    for (size_t i = 0; i < sum.samples.size(); ++i)
    {
        ASSERT_EQ(transients.samples[i], alone.samples[i]) << "frame " << i / 2;
        sum.samples[i] = transients.samples[i] + rest.samples[i];
        ASSERT_NEAR(sum.samples[i], unity.samples[i], 1e-6f) << "frame " << i / 2;
        energy[0] += transients.samples[i] * transients.samples[i];
        energy[1] += rest.samples[i] * rest.samples[i];
    }
    expectsame(input, sum, 1e-5f);

    // Both stems carry a real share of the input.
    double total = 0.0;
    for (const float s : input.samples)
        total += s * s;
    EXPECT_GT(energy[0], 0.1 * total);
    EXPECT_GT(energy[1], 0.1 * total);
}

TEST_F(Render, BadArgumentsGiveOneLineAndNoFile)
{
    writeaudio(folder / "in.wav", clicks(1, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.2));
    {
        std::FILE* text = std::fopen((folder / "notes.wav").c_str(), "w");
        std::fputs("not audio\n", text);
        std::fclose(text);
    }
    const std::string in = (folder / "in.wav").string();
    const std::string out = (folder / "out.wav").string();

    const struct
    {
        const char* what;
        std::vector<std::string> arguments;
        bool withplugin;
    } cases[] = {
        { "missing input", { (folder / "missing.wav").string(), out }, true },
        { "unreadable input", { (folder / "notes.wav").string(), out }, true },
        { "text without a number", { "--threshold", "loud", in, out }, true },
        { "unit the parameter does not use", { "--release", "3dB", in, out }, true },
        { "unknown option", { "--frobnicate", in, out }, true },
        { "option without its value", { in, out, "--rest" }, true },
        { "no output named", { in }, true },
        { "missing plug-in", { "--plugin", (folder / "none.clap").string(), in, out }, false },
        { "split with its own gains", { "--split", "--rest", "Off", in, out }, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto r = runrender(c.arguments, c.withplugin);
        EXPECT_NE(r.status, 0);
        ASSERT_FALSE(r.errors.empty());
        EXPECT_EQ(r.errors.find('\n'), r.errors.size() - 1) << r.errors;
        EXPECT_EQ(r.errors.rfind("fernhollow-render: ", 0), 0u) << r.errors;
        EXPECT_EQ(files(), (std::vector<std::string>{ "in.wav", "notes.wav" }));
    }
}

TEST_F(Render, HelpShowsUsage)
{
    const auto r = runrender({ "--help" }, false, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.errors.rfind("Usage: fernhollow-render", 0), 0u) << r.errors;
    for (const char* option : { "--threshold", "--release", "--transients", "--rest", "--split", "--plugin" })
        EXPECT_NE(r.errors.find(option), std::string::npos) << option;
}

TEST_F(Render, DescribeShowsWhatAHostSees)
{
    const auto r = runrender({ "--describe" }, true, true);
    ASSERT_EQ(r.status, 0) << r.errors;
    for (const char* expected :
         { "id           com.quillmoss.Fernhollow", "description  Spectral gate.",
           "features     audio-effect gate mono stereo surround ambisonic", "in   Input, 2 channels",
           "layouts      Mono Stereo", "latency      1024 samples, tail 1024 samples",
           "0 Threshold: default -96.00dB; -96.00dB, -2.48dB, 9.56dB, 16.60dB, 21.60dB",
           "1 Release: default 0ms; 0ms, 94ms, 375ms, 844ms, 1500ms", "2 Transients: default 0.00dB;",
           "3 The rest: default Off;" })
        EXPECT_NE(r.errors.find(expected), std::string::npos) << expected << "\n" << r.errors;
    EXPECT_TRUE(files().empty());

    EXPECT_NE(runrender({ "--describe", "extra.wav" }).status, 0);
}

// A third-party LV2 host, lilv's lv2apply, runs a file through the LV2 bundle with each
// control set from the command line: its output, 1024 samples late (lv2apply leaves the latency
// in), is the CLAP render of the same settings.
TEST_F(Render, Lv2applyRendersAsTheClapPluginDoes)
{
    const auto input = clicks(2, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1.0);
    writeaudio(folder / "in.wav", input);
    const auto path = [&](const char* name) { return (folder / name).string(); };
    const std::string lv2path = std::string(FERNHOLLOW_LV2_PARENT) + ":" + FERNHOLLOW_LV2_VOCABULARIES;

    const struct
    {
        const char* threshold;
        const char* release;
        const char* transients;
        const char* rest;
        const char* clap[4];
    } cases[] = {
        { "-96", "0", "0", "-96", { "-96dB", "0ms", "0dB", "Off" } },
        { "-18", "100", "0", "-96", { "-18dB", "100ms", "0dB", "Off" } },
        { "9.56", "375", "-96", "0", { "9.56dB", "375ms", "Off", "0dB" } },
        { "0", "1500", "-6", "-12", { "0dB", "1500ms", "-6dB", "-12dB" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string("threshold ") + c.threshold + ", release " + c.release + ", transients " +
                     c.transients + ", rest " + c.rest);
        fs::remove(folder / "lv2.wav");
        const std::string command = "LV2_PATH='" + lv2path + "' lv2apply -c threshold " + c.threshold + " -c release " +
                                    c.release + " -c transients " + c.transients + " -c rest " + c.rest + " -i '" +
                                    path("in.wav") + "' -o '" + path("lv2.wav") + "' '" + FERNHOLLOW_LV2_URI + "' 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const auto r = runrender({ "--threshold", c.clap[0], "--release", c.clap[1], "--transients", c.clap[2],
                                   "--rest", c.clap[3], path("in.wav"), path("clap.wav") });
        ASSERT_EQ(r.status, 0) << r.errors;

        const auto lv2 = readaudio(folder / "lv2.wav");
        const auto clap = readaudio(folder / "clap.wav");
        ASSERT_EQ(lv2.samples.size(), input.samples.size());
        ASSERT_EQ(clap.samples.size(), input.samples.size());
        const size_t delay = 1024 * 2;
        double energy = 0.0;
        for (size_t i = 0; i + delay < clap.samples.size(); ++i)
        {
            ASSERT_EQ(lv2.samples[i + delay], clap.samples[i]) << "frame " << i / 2;
            energy += clap.samples[i] * clap.samples[i];
        }
        EXPECT_GT(energy, 1.0) << "something passed";
    }
}
