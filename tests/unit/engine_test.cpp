#include "alloccount.h"
#include "harness.h"
#include "reference_engine.h"
#include "vectorstate.h"

#include <cstring>
#include <limits>
#include <string>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
double rms(const std::vector<float>& x, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t i = from; i < to; ++i)
        sum += (double) x[i] * x[i];
    return std::sqrt(sum / (double) (to - from));
}

double w(const FernhollowAudioProcessor& p, int n)
{
    return n < 512 ? p.window[n] : p.window[1024 - n];
}

// Output of the overlap-add engine when each frame's spectrum keeps only some real parts:
// the whole frame (unity), or bin 0 or bin 512 alone. Frames start every 512 samples,
// the first one 512 samples before the input, and play out 1024 samples later.
enum class keep
{
    all,
    dc,
    nyquist
};
std::vector<double> reference(const FernhollowAudioProcessor& p, const std::vector<float>& in, keep what)
{
    const int length = (int) in.size();
    std::vector<double> out((size_t) length, 0.0);
    auto at = [&](int i) { return i >= 0 && i < length ? (double) in[(size_t) i] : 0.0; };
    for (int start = -512; start + 1024 < length; start += 512)
    {
        double bin = 0.0;
        for (int n = 0; n < 1024; ++n)
            bin += w(p, n) * at(start + n) * (what == keep::nyquist && (n & 1) ? -1.0 : 1.0);
        for (int n = 0; n < 1024; ++n)
        {
            const int t = start + 1024 + n;
            if (t < 0 || t >= length)
                continue;
            double frame = at(start + n) * w(p, n);
            if (what == keep::dc)
                frame = bin / 1024.0;
            else if (what == keep::nyquist)
                frame = bin / 1024.0 * ((n & 1) ? -1.0 : 1.0);
            out[(size_t) t] += w(p, n) * frame;
        }
    }
    return out;
}
}

TEST(Engine, WindowAndLatency)
{
    harness h;
    EXPECT_EQ(h.p->window[0], 0.0f);
    EXPECT_NEAR(h.p->window[256], 0.70765, 1e-5);
    EXPECT_NEAR(h.p->window[512], 0.9999988, 1e-7);
    for (int n = 0; n < 512; ++n)
    {
        const double sum = w(*h.p, n) * w(*h.p, n) + w(*h.p, n + 512) * w(*h.p, n + 512);
        EXPECT_GE(sum, 0.999997 - 1e-7);
        EXPECT_LE(sum, 1.00154 + 1e-7);
    }

    EXPECT_DOUBLE_EQ(h.p->getTailLengthSeconds(), 1024.0 / 44100.0);
    h.prepare(48000.0);
    EXPECT_EQ(h.p->getLatencySamples(), 1024);
    EXPECT_DOUBLE_EQ(h.p->getTailLengthSeconds(), 1024.0 / 48000.0);
}

TEST(Engine, TiltWeights)
{
    // rate × bin / 1024 Hz: pick rates that put a bin on 20 Hz, 1 kHz and 20 kHz.
    EXPECT_EQ(FernhollowAudioProcessor::tiltweight(44100, 0), 0.0f);
    EXPECT_NEAR(FernhollowAudioProcessor::tiltweight(1024, 20), 9.385, 0.001);
    EXPECT_NEAR(FernhollowAudioProcessor::tiltweight(2048, 500), 174.70, 0.01);
    EXPECT_NEAR(FernhollowAudioProcessor::tiltweight(40960, 500), 1639.6, 0.1);
}

TEST(Engine, UnityGainsDelayTheInputBy1024)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE(rate);
        harness h;
        h.prepare(rate);
        h.set("thresh", 0.3f);
        h.set("transients", 1.0f);
        h.set("rest", 1.0f);
        const auto in = noise(8192);
        const auto out = h.run(in, 512);

        for (int i = 0; i < 512; ++i)
            ASSERT_EQ(out[(size_t) i], 0.0f) << i;
        for (size_t i = 0; i + 1024 < out.size(); ++i)
            ASSERT_NEAR(out[i + 1024], in[i], 0.0016 * std::abs(in[i]) + 2e-6) << i;
    }
}

TEST(Engine, BlockLengthDoesNotChangeTheOutput)
{
    auto in = noise(20000, 7);
    for (size_t i = 5000; i < 9000; ++i)
        in[i] *= 0.01f; // a quiet stretch, so bins close and release
    std::vector<std::vector<float>> stereo{ in, noise(20000, 8) };

    // The same to the bit with every set of the engine's loops, too.
    std::vector<std::vector<float>> first;
    for (auto set = enginekernels::available(); *set != nullptr; ++set)
        for (int block : { 512, 1, 7, 4096 })
        {
            SCOPED_TRACE(std::string((*set)->name) + " " + std::to_string(block));
            harness h;
            h.p->kernels = *set;
            h.prepare(44100.0, block);
            h.set("thresh", 0.2f);
            h.set("release", 0.4f);
            h.set("transients", 0.9f);
            h.set("rest", 0.1f);
            const auto out = h.run(stereo, block);
            if (first.empty())
                first = out;
            else
                ASSERT_EQ(out, first);
        }
}

