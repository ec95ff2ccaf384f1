// What an open editor costs the machine: the CPU time of the message thread (timer ticks) and
// of the render thread (frames) over a run of some seconds, read from /proc, per tick and per
// frame and as a share of one core. The GL driver's own worker threads are reported apart.
//
//   fernhollow-editor-load [seconds] [--component-paint]
//
// --component-paint turns JUCE's painting of the component over each frame back on (the
// editor switches it off), to see what it would cost.
//
// Needs an X server with OpenGL 3.2 (e.g. xvfb-run -s "-screen 0 1920x1080x24").

#include "editor.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace juce
{
// Runs a live editor against a processor fed with quiet noise and reports differences between two
// snapshots taken around a timed stretch of event handling. The main thread pumps JUCE's events
// and so runs the timer ticks, a second thread feeds processBlock, and the GL thread draws the
// frames. countingeditor times the two callbacks with the calling thread's CPU clock, while
// threadtimes reads whole-thread totals, which also cover work outside those callbacks. Order
// matters: warm up, snapshot, pump, snapshot, and only then stop the audio and compute.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace
{
struct threadtime
{
    std::string name;
    double seconds = 0;
};

// User plus system time of every thread of this process, by thread id.
std::map<int, threadtime> threadtimes()
{
    std::map<int, threadtime> times;
    const double tick = (double) sysconf(_SC_CLK_TCK);
    for (const auto& entry : juce::File("/proc/self/task").findChildFiles(juce::File::findDirectories, false))
    {
        std::ifstream stat((entry.getFullPathName() + "/stat").toStdString());
        std::string line;
        std::getline(stat, line);
        // A thread name may itself hold spaces or brackets, so it runs from the first '(' to the
        // last ')'. A thread that ended after the folder was listed gives an empty line and is
        // skipped.
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        // Skips the bracket and the space after it, so the stream begins at field 3 of the stat
        // line; counting i from 3 keeps it equal to the field number in proc's documentation,
        // where 14 is user and 15 is system time.
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i)
        {
            if (i == 14)
                utime = std::stol(field);
            if (i == 15)
                stime = std::stol(field);
        }
        // The folder's name is the thread id. With 100 clock ticks a second, utime 150 and stime
        // 50 give 2.0 seconds.
        times[entry.getFileName().getIntValue()] = { line.substr(open + 1, close - open - 1),
                                                    (double) (utime + stime) / tick };
    }
    return times;
}

class countingeditor : public FernhollowAudioProcessorEditor
{
public:
    explicit countingeditor(FernhollowAudioProcessor& p)
        : FernhollowAudioProcessorEditor(p, p.paramcount, p.programs[0], p.params)
    {
    }
    // Detaching stops the render thread while this class's counters and override still exist; the
    // base destructor would run too late for that.
    ~countingeditor() override { context.detach(); }

    void renderOpenGL() override
    {
        // Zero means no frame yet, as no thread has id 0.
        if (renderthread == 0)
            renderthread = (int) gettid();
        // The thread's CPU clock stands still while the thread is blocked, so waiting for a buffer
        // swap does not count as work.
        const auto start = threadcpu();
        FernhollowAudioProcessorEditor::renderOpenGL();
        renderns += threadcpu() - start;
        ++frames;
    }
    void timerCallback() override
    {
        const auto start = threadcpu();
        FernhollowAudioProcessorEditor::timerCallback();
        tickns += threadcpu() - start;
        ++ticks;
    }

    // CPU time of the calling thread, in nanoseconds.
    static long long threadcpu()
    {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return (long long) t.tv_sec * 1000000000LL + t.tv_nsec;
    }

    // These are written on the render thread and read by main; ticks and tickns stay on the
    // message thread and need no atomics.
    std::atomic<int> frames{ 0 };
    std::atomic<int> renderthread{ 0 };
    std::atomic<long long> renderns{ 0 };
    int ticks = 0;
    long long tickns = 0;
};
}

