#include "alloccount.h"
#include "framewright_fft.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace
{
// Binary mode keeps the bytes exact for comparison. A file that cannot be opened gives an empty
// string.
std::string readtext(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writetext(const fs::path& path, const std::string& text)
{
    // The stream is a temporary, so the file is flushed and closed when this statement ends and
    // can be read straight after.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

fs::path makefolder()
{
    // mkdtemp overwrites the six X's in place, so the pattern must be a writable string, and
    // afterwards it holds the real name. On failure the result is an empty path, which SetUp()
    // checks for.
    std::string pattern = (fs::temp_directory_path() / "fernhollow-wisdom-XXXXXX").string();
    return mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fs::path();
}

// The switch set for as long as this lives.
struct pinnedscope
{
    pinnedscope() { setenv(framewright_fftw::estimateswitch, "1", 1); }
    // Unsets rather than restores, which suits the fixture because SetUp() has already cleared the
    // switch. An inner scope would also end the pin of an outer one.
    ~pinnedscope() { unsetenv(framewright_fftw::estimateswitch); }
};

// A wisdom file as a measurement on this machine writes it; made once per test program.
const std::string& goodwisdom()
{
    // Runs on the first call only, which must come with the switch unset, or nothing would be
    // measured. That call also clears FFTW's memory, so tests make it before loading wisdom they
    // mean to keep.
    static const std::string text = [] {
        const auto folder = makefolder();
        const auto file = folder / "wisdom";
        std::string written;
        {
            framewright_fftw planner;
            planner.usewisdom(file.string());
            // Order 10 means 2^10 = 1024 points. Making the transform is what requests the
            // measurement, so the planner has to know its file by then.
            framewright_fft fft(10, planner);
            // On a timeout the text stays empty, and the empty string is then kept for the whole
            // program.
            if (planner.waitidle(120.0))
                written = readtext(file);
        }
        fs::remove_all(folder);
        // Without this the test that called first would find measured plans in memory and skip the
        // path it wants to check.
        framewright_fftw::forgetwisdom();
        return written;
    }();
    return text;
}

// Forward and inverse as the engine runs them (from the block to a spectrum of their own and
// back), with a gate-like weight on the bins between and the inverse's 1/1024.
void frame(const framewright_fft& fft, float* block)
{
    // Static, as the tests of allocation run this inside their counters.
    alignas(64) thread_local float spectrum[1026];
    // 1026 floats are the 513 complex bins of a real 1024-point transform, 1024 / 2 + 1, at two
    // floats each.
    fft.forward(block, spectrum);
    // The weights repeat 0, 0.25, 0.5, 0.75, 1, so float 7 gets 0.5 (7 % 5 = 2). The last two
    // floats keep their value.
    for (int i = 0; i < 1024; ++i)
        spectrum[i] *= (float) (i % 5) * 0.25f;
    fft.inverse(spectrum, block);
    for (int i = 0; i < 1024; ++i)
        block[i] *= 1.0f / 1024.0f;
}
}

// Every test starts from nothing: no wisdom in FFTW's memory, the switch off (the test main
// sets it for the other suites), a folder of its own for the wisdom file.
class FftWisdom : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Copied into a string before the switch is unset, since the pointer from getenv need not
        // survive that.
        if (const char* value = std::getenv(framewright_fftw::estimateswitch))
            saved = value;
        unsetenv(framewright_fftw::estimateswitch);
        framewright_fftw::forgetwisdom();
        folder = makefolder();
        ASSERT_FALSE(folder.empty());
    }

    void TearDown() override
    {
        if (saved)
            setenv(framewright_fftw::estimateswitch, saved->c_str(), 1);
        framewright_fftw::forgetwisdom();
        fs::remove_all(folder);
    }

    // Only a path: the fixture does not create the file, so a test starts with it missing.
    std::string file() const { return (folder / "Fernhollow.fftw-wisdom").string(); }

    size_t filecount() const
    {
        // Counts every entry, folders and temporary files included, so a leftover beside the
        // wisdom shows up.
        return (size_t) std::distance(fs::directory_iterator(folder), fs::directory_iterator());
    }

    // Empty if the switch was not set at all, which differs from set to an empty value; TearDown()
    // restores only the latter.
    std::optional<std::string> saved;
    fs::path folder;
};