TEST(Engine, ZeroGainsLeaveOnlyTheNyquistBin)
{
    harness h;
    h.prepare(44100.0);
    h.set("transients", 0.0f);
    h.set("rest", 0.0f);
    const auto in = noise(6144, 3);
    const auto out = h.run(in, 512);
    const auto expected = reference(*h.p, in, keep::nyquist);
    double peak = 0.0;
    for (size_t i = 0; i < out.size(); ++i)
    {
        ASSERT_NEAR(out[i], expected[i], 1e-5) << i;
        peak = std::max(peak, std::abs(expected[i]));
    }
    EXPECT_GT(peak, 1e-3); // the Nyquist part is really there
}

TEST(Engine, ZeroThresholdRemovesOnlyTheDcBin)
{
    harness h;
    h.prepare(44100.0);
    h.set("thresh", 0.0f);
    h.set("transients", 1.0f);
    h.set("rest", 0.0f);
    auto in = noise(6144, 4, 0.3f);
    for (auto& v : in)
        v += 0.4f;
    const auto out = h.run(in, 512);
    const auto unity = reference(*h.p, in, keep::all);
    const auto dc = reference(*h.p, in, keep::dc);
    double removed = 0.0;
    for (size_t i = 0; i < out.size(); ++i)
    {
        ASSERT_NEAR(out[i], unity[i] - dc[i], 1e-4) << i;
        removed = std::max(removed, std::abs(dc[i]));
    }
    EXPECT_GT(removed, 0.2); // the offset's share of every frame is really taken out
}

TEST(Engine, ReleaseCoefficients)
{
    struct row
    {
        double rate;
        float release;
        double coeff;
    };
    for (auto r : { row{ 44100.0, 0.5f, 0.948487 }, row{ 44100.0, 1.0f, 0.986865 }, row{ 44100.0, 0.0f, 0.0 },
                    row{ 400.0, 1.0f, 0.0 } })
    {
        harness h;
        h.prepare(r.rate);
        h.set("release", r.release);
        h.run(noise(16), 16);
        EXPECT_NEAR(h.p->envelope.releasecoeff, r.coeff, 1e-6) << r.rate << " " << r.release;
    }

    // A release change takes effect at once, with the rate of the last reset.
    harness h;
    h.prepare(44100.0);
    h.run(noise(16), 16);
    h.set("release", 0.5f);
    EXPECT_NEAR(h.p->envelope.releasecoeff, 0.948487, 1e-6);
    EXPECT_NEAR(h.p->envelope.releasems, 375.0, 1e-6);
}

// A steady sine on bin 40 well above the threshold, then the same sine 60 dB lower,
// below it: the quiet part falls from the transients gain toward the rest gain.
struct gatecase
{
    float release;
    float transients;
    float rest;
};

static std::vector<float> loudthenquiet(int loudlength, int length)
{
    const double f = 40.0 * 44100.0 / 1024.0;
    auto x = sine(length, f, 44100.0, 0.5f);
    for (size_t i = (size_t) loudlength; i < x.size(); ++i)
        x[i] *= 0.001f;
    return x;
}

TEST(Engine, SteadySinePassesAtTheTransientsGain)
{
    harness h;
    h.prepare(44100.0);
    h.set("thresh", 0.1f);
    h.set("transients", 0.5f);
    h.set("rest", 0.0f);
    const auto in = loudthenquiet(16384, 16384);
    const auto out = h.run(in, 512);
    EXPECT_NEAR(rms(out, 4096, 16384) / rms(in, 4096 - 1024, 16384 - 1024), 0.5, 0.005);
    for (int b = 38; b <= 42; ++b)
        EXPECT_EQ(h.p->gate[(size_t) b], 1.0) << b;
}

TEST(Engine, QuietBinsFallByTheReleaseCoefficientPerFrame)
{
    harness h;
    h.prepare(44100.0);
    h.set("thresh", 0.1f);
    h.set("release", 0.5f);
    h.set("transients", 1.0f);
    h.set("rest", 0.0f);
    const int change = 8192;
    const auto out = h.run(loudthenquiet(change, change + 16384), 512);

    // Output blocks between frame boundaries, well after the change has left the frames.
    const size_t first = change + 1024 + 2048;
    for (size_t b = first; b + 1024 <= out.size(); b += 512)
        EXPECT_NEAR(rms(out, b + 512, b + 1024) / rms(out, b, b + 512), 0.948487, 2e-4) << b;
}

