// fernhollow-render run as a user runs it, on files written here.

#include <gtest/gtest.h>

#include <limits>
#include <sndfile.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{
// One sound file held in memory, as it goes to or comes from libsndfile. The format is
// libsndfile's container and sample type joined in one number. Channel c of frame n lies at
// samples[n * channels + c], so the size must be a multiple of the channel count, and frames are
// counted by dividing by it.
struct audio
{
    int channels = 0;
    int samplerate = 0;
    int format = 0;
    std::vector<float> samples; // interleaved
};

// The fatal assertion ends only this helper, as gtest's ASSERT macros do; the calling test goes on
// and learns of the trouble when it reads or renders the file. The channel count must not be zero,
// since the number of frames is found by dividing by it.
void writeaudio(const fs::path& path, const audio& a)
{
    SF_INFO info{};
    info.channels = a.channels;
    info.samplerate = a.samplerate;
    info.format = a.format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // There is no handle after a failed open, so sf_strerror is asked with a null one, which gives
    // the error of the last open that failed.
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    const auto frames = (sf_count_t) (a.samples.size() / (size_t) a.channels);
    EXPECT_EQ(sf_writef_float(file, a.samples.data(), frames), frames);
    sf_close(file);
}

// A file that cannot be opened is reported with ADD_FAILURE, because the fatal macros need a
// function that returns void. The caller then gets zero channels and no samples, which the size
// checks in the tests turn into a stop before anything is indexed.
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
    // Read as float, integer formats are scaled to the range of -1 to 1, so a 16-bit file and a
    // float file can be compared on one scale.
    sf_readf_float(file, a.samples.data(), info.frames);
    sf_close(file);
    return a;
}

// Quiet noise with a loud click every 0.1 s: something for the gate to split.
audio clicks(int channels, int samplerate, int format, double seconds)
{
    audio a{ channels, samplerate, format, {} };
    const auto frames = (size_t) (seconds * samplerate);
    // The seed is fixed, so two calls with the same arguments give the same samples. Tests rely on
    // this when they make the same sound again instead of passing it around.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    a.samples.resize(frames * (size_t) channels);
    // At 44100 Hz a click starts every 4410 frames and lasts 8: frames 0 to 7, then 4410 to 4417,
    // and so on. The click falls on every channel at once while the noise is drawn for each
    // channel separately. The peak is about 0.85, below full scale, so integer formats do not clip
    // it.
    for (size_t n = 0; n < frames; ++n)
        for (size_t c = 0; c < (size_t) channels; ++c)
            a.samples[n * (size_t) channels + c] = noise(random) + (n % (size_t) (samplerate / 10) < 8 ? 0.8f : 0.0f);
    return a;
}

// How a renderer ended. The status is its exit code, or -1 when it could not be started, was ended
// by a signal or ran out of time. The text is whatever came through the pipe: stderr, and stdout
// too when the launch kept it.
struct result
{
    int status;
    std::string errors;
};

// A renderer started with the built plug-in: its process, and a pipe with what it writes.
struct launched
{
    // A negative pid marks a launch that failed; finish() looks at it before it touches the pipe.
    pid_t pid = -1;
    int output = -1;
};

// How launch() starts the renderer. Callers fill this by position: { true, true, true, false }
// means with the plug-in, stdout kept, a group of its own, the present user. Putting a new field
// in between, or changing the order, would alter those calls without an error from the compiler,
// as the first four are all bool.
struct startas
{
    bool withplugin = true;
    bool keepoutput = true;    // stdout into the pipe beside stderr; otherwise it goes nowhere
    bool job = false;          // in a process group of its own, as a shell starts a job, so
                               // that a Ctrl-C can be sent to the group
    bool unprivileged = false; // as root, as the user nobody, for whom permissions still count
    std::string program = FERNHOLLOW_RENDER_PATH;
    std::string plugin = FERNHOLLOW_CLAP_PATH;
};