TEST_F(FftWisdom, MissingWisdomIsMeasuredInTheBackgroundAndKeptForLaterRuns)
{
    {
        framewright_fftw planner;
        planner.usewisdom(file());
        framewright_fft first(10, planner);
        EXPECT_FALSE(first.measured()) << "the first transform must not wait for a measurement";

        ASSERT_TRUE(planner.waitidle(120.0));
        EXPECT_FALSE(first.measured()) << "plans change only between frames";
        first.nextframe();
        EXPECT_TRUE(first.measured());

        // Made after the measurement, so it finds the wisdom in memory and starts measured; the
        // count below stays at 1.
        framewright_fft second(10, planner);
        EXPECT_TRUE(second.measured());
        EXPECT_EQ(planner.measurements(), 1);
        // A zero timeout asks without waiting: true means the second transform queued nothing.
        EXPECT_TRUE(planner.waitidle(0.0));
        EXPECT_EQ(filecount(), 1u) << "a temporary file was left beside the wisdom";
    }

    // A later run: FFTW's memory empty, the file read at start, nothing measured.
    framewright_fftw::forgetwisdom();
    // A new planner counts its measurements from 0, so a 0 at the end proves the file alone was
    // enough.
    framewright_fftw later;
    later.usewisdom(file());
    framewright_fft third(10, later);
    EXPECT_TRUE(third.measured());
    EXPECT_TRUE(later.waitidle(0.0));
    EXPECT_EQ(later.measurements(), 0);
}

// A measurement plans its size several times from nothing: the wisdom of other sizes that FFTW
// held before must still be there after it, in memory and in the file it writes.
TEST_F(FftWisdom, AMeasurementKeepsTheWisdomOfOtherSizes)
{
    writetext(file(), goodwisdom());
    framewright_fftw planner;
    planner.usewisdom(file());
    framewright_fft known(10, planner);
    ASSERT_TRUE(known.measured());

    framewright_fft other(9, planner);
    EXPECT_FALSE(other.measured());
    ASSERT_TRUE(planner.waitidle(120.0));
    other.nextframe();
    EXPECT_TRUE(other.measured());
    EXPECT_EQ(planner.measurements(), 1);
    EXPECT_TRUE(framewright_fftw::knows(10)) << "the measurement lost the wisdom held before it";
    EXPECT_TRUE(framewright_fftw::knows(9));

    framewright_fftw::forgetwisdom();
    ASSERT_TRUE(framewright_fftw::readwisdom(file()));
    EXPECT_TRUE(framewright_fftw::knows(10)) << "the file lost the wisdom it had";
    EXPECT_TRUE(framewright_fftw::knows(9));

    // The measured plans compute the transform.
    aligned_floats block(1024, 0.0f), expected(1024, 0.0f);
    for (int i = 0; i < 512; ++i)
        block[(size_t) i] = expected[(size_t) i] = (float) ((i * 37) % 101) / 101.0f - 0.5f;
    other.performRealOnlyForwardTransform(block.data(), true);
    other.performRealOnlyInverseTransform(block.data());
    for (int i = 0; i < 512; ++i)
        ASSERT_NEAR(block[(size_t) i], expected[(size_t) i], 1e-5f) << "sample " << i;
}