TEST(Engine, ReleaseZeroReachesTheRestGainWithinAFrame)
{
    harness h;
    h.prepare(44100.0);
    h.set("thresh", 0.1f);
    h.set("release", 0.0f);
    h.set("transients", 1.0f);
    h.set("rest", 0.25f);
    const int change = 8192;
    const auto in = loudthenquiet(change, change + 8192);
    const auto out = h.run(in, 512);
    const size_t from = change + 1024 + 1024;
    EXPECT_NEAR(rms(out, from, out.size()) / rms(in, from - 1024, out.size() - 1024), 0.25, 0.0025);
}

TEST(Engine, ChannelsAreGatedIndependently)
{
    harness h;
    h.prepare(44100.0);
    h.set("thresh", 0.1f);
    h.set("transients", 1.0f);
    h.set("rest", 0.0f);
    const double f = 40.0 * 44100.0 / 1024.0;
    const auto loud = sine(16384, f, 44100.0, 0.5f);
    const auto quiet = sine(16384, f, 44100.0, 0.0005f);
    const auto out = h.run({ loud, quiet }, 512);
    EXPECT_NEAR(rms(out[0], 4096, 16384) / rms(loud, 3072, 15360), 1.0, 0.005);
    EXPECT_LT(rms(out[1], 4096, 16384), 0.01 * rms(quiet, 3072, 15360));
}

TEST(Engine, MeterStopsAtTwoSecondsOfSamples)
{
    harness h;
    h.prepare(48000.0);
    h.set("transients", 1.0f);
    h.set("rest", 1.0f);
    const auto in = noise(48000, 5);
    h.run({ in, in }, 480);
    EXPECT_EQ(h.p->rmscount.load(), 96000);
    const float sum = h.p->rmsadd.load();
    EXPECT_GT(sum, 0.0f);
    h.run({ in, in }, 333);
    EXPECT_EQ(h.p->rmscount.load(), 96000);
    EXPECT_EQ(h.p->rmsadd.load(), sum);

    // Taking the meter lets it collect again.
    h.p->rmscount = 0;
    h.p->rmsadd = 0.0f;
    h.run({ noise(100), noise(100) }, 100);
    EXPECT_EQ(h.p->rmscount.load(), 200);
}

TEST(Engine, ProcessingAllocatesNothingAfterTheFirstBlock)
{
    harness h;
    h.prepare(44100.0, 512);
    h.set("thresh", 0.2f);
    h.run({ noise(512), noise(512) }, 512);

    std::vector<float> left = noise(3000, 11), right = noise(3000, 12);
    float* channels[] = { left.data(), right.data() };
    juce::MidiBuffer midi;
    const juce::String release = "release", thresh = "thresh";
    alloccount counter;
    for (int n : { 512, 1, 7, 1000, 1480 })
    {
        juce::AudioBuffer<float> buffer(channels, 2, n);
        h.p->processBlock(buffer, midi);
    }
    h.p->parameterChanged(release, 0.3f);
    h.p->parameterChanged(thresh, 0.5f);
    EXPECT_EQ(counter.allocations(), 0);
}

TEST(Engine, ExtremeRatesBlocksAndInputsStayFinite)
{
    for (double rate : { 1000.0, 8000.0, 44100.0, 192000.0, 768000.0 })
    {
        for (int block : { 1, 64, 16384 })
        {
            harness h;
            h.prepare(rate, block);
            h.set("thresh", 0.05f);
            h.set("release", 1.0f);
            h.set("rest", 0.5f);
            auto denormals = std::vector<float>(20000, 1e-40f);
            auto loud = noise(20000, 2, 1.0f);
            auto silent = std::vector<float>(20000, 0.0f);
            for (const auto& in : { denormals, loud, silent })
                for (float v : h.run(in, block))
                    ASSERT_TRUE(std::isfinite(v)) << rate << " " << block;
        }
    }
}

TEST(Engine, UnpreparedProcessingLeavesAudioAndBuffersAlone)
{
    harness h;
    const auto in = noise(1024);
    EXPECT_EQ(h.run(in, 256), in);
    EXPECT_TRUE(h.p->inputbuffer.empty());
    EXPECT_TRUE(h.p->gate.empty());
}

TEST(Engine, KeepsWorkingAfterReleaseResources)
{
    harness h;
    h.prepare(44100.0);
    h.set("rest", 1.0f);
    const auto in = noise(8192);
    auto first = h.run(std::vector<float>(in.begin(), in.begin() + 4096), 512);
    h.p->releaseResources();
    auto second = h.run(std::vector<float>(in.begin() + 4096, in.end()), 512);
    first.insert(first.end(), second.begin(), second.end());
    for (size_t i = 0; i + 1024 < first.size(); ++i)
        ASSERT_NEAR(first[i + 1024], in[i], 0.0016 * std::abs(in[i]) + 2e-6) << i;
}

TEST(Engine, ChannelCountChangeRestartsFromSilence)
{
    harness h;
    h.prepare(44100.0);
    h.set("rest", 1.0f);
    h.run({ noise(4096), noise(4096) }, 512);
    const auto in = noise(4096, 9);
    const auto out = h.run(in, 512);
    EXPECT_EQ(h.p->channelnum, 1);
    EXPECT_EQ(h.p->gate.size(), 1024u);
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ(out[(size_t) i], 0.0f);
    for (size_t i = 0; i + 1024 < out.size(); ++i)
        ASSERT_NEAR(out[i + 1024], in[i], 0.0016 * std::abs(in[i]) + 2e-6) << i;
}