int main(int argc, char** argv)
{
    double seconds = 10;
    bool componentpaint = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help")
        {
            std::printf("usage: fernhollow-editor-load [--component-paint] [SECONDS]\n"
                        "  opens the editor with audio flowing for SECONDS (default 10) and prints the CPU\n"
                        "  its message and render threads used; needs an X server with OpenGL 3.2\n"
                        "  --component-paint   with JUCE's component painting over each frame\n");
            return 0;
        }
        if (arg == "--component-paint")
        {
            componentpaint = true;
            continue;
        }
        char* end = nullptr;
        const double value = std::strtod(arg.c_str(), &end);
        if (arg.empty() || *end != 0 || ! (value > 0.0 && value <= 86400.0))
        {
            std::fprintf(stderr, "fernhollow-editor-load: unexpected argument '%s' (see --help)\n", arg.c_str());
            return 2;
        }
        seconds = value;
    }

    // A home of the run's own, removed when everything that may write to it is gone.
    struct ownhome
    {
        std::string path;
        ~ownhome()
        {
            std::error_code ignored;
            if (! path.empty())
                std::filesystem::remove_all(path, ignored);
        }
    } runhome;
    char home[] = "/tmp/fernhollow-load-home-XXXXXX";
    if (mkdtemp(home) != nullptr)
    {
        setenv("HOME", home, 1);
        runhome.path = home;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    FernhollowAudioProcessor processor;
    processor.parameterstate.getParameter("thresh")->setValueNotifyingHost(0.5f);
    processor.prepareToPlay(48000, 512);

    auto editor = std::make_unique<countingeditor>(processor);
    editor->context.setComponentPaintingEnabled(componentpaint);
    editor->addToDesktop(juce::ComponentPeer::windowAppearsOnTaskbar);
    editor->setVisible(true);

    // Audio keeps flowing, as in a playing host: the visualiser stays in noise mode.
    std::atomic<bool> running{ true };
    std::thread audio([&] {
        juce::AudioBuffer<float> buffer(2, 512);
        juce::MidiBuffer midi;
        juce::Random random(7);
        while (running)
        {
            for (int c = 0; c < 2; ++c)
                for (int s = 0; s < 512; ++s)
                    buffer.setSample(c, s, random.nextFloat() * 0.2f - 0.1f);
            processor.processBlock(buffer, midi);
            std::this_thread::sleep_for(std::chrono::microseconds(10667));
        }
    });

    // As a host's event loop: wait for JUCE's next event, handle it, again.
    auto pump = [](double duration) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(duration);
        while (std::chrono::steady_clock::now() < end)
            juce::dispatchNextMessageOnSystemQueue(false);
    };

    pump(2.0); // first frames, shaders, buffers
    const int mainthread = (int) gettid();
    const auto before = threadtimes();
    const int frames0 = editor->frames, ticks0 = editor->ticks;
    const long long renderns0 = editor->renderns, tickns0 = editor->tickns;
    const auto start = std::chrono::steady_clock::now();
    pump(seconds);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto after = threadtimes();
    const int frames = editor->frames - frames0, ticks = editor->ticks - ticks0;
    const double renderms = (double) (editor->renderns - renderns0) / 1e6, tickms = (double) (editor->tickns - tickns0) / 1e6;

    running = false;
    audio.join();

    auto used = [&](int tid) {
        const auto a = after.find(tid), b = before.find(tid);
        return a == after.end() ? 0.0 : a->second.seconds - (b == before.end() ? 0.0 : b->second.seconds);
    };
    double driver = 0;
    for (const auto& [tid, t] : after)
        if (t.name.rfind("llvmpipe", 0) == 0 || t.name.rfind("gallium", 0) == 0)
            driver += used(tid);

    const double message = used(mainthread), render = used(editor->renderthread);
    std::printf("component painting %s, %.1f s: %d ticks (%.1f/s), %d frames (%.1f/s)\n",
                componentpaint ? "on" : "off", elapsed, ticks, ticks / elapsed, frames, frames / elapsed);
    std::printf("timerCallback:  %.3f ms per tick, %.2f %% of a core (thread CPU clock)\n", tickms / std::max(ticks, 1),
                0.1 * tickms / elapsed);
    std::printf("renderOpenGL:   %.3f ms per frame, %.2f %% of a core (thread CPU clock)\n",
                renderms / std::max(frames, 1), 0.1 * renderms / elapsed);
    std::printf("message thread in all: %.2f %% of a core; render thread in all: %.2f %% (/proc)\n",
                100 * message / elapsed, 100 * render / elapsed);
    std::printf("GL driver workers: %.2f %% of a core\n", 100 * driver / elapsed);
    std::printf("(/proc counts in clock ticks of %.0f ms: short runs are coarse)\n", 1000 / (double) sysconf(_SC_CLK_TCK));

    editor.reset();
    return 0;
}