TEST_F(FftWisdom, FilesNotWrittenHereAndNowAreRefusedWithoutBlocking)
{
    const auto& good = goodwisdom();
    ASSERT_FALSE(good.empty());
    const auto firstline = good.substr(0, good.find('\n') + 1);
    const auto body = good.substr(firstline.size());
    // Changes the first occurrence only. If the pattern is missing it returns an empty string,
    // which the assertions below catch; otherwise a case could pass off an unchanged or empty file
    // as the damage it names.
    auto replaced = [&](const std::string& from, const std::string& to) {
        auto text = good;
        const auto at = text.find(from);
        return at == std::string::npos ? std::string() : text.replace(at, from.size(), to);
    };
    const auto otherfftw = replaced("(fftw-3.", "(fftw-2.");
    const auto unknownsolver = replaced("(fftwf_codelet_", "(fftwf_nosuchcodelet_");
    ASSERT_FALSE(otherfftw.empty());
    ASSERT_FALSE(unknownsolver.empty());

    // The oversized case adds 1,048,576 spaces to good wisdom, so size is what must refuse it. The
    // pipe case would hang a reader that simply opened the path, because opening a FIFO for
    // reading blocks until a writer comes.
    const struct
    {
        // Also the file name inside the test's folder, so names must differ and hold no slash.
        const char* name;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        { "missing", [](const fs::path&) {} },
        { "empty", [](const fs::path& p) { writetext(p, ""); } },
        { "garbage", [](const fs::path& p) { writetext(p, "((( not wisdom\n\x01\x02"); } },
        { "FFTW's wisdom without our first line", [&](const fs::path& p) { writetext(p, body); } },
        { "another machine",
          [&](const fs::path& p) {
              // The body stays good, leaving the first line as the only ground for refusal.
              writetext(p, "framewright fftw wisdom: fftw-3.3.10 on another processor\n" + body);
          } },
        { "another FFTW", [&](const fs::path& p) { writetext(p, otherfftw); } },
        { "a solver this FFTW lacks", [&](const fs::path& p) { writetext(p, unknownsolver); } },
        { "cut short", [&](const fs::path& p) { writetext(p, good.substr(0, good.size() * 2 / 3)); } },
        { "a zero byte", [&](const fs::path& p) { writetext(p, firstline + std::string(1, '\0') + body); } },
        { "over a megabyte", [&](const fs::path& p) { writetext(p, good + std::string((size_t) (1 << 20), ' ')); } },
        { "a folder", [](const fs::path& p) { fs::create_directory(p); } },
        { "a pipe nobody writes", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto path = folder / c.name;
        c.make(path);
        EXPECT_FALSE(framewright_fftw::readwisdom(path.string()));
        // Nothing is forgotten between cases, so wisdom that slipped in would fail the later cases
        // too.
        EXPECT_FALSE(framewright_fftw::knows(10)) << "part of a refused file was taken";
    }

    // The control: the same text undamaged is accepted, so the refusals above come from the damage
    // and not from the folder or the way the files are written.
    writetext(folder / "good", good);
    EXPECT_TRUE(framewright_fftw::readwisdom((folder / "good").string()));
    EXPECT_TRUE(framewright_fftw::knows(10));
}

TEST_F(FftWisdom, DamagedWisdomStartsEstimatedAndIsReplacedByAMeasurement)
{
    writetext(file(), goodwisdom().substr(0, 200));
    {
        framewright_fftw planner;
        planner.usewisdom(file());
        framewright_fft fft(10, planner);
        EXPECT_FALSE(fft.measured());
        ASSERT_TRUE(planner.waitidle(120.0));
        fft.nextframe();
        EXPECT_TRUE(fft.measured());
    }
    // With the memory emptied, the wisdom found below can only come from the rewritten file.
    framewright_fftw::forgetwisdom();
    EXPECT_TRUE(framewright_fftw::readwisdom(file()));
    EXPECT_TRUE(framewright_fftw::knows(10));
}

TEST_F(FftWisdom, TheSwitchPinsEstimatedPlansWhateverWisdomThereIs)
{
    // "yes" pins just as "1" does, while "0" and an empty value count as off.
    for (const auto& [value, pins] : { std::pair{ "1", true }, { "yes", true }, { "0", false }, { "", false } })
    {
        setenv(framewright_fftw::estimateswitch, value, 1);
        EXPECT_EQ(framewright_fftw::pinned(), pins) << '"' << value << '"';
    }
    unsetenv(framewright_fftw::estimateswitch);

    std::vector<float> input(1024);
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (auto& v : input)
        v = dist(gen);
    // frame() works in place, so each run gets a fresh copy of the same input and the results can
    // be compared bit for bit.
    auto run = [&](const framewright_fft& fft) {
        aligned_floats block(2048, 0.0f);
        std::copy(input.begin(), input.end(), block.begin());
        frame(fft, block.data());
        return std::vector<float>(block.begin(), block.begin() + 1024);
    };

    // Estimated plans made with no wisdom anywhere: what every pinned run computes.
    std::vector<float> expected;
    {
        framewright_fftw planner;
        pinnedscope pin;
        framewright_fft fft(10, planner);
        expected = run(fft);
    }

    // With good wisdom on disk and in memory, pinned transforms still start, stay and
    // compute as estimated; nothing is measured or written for them.
    writetext(file(), goodwisdom());
    framewright_fftw planner;
    // This only names the file. Reading waits for the first transform that is not pinned, which
    // the two knows(10) checks below show.
    planner.usewisdom(file());
    {
        pinnedscope pin;
        framewright_fft pinned(10, planner);
        EXPECT_FALSE(pinned.measured());
        EXPECT_FALSE(framewright_fftw::knows(10)) << "a pinned transform had the wisdom read";

        // Lifts the switch inside the pin's scope, so that one planner serves a pinned and a free
        // transform side by side.
        unsetenv(framewright_fftw::estimateswitch);
        framewright_fft free(10, planner);
        EXPECT_TRUE(free.measured());
        ASSERT_TRUE(framewright_fftw::knows(10));
        // The switch is off by now, yet the transform stays estimated: pinning is decided when it
        // is made.
        pinned.nextframe();
        EXPECT_FALSE(pinned.measured());
        EXPECT_EQ(run(pinned), expected);

        // Pinned again with the wisdom now in memory, the harder case for estimated plans. The
        // scope's destructor clears the switch.
        setenv(framewright_fftw::estimateswitch, "1", 1);
        framewright_fftw other;
        framewright_fft estimated(10, other);
        EXPECT_EQ(run(estimated), expected) << "estimated plans came from the wisdom in memory";
    }
    EXPECT_TRUE(planner.waitidle(0.0));
    EXPECT_EQ(planner.measurements(), 0);
    EXPECT_EQ(readtext(file()), goodwisdom());
}

// FFTW's memory (its wisdom, and the solvers every plan keeps using) is shared by all planners
// of the process; only the last one to go may clear it. Before, the first to go did, and the
// others' plans read freed memory when they were destroyed.
TEST_F(FftWisdom, OnePlannerGoingLeavesFftwToTheOthers)
{
    writetext(file(), goodwisdom());
    framewright_fftw staying;
    staying.usewisdom(file());
    framewright_fft kept(10, staying);
    ASSERT_TRUE(kept.measured());
    ASSERT_TRUE(framewright_fftw::knows(10));

    {
        // At the end of this block the transform goes first, then its planner, while the staying
        // planner still holds measured plans.
        pinnedscope pin;
        framewright_fftw going;
        framewright_fft brief(10, going);
        EXPECT_FALSE(brief.measured());
    }
    EXPECT_TRUE(framewright_fftw::knows(10)) << "the wisdom went with the other planner";

    // The staying planner's transforms still run as before.
    aligned_floats block(2048, 0.0f), again(2048, 0.0f);
    // A fixed pattern between -0.5 and about 0.49, equal in both buffers: i = 3 gives 111 % 101 =
    // 10, so 10 / 101 - 0.5, about -0.40.
    for (int i = 0; i < 1024; ++i)
        block[(size_t) i] = again[(size_t) i] = (float) ((i * 37) % 101) / 101.0f - 0.5f;
    frame(kept, block.data());
    framewright_fft fresh(10, staying);
    ASSERT_TRUE(fresh.measured());
    frame(fresh, again.data());
    EXPECT_EQ(block, again);
}

TEST_F(FftWisdom, SwapBetweenFramesAllocatesNothingAndChangesOnlyRounding)
{
    framewright_fftw planner;
    planner.usewisdom(file());
    // Optional, so it can be made inside the pin's scope and outlive it.
    std::optional<framewright_fft> reference;
    {
        pinnedscope pin;
        reference.emplace(10, planner);
    }
    framewright_fft live(10, planner);
    ASSERT_FALSE(live.measured());

    aligned_floats a(2048, 0.0f), b(2048, 0.0f);
    std::mt19937 gen(9);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    int before = 0, after = 0;
    float worst[2] = { 0.0f, 0.0f }; // before and after the swap
    {
        alloccount counter;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (after < 20 && std::chrono::steady_clock::now() < deadline)
        {
            live.nextframe();
            // Asked once, after nextframe(), so the count and the error of a frame are filed under
            // the plans that ran it.
            const bool measured = live.measured();
            ++(measured ? after : before);
            for (int i = 0; i < 1024; ++i)
                a[(size_t) i] = b[(size_t) i] = dist(gen);
            frame(live, a.data());
            frame(*reference, b.data());
            for (int i = 0; i < 1024; ++i)
                worst[measured] = std::max(worst[measured], std::abs(a[(size_t) i] - b[(size_t) i]));
        }
        // The loop only tallies and the expectations wait until here, so the test's own checks add
        // no allocations to the count.
        EXPECT_EQ(counter.allocations(), 0);
    }
    // Without at least one estimated frame, the zero error expected before the swap would prove
    // nothing.
    EXPECT_GT(before, 0);
    EXPECT_EQ(after, 20) << "measured plans never came";
    EXPECT_EQ(worst[0], 0.0f) << "the plans changed before the frame boundary";
    EXPECT_LT(worst[1], 1e-6f);
}

TEST_F(FftWisdom, ProcessorTakesMeasuredPlansMidStreamWithinRounding)
{
    // The processor keeps its wisdom beside its settings (in the test program's own home).
    const auto wisdom = juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
                            .getChildFile("Fernhollow/Fernhollow.fftw-wisdom");
    // Left in place, an earlier run's wisdom would start the live processor on measured plans.
    wisdom.deleteFile();

    std::optional<harness> estimated;
    {
        pinnedscope pin;
        estimated.emplace();
    }
    harness live;
    for (auto* h : { &*estimated, &live })
    {
        h->prepare(48000.0, 512);
        // A zero threshold opens every bin but DC whatever the rounding, so the two plans
        // can differ only in the last bits of each sample.
        h->set("thresh", 0.0f);
        h->set("transients", 0.9f);
        h->set("rest", 0.2f);
        // One block of the same noise through both, so their histories match before the comparison
        // starts.
        h->run({ noise(512, 1), noise(512, 2) }, 512);
    }

    std::vector<float> x[2] = { std::vector<float>(512), std::vector<float>(512) };
    std::vector<float> y[2] = { std::vector<float>(512), std::vector<float>(512) };
    float* xs[] = { x[0].data(), x[1].data() };
    float* ys[] = { y[0].data(), y[1].data() };
    // These buffers refer to the vectors' memory, so processBlock leaves its output in x and y and
    // the loop must refill them each round.
    juce::AudioBuffer<float> bx(xs, 2, 512), by(ys, 2, 512);
    juce::MidiBuffer midi;
    std::mt19937 gen(4);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);

    int before = 0, after = 0;
    float worst = 0.0f, peak = 0.0f;
    {
        alloccount counter;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (after < 40 && std::chrono::steady_clock::now() < deadline)
        {
            // Asked before the block is processed, so a swap inside a block counts from the next
            // one.
            ++(live.p->fft.measured() ? after : before);
            for (int c = 0; c < 2; ++c)
                for (int n = 0; n < 512; ++n)
                    x[c][(size_t) n] = y[c][(size_t) n] = dist(gen);
            live.p->processBlock(bx, midi);
            estimated->p->processBlock(by, midi);
            for (int c = 0; c < 2; ++c)
                for (int n = 0; n < 512; ++n)
                {
                    worst = std::max(worst, std::abs(x[c][(size_t) n] - y[c][(size_t) n]));
                    peak = std::max(peak, std::abs(y[c][(size_t) n]));
                }
        }
        EXPECT_EQ(counter.allocations(), 0);
    }
    EXPECT_GT(before, 0);
    EXPECT_EQ(after, 40) << "measured plans never came";
    // Guards against a hollow pass: two silent outputs would also differ by nothing.
    EXPECT_GT(peak, 0.3f);
    EXPECT_LT(worst, 1e-6f);
    EXPECT_FALSE(estimated->p->fft.measured());

    // Wisdom written where the next run looks for it, and a later instance starts measured.
    ASSERT_TRUE(framewright_fftw::shared().waitidle(120.0));
    EXPECT_TRUE(wisdom.existsAsFile());
    harness later;
    EXPECT_TRUE(later.p->fft.measured());
}