// What the CLAP boundary's sleep relies on: after sound, enough silence leaves every buffer of
// the engine exactly 0 (not -0 or what a transform left behind), and the output with it.
TEST(Engine, SilenceAfterSoundLeavesOnlySilence)
{
    for (int block : { 512, 100 })
    {
        harness h;
        h.prepare(48000.0, block);
        h.set("thresh", 0.1f);
        h.set("rest", 0.3f);
        h.run({ noise(3000, 5), noise(3000, 6) }, block);
        EXPECT_FALSE(h.p->holds_only_silence()) << block;
        const std::vector<float> silent(4096, 0.0f);
        const auto out = h.run({ silent, silent }, block);
        EXPECT_TRUE(h.p->holds_only_silence()) << block;
        for (const auto& channel : out)
            for (size_t i = 2048; i < channel.size(); ++i)
                ASSERT_TRUE(channel[i] == 0.0f && ! std::signbit(channel[i])) << block << " " << i;
    }
}

namespace
{
// A processor at the longest release after sound and then silence until it holds only silence,
// its bins still falling back: where the CLAP boundary lets it sleep. The sound's length sets
// where in the frame cycle it stands.
std::unique_ptr<harness> asleep(int soundlength)
{
    auto h = std::make_unique<harness>();
    h->prepare(48000.0, 512);
    h->set("thresh", 0.1f);
    h->set("release", 1.0f);
    h->set("rest", 0.3f);
    h->run({ noise(soundlength, 5), noise(soundlength, 6) }, 512);
    const std::vector<float> silent(4096, 0.0f);
    h->run({ silent, silent }, 512);
    EXPECT_TRUE(h->p->holds_only_silence());
    return h;
}

double largestgate(const FernhollowAudioProcessor& p)
{
    double m = 0.0;
    for (double g : p.gate)
        m = std::max(m, g);
    return m;
}

// Runs silence through processBlock, as a host that keeps calling does.
void processsilence(harness& h, long long samples)
{
    std::vector<float> silent(512, 0.0f);
    for (long long left = samples; left > 0; left -= 512)
    {
        silent.assign((size_t) std::min<long long>(512, left), 0.0f);
        h.run({ silent, silent }, 512);
    }
}
}

// Skipping silence moves the engine on as processing it does: the same place in the frame
// cycle, every bin fallen back as far (within 120 dB of the largest, to the bit over short
// stretches), and the same sound after it.
TEST(Engine, SkippedSilenceIsProcessedSilence)
{
    const long long jumps[] = {
        1, 300, 511, 512, 513, 1023, 1024, 1025, 64 * 512, 64 * 512 + 1, 65 * 512 + 7, 1000003
    };
    for (const int soundlength : { 3000, 3300, 3583 })
        for (const long long jump : jumps)
        {
            SCOPED_TRACE(testing::Message() << "sound " << soundlength << ", jump " << jump);
            auto skipped = asleep(soundlength);
            auto processed = asleep(soundlength);
            ASSERT_GT(largestgate(*skipped->p), 0.0);
            skipped->p->advance_silence(jump);
            processsilence(*processed, jump);

            EXPECT_EQ(skipped->p->bufferpos, processed->p->bufferpos);
            EXPECT_EQ(skipped->p->flip, processed->p->flip);
            const double scale = std::max(largestgate(*processed->p), 1e-300);
            for (size_t b = 0; b < processed->p->gate.size(); ++b)
            {
                if (jump < 64 * 512)
                    ASSERT_EQ(skipped->p->gate[b], processed->p->gate[b]) << "bin " << b;
                else
                    ASSERT_LE(std::abs(skipped->p->gate[b] - processed->p->gate[b]), 1e-6 * scale) << "bin " << b;
            }

            const auto a = skipped->run({ noise(4096, 7), noise(4096, 8) }, 512);
            const auto b = processed->run({ noise(4096, 7), noise(4096, 8) }, 512);
            double signal = 0.0, error = 0.0;
            for (size_t c = 0; c < 2; ++c)
                for (size_t n = 0; n < a[c].size(); ++n)
                {
                    signal += (double) b[c][n] * b[c][n];
                    error += ((double) a[c][n] - b[c][n]) * ((double) a[c][n] - b[c][n]);
                }
            EXPECT_LE(error, signal * 1e-12);
        }
}