// Forks and runs the renderer without waiting for it, so a test can act while it runs or start
// several at once. The result must go to finish(), which closes the reading end of the pipe and
// reaps the process.
launched launch(std::vector<std::string> arguments, const startas& as)
{
    // Both insertions go to the front, so the plug-in must come before the program name. For the
    // argument "in.wav" the list ends up as program, --plugin, plug-in path, in.wav.
    if (as.withplugin)
        arguments.insert(arguments.begin(), { "--plugin", as.plugin });
    arguments.insert(arguments.begin(), as.program);

    int pipefd[2];
    if (pipe(pipefd) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0)
    {
        // Done in the child before the renderer is executed, so its code already runs as leader of
        // the group, and processes it starts join that group unless they leave it. A signal sent
        // to the negative pid then reaches them together.
        if (as.job)
            setpgid(0, 0);
        dup2(pipefd[1], STDERR_FILENO);
        if (as.keepoutput)
            dup2(pipefd[1], STDOUT_FILENO);
        else
            dup2(open("/dev/null", O_WRONLY), STDOUT_FILENO);
        close(pipefd[0]);
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. If one of the steps fails the child ends with 126 rather than run the renderer
        // with root's rights, under which a permission test would prove nothing. For a user other
        // than root the whole step is skipped.
        if (as.unprivileged && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(126);
        // Asked after the change of user, so the answer is the one that holds for the user who
        // will run the program. The message goes to stderr, which is the pipe by now, and so turns
        // up in the result's text.
        if (access(arguments[0].c_str(), X_OK) != 0)
        {
            // Said, rather than a bare status: a folder above the program closed to this user.
            const std::string why = "cannot run " + arguments[0] + " as user " + std::to_string(getuid()) + ": " +
                                    std::strerror(errno) + "\n";
            (void) ! write(STDERR_FILENO, why.data(), why.size());
            // _exit and not exit: the child is a copy of the test process and must not run its
            // exit handlers or write out its buffered output a second time.
            _exit(127);
        }
        // The pointers refer to the strings in arguments, which stay untouched until execv
        // replaces the process. execv needs the list closed by a null pointer, and it returns only
        // if it failed, so the line after it is reached in that case alone.
        std::vector<char*> argv;
        for (auto& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent has to give up its writing end, or read() in finish() would wait for an end of
    // file that cannot come while the parent itself holds the pipe open. Closing it here also
    // keeps it from being inherited by the next renderer that a test launches.
    close(pipefd[1]);
    return { child, pipefd[0] };
}

// Waits for a launched renderer; its exit status and all it wrote. One that has not ended
// within the time allowed is killed (with its process group, when it has one of its own).
result finish(const launched& l, int seconds = 120)
{
    if (l.pid < 0)
        return { -1, "the renderer could not be started" };
    // The pipe is emptied before the process is waited for. The other way round, a renderer that
    // writes more than the pipe holds would block on its output while the test blocked in waitpid.
    std::string output;
    char buffer[256];
    bool late = false;
    // The end of the allowed time is fixed once, before the loop, so output that trickles in does
    // not extend it. With 120 s allowed and 90 s gone, poll gets at most 30000 ms.
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd wait{ l.output, POLLIN, 0 };
        // The time left is tested before poll is called, because poll takes a negative timeout as
        // "wait without limit". Zero from poll means that the time passed with nothing to read;
        // both cases count as late.
        if (left.count() <= 0 || poll(&wait, 1, (int) left.count()) == 0)
        {
            late = true;
            // Only a process that leads its own group is killed by the negative pid, which takes
            // its helpers along. One started without a group shares the test's group, so there the
            // signal goes to the single process.
            kill(getpgid(l.pid) == l.pid ? -l.pid : l.pid, SIGKILL);
            break;
        }
        const ssize_t n = read(l.output, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is the end of the pipe, reached when the last process holding its writing end has
        // closed it or ended, so helper processes of the renderer are heard out too. An error
        // other than an interrupted call ends the reading as well.
        if (n <= 0)
            break;
        output.append(buffer, (size_t) n);
    }
    close(l.output);
    int status = 0;
    // Reaps the child, which would otherwise stay as a zombie. A late one has been sent SIGKILL by
    // now, so this wait does not depend on the renderer's cooperation.
    waitpid(l.pid, &status, 0);
    if (late)
        return { -1, output + "\n(still running after " + std::to_string(seconds) + " s: killed)" };
    // A renderer ended by a signal, such as a crash, has no exit status and gives -1. That equals
    // none of the statuses the tests name (0, 1, 2 and 130), so a crash cannot pass for an orderly
    // refusal where the status is compared.
    return { WIFEXITED(status) ? WEXITSTATUS(status) : -1, output };
}

// Runs the renderer and keeps what it writes to stderr (and to stdout, when asked; otherwise
// that goes nowhere).
result runrender(const std::vector<std::string>& arguments, bool withplugin = true, bool keepoutput = false)
{
    // With stdout discarded by default, the text of the result is stderr alone, and a test can ask
    // for it to be empty or exactly one line. The renderer stays in the test's own process group.
    return finish(launch(arguments, { withplugin, keepoutput, false, false }));
}

// Gives each test an empty folder to work in and removes it afterwards, also when a fatal
// assertion ended the test early. The process id in its name keeps test programs running side by
// side apart; tests within one process follow each other and use the same path in turn.
class Render : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = fs::temp_directory_path() / ("fernhollow-render-test-" + std::to_string(getpid()));
        // An earlier process with the same id may have been killed before its TearDown, and its
        // files would upset tests that compare the exact list of names.
        fs::remove_all(folder);
        fs::create_directories(folder);
    }

    void TearDown() override { fs::remove_all(folder); }

    // How to start the renderer as the user nobody (when run as root): from copies of it and
    // the plug-in in a folder anyone may read, since the build folder may lie below one that
    // only its owner may enter (root's home is mode 700).
    startas asnobody()
    {
        // All four switches are on. Without root, launch() leaves the user as it is, so the built
        // renderer and plug-in can be used where they lie and no copies are needed.
        startas as{ true, true, true, true };
        if (geteuid() != 0)
            return as;
        // Climbs from the test folder to the root, which is its own parent and so ends the loop.
        // Passing through a folder takes the execute bit for others; each folder without it is
        // reported by name, since the renderer could then only fail with a less telling message.
        for (fs::path above = folder; above != above.parent_path(); above = above.parent_path())
        {
            struct stat status
            {
            };
            if (stat(above.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0)
                ADD_FAILURE() << "the user nobody cannot reach " << folder << ": " << above
                              << " is closed to others; point TMPDIR at a folder anyone may enter";
        }
        const auto programs = folder / "programs";
        fs::create_directories(programs);
        as.program = (programs / "fernhollow-render").string();
        as.plugin = (programs / "Fernhollow.clap").string();
        fs::copy_file(FERNHOLLOW_RENDER_PATH, as.program, fs::copy_options::overwrite_existing);
        fs::copy_file(FERNHOLLOW_CLAP_PATH, as.plugin, fs::copy_options::overwrite_existing);
        // Sets mode 755 on the test folder, the folder of copies and both copies: the owner may do
        // everything, others may read and enter or run, but not write. An output folder for the
        // user nobody therefore has to be opened separately by the test.
        for (const auto& p : { folder, programs, fs::path(as.program), fs::path(as.plugin) })
            fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        return as;
    }

    // The names directly in the test folder, folders included, so that an output folder made by
    // mistake shows up too. They are sorted because a directory iterator promises no order and the
    // tests compare whole lists.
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
    // The shape is compared first, which also makes the indexing below valid. The allowed
    // difference grows with the sample: for an expected 0.5 and a step of 1e-5 it is 0.0008 +
    // 0.00001. Silence is thus held to the step alone. As in the other helpers, a fatal assertion
    // ends only this function.
    ASSERT_EQ(actual.channels, expected.channels);
    ASSERT_EQ(actual.samplerate, expected.samplerate);
    ASSERT_EQ(actual.samples.size(), expected.samples.size());
    for (size_t i = 0; i < expected.samples.size(); ++i)
        ASSERT_NEAR(actual.samples[i], expected.samples[i], 0.0016f * std::abs(expected.samples[i]) + step)
            << "frame " << i / (size_t) expected.channels;
}
}

// With both gains at 0 dB it makes no difference which side of the gate a bin falls on, so the
// output must be the input. Comparing sample i with sample i also proves that the plug-in's delay
// has been taken out and the length kept.
TEST_F(Render, OutputLinesUpWithTheInputInTheFormatAsked)
{
    const struct
    {
        const char* input;
        int channels;
        int format;
        const char* output;
        int expectedformat;
        // The extra tolerance for the output format. A 16-bit step is 1/32768, about 3.1e-5, so
        // 1e-4 allows some three steps; a 24-bit step is about 1.2e-7, well inside 3e-6. The rows
        // also show that the container follows the output's name while 16-bit input stays 16-bit,
        // and that float input becomes 24-bit in FLAC, which has no float samples.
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
        // Several rows write to the same output name; without this a render that wrote nothing
        // could be judged by the file of the row before.
        fs::remove(folder / c.output);

        const auto r = runrender(
            { "--transients", "0dB", "--rest", "0.00dB", (folder / c.input).string(), (folder / c.output).string() });
        ASSERT_EQ(r.status, 0) << r.errors;
        EXPECT_EQ(r.errors, "");
        const auto output = readaudio(folder / c.output);
        // The masks keep the container and the sample type and drop the remaining bits, such as
        // byte order, which libsndfile may report in the same number.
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
    // The name hits.wav serves only as a pattern: the two stems get .rest and .transients before
    // the extension, and no hits.wav is written. Comparing the full list proves that as well.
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
    // The loop below reads all four files with one index, so each must have the input's length
    // first.
    for (const auto* a : { &transients, &rest, &alone, &unity })
        ASSERT_EQ(a->samples.size(), input.samples.size());

    audio sum = input;
    double energy[2] = { 0.0, 0.0 };
    for (size_t i = 0; i < sum.samples.size(); ++i)
    {
        // The stem must equal the separate render to the bit, as both should come from the same
        // processing. The sum next to it is allowed 1e-6, since adding two rounded floats need not
        // give the value that the plug-in reached by adding inside.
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
    // Without this the sum would also be right if everything had gone into one stem and the other
    // were silent. Each has to carry more than a tenth of the input's energy.
    EXPECT_GT(energy[0], 0.1 * total);
    EXPECT_GT(energy[1], 0.1 * total);
}

TEST_F(Render, BadArgumentsGiveOneLineAndNoFile)
{
    writeaudio(folder / "in.wav", clicks(1, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.2));
    {
        // A file with an audio extension and plain text inside, so the refusal must come from
        // reading it and not from its name.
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
        // Off only for the row that names a plug-in itself; launch() would otherwise put a working
        // --plugin in front of the missing one.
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
        { "layout other than quad or ambisonic", { "--layout", "5.1", in, out }, true },
        { "batch option without --out-dir", { "--jobs", "2", in, out }, true },
        { "no jobs", { "--jobs", "0", "--out-dir", (folder / "o").string(), in }, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto r = runrender(c.arguments, c.withplugin);
        EXPECT_NE(r.status, 0);
        ASSERT_FALSE(r.errors.empty());
        // The first newline has to be the last character, so there is exactly one line and it is
        // complete. For "ab\n" both sides are 2. Text without a newline fails too, as find then
        // gives npos.
        EXPECT_EQ(r.errors.find('\n'), r.errors.size() - 1) << r.errors;
        EXPECT_EQ(r.errors.rfind("fernhollow-render: ", 0), 0u) << r.errors;
        // The same two files must be there after each row, which covers stray temporary files and
        // the output folder of the batch rows as well as the output itself.
        EXPECT_EQ(files(), (std::vector<std::string>{ "in.wav", "notes.wav" }));
    }
}

TEST_F(Render, HelpShowsUsage)
{
    // Run without --plugin, so the usage text must be available before any plug-in has been found.
    // Stdout is kept, since the text looked for may come on either stream.
    const auto r = runrender({ "--help" }, false, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.errors.rfind("Usage: fernhollow-render", 0), 0u) << r.errors;
    for (const char* option : { "--threshold", "--release", "--transients", "--rest", "--split", "--plugin", "--preset", "--list-presets",
                                "--layout", "--out-dir", "--jobs", "--overwrite", "--shard" })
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

    // The description takes no file arguments: one given along with it is an error and is not
    // passed over in silence.
    EXPECT_NE(runrender({ "--describe", "extra.wav" }).status, 0);
}

// A third-party LV2 host, lilv's lv2apply, runs a file through the LV2 bundle with each
// control set from the command line: its output, 1024 samples late (lv2apply leaves the latency
// in), is the CLAP render of the same settings. lv2apply feeds every audio input from the
// file, the optional key inputs too, so its file has two silent key channels after the main's.
TEST_F(Render, Lv2applyRendersAsTheClapPluginDoes)
{
    const auto input = clicks(2, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1.0);
    writeaudio(folder / "in.wav", input);
    // Takes the rate and format of the input and widens each stereo frame with two zeros: (0.1,
    // 0.2) becomes (0.1, 0.2, 0, 0). The clicks themselves stay the same in both files, so the two
    // hosts process equal audio.
    auto withkey = input;
    withkey.channels = 4;
    withkey.samples.clear();
    for (size_t i = 0; i < input.samples.size(); i += 2)
        withkey.samples.insert(withkey.samples.end(), { input.samples[i], input.samples[i + 1], 0.0f, 0.0f });
    writeaudio(folder / "in4.wav", withkey);
    const auto path = [&](const char* name) { return (folder / name).string(); };
    // LV2_PATH replaces the usual search folders, so lv2apply finds the bundle just built and the
    // vocabularies it needs, and not a copy installed on the machine.
    const std::string lv2path = std::string(FERNHOLLOW_LV2_PARENT) + ":" + FERNHOLLOW_LV2_VOCABULARIES;

    const struct
    {
        const char* threshold;
        const char* release;
        const char* transients;
        const char* rest;
        // The same settings in the spelling of the renderer, in the order threshold, release,
        // transients, rest. A gain of -96 on the LV2 side goes with Off here, while for the
        // threshold -96 is an ordinary value in dB.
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
        // Each row writes the same name, so the file goes first; an lv2apply that wrote nothing
        // cannot then be judged by the previous row's result.
        fs::remove(folder / "lv2.wav");
        const std::string command = "LV2_PATH='" + lv2path + "' lv2apply -c threshold " + c.threshold + " -c release " +
                                    c.release + " -c transients " + c.transients + " -c rest " + c.rest + " -i '" +
                                    path("in4.wav") + "' -o '" + path("lv2.wav") + "' '" + FERNHOLLOW_LV2_URI +
                                    "' 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const auto r = runrender({ "--threshold", c.clap[0], "--release", c.clap[1], "--transients", c.clap[2],
                                   "--rest", c.clap[3], path("in.wav"), path("clap.wav") });
        ASSERT_EQ(r.status, 0) << r.errors;

        const auto lv2 = readaudio(folder / "lv2.wav");
        const auto clap = readaudio(folder / "clap.wav");
        ASSERT_EQ(lv2.samples.size(), input.samples.size());
        ASSERT_EQ(clap.samples.size(), input.samples.size());
        // Counted in interleaved samples: 1024 frames of two channels are 2048 values. The loop
        // stops that much before the end, because the last 1024 frames of the CLAP render would
        // lie past the end of the LV2 file, which is as long as the input.
        const size_t delay = 1024 * 2;
        double energy = 0.0;
        for (size_t i = 0; i + delay < clap.samples.size(); ++i)
        {
            ASSERT_EQ(lv2.samples[i + delay], clap.samples[i]) << "frame " << i / 2;
            energy += clap.samples[i] * clap.samples[i];
        }
        // Two silent files would agree with each other in every sample; this makes sure that the
        // row compared real sound.
        EXPECT_GT(energy, 1.0) << "something passed";
    }
}

//==============================================================================
// The batch form: a library of files and folders below one output folder.

namespace
{
// The batch form as a shell runs it: stdout and stderr together, a job of its own.
result runbatch(const std::vector<std::string>& arguments)
{
    // Stdout is kept because the tests look for the summary line among all that was written, and
    // the group of its own lets finish() kill the batch together with its render processes if it
    // hangs.
    return finish(launch(arguments, { true, true, true, false }));
}

result runbatch(const std::vector<std::string>& arguments, const startas& as)
{
    return finish(launch(arguments, as));
}

// The whole content of a file, for comparisons to the byte. A file that cannot be opened gives an
// empty string, just as an empty file does, so a test has to know by other means that the files it
// compares exist: by the exit status, the list of names or a minimum size.
std::string bytes(const fs::path& path)
{
    std::string content;
    if (std::FILE* file = std::fopen(path.c_str(), "rb"))
    {
        char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            content.append(buffer, n);
        std::fclose(file);
    }
    return content;
}

void writetext(const fs::path& path, const char* text)
{
    fs::create_directories(path.parent_path());
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    std::fputs(text, file);
    std::fclose(file);
}

// Every file below a folder, hidden ones included, by its path below it.
std::vector<std::string> tree(const fs::path& folder)
{
    std::vector<std::string> names;
    // A folder that is not there counts as empty. Tests use this to look into an output folder
    // that the renderer may not have made yet.
    if (! fs::exists(folder))
        return names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (! entry.is_directory())
            names.push_back(entry.path().lexically_relative(folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string hostname()
{
    // The buffer starts zeroed and its last byte is withheld from the call, so the name is
    // terminated even if it had to be cut.
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// The id of a process that has ended.
pid_t endedprocess()
{
    // The child is reaped before its id is returned, so the id no longer belongs to any process,
    // not even a zombie. A temporary file named after it looks like one left by a renderer that
    // was killed.
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

// Cuts the counts out of the batch's summary, from the start of its line up to the semicolon. From
// "note\n5 rendered, 0 skipped, 2 failed; more" it returns "5 rendered, 0 skipped, 2 failed". When
// there is no such line the result is empty, which matches none of the expected texts.
std::string summaryof(const std::string& output)
{
    const auto at = output.find(" rendered, ");
    if (at == std::string::npos)
        return {};
    const auto start = output.rfind('\n', at);
    const auto begin = start == std::string::npos ? 0 : start + 1;
    return output.substr(begin, output.find(';', at) - begin);
}

const std::vector<std::string> settingsused = { "--threshold", "0dB", "--release", "100ms", "--layout", "ambisonic" };

// Appends b to a copy of a and leaves both originals alone. The order counts for the renderer,
// where a later option overrides an earlier one, so the preset tests depend on b coming last.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
}

// A small library: nested folders, WAV and FLAC, mono, stereo, 5.1 and first-order
// ambisonics, files that are not audio, a broken file and a folder nobody may read.
TEST_F(Render, BatchRendersATreeAsSingleRendersDo)
{
    const fs::path library = folder / "library";
    const fs::path out = folder / "out";
    const struct
    {
        const char* path;
        int channels;
        int format;
    } audiofiles[] = {
        { "drums/kick.wav", 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT },
        { "drums/snare.flac", 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_24 },
        { "drums/rooms/hall.wav", 6, SF_FORMAT_WAV | SF_FORMAT_FLOAT },
        { "field/birds.wav", 4, SF_FORMAT_WAV | SF_FORMAT_PCM_24 },
        { "loose.flac", 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_16 },
    };
    // Outputs are expected under the same relative paths and extensions as the inputs, so one
    // sorted list serves to check the output tree and to name the inputs again for the single
    // renders.
    std::vector<std::string> expected;
    for (const auto& f : audiofiles)
    {
        fs::create_directories((library / f.path).parent_path());
        writeaudio(library / f.path, clicks(f.channels, 48000, f.format, 0.4));
        expected.push_back(f.path);
    }
    std::sort(expected.begin(), expected.end());
    writetext(library / "drums/notes.txt", "kit notes\n");
    writetext(library / "field/cover.png", "not a picture\n");
    writetext(library / "field/broken.wav", "RIFF, but nothing else\n");
    fs::create_directories(library / "locked");
    writeaudio(library / "locked/hidden.wav", clicks(1, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.1));
    // Closed only after the file inside has been written. Root would read the folder regardless,
    // which is why the batch below runs through asnobody().
    fs::permissions(library / "locked", fs::perms::none);
    fs::create_directories(out);
    // When the test runs as root the batch does not, so the output folder, which the test owns,
    // must be writable for others.
    fs::permissions(out, fs::perms::all);

    const auto batch = with(settingsused, { "--jobs", "2", "--out-dir", out.string(), library.string() });
    const auto nobody = asnobody();
    const auto first = runbatch(batch, nobody);
    EXPECT_EQ(first.status, 1) << first.errors;
    EXPECT_NE(first.errors.find("field/broken.wav"), std::string::npos) << first.errors;
    EXPECT_NE(first.errors.find("locked': Permission denied"), std::string::npos) << first.errors;
    // The two failures are broken.wav and the locked folder, which counts once as a whole. The
    // text file and the picture appear in none of the three numbers: by their names they are not
    // taken for audio at all.
    EXPECT_EQ(summaryof(first.errors), "5 rendered, 0 skipped, 2 failed") << first.errors;
    EXPECT_EQ(tree(out), expected) << "no temporary file and nothing for the broken or unread files";

    // Each output is, byte for byte, what the single-file form writes.
    for (const auto& name : expected)
    {
        SCOPED_TRACE(name);
        const auto single = folder / ("single" + fs::path(name).extension().string());
        fs::remove(single);
        const auto r = runrender(with(settingsused, { (library / name).string(), single.string() }));
        ASSERT_EQ(r.status, 0) << r.errors;
        const auto rendered = bytes(out / name);
        // Rules out that two empty strings are compared, which is what bytes() would give if both
        // files were missing.
        EXPECT_GT(rendered.size(), 4000u);
        EXPECT_TRUE(rendered == bytes(single));
    }

    // The same command again finishes nothing more and touches nothing; with --overwrite
    // everything is rendered again, the same.
    const auto stamp = fs::last_write_time(out / "drums/kick.wav");
    const auto second = runbatch(batch, nobody);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(summaryof(second.errors), "0 rendered, 5 skipped, 2 failed") << second.errors;
    // An unchanged time shows that the file was left alone; equal bytes alone could also come from
    // rendering it again.
    EXPECT_EQ(fs::last_write_time(out / "drums/kick.wav"), stamp);

    const auto kick = bytes(out / "drums/kick.wav");
    const auto third = runbatch(with(batch, { "--overwrite" }), nobody);
    EXPECT_EQ(summaryof(third.errors), "5 rendered, 0 skipped, 2 failed") << third.errors;
    EXPECT_TRUE(bytes(out / "drums/kick.wav") == kick);

    // What a killed run leaves (a temporary file beside a missing output) is cleared up by the
    // next, which renders only the missing file.
    fs::remove(out / "loose.flac");
    // The name holds the host and the id of a process that has ended, which marks the file as left
    // behind. The other half of the rule, that the temporary of a running process stays, is tested
    // in WhatTheRendererRefuses.
    writetext(out / (".fernhollow-render." + hostname() + "." + std::to_string(endedprocess()) + ".Ab12Cd.part"),
              "half a file");
    const auto fourth = runbatch(batch, nobody);
    EXPECT_EQ(summaryof(fourth.errors), "1 rendered, 4 skipped, 2 failed") << fourth.errors;
    EXPECT_EQ(tree(out), expected);

    // Without the right to enter it, TearDown could not remove the folder when the tests run as an
    // ordinary user.
    fs::permissions(library / "locked", fs::perms::owner_all);
}

// Channel k of a multichannel render is the render of channel k alone, for each layout the
// plug-in offers beyond stereo; a count it has no layout for is refused by name.
TEST_F(Render, ChannelsAreGatedOnTheirOwn)
{
    const struct
    {
        int channels;
        const char* layout;
    } cases[] = { { 3, "quad" }, { 4, "quad" }, { 4, "ambisonic" }, { 6, "quad" }, { 16, "quad" } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, " + c.layout);
        const fs::path work = folder / (std::to_string(c.channels) + c.layout);
        fs::create_directories(work / "mono");
        const auto input = clicks(c.channels, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.5);
        // Each channel its own level, so that a mix-up of channels shows.
        audio scaled = input;
        // Channel k is divided by k + 1: in a file of three channels the levels are 1, 1/2 and
        // 1/3. The remainder of the interleaved index is the channel number.
        for (size_t i = 0; i < scaled.samples.size(); ++i)
            scaled.samples[i] *= 1.0f / (float) (1 + i % (size_t) c.channels);
        writeaudio(work / "all.wav", scaled);
        for (int k = 0; k < c.channels; ++k)
        {
            audio mono{ 1, 48000, scaled.format, {} };
            // Takes every sample of channel k by starting at k and stepping by the channel count.
            // The file is named after 100 + k, so channel 15 becomes c115.wav and is found again
            // under that name below.
            for (size_t i = (size_t) k; i < scaled.samples.size(); i += (size_t) c.channels)
                mono.samples.push_back(scaled.samples[i]);
            writeaudio(work / "mono" / ("c" + std::to_string(100 + k) + ".wav"), mono);
        }

        const auto options =
            std::vector<std::string>{ "--threshold", "3dB", "--release", "200ms", "--layout", c.layout };
        const auto r = runrender(with(options, { (work / "all.wav").string(), (work / "out.wav").string() }));
        ASSERT_EQ(r.status, 0) << r.errors;
        const auto b = runbatch(with(options, { "--out-dir", (work / "split").string(), (work / "mono").string() }));
        ASSERT_EQ(b.status, 0) << b.errors;

        const auto all = readaudio(work / "out.wav");
        ASSERT_EQ(all.channels, c.channels);
        ASSERT_EQ(all.samples.size(), scaled.samples.size());
        for (int k = 0; k < c.channels; ++k)
        {
            const auto mono = readaudio(work / "split" / ("c" + std::to_string(100 + k) + ".wav"));
            ASSERT_EQ(mono.samples.size() * (size_t) c.channels, all.samples.size());
            // Puts frame i of the mono render against position i * channels + k of the joint one,
            // and asks for equality to the bit. Any influence of one channel on another's gate
            // would show here.
            for (size_t i = 0; i < mono.samples.size(); ++i)
                ASSERT_EQ(all.samples[i * (size_t) c.channels + (size_t) k], mono.samples[i])
                    << "channel " << k << ", frame " << i;
        }
    }

    writeaudio(folder / "ten.wav", clicks(10, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.1));
    const auto r = runrender({ (folder / "ten.wav").string(), (folder / "ten-out.wav").string() });
    EXPECT_EQ(r.status, 1);
    // The refusal must say how many channels the file has, and status 1 marks a file that failed,
    // unlike the 2 that stands for a wrong command line.
    EXPECT_NE(r.errors.find("10 channels"), std::string::npos) << r.errors;
    EXPECT_FALSE(fs::exists(folder / "ten-out.wav"));
}

// Shares 1..3 of 3 render every file exactly once between them, each about a third.
TEST_F(Render, ShardsCoverEveryFileOnce)
{
    std::vector<std::string> all;
    for (const char* name : { "a/1.wav", "a/2.wav", "a/b/3.wav", "c/4.wav", "c/5.flac", "c/6.wav", "7.wav" })
    {
        fs::create_directories((folder / "in" / name).parent_path());
        writeaudio(folder / "in" / name, clicks(1, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.05));
        all.push_back(name);
    }
    std::sort(all.begin(), all.end());

    std::vector<std::string> together;
    for (int k = 1; k <= 3; ++k)
    {
        // A folder for each share, so that the tree below it is exactly what this share rendered
        // and nothing is skipped because another share had written it.
        const auto out = folder / ("out" + std::to_string(k));
        const auto r =
            runbatch({ "--shard", std::to_string(k) + "/3", "--out-dir", out.string(), (folder / "in").string() });
        ASSERT_EQ(r.status, 0) << r.errors;
        const auto share = tree(out);
        // Seven files over three shares make 3, 2 and 2, so two and three are the only sizes an
        // even split can have.
        EXPECT_GE(share.size(), 2u);
        EXPECT_LE(share.size(), 3u);
        together.insert(together.end(), share.begin(), share.end());
    }
    std::sort(together.begin(), together.end());
    // Comparing the sorted lists, and not sets, shows a file that was rendered by two shares as
    // well as one that none of them took.
    EXPECT_EQ(together, all);

    // A share beyond the count, a share of zero, a missing count and a count that is no number.
    // Each is refused with status 2 before the output folder is made.
    for (const char* bad : { "4/3", "0/3", "1", "1/x" })
    {
        const auto r = runbatch({ "--shard", bad, "--out-dir", (folder / "bad").string(), (folder / "in").string() });
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_FALSE(fs::exists(folder / "bad")) << bad;
    }
}

// The editor's preset text sets the four values as the four options do; options after it
// override single values, options before it are overridden; a malformed text stops the
// command before anything is written.
TEST_F(Render, PresetIsTheFourValuesGivenOneByOne)
{
    writeaudio(folder / "in.wav", clicks(2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.5));
    const std::string in = (folder / "in.wav").string();
    // The four values stand after the first field, in the order threshold, release, transients,
    // rest, and each field is closed by a comma, the last one too. The list of options below holds
    // the same four numbers.
    const std::string preset = "0,0.5,0.25,1,0.125,";
    const std::vector<std::string> four = { "--threshold",  "0.5", "--release", "0.25",
                                            "--transients", "1",   "--rest",    "0.125" };

    const struct
    {
        const char* what;
        std::vector<std::string> withpreset;
        std::vector<std::string> onebyone;
    } cases[] = {
        { "preset alone", { "--preset", preset }, four },
        { "an option after it", { "--preset", preset, "--rest", "1" }, with(four, { "--rest", "1" }) },
        { "an option before it", { "--rest", "1", "--preset", preset }, four },
        { "a tiny value in exponent form",
          { "--preset", "0,5e-05,0.25,1,0," },
          { "--threshold", "5e-05", "--release", "0.25", "--transients", "1", "--rest", "0" } },
    };
    std::string first;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        fs::remove(folder / "a.wav");
        fs::remove(folder / "b.wav");
        const auto a = runrender(with(c.withpreset, { in, (folder / "a.wav").string() }));
        const auto b = runrender(with(c.onebyone, { in, (folder / "b.wav").string() }));
        ASSERT_EQ(a.status, 0) << a.errors;
        ASSERT_EQ(b.status, 0) << b.errors;
        EXPECT_TRUE(bytes(folder / "a.wav") == bytes(folder / "b.wav"));
        if (first.empty())
            first = bytes(folder / "a.wav");
    }
    // And not what the defaults give.
    ASSERT_EQ(runrender({ in, (folder / "plain.wav").string() }).status, 0);
    // Had --preset and the single options both been ignored, the comparisons above would still
    // have agreed. The defaults must therefore sound different from the preset.
    EXPECT_FALSE(bytes(folder / "plain.wav") == first);

    for (const char* bad : { "0,0.5,abc,1,0,", "0,0.5,,1,0,", "0,0.5,0.25,1,0.125", "0,0.5,1e99,1,0,", "" })
    {
        SCOPED_TRACE(bad);
        // Each bad text goes through the single and the batch form, since both must refuse it in
        // one line and neither may leave a file or a folder behind.
        for (const bool batch : { false, true })
        {
            const auto r = batch ? runbatch({ "--preset", bad, "--out-dir", (folder / "bad").string(), in })
                                 : runrender({ "--preset", bad, in, (folder / "bad.wav").string() });
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.errors.find("--preset"), std::string::npos) << r.errors;
            EXPECT_EQ(r.errors.find('\n'), r.errors.size() - 1) << r.errors;
            EXPECT_FALSE(fs::exists(folder / "bad.wav"));
            EXPECT_FALSE(fs::exists(folder / "bad"));
        }
    }
}

// A preset's name (in any case) or its file stands for the four values it holds, for the
// factory presets installed beside the plug-in and the user's own; --list-presets names them
// all with what each does, and passes over files that are no presets; a name that is no
// preset's or a broken file stops the command before anything is written.
TEST_F(Render, PresetsByNameOrFileAreTheirFourValues)
{
    writeaudio(folder / "in.wav", clicks(2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.5));
    const std::string in = (folder / "in.wav").string();
    const auto user = folder / "data" / "Fernhollow" / "Presets";
    fs::create_directories(user);
    const auto write = [](const fs::path& path, const std::string& text) { std::ofstream(path) << text; };
    write(user / "mine.fhpreset", "name: My own\ndescription: Mine.\npreset: 0,0.4,0.1,0.5,0.25,\n");
    // Its third value, 2, lies outside the range of 0 to 1, so the file has the form of a preset
    // but does not hold a usable one.
    write(user / "broken.fhpreset", "name: Broken\npreset: 0,0.4,0.1,2,0.25,\n");
    // The renderers started below inherit this and look for the user's presets under the test
    // folder. It is taken back at the end of the test, as the variable belongs to the whole test
    // process.
    setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);

    struct named
    {
        std::string name, description, path;
        std::vector<std::string> values;
    };
    std::vector<named> presets{ { "My own", "Mine.", (user / "mine.fhpreset").string(), { "0.4", "0.1", "0.5", "0.25" } } };
    // The factory presets are read here from their source folder by a small parser of the test's
    // own, so the expected values do not come from the renderer that is being tested.
    for (const auto& entry : fs::directory_iterator(FERNHOLLOW_PRESETS_SOURCE))
    {
        std::ifstream file(entry.path());
        named p{ {}, {}, entry.path().string(), {} };
        for (std::string line; std::getline(file, line);)
        {
            if (line.rfind("name: ", 0) == 0)
                p.name = line.substr(6);
            if (line.rfind("description: ", 0) == 0)
                p.description = line.substr(13);
            if (line.rfind("preset: ", 0) == 0)
            {
                std::istringstream fields(line.substr(8));
                std::string v;
                // The first field is read and dropped. The comma that ends the text yields no
                // further field, because getline then finds nothing left: "0,0.4,0.1,0.5,0.25,"
                // gives exactly the four values.
                std::getline(fields, v, ',');
                while (std::getline(fields, v, ','))
                    p.values.push_back(v);
            }
        }
        ASSERT_EQ(p.values.size(), 4u) << entry.path();
        presets.push_back(p);
    }
    // The user's own preset and at least eight factory ones. An empty or nearly empty source
    // folder would otherwise let the loops below pass with little tested.
    ASSERT_GE(presets.size(), 9u);

    const auto listed = runrender({ "--list-presets" }, true, true);
    EXPECT_EQ(listed.status, 0) << listed.errors;
    for (const auto& p : presets)
    {
        EXPECT_NE(listed.errors.find("  " + p.name + "  ["), std::string::npos) << p.name << "\n" << listed.errors;
        EXPECT_NE(listed.errors.find(p.description), std::string::npos) << p.description;
    }
    EXPECT_NE(listed.errors.find("passed over " + (user / "broken.fhpreset").string()), std::string::npos)
        << listed.errors;

    for (const auto& p : presets)
    {
        SCOPED_TRACE(p.name);
        auto shouted = p.name;
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char can hold for letters outside ASCII.
        for (auto& c : shouted)
            c = (char) std::toupper((unsigned char) c);
        const auto b = runrender({ "--threshold", p.values[0], "--release", p.values[1], "--transients", p.values[2],
                                   "--rest", p.values[3], in, (folder / "b.wav").string() });
        ASSERT_EQ(b.status, 0) << b.errors;
        // The name in capitals and the path of the file must both lead to the render that the four
        // single values gave, which is made once for each preset.
        for (const auto& given : { shouted, p.path })
        {
            fs::remove(folder / "a.wav");
            const auto a = runrender({ "--preset", given, in, (folder / "a.wav").string() });
            ASSERT_EQ(a.status, 0) << a.errors;
            EXPECT_TRUE(bytes(folder / "a.wav") == bytes(folder / "b.wav")) << given;
        }
    }

    // An unknown name, a file with a value out of range and a path to nothing: the three ways in
    // which the argument can fail to be a preset.
    for (const std::string bad : { std::string("No such preset"), (user / "broken.fhpreset").string(),
                                   (user / "gone.fhpreset").string() })
    {
        SCOPED_TRACE(bad);
        fs::remove(folder / "bad.wav");
        const auto r = runrender({ "--preset", bad, in, (folder / "bad.wav").string() });
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.errors.find("--preset: "), std::string::npos) << r.errors;
        EXPECT_EQ(r.errors.find('\n'), r.errors.size() - 1) << r.errors;
        EXPECT_FALSE(fs::exists(folder / "bad.wav"));
    }
    unsetenv("XDG_DATA_HOME");
}

// A Ctrl-C while one file is half read (it comes through a pipe that the test holds open)
// stops the batch: only complete files are left, no temporary one, and the same command
// then finishes the batch.
TEST_F(Render, InterruptedBatchLeavesOnlyCompleteFiles)
{
    const fs::path library = folder / "library";
    const fs::path out = folder / "out";
    for (int i = 0; i < 6; ++i)
    {
        const auto name = library / ("s" + std::to_string(i)) / "take.wav";
        fs::create_directories(name.parent_path());
        writeaudio(name, clicks(2, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.5));
    }
    writeaudio(folder / "slow.wav", clicks(2, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1.0));
    const auto slow = bytes(folder / "slow.wav");
    // Named on its own, a FIFO is read as a stream (found in a folder, it would be passed over).
    const fs::path slowpipe = folder / "a-pipe" / "m-slow.wav";
    fs::create_directories(slowpipe.parent_path());
    ASSERT_EQ(mkfifo(slowpipe.c_str(), 0644), 0);

    const auto batch =
        with(settingsused, { "--jobs", "2", "--out-dir", out.string(), slowpipe.string(), library.string() });
    // Started with a process group of its own, so that the interrupt further down reaches the
    // batch and its render processes but not the test.
    const auto running = launch(batch, { true, true, true, false });
    // The header and a little audio, less than a pipe holds, so that the write returns.
    int fifo = -1;
    // Tries for up to 30 seconds, 600 times 50 ms, until a render process has the pipe open for
    // reading.
    for (int wait = 0; wait < 600 && fifo < 0; ++wait)
    {
        // Without a reader yet the open fails at once (ENXIO) rather than waiting for good.
        fifo = open(slowpipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (fifo < 0)
            usleep(50000);
    }
    ASSERT_GE(fifo, 0) << "the renderer never opened the pipe";
    // O_NONBLOCK was wanted only for the open; clearing it makes the write an ordinary blocking
    // one.
    fcntl(fifo, F_SETFL, 0);
    // A small part of a file of more than 190000 bytes. As the test keeps its end open, the
    // renderer sees no end of file and stays waiting in the middle of this input, which is the
    // state the interrupt has to hit.
    ASSERT_EQ(write(fifo, slow.data(), 8192), 8192);

    // Wait for the temporary file of the half-read one.
    bool writing = false;
    for (int wait = 0; wait < 600 && ! writing; ++wait)
    {
        for (const auto& name : tree(out))
            writing = writing || fs::path(name).filename().string().rfind(".fernhollow-render.", 0) == 0;
        if (! writing)
            usleep(50000);
    }
    EXPECT_TRUE(writing);
    // The negative id addresses the whole group, as a terminal does on Ctrl-C.
    kill(-running.pid, SIGINT);
    const auto stopped = finish(running);
    // Closed only after the batch has ended. Closing it sooner would give the renderer an end of
    // file, and the half-read input would look like a short but finished one.
    close(fifo);
    // 130 is 128 plus 2, the number of SIGINT, as a shell reports a command ended by it.
    EXPECT_EQ(stopped.status, 130) << stopped.errors;
    EXPECT_NE(stopped.errors.find("interrupted: "), std::string::npos) << stopped.errors;

    const auto left = tree(out);
    // How many files were finished before the interrupt depends on timing, so each one found is
    // checked against a single render and their number is left open.
    for (const auto& name : left)
    {
        SCOPED_TRACE(name);
        EXPECT_NE(fs::path(name).filename().string()[0], '.') << "a temporary file";
        EXPECT_NE(name, "m-slow.wav");
        fs::remove(folder / "single.wav");
        ASSERT_EQ(runrender(with(settingsused, { (library / name).string(), (folder / "single.wav").string() })).status,
                  0);
        EXPECT_TRUE(bytes(out / name) == bytes(folder / "single.wav"));
    }

    fs::remove(slowpipe);
    // Puts the whole file in place of the FIFO, under the same path, so that the very same command
    // can now run to its end.
    fs::copy_file(folder / "slow.wav", slowpipe);
    const auto rerun = runbatch(batch);
    EXPECT_EQ(rerun.status, 0) << rerun.errors;
    // Seven inputs in all: six in the library and the slow one. If two were complete at the
    // interrupt, the line must read "5 rendered, 2 skipped, 0 failed".
    EXPECT_EQ(summaryof(rerun.errors),
              std::to_string(7 - left.size()) + " rendered, " + std::to_string(left.size()) + " skipped, 0 failed")
        << rerun.errors;
    EXPECT_EQ(tree(out).size(), 7u);
}

// A render process that refuses the settings ends straight after saying so; the batch must
// hear what it said however soon it ended, every time: the refusal named, exit 2. Many batches
// at once, so that some of them find their process already ended when they first look.
TEST_F(Render, ARefusalIsNamedHoweverSoonItsProcessEnds)
{
    writeaudio(folder / "in.wav", clicks(1, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.05));
    const std::string in = (folder / "in.wav").string();
    int wrong = 0;
    std::string example;
    for (int round = 0; round < 10; ++round)
    {
        // All 16 are started before the first is waited for, which loads the machine and varies
        // the timing. Ten rounds make 160 batches.
        std::vector<launched> running;
        for (int b = 0; b < 16; ++b)
            running.push_back(
                launch({ "--jobs", "1", "--preset", "0,0.5,abc,1,0,", "--out-dir", (folder / "bad").string(), in },
                       { true, true, true, false }));
        for (const auto& l : running)
        {
            const auto r = finish(l);
            if (r.status != 2 || r.errors.find("--preset") == std::string::npos)
            {
                // Counted, not asserted on the spot: a fatal failure would leave the loop with
                // renderers still running and their pipes open. The last wrong result is kept as
                // an example for the message.
                ++wrong;
                example = "exit " + std::to_string(r.status) + ": " + r.errors;
            }
        }
    }
    EXPECT_EQ(wrong, 0) << example;
    EXPECT_FALSE(fs::exists(folder / "bad"));
}

//==============================================================================
// What the renderer refuses, over a small library with the things a careless or hostile user
// leaves in one: each row runs on a fresh copy, and everything not listed as written or made
// is afterwards what it was before, to the byte (links, FIFOs, sockets and devices included).

namespace
{
// One entry of a folder as lstat sees it: its kind, permissions, and its bytes or link text.
struct entry
{
    // Holds the kind of the entry as well as its permissions, so a FIFO replaced by a regular file
    // counts as changed even if both are empty.
    mode_t mode = 0;
    dev_t device = 0;
    std::string content;
    bool operator==(const entry& o) const { return mode == o.mode && device == o.device && content == o.content; }
};

// Maps each path below the root to what lstat says of it, so links are recorded as links and not
// followed. FIFOs and sockets are noted by mode only; opening a FIFO to read it would wait for a
// writer. Folders are included with their mode.
std::map<std::string, entry> snapshot(const fs::path& root)
{
    std::map<std::string, entry> found;
    for (auto at = fs::recursive_directory_iterator(root); at != fs::recursive_directory_iterator(); ++at)
    {
        struct stat status
        {
        };
        if (lstat(at->path().c_str(), &status) != 0)
            continue;
        entry e;
        e.mode = status.st_mode;
        if (S_ISREG(status.st_mode))
            e.content = bytes(at->path());
        else if (S_ISLNK(status.st_mode))
            e.content = fs::read_symlink(at->path()).string();
        else if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
            e.device = status.st_rdev;
        found[at->path().lexically_relative(root).string()] = e;
    }
    return found;
}

void makesocket(const fs::path& path)
{
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // bind() creates the socket's file, and closing the descriptor does not remove it, so the
    // entry stays in the library with no process behind it.
    EXPECT_EQ(bind(s, (const sockaddr*) &address, sizeof address), 0) << path;
    close(s);
}

// Puts one value into the right channel of a frame: frame 300 is sample 601. The clip has 4800
// frames, and the frame given here is the one the renderer is expected to name, counted from zero.
audio withsample(float value, size_t frame)
{
    auto a = clicks(2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.1);
    a.samples[frame * 2 + 1] = value;
    return a;
}

void makelibrary(const fs::path& root)
{
    for (const char* f : { "lib", "links", "stems", "out", "special", "bad" })
        fs::create_directories(root / f);
    const auto wav = clicks(2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.2);
    writeaudio(root / "lib/a.wav", wav);
    writeaudio(root / "lib/b.flac", clicks(1, 44100, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 0.2));
    fs::create_directories(root / "links");
    // A second name for the same file: writing into either would change both, and only a look at
    // the file itself, not at the path, can tell that they are one.
    fs::create_hard_link(root / "lib/a.wav", root / "links/hard.wav");
    // Link targets are relative to the folder the link lies in. The next three links never arrive
    // anywhere: two point to each other and one to itself.
    fs::create_symlink("../lib/a.wav", root / "links/soft.wav");
    fs::create_symlink("loop2.wav", root / "links/loop1.wav");
    fs::create_symlink("loop1.wav", root / "links/loop2.wav");
    fs::create_symlink("self.wav", root / "links/self.wav");
    fs::create_directories(root / "stems");
    writeaudio(root / "stems/a.transients.wav", wav);
    fs::create_directories(root / "out");
    writeaudio(root / "out/a.wav", clicks(2, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.1));
    // Hidden files whose names resemble an output's, but which the renderer did not make. They
    // have to survive every row.
    writetext(root / "out/.a.wav.backup", "the user's own backup\n");
    writetext(root / "out/.a.wav.v2-old", "and an older one\n");
    writeaudio(root / "out/private.wav", clicks(1, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.1));
    // Mode 600, so a replaced output that came back with the usual permissions would be noticed.
    fs::permissions(root / "out/private.wav", fs::perms::owner_read | fs::perms::owner_write);
    writeaudio(root / "target.wav", clicks(1, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.1));
    fs::create_symlink("../target.wav", root / "out/link.wav");
    fs::create_symlink("../made.wav", root / "out/dangling.wav");
    EXPECT_EQ(mkfifo((root / "out/fifo.wav").c_str(), 0644), 0);
    makesocket(root / "out/socket.wav");
    // Making a device node takes root's rights; the row that uses this one is marked asroot and is
    // skipped for other users.
    if (geteuid() == 0)
        EXPECT_EQ(mknod((root / "out/device.wav").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    fs::create_directories(root / "special");
    EXPECT_EQ(mkfifo((root / "special/pipe.wav").c_str(), 0644), 0);
    makesocket(root / "special/sock.wav");
    writeaudio(root / "special/c.wav", clicks(1, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0.1));
    fs::create_directories(root / "bad");
    writeaudio(root / "bad/nan.wav", withsample(std::nanf(""), 300));
    writeaudio(root / "bad/inf.wav", withsample(-INFINITY, 7));
    writeaudio(root / "bad/loud.wav", withsample(1e30f, 40));
}

// A writer that feeds a file into a FIFO, as a shell's process substitution does.
pid_t feed(const fs::path& fifo, const fs::path& from)
{
    // Writes from a child process, because opening a FIFO for writing waits until somebody reads
    // from it, and the test has yet to start the reader. The content is read before the fork. The
    // caller has to reap the child, which the loop over the rows does through writer.
    const auto content = bytes(from);
    const pid_t child = fork();
    if (child == 0)
    {
        const int fd = open(fifo.c_str(), O_WRONLY);
        for (size_t done = 0; fd >= 0 && done < content.size();)
        {
            // A pipe may take less than it is offered, so the rest is sent in further rounds.
            const ssize_t n = write(fd, content.data() + done, content.size() - done);
            if (n <= 0)
                _exit(1);
            done += (size_t) n;
        }
        _exit(0);
    }
    return child;
}
}

TEST_F(Render, WhatTheRendererRefuses)
{
    const fs::path root = folder / "f";
    const std::string temporaryof = ".fernhollow-render." + hostname() + ".";
    const std::string dead = temporaryof + std::to_string(endedprocess()) + ".Ab12Cd.part";
    // Carries the id of the test process, which is running, so a renderer must take the file for
    // one still being written and leave it alone.
    const std::string live = temporaryof + std::to_string(getpid()) + ".Xy34Zw.part";
    // 250 letters and ".flac" make 255 bytes, the longest name that common Linux file systems
    // accept. A temporary name formed by adding to the output's name would be too long here.
    const std::string longname = "out/" + std::string(250, 'n') + ".flac";
    pid_t writer = -1;

    // One command with what it must say and change. Rows are filled by position, with the last
    // fields left at their defaults. An entry of the library that is in none of the lists written,
    // made or gone must come through unchanged.
    struct row
    {
        const char* what;
        std::vector<std::string> arguments; // "@" stands for the library's folder
        int status;
        std::vector<std::string> says;    // each found in what it writes
        std::vector<std::string> written; // existing files it replaces, keeping their kind and mode
        std::vector<std::string> made;    // files it adds
        std::vector<std::string> gone;    // files it removes
        // Runs after the library has been built and before the first snapshot, so whatever it adds
        // counts as having been there beforehand.
        std::function<void()> prepare = nullptr;
        // When the command runs more than once, only the last outcome is checked, against files
        // compared from before the first run. This shows that a first run does not spoil the
        // second.
        int runs = 1;
        bool asroot = false; // only where the test may make a device node
    };
    std::vector<row> rows = {
        // An output is never an input, however it is spelt or reached.
        { "an output that is its input", { "@lib/a.wav", "@lib/a.wav" }, 2, { "is the input" } },
        { "the input spelt another way", { "@lib/a.wav", "@lib/../lib/./a.wav" }, 2, { "is the input" } },
        { "a hard link to the input", { "@lib/a.wav", "@links/hard.wav" }, 2, { "links/hard.wav", "lib/a.wav" } },
        { "a symbolic link to the input", { "@lib/a.wav", "@links/soft.wav" }, 2, { "links/soft.wav", "lib/a.wav" } },
        { "a stem that is the input", { "--split", "@stems/a.transients.wav", "@stems/a.wav" }, 2, { "is the input" } },
        { "the output folder an input folder", { "--overwrite", "--out-dir", "@lib", "@lib" }, 2, { "input folder" } },
        { "stems into an input folder, twice",
          { "--split", "--out-dir", "@lib", "@lib" },
          2,
          { "input folder" },
          {},
          {},
          {},
          nullptr,
          2 },
        { "an output that is another input of the batch",
          { "--overwrite", "--out-dir", "@out", "@lib/a.wav", "@out/a.wav" },
          1,
          { "'@lib/a.wav'", "'@out/a.wav'", "0 rendered, 0 skipped, 2 failed" } },
        { "an output folder holding a link to an input",
          { "--overwrite", "--out-dir", "@links", "@lib/a.wav", "@lib/b.flac" },
          1,
          { "links/a.wav", "1 rendered, 0 skipped, 1 failed" },
          {},
          { "links/b.flac" },
          {},
          [&] { fs::create_symlink("../lib/a.wav", root / "links/a.wav"); } },

        // Only regular files are replaced; a link is written through; permissions stay.
        { "an output that is a FIFO", { "@lib/a.wav", "@out/fifo.wav" }, 1, { "FIFO" } },
        { "an output that is a socket", { "@lib/a.wav", "@out/socket.wav" }, 1, { "socket" } },
        { "an output that is a device",
          { "@lib/a.wav", "@out/device.wav" },
          1,
          { "device" },
          {},
          {},
          {},
          nullptr,
          1,
          true },
        { "a FIFO output in a batch",
          { "--overwrite", "--out-dir", "@out", "@special/c.wav", "@lib/b.flac" },
          1,
          { "FIFO", "1 rendered, 0 skipped, 1 failed" },
          {},
          { "out/b.flac" },
          {},
          [&] { ASSERT_EQ(mkfifo((root / "out/c.wav").c_str(), 0644), 0); } },
        { "an output that is a link", { "@lib/a.wav", "@out/link.wav" }, 0, {}, { "target.wav" } },
        { "an output that is a link to nothing yet", { "@lib/a.wav", "@out/dangling.wav" }, 0, {}, {}, { "made.wav" } },
        { "an output with its own permissions", { "@lib/a.wav", "@out/private.wav" }, 0, {}, { "out/private.wav" } },

        // The renderer removes only what it made.
        { "a batch beside the user's hidden files",
          { "--overwrite", "--out-dir", "@out", "@lib/a.wav" },
          0,
          {},
          { "out/a.wav" } },
        { "a batch beside temporaries of an ended and a running render",
          { "--out-dir", "@out", "@lib/b.flac" },
          0,
          {},
          {},
          { "out/b.flac" },
          { "out/" + dead },
          [&] {
              // Two temporaries that differ only in whose process made them and the random part of
              // the name. Just the first is listed as gone, so the loop below requires the second
              // to be there still, unchanged.
              writetext(root / "out" / dead, "half a file");
              writetext(root / "out" / live, "a file being written");
          } },
        { "a single render beside the temporary of an ended one",
          { "@lib/b.flac", "@out/b.flac" },
          0,
          {},
          {},
          { "out/b.flac" },
          { "out/" + dead },
          [&] { writetext(root / "out" / dead, "half a file"); } },
        { "an output name of 255 bytes", { "@lib/b.flac", "@" + longname }, 0, {}, {}, { longname } },

        // Special files in a library, and named on the command line.
        { "a FIFO and a socket in a library folder",
          { "--out-dir", "@o", "@special" },
          0,
          { "special/pipe.wav", "special/sock.wav", "1 rendered, 0 skipped, 0 failed" },
          {},
          { "o/c.wav" } },
        { "a FIFO named that nothing writes to",
          { "--out-dir", "@o", "@special/pipe.wav" },
          1,
          { "special/pipe.wav", "0 rendered, 0 skipped, 1 failed" } },
        { "a FIFO named that a program writes a file into",
          { "--out-dir", "@o", "@special/pipe.wav" },
          0,
          { "1 rendered, 0 skipped, 0 failed" },
          {},
          { "o/pipe.wav" },
          {},
          [&] { writer = feed(root / "special/pipe.wav", root / "lib/a.wav"); } },
        { "a socket named", { "--out-dir", "@o", "@special/sock.wav" }, 1, { "socket" } },
        { "two loops of links in one folder",
          { "--out-dir", "@o", "@links" },
          1,
          { "links/loop1.wav", "links/loop2.wav", "links/self.wav", "2 rendered, 0 skipped, 3 failed" },
          {},
          { "o/hard.wav", "o/soft.wav" } },
        { "stems of an earlier run named as inputs",
          { "--split", "--out-dir", "@out", "@out/a.wav", "@out/a.transients.wav", "@out/a.rest.wav" },
          0,
          { "0 rendered, 1 skipped, 0 failed" },
          {},
          {},
          {},
          [&] {
              // With both stems in place the output of a.wav is complete and is skipped. The stems
              // are also named as inputs, yet the summary counts one skipped file and no failure,
              // so they must not be rendered into stems of stems.
              fs::copy_file(root / "out/private.wav", root / "out/a.transients.wav");
              fs::copy_file(root / "out/private.wav", root / "out/a.rest.wav");
          } },

        // What held before and still holds.
        { "an output folder inside its input folder, twice",
          { "--out-dir", "@lib/o", "@lib" },
          0,
          {},
          {},
          { "lib/o/a.wav", "lib/o/b.flac" },
          {},
          nullptr,
          2 },
        { "two inputs onto one output",
          { "--out-dir", "@o", "@lib/a.wav", "@out/a.wav" },
          1,
          { "goes there", "1 rendered, 0 skipped, 1 failed" },
          {},
          { "o/a.wav" } },
    };

    // Non-finite samples never reach an encoder: refused, with the first such frame named.
    for (const char* extension : { "wav", "flac", "aiff", "caf", "w64", "rf64", "au", "ogg", "opus", "mp3" })
    {
        // The table gains three rows for each extension. The expected frames, 300 and 7, are those
        // at which makelibrary() planted the values through withsample().
        rows.push_back({ "a NaN sample", { "@bad/nan.wav", std::string("@out/n.") + extension }, 1, { "frame 300" } });
        rows.push_back(
            { "an infinite sample", { "@bad/inf.wav", std::string("@out/n.") + extension }, 1, { "frame 7" } });
        // Finite, but far past full scale: clipped where the format clips, never a crash.
        rows.push_back({ "a sample far past full scale",
                         { "@bad/loud.wav", std::string("@out/n.") + extension },
                         0,
                         {},
                         {},
                         { std::string("out/n.") + extension } });
    }
    // Both bad files are named with their frames, and the loud one beside them is still rendered:
    // a refused file does not stop the rest of a batch.
    rows.push_back({ "a NaN sample in a batch",
                     { "--out-dir", "@o", "@bad" },
                     1,
                     { "frame 300", "frame 7" },
                     {},
                     { "o/loud.wav" } });

    // Numbers: 0 to 1 as documented; anything else with its unit, and no other forms.
    const struct
    {
        const char* option;
        const char* text;
        // What the message must contain: the text itself when its form is wrong, as for 0x10; the
        // same number with its unit when a bare number lies outside 0 to 1, as 375ms for 375; or
        // the limit that was passed, as 1500ms for 3000ms.
        const char* says;
    } numbers[] = {
        { "--release", "375", "375ms" },     { "--release", "2", "2ms" },           { "--threshold", "12", "12dB" },
        { "--threshold", "0x10", "0x10" },   { "--threshold", "1e999", "1e999" },   { "--rest", "nan", "nan" },
        { "--transients", "inf", "inf" },    { "--transients", "-6", "-6dB" },      { "--release", "3000ms", "1500ms" },
        { "--transients", "6dB", "0.00dB" }, { "--threshold", "1e-999", "1e-999" },
    };
    for (const auto& n : numbers)
        rows.push_back(
            { "a number out of its form or range", { n.option, n.text, "@lib/b.flac", "@out/x.flac" }, 2, { n.says } });

    for (const auto& r : rows)
    {
        std::string line = r.what;
        for (const auto& a : r.arguments)
            line += " " + a;
        SCOPED_TRACE(line);
        if (r.asroot && geteuid() != 0)
            continue;
        // Every row starts from a library built anew, so rows do not depend on each other or on
        // their order.
        fs::remove_all(root);
        makelibrary(root);
        if (r.prepare)
            r.prepare();
        // Taken after prepare, and compared below with a second snapshot made when the command has
        // ended.
        const auto before = snapshot(root);

        std::vector<std::string> arguments;
        // "@lib/a.wav" becomes the full path of lib/a.wav in this row's library; arguments without
        // the sign go through as they are.
        for (const auto& a : r.arguments)
            arguments.push_back(a[0] == '@' ? (root / a.substr(1)).string() : a);
        result outcome{};
        // A minute is allowed instead of two. A renderer that hangs, for instance on a FIFO nobody
        // writes to, is killed and gives -1, which no row expects.
        for (int run = 0; run < r.runs; ++run)
            outcome = finish(launch(arguments, { true, true, true, false }), 60);
        // The writer may still be waiting for a reader if the renderer never opened the FIFO, so
        // it is killed before it is waited for. Resetting the id keeps later rows from signalling
        // a process that is gone.
        if (writer > 0)
        {
            kill(writer, SIGKILL);
            waitpid(writer, nullptr, 0);
            writer = -1;
        }
        EXPECT_EQ(outcome.status, r.status) << outcome.errors;
        for (auto said : r.says)
        {
            // Turns a quoted short form into the quoted full path. Of "'@lib/a.wav'" the first two
            // characters are dropped and a quote is put back in front; the closing quote simply
            // stays at the end of the path.
            if (said.rfind("'@", 0) == 0)
                said = "'" + (root / said.substr(2)).string();
            EXPECT_NE(outcome.errors.find(said), std::string::npos) << said << " in:\n" << outcome.errors;
        }

        const auto after = snapshot(root);
        const auto listed = [](const std::vector<std::string>& list, const std::string& name) {
            return std::find(list.begin(), list.end(), name) != list.end();
        };
        for (const auto& [name, was] : before)
        {
            const auto now = after.find(name);
            if (listed(r.gone, name))
            {
                EXPECT_EQ(now, after.end()) << name << " is left";
                continue;
            }
            if (now == after.end())
            {
                ADD_FAILURE() << name << " is gone";
                continue;
            }
            if (listed(r.written, name))
            {
                // Replacing a file may change its bytes but not its kind or mode; and the bytes
                // must really differ, or nothing was rendered.
                EXPECT_EQ(now->second.mode, was.mode) << name << " changed its kind or permissions";
                EXPECT_FALSE(now->second.content == was.content) << name << " was not rendered";
                continue;
            }
            // Covers links as well: for an output given through a link, the target is listed as
            // written while the link itself must keep its text here.
            EXPECT_TRUE(now->second == was) << name << " changed";
        }
        for (const auto& [name, now] : after)
            if (before.count(name) == 0 && ! S_ISDIR(now.mode)) // a folder for outputs aside
                EXPECT_TRUE(listed(r.made, name)) << name << " was made";
        // The other direction of the check before it: that one finds files nobody listed, this one
        // finds listed files that are absent or not regular.
        for (const auto& name : r.made)
        {
            const auto made = after.find(name);
            EXPECT_TRUE(made != after.end() && S_ISREG(made->second.mode)) << name << " was not made";
        }
    }
}

//==============================================================================
// The key

namespace
{
// Silence with the channels, rate and format of the given audio, but a length of its own, so that
// it fits as a key for it.
audio silentlike(const audio& a, double seconds)
{
    audio s = a;
    s.samples.assign((size_t) (seconds * a.samplerate) * (size_t) a.channels, 0.0f);
    return s;
}

// Keeps the first channel only and does not mix, which leaves its samples exactly as they were.
audio monoof(const audio& a)
{
    audio m = a;
    m.channels = 1;
    m.samples.clear();
    for (size_t i = 0; i < a.samples.size(); i += (size_t) a.channels)
        m.samples.push_back(a.samples[i]);
    return m;
}
}

// --key turns Key on and gates by the key file: the input as its own key renders as without
// one, to the bit; a silent key closes every bin; a key shorter than the input is silence after
// its end, mono keys every channel; in a batch, --key-dir finds each file's key by its name.
TEST_F(Render, TheKeyGatesTheInputBySpectrum)
{
    const auto input = clicks(2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1.0);
    writeaudio(folder / "in.wav", input);
    const auto path = [&](const char* name) { return (folder / name).string(); };
    const std::vector<std::string> gains{ "--threshold", "-30dB", "--rest", "-18dB" };
    // Renders in.wav with the common gains and the options given, and returns the output read
    // back. The options stand after the gains, and each call needs an output name of its own so
    // that earlier results stay on disk.
    const auto render = [&](std::vector<std::string> extra, const char* output) {
        auto arguments = gains;
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.push_back(path("in.wav"));
        arguments.push_back(path(output));
        const auto r = runrender(arguments);
        EXPECT_EQ(r.status, 0) << r.errors;
        return readaudio(folder / output);
    };
    const auto unkeyed = render({}, "unkeyed.wav");
    EXPECT_EQ(render({ "--key", path("in.wav") }, "self.wav").samples, unkeyed.samples);

    writeaudio(folder / "silence.wav", silentlike(input, 1.0));
    const auto closed = render({ "--key", path("silence.wav") }, "closed.wav");
    ASSERT_EQ(closed.samples.size(), unkeyed.samples.size());
    double open = 0.0, shut = 0.0;
    for (size_t i = 0; i < closed.samples.size(); ++i)
    {
        open += (double) unkeyed.samples[i] * unkeyed.samples[i];
        shut += (double) closed.samples[i] * closed.samples[i];
    }
    // With every bin closed the amplitude falls by 18 dB to about 0.126, so the energy falls to
    // about 0.016 of the input's. A limit of 0.2 of the ungated render leaves ample room.
    EXPECT_LT(shut, 0.2 * open) << "every bin at the rest gain, -18 dB";

    // Half a second of the input, as a key: the same as the input with silence after it.
    auto half = input;
    // 96000 interleaved samples are cut to 48000, which is 24000 whole stereo frames.
    half.samples.resize(half.samples.size() / 2);
    writeaudio(folder / "half.wav", half);
    auto padded = half;
    padded.samples.resize(input.samples.size(), 0.0f);
    writeaudio(folder / "padded.wav", padded);
    EXPECT_EQ(render({ "--key", path("half.wav") }, "half-keyed.wav").samples,
              render({ "--key", path("padded.wav") }, "padded-keyed.wav").samples);

    // A mono key: silence keys both channels as the stereo silence does.
    writeaudio(folder / "silence1.wav", monoof(silentlike(input, 1.0)));
    EXPECT_EQ(render({ "--key", path("silence1.wav") }, "closed1.wav").samples, closed.samples);

    // The batch: each file by its own key.
    fs::create_directories(folder / "library");
    fs::create_directories(folder / "keys");
    writeaudio(folder / "library" / "a.wav", input);
    writeaudio(folder / "keys" / "a.wav", silentlike(input, 1.0));
    auto arguments = gains;
    arguments.insert(arguments.end(), { "--key-dir", path("keys"), "--out-dir", path("out"), path("library") });
    const auto r = runbatch(arguments);
    ASSERT_EQ(r.status, 0) << r.errors;
    // The key has the same name as the input, a.wav, in another folder. The result must equal the
    // single render with the silent key to the bit, so the batch really used that key.
    EXPECT_EQ(readaudio(folder / "out" / "a.wav").samples, closed.samples);
}

// A key that does not fit the input fails the file with the reason, before anything is
// written; so does a key with a NaN in it, as an input with one does.
TEST_F(Render, AKeyThatDoesNotFitIsRefused)
{
    writeaudio(folder / "in.wav", clicks(2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.5));
    writeaudio(folder / "rate.wav", clicks(2, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.5));
    writeaudio(folder / "three.wav", clicks(3, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.5));
    auto nan = clicks(2, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0.5);
    // Sample 4000 is the left channel of frame 2000, well inside the half second.
    nan.samples[4000] = std::numeric_limits<float>::quiet_NaN();
    writeaudio(folder / "nan.wav", nan);
    const auto path = [&](const char* name) { return (folder / name).string(); };

    const struct
    {
        std::vector<std::string> arguments;
        // 1 where the arguments are in order but the key cannot be used with this input, 2 where
        // the command line itself is wrong. The folder "keys" is not created in this test, so the
        // two rows that name it must be refused for their combination of options.
        int status;
        const char* message;
    } cases[] = {
        { { "--key", path("rate.wav"), path("in.wav"), path("out.wav") }, 1, "44100 Hz" },
        { { "--key", path("three.wav"), path("in.wav"), path("out.wav") }, 1, "has 3 channels" },
        { { "--key", path("nan.wav"), path("in.wav"), path("out.wav") }, 1, "not a finite number" },
        { { "--key", path("missing.wav"), path("in.wav"), path("out.wav") }, 1, "missing.wav" },
        { { "--key", path("rate.wav"), path("in.wav"), path("rate.wav") }, 2, "is the key" },
        { { "--key-dir", path("keys"), path("in.wav"), path("out.wav") }, 2, "go with --out-dir" },
        { { "--key", path("in.wav"), "--key-dir", path("keys"), "--out-dir", path("o"), path("in.wav") },
          2,
          "--key and --key-dir" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.message);
        const auto before = files();
        const auto r = runrender(c.arguments);
        EXPECT_EQ(r.status, c.status) << r.errors;
        EXPECT_NE(r.errors.find(c.message), std::string::npos) << r.errors;
        // The list of names taken before the run must be unchanged, so neither an output nor a
        // temporary file nor an output folder has been added.
        EXPECT_EQ(files(), before);
    }
}
