// FFTW's planner and its wisdom are one per copy of the library in a process: the host and
// other plug-ins that use the system's FFTW plan with it. Here two threads of "someone else"
// (keeping each other out with a lock of their own) plan, run and destroy transforms of many
// sizes (measured and estimated), read the wisdom and forget it, all the time, while the
// plug-in is loaded, its instances are created, activated, run and destroyed, its background
// measurement plans for a second and writes its wisdom, and the module is unloaded again,
// round after round. Under AddressSanitizer any use of freed or corrupted planner memory is a
// report and fails the run.

#include "claphost.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace
{
constexpr const char* pluginid = "com.quillmoss.Fernhollow";

// The plug-in's wisdom files below the test's home: removed before each round, so that every
// load of the module measures again.
std::vector<std::filesystem::path> wisdomfiles()
{
    std::vector<std::filesystem::path> found;
    const char* home = std::getenv("HOME");
    std::error_code error;
    if (home == nullptr || ! std::filesystem::exists(home, error))
        return found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home, error))
        if (entry.path().extension() == ".fftw-wisdom")
            found.push_back(entry.path());
    return found;
}

// Someone else's use of FFTW, on two threads of theirs, until told to stop. Like any user of
// FFTW that plans on more than one thread, they keep their own threads apart with a lock of
// their own, which the plug-in knows nothing of.
std::mutex theirlock;

void foreignuser(unsigned start, const std::atomic<bool>& stop, std::atomic<long>& plans)
{
    std::mt19937 random(start);
    float* in = fftwf_alloc_real(8192);
    fftwf_complex* out = fftwf_alloc_complex(4097);
    for (int i = 0; i < 8192; ++i)
        in[i] = (float) std::sin(i * 0.01);
    while (! stop.load())
    {
        const int size = 16 << (random() % 9); // 16 .. 4096
        const unsigned flags = random() % 4 == 0 ? FFTW_MEASURE : FFTW_ESTIMATE;
        fftwf_plan p = nullptr;
        {
            std::lock_guard<std::mutex> lock(theirlock);
            p = fftwf_plan_dft_r2c_1d(size, in, out, flags);
        }
        if (p != nullptr)
        {
            fftwf_execute(p);
            std::lock_guard<std::mutex> lock(theirlock);
            fftwf_destroy_plan(p);
            ++plans;
        }
        std::lock_guard<std::mutex> lock(theirlock);
        if (random() % 16 == 0)
            std::free(fftwf_export_wisdom_to_string());
        if (random() % 64 == 0)
            fftwf_forget_wisdom();
    }
    fftwf_free(in);
    fftwf_free(out);
}
}

TEST(Planner, IsSharedSafelyWithOtherUsersOfFftwThroughReloads)
{
    std::atomic<bool> stop{ false };
    std::atomic<long> foreignplans{ 0 };
    std::thread first(foreignuser, 1u, std::cref(stop), std::ref(foreignplans));
    std::thread second(foreignuser, 2u, std::cref(stop), std::ref(foreignplans));

    constexpr int rounds = 4;
    constexpr uint32_t frames = 512;
    int measuredrounds = 0;
    for (int round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        for (const auto& file : wisdomfiles())
            std::filesystem::remove(file);
        {
            claphost::module module(FERNHOLLOW_CLAP_PATH);
            std::vector<float> left(frames), right(frames);
            std::mt19937 random(round);
            std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
            // Instances come and go while the first one's measurement runs in the background.
            for (int pass = 0; pass < 3; ++pass)
            {
                claphost::instance a(module, pluginid), b(module, pluginid);
                ASSERT_TRUE(a.activate(48000.0, 32, frames));
                ASSERT_TRUE(b.activate(44100.0, 32, frames));
                ASSERT_TRUE(a.startprocessing());
                ASSERT_TRUE(b.startprocessing());
                for (int block = 0; block < 60; ++block)
                {
                    for (uint32_t i = 0; i < frames; ++i)
                    {
                        left[i] = noise(random);
                        right[i] = noise(random);
                    }
                    float* channels[] = { left.data(), right.data() };
                    ASSERT_EQ((block % 2 == 0 ? a : b).process(channels, channels, 2, frames), CLAP_PROCESS_CONTINUE);
                    ASSERT_TRUE(std::isfinite(left[frames - 1]) && std::isfinite(right[frames - 1]));
                    std::this_thread::sleep_for(5ms);
                }
                a.stopprocessing();
                b.stopprocessing();
                a.deactivate();
                b.deactivate();
            }
        }
        // The module is gone; whatever it measured is in its wisdom file.
        measuredrounds += ! wisdomfiles().empty();
    }

    stop = true;
    first.join();
    second.join();
    EXPECT_GT(foreignplans.load(), 100) << "the other users of FFTW hardly planned at all";
    EXPECT_GE(measuredrounds, 1) << "the plug-in never measured a plan";
    std::printf("%ld foreign plans; the plug-in measured in %d of %d rounds\n", foreignplans.load(), measuredrounds,
                rounds);
}