// Any jump a host's steady time can make is one step: 2^62 samples and the largest there is
// leave the engine where 5 and 1023 samples more than a whole number of cycles would, every bin
// fallen back. The jump runs in a child process, so that one that walks the skipped time fails
// on the deadline instead of holding up the suite for ever.
TEST(Engine, AnyJumpIsOneStep)
{
    const struct
    {
        long long jump;
        long long samecycle;
    } rows[] = { { (1LL << 62) + 5, 1024 + 5 }, { std::numeric_limits<long long>::max(), 1023 } };
    for (const auto& r : rows)
    {
        SCOPED_TRACE(r.jump);
        auto skipped = asleep(3300);
        auto processed = asleep(3300);
        processsilence(*processed, r.samecycle);

        int pipes[2];
        ASSERT_EQ(::pipe(pipes), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            skipped->p->advance_silence(r.jump);
            const int answer[3] = { skipped->p->bufferpos, skipped->p->flip ? 1 : 0,
                                    largestgate(*skipped->p) == 0.0 ? 1 : 0 };
            const bool written = ::write(pipes[1], answer, sizeof answer) == (ssize_t) sizeof answer;
            ::_exit(written ? 0 : 1);
        }
        ::close(pipes[1]);
        int answer[3] = { -1, -1, -1 };
        pollfd wait{ pipes[0], POLLIN, 0 };
        const bool answered =
            ::poll(&wait, 1, 5000) == 1 && ::read(pipes[0], answer, sizeof answer) == (ssize_t) sizeof answer;
        ::close(pipes[0]);
        if (! answered)
            ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ASSERT_TRUE(answered) << "no answer within 5 s";
        EXPECT_EQ(answer[0], processed->p->bufferpos);
        EXPECT_EQ(answer[1] != 0, processed->p->flip);
        EXPECT_EQ(answer[2], 1) << "a bin has not fallen back";
    }
}

TEST(Engine, MatchesThePlainFormToTheBit)
{
    struct row
    {
        double rate;
        float threshold, release, transients, rest;
        int block;
    };
    const row rows[] = {
        { 44100.0, 0.2f, 0.5f, 1.0f, 0.0f, 512 },
        { 48000.0, 0.05f, 0.1f, 0.3f, 0.8f, 333 },
        { 96000.0, 0.4f, 1.0f, 0.0f, 1.0f, 4096 },
        { 22050.0, 0.0f, 0.0f, 1.0f, 0.5f, 1 },
    };
    // Every set of the engine's loops this processor can run (the plain loops, SSE2 and, where
    // the processor has it, AVX2), whichever the processor would choose.
    for (auto set = enginekernels::available(); *set != nullptr; ++set)
        for (const auto& r : rows)
        {
            SCOPED_TRACE(std::string((*set)->name) + " " + std::to_string(r.rate));
            auto left = noise(30000, 21), right = noise(30000, 22);
            for (size_t i = 8000; i < 16000; ++i)
                left[i] *= 0.02f; // bins fall back while this lasts

            harness h;
            h.p->kernels = *set;
            h.prepare(r.rate, r.block);
            h.set("thresh", r.threshold);
            h.set("release", r.release);
            h.set("transients", r.transients);
            h.set("rest", r.rest);
            const auto out = h.run({ left, right }, r.block);

            reference_engine plain(*h.p, 2, (int) r.rate);
            plain.threshold = r.threshold;
            plain.transients = r.transients;
            plain.rest = r.rest;
            plain.release = h.p->envelope.releasecoeff;
            std::vector<std::vector<float>> expected{ left, right };
            {
                juce::ScopedNoDenormals noDenormals;
                plain.process(expected);
            }
            ASSERT_EQ(out, expected);
            // The processor keeps a channel's gate values side by side, the plain form at
            // every other double.
            ASSERT_EQ(h.p->gate.size(), plain.gate.size());
            for (size_t c = 0; c < 2; ++c)
                for (size_t b = 0; b < 512; ++b)
                    ASSERT_EQ(h.p->gate[c * 1024 + b], plain.gate[c * 1024 + 2 * b]) << c << " " << b;
        }
}

namespace
{
// The gain in dB of a steady sine (or, at 0 Hz, a constant) through the plug-in at 44.1 kHz:
// the output from 1 s on, fitted against the input one latency earlier.
double steadygain(harness& h, double frequency)
{
    constexpr double rate = 44100.0;
    constexpr float amplitude = 0.5f;
    const int length = (int) (3 * rate);
    const auto in =
        frequency > 0.0 ? sine(length, frequency, rate, amplitude) : std::vector<float>((size_t) length, amplitude);
    const auto out = h.run(in, 512);
    const size_t from = (size_t) rate;
    if (frequency == 0.0)
    {
        double sum = 0.0;
        for (size_t n = from; n < out.size(); ++n)
            sum += out[n];
        return 20.0 * std::log10(std::abs(sum / (double) (out.size() - from)) / amplitude);
    }
    // Least squares over a sin + b cos: exact for a stretch of whole and part periods alike.
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (size_t n = from; n < out.size(); ++n)
    {
        const double t = 2.0 * M_PI * frequency * (double) ((int) n - 1024) / rate;
        const double s = std::sin(t), c = std::cos(t);
        ss += s * s;
        sc += s * c;
        cc += c * c;
        ys += out[n] * s;
        yc += out[n] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    return 20.0 * std::log10(std::hypot(a, b) / amplitude);
}
}

// What a user hears at the default settings. The threshold at its floor counts every bin but
// the lowest, whose tilt weight is 0, and The rest is Off, so that bin is removed from every
// frame: the deep bass rolls off (about -3 dB at 30 Hz at 44.1 kHz) and from about 60 Hz up
// the sound passes unchanged. With The rest at 0 dB everything passes, the bass included.
TEST(Engine, DefaultsRollOffOnlyTheDeepBass)
{
    struct row
    {
        double frequency;
        double low, high; // the gain at the default settings, in dB
    };
    const row rows[] = {
        { 0.0, -16.0, -13.0 },   { 10.0, -12.5, -10.5 },  { 20.0, -7.5, -6.0 },
        { 30.0, -3.7, -2.7 },    { 60.0, -0.05, 0.05 },   { 100.0, -0.05, 0.05 },
        { 1000.0, -0.05, 0.05 }, { 2000.0, -0.05, 0.05 }, { 4000.0, -0.05, 0.05 },
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE(std::to_string(r.frequency) + " Hz");
        harness atdefaults;
        atdefaults.prepare(44100.0);
        const double gain = steadygain(atdefaults, r.frequency);
        EXPECT_GE(gain, r.low);
        EXPECT_LE(gain, r.high);

        harness restat0db;
        restat0db.prepare(44100.0);
        restat0db.set("rest", 1.0f);
        EXPECT_NEAR(steadygain(restat0db, r.frequency), 0.0, 0.05) << "with The rest at 0 dB";
    }
}

// The loops themselves, on spectra and runs the engine tests above do not reach: gate values
// anywhere in 0..1, an attack other than 0 (the product always has 0), every threshold from 0
// up, runs of every length and arrays at every alignment.
TEST(EngineLoops, EverySetMatchesThePlainLoopsToTheBit)
{
    juce::ScopedNoDenormals noDenormals;
    std::mt19937 gen(17);
    std::uniform_real_distribution<float> spread(-40.0f, 40.0f);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto& plain = enginekernels::plain();
    std::vector<float> weights(512);
    for (int b = 0; b < 512; ++b)
        weights[(size_t) b] = FernhollowAudioProcessor::tiltweight(48000, b);

    for (int trial = 0; trial < 400; ++trial)
    {
        aligned_floats spectrum(2048);
        for (auto& v : spectrum)
            v = spread(gen) * (trial % 3 == 0 ? 1e-3f : 1.0f);
        std::vector<double> gates(512, 0.0);
        for (size_t b = 0; b < 512; ++b)
            gates[b] = trial % 4 == 0 ? 0.0 : (gen() % 3 == 0 ? 1.0 : unit(gen));
        const double threshold = (double) (trial % 11) * (trial % 11) * 900.0;
        const double attack = trial % 2 == 0 ? 0.0 : 0.4;
        const double release = trial % 5 == 0 ? 0.0 : 0.93;
        const float transients = 0.9f, rest = (float) (trial % 7) / 7.0f;

        // Half the trials gate by a key of their own, the others by the spectrum itself.
        const bool keyed = trial % 2 == 1;
        aligned_floats key(2048);
        for (auto& v : key)
            v = spread(gen) * (trial % 3 == 1 ? 1e-3f : 1.0f);

        aligned_floats expected = spectrum;
        std::vector<double> expectedgates = gates;
        plain.gate(expected.data(), keyed ? key.data() : expected.data(), expectedgates.data(), weights.data(),
                   threshold, attack, release, transients, rest);

        std::vector<float> x(1100), F(700), G(700), w(700), wb(700);
        for (auto* v : { &x, &F, &G, &w, &wb })
            for (auto& e : *v)
                e = spread(gen);
        const int run = (int) (gen() % 600), offset = (int) (gen() % 16);
        std::vector<float> x0 = x, first0(700, 0.0f), second0(700, 0.0f);
        plain.step(x0.data() + offset, first0.data() + offset, second0.data() + offset, F.data() + offset,
                   G.data() + offset, w.data() + offset, wb.data() + offset, run);
        const float sum0 = plain.sumofsquares(x.data() + offset, run);
        std::vector<float> keyfirst0(700, 0.0f), keysecond0(700, 0.0f);
        plain.split(x.data() + offset, keyfirst0.data() + offset, keysecond0.data() + offset, w.data() + offset,
                    wb.data() + offset, run);

        for (auto set = enginekernels::available(); *set != nullptr; ++set)
        {
            SCOPED_TRACE(std::string((*set)->name) + " trial " + std::to_string(trial));
            aligned_floats d = spectrum;
            std::vector<double> g = gates;
            (*set)->gate(d.data(), keyed ? key.data() : d.data(), g.data(), weights.data(), threshold, attack, release,
                         transients, rest);
            ASSERT_EQ(std::memcmp(d.data(), expected.data(), d.size() * sizeof(float)), 0);
            ASSERT_EQ(std::memcmp(g.data(), expectedgates.data(), g.size() * sizeof(double)), 0);

            std::vector<float> keyfirst(700, 0.0f), keysecond(700, 0.0f);
            (*set)->split(x.data() + offset, keyfirst.data() + offset, keysecond.data() + offset, w.data() + offset,
                          wb.data() + offset, run);
            ASSERT_EQ(keyfirst, keyfirst0);
            ASSERT_EQ(keysecond, keysecond0);

            std::vector<float> y = x, first(700, 0.0f), second(700, 0.0f);
            (*set)->step(y.data() + offset, first.data() + offset, second.data() + offset, F.data() + offset,
                         G.data() + offset, w.data() + offset, wb.data() + offset, run);
            ASSERT_EQ(y, x0);
            ASSERT_EQ(first, first0);
            ASSERT_EQ(second, second0);

            const float sum = (*set)->sumofsquares(x.data() + offset, run);
            ASSERT_EQ(std::memcmp(&sum, &sum0, sizeof sum), 0);
        }
    }
}

TEST(EngineLoops, TheProcessorRunsTheWidestSetThereIs)
{
    const enginekernels* last = nullptr;
    for (auto set = enginekernels::available(); *set != nullptr; ++set)
        last = *set;
    harness h;
    EXPECT_EQ(h.p->kernels, last);
    EXPECT_EQ(&enginekernels::best(), last);
}

// Every loop, whatever its set and its path through it (whole vectors, a remainder, the gate's
// general form), returns with the upper halves of the vector registers clear, and so does
// processBlock: the code that runs next, the host's among it, may be SSE code.
TEST(EngineLoops, EverySetReturnsWithTheUpperHalvesOfTheVectorRegistersClear)
{
    if (! vectorstate::cantell())
        GTEST_SKIP() << "this processor does not report which vector state is in use";
    juce::ScopedNoDenormals noDenormals;
    std::vector<float> weights(512, 1.0f);
    aligned_floats spectrum(2048, 0.5f), key(2048, 0.25f);
    std::vector<double> gates(512, 0.5);
    std::vector<float> x(700, 0.1f), first(700), second(700), F(700, 0.2f), G(700, 0.3f), w(700, 0.5f), wb(700, 0.5f);

    for (auto set = enginekernels::available(); *set != nullptr; ++set)
    {
        const auto& k = **set;
        for (const int run : { 512, 333, 7 })
        {
            SCOPED_TRACE(std::string(k.name) + ", a run of " + std::to_string(run));
            vectorstate::clear();
            k.step(x.data(), first.data(), second.data(), F.data(), G.data(), w.data(), wb.data(), run);
            EXPECT_FALSE(vectorstate::upperhalvesdirty()) << "step";
            vectorstate::clear();
            k.split(x.data(), first.data(), second.data(), w.data(), wb.data(), run);
            EXPECT_FALSE(vectorstate::upperhalvesdirty()) << "split";
            vectorstate::clear();
            k.sumofsquares(x.data(), run);
            EXPECT_FALSE(vectorstate::upperhalvesdirty()) << "sumofsquares";
        }
        for (const double attack : { 0.0, 0.4 })
            for (const double threshold : { 0.0, 0.3 })
            {
                SCOPED_TRACE(std::string(k.name) + ", attack " + std::to_string(attack) + ", threshold " +
                             std::to_string(threshold));
                vectorstate::clear();
                k.gate(spectrum.data(), spectrum.data(), gates.data(), weights.data(), threshold, attack, 0.9, 1.0f,
                       0.2f);
                EXPECT_FALSE(vectorstate::upperhalvesdirty()) << "gate";
                vectorstate::clear();
                k.gate(spectrum.data(), key.data(), gates.data(), weights.data(), threshold, attack, 0.9, 1.0f, 0.2f);
                EXPECT_FALSE(vectorstate::upperhalvesdirty()) << "keyed gate";
            }
    }

    harness h;
    h.prepare(48000.0, 512);
    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    // Past the meter's first two seconds as well, after which no meter loop runs last.
    int dirty = 0;
    for (int n = 0; n < 300; ++n)
    {
        const int block = n % 3 == 0 ? 333 : 512;
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < block; ++i)
                buffer.setSample(c, i, noise(gen));
        juce::AudioBuffer<float> view(buffer.getArrayOfWritePointers(), 2, block);
        vectorstate::clear();
        h.p->processBlock(view, midi);
        dirty += vectorstate::upperhalvesdirty() ? 1 : 0;
    }
    EXPECT_EQ(dirty, 0) << "blocks of 300 that processBlock left with the upper halves in use";
}

// Bins within a few units in the last place of the threshold, where the vector sets cannot
// settle the comparison without the square root: every set decides each as the plain loop.
TEST(EngineLoops, BinsAtTheThresholdAreDecidedAsThePlainLoopDecides)
{
    juce::ScopedNoDenormals noDenormals;
    std::mt19937 gen(23);
    std::vector<float> weights(512);
    for (int b = 0; b < 512; ++b)
        weights[(size_t) b] = FernhollowAudioProcessor::tiltweight(48000, b);

    int open = 0, closed = 0;
    for (double threshold : { 0.0, 1e-20, 3.3e-7, 0.09, 1.0, 900.0, 8100.0, 10000.0 })
    {
        for (int trial = 0; trial < 50; ++trial)
        {
            aligned_floats spectrum(2048, 0.0f);
            for (int b = 0; b < 512; ++b)
            {
                const float w = weights[(size_t) b];
                const float r = w > 0.0f ? (float) threshold / w : 1.0f;
                const float size = r * (1.0f + (float) ((int) (gen() % 41) - 20) * 0x1p-23f);
                const float angle = (float) (gen() % 100) / 100.0f;
                spectrum[(size_t) (2 * b)] = size * std::cos(angle);
                spectrum[(size_t) (2 * b + 1)] = size * std::sin(angle);
            }
            aligned_floats expected = spectrum;
            std::vector<double> expectedgates(512, 0.0);
            enginekernels::plain().gate(expected.data(), expected.data(), expectedgates.data(), weights.data(),
                                        threshold, 0.0, 0.9, 0.8f, 0.3f);
            for (const double v : expectedgates)
                (v == 1.0 ? open : closed)++;

            for (auto set = enginekernels::available(); *set != nullptr; ++set)
            {
                SCOPED_TRACE(std::string((*set)->name) + " threshold " + std::to_string(threshold));
                aligned_floats d = spectrum;
                std::vector<double> g(512, 0.0);
                (*set)->gate(d.data(), d.data(), g.data(), weights.data(), threshold, 0.0, 0.9, 0.8f, 0.3f);
                ASSERT_EQ(std::memcmp(d.data(), expected.data(), d.size() * sizeof(float)), 0);
                ASSERT_EQ(g, expectedgates);
            }
        }
    }
    // Both sides of the threshold were reached.
    EXPECT_GT(open, 10000);
    EXPECT_GT(closed, 10000);
}

// A threshold of 0, or one that no float lies between 0 and, opens every bin whose tilted
// magnitude is above 0: bins of power 0 or of weight 0 stay shut, bins whose squares flush to 0
// as well, and weights too small for their product with a square root to stay normal are
// decided as the plain loop decides them. Every pairing of these parts, in every set.
TEST(EngineLoops, AThresholdOfZeroIsDecidedAsThePlainLoopDecides)
{
    juce::ScopedNoDenormals noDenormals;
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float parts[] = {
        0.0f, -0.0f, 1e-30f, 1e-22f, 1.1e-19f, 1e-19f, 3e-10f, 0.5f, -2.0f, 1e19f, 2e19f, inf, nan
    };
    const float sizes[] = { 0.0f, 0x1p-80f, 0x1p-64f, 0x1.fffffep-64f, 0x1p-63f, 1e-5f, 1.0f, 1880.0f, inf };
    constexpr int partcount = (int) std::size(parts);

    int open = 0, shut = 0;
    for (const double threshold : { 0.0, 1e-50, 1e-46 })
    {
        // Every pairing lands in one spectrum or another, in groups of bins that differ.
        for (int start = 0; start < partcount * partcount * (int) std::size(sizes); start += 251)
        {
            aligned_floats spectrum(2048, 0.0f);
            std::vector<float> weights(512);
            for (int b = 0; b < 512; ++b)
            {
                const int n = (b + start) % (partcount * partcount * (int) std::size(sizes));
                spectrum[(size_t) (2 * b)] = parts[n % partcount];
                spectrum[(size_t) (2 * b + 1)] = parts[(n / partcount) % partcount];
                weights[(size_t) b] = sizes[(size_t) (n / (partcount * partcount)) % std::size(sizes)];
            }
            aligned_floats expected = spectrum;
            std::vector<double> expectedgates(512, 0.5);
            enginekernels::plain().gate(expected.data(), expected.data(), expectedgates.data(), weights.data(),
                                        threshold, 0.0, 0.9, 0.8f, 0.3f);
            for (const double v : expectedgates)
                (v == 1.0 ? open : shut)++;

            for (auto set = enginekernels::available(); *set != nullptr; ++set)
            {
                SCOPED_TRACE(std::string((*set)->name) + " threshold " + std::to_string(threshold) + " from " +
                             std::to_string(start));
                aligned_floats d = spectrum;
                std::vector<double> g(512, 0.5);
                (*set)->gate(d.data(), d.data(), g.data(), weights.data(), threshold, 0.0, 0.9, 0.8f, 0.3f);
                ASSERT_EQ(std::memcmp(d.data(), expected.data(), d.size() * sizeof(float)), 0);
                ASSERT_EQ(g, expectedgates);
            }
        }
    }
    EXPECT_GT(open, 1000);
    EXPECT_GT(shut, 1000);
}
