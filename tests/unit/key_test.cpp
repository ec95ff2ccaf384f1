#include "alloccount.h"
#include "harness.h"

#include <cstring>
#include <limits>
#include <string>

namespace
{
using channels = std::vector<std::vector<float>>;

// Runs main through the engine in blocks, keyed by key (or unkeyed with no key channels), the
// key read from its own arrays at the block's start.
channels runkeyed(harness& h, channels main, const channels& key, int block)
{
    const int length = (int) main[0].size();
    std::vector<const float*> keys;
    for (const auto& k : key)
        keys.push_back(k.data());
    for (int start = 0; start < length; start += block)
    {
        const int n = std::min(block, length - start);
        std::vector<float*> pointers;
        for (auto& channel : main)
            pointers.push_back(channel.data() + start);
        juce::AudioBuffer<float> buffer(pointers.data(), (int) main.size(), n);
        h.p->process_with_key(buffer, keys.empty() ? nullptr : keys.data(), (int) keys.size(), start);
    }
    return main;
}

void setup(harness& h, int block, bool keyon, const enginekernels* set = nullptr)
{
    if (set != nullptr)
        h.p->kernels = set;
    h.prepare(48000.0, block);
    h.set("thresh", 0.2f);
    h.set("release", 0.3f);
    h.set("transients", 0.9f);
    h.set("rest", 0.15f);
    h.set(FernhollowAudioProcessor::keyid, keyon ? 1.0f : 0.0f);
}

channels music()
{
    auto left = noise(12000, 3);
    for (size_t i = 4000; i < 7000; ++i)
        left[i] *= 0.02f; // a quiet stretch, so that bins close and release
    return { left, noise(12000, 4, 0.1f) };
}

channels unkeyed(int block)
{
    harness h;
    setup(h, block, false);
    return h.run(music(), block);
}

// Noise that stays below the top threshold in every bin, tilt and all.
channels quiet()
{
    return { noise(12000, 3, 0.01f), noise(12000, 4, 0.01f) };
}

// Frequency of the centre of bin b at 48 kHz.
double binfrequency(int b)
{
    return b * 48000.0 / 1024.0;
}
}

// Whatever the key, the output is the unkeyed output to the bit unless Key is on and the key
// has the channels the engine reads: one, or one per channel.
TEST(Key, WithoutAUsableKeyTheOutputIsTheUnkeyedOutput)
{
    const auto tone = sine(12000, 1000.0, 48000.0, 0.8f);
    const std::vector<float> silence(12000, 0.0f);
    struct testcase
    {
        const char* name;
        bool keyon;
        channels key;
        bool nullchannel;
    };
    const testcase cases[] = {
        { "key off, stereo key", false, { tone, tone }, false },
        { "key off, mono silent key", false, { silence }, false },
        { "key on, no key", true, {}, false },
        { "key on, three key channels for two", true, { tone, tone, tone }, false },
        { "key on, a null key channel", true, { tone, tone }, true },
    };
    for (int block : { 512, 7 })
    {
        const auto expected = unkeyed(block);
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::string(c.name) + " block " + std::to_string(block));
            harness h;
            setup(h, block, c.keyon);
            channels out;
            if (c.nullchannel)
            {
                // The pointers themselves: the second is missing.
                auto main = music();
                const float* keys[] = { c.key[0].data(), nullptr };
                for (int start = 0; start < 12000; start += block)
                {
                    const int n = std::min(block, 12000 - start);
                    float* pointers[] = { main[0].data() + start, main[1].data() + start };
                    juce::AudioBuffer<float> buffer(pointers, 2, n);
                    h.p->process_with_key(buffer, keys, 2, start);
                }
                out = main;
            }
            else
            {
                out = runkeyed(h, music(), c.key, block);
            }
            ASSERT_EQ(out, expected);
        }
    }
}

// The strongest check of the framing: the main signal as its own key gates exactly as unkeyed,
// with every set of loops, at any block length, with a separate copy or the host's own buffer.
TEST(Key, TheMainSignalAsItsKeyGivesTheUnkeyedOutputToTheBit)
{
    for (auto set = enginekernels::available(); *set != nullptr; ++set)
        for (int block : { 512, 1, 333 })
        {
            SCOPED_TRACE(std::string((*set)->name) + " block " + std::to_string(block));
            harness plain;
            setup(plain, block, false, *set);
            const auto expected = plain.run(music(), block);

            harness keyed;
            setup(keyed, block, true, *set);
            ASSERT_EQ(runkeyed(keyed, music(), music(), block), expected);

            // Read in place: the key's channels are the very buffer the output replaces.
            harness inplace;
            setup(inplace, block, true, *set);
            auto main = music();
            for (int start = 0; start < 12000; start += block)
            {
                const int n = std::min(block, 12000 - start);
                float* pointers[] = { main[0].data() + start, main[1].data() + start };
                const float* keys[] = { pointers[0], pointers[1] };
                juce::AudioBuffer<float> buffer(pointers, 2, n);
                inplace.p->process_with_key(buffer, keys, 2, 0);
            }
            ASSERT_EQ(main, expected);
        }
}

// A silent key keeps every bin closed, however loud the main signal: every bin at the rest
// gain; a key of NaN reads as silence, to the bit.
TEST(Key, ASilentKeyGivesTheRestGainEverywhere)
{
    for (int keychannels : { 1, 2 })
    {
        SCOPED_TRACE(keychannels);
        harness h;
        setup(h, 512, true);
        h.set("rest", 0.25f);
        const auto in = music();
        const auto out = runkeyed(h, in, channels((size_t) keychannels, std::vector<float>(12000, 0.0f)), 512);
        for (double g : h.p->gate)
            ASSERT_EQ(g, 0.0);
        // Every bin at the rest gain (the Nyquist bin, never gated, aside): what the unkeyed
        // engine gives with both gains at the rest gain, to rounding.
        harness flat;
        setup(flat, 512, false);
        flat.set("transients", 0.25f);
        flat.set("rest", 0.25f);
        const auto expected = flat.run(in, 512);
        for (size_t c = 0; c < 2; ++c)
            for (size_t i = 0; i < 12000; ++i)
                ASSERT_NEAR(out[c][i], expected[c][i], 1e-6 * std::abs(expected[c][i]) + 1e-9) << c << " " << i;

        harness nan;
        setup(nan, 512, true);
        nan.set("rest", 0.25f);
        const channels nans((size_t) keychannels, std::vector<float>(12000, std::numeric_limits<float>::quiet_NaN()));
        ASSERT_EQ(runkeyed(nan, in, nans, 512), out);
    }
}

// A key holding a tone opens the bins around the tone's frequency and no others, in the
// channels it keys: a mono key keys every channel, a stereo key each channel by its own.
TEST(Key, AToneInTheKeyOpensOnlyTheBinsAroundIt)
{
    struct testcase
    {
        std::vector<int> tonebins; // per key channel
        int expected[2];           // the bin each main channel opens around
    };
    const testcase cases[] = {
        { { 100 }, { 100, 100 } },
        { { 20 }, { 20, 20 } },
        { { 300 }, { 300, 300 } },
        { { 40, 250 }, { 40, 250 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.tonebins[0]);
        harness h;
        setup(h, 512, true);
        h.set("thresh", 1.0f);
        // Bins fall at once, so that the first frame's onset leaves nothing open behind it.
        h.set("release", 0.0f);
        channels key;
        for (int b : c.tonebins)
            key.push_back(sine(12000, binfrequency(b), 48000.0, 0.5f));
        runkeyed(h, quiet(), key, 512);

        for (int ch = 0; ch < 2; ++ch)
            for (int b = 0; b < 512; ++b)
            {
                const double g = h.p->gate[(size_t) (ch * 1024 + b)];
                const int distance = std::abs(b - c.expected[ch]);
                if (distance == 0)
                {
                    EXPECT_EQ(g, 1.0) << "channel " << ch << " bin " << b;
                }
                else if (distance >= 6)
                {
                    EXPECT_EQ(g, 0.0) << "channel " << ch << " bin " << b;
                }
            }
    }

    // Unkeyed, the same main signal opens none of them at this threshold.
    harness h;
    setup(h, 512, false);
    h.set("thresh", 1.0f);
    h.set("release", 0.0f);
    h.run(quiet(), 512);
    for (double g : h.p->gate)
        EXPECT_EQ(g, 0.0);
}

// Keying starts with the first whole frame of key: a block without one (a host that stopped
// routing it) gates by the main signal until 1024 samples of key have come again.
TEST(Key, AKeyThatComesBackCountsFromItsFirstWholeFrame)
{
    const std::vector<float> silence(12000, 0.0f);
    harness h;
    setup(h, 512, true);
    auto main = music();
    const float* keys[] = { silence.data() };
    auto block = [&](int start, bool withkey) {
        float* pointers[] = { main[0].data() + start, main[1].data() + start };
        juce::AudioBuffer<float> buffer(pointers, 2, 512);
        h.p->process_with_key(buffer, withkey ? keys : nullptr, withkey ? 1 : 0, start);
    };
    harness reference;
    setup(reference, 512, false);
    const auto unkeyedout = reference.run(music(), 512);

    for (int k = 0; k < 4; ++k)
        block(k * 512, false);
    // Frames at 2048 and 2560 (the key's 512 samples alone do not fill a frame): as unkeyed.
    block(2048, true);
    block(2560, true);
    for (size_t i = 0; i < 3072; ++i)
        ASSERT_EQ(main[0][i], unkeyedout[0][i]) << i;
    // The frame at 3072 is all key (silence): every bin falls, the output leaves the unkeyed.
    for (int start = 3072; start + 512 <= 12000; start += 512)
        block(start, true);
    bool differs = false;
    for (size_t i = 3072; i < 12000; ++i)
        differs = differs || main[0][i] != unkeyedout[0][i];
    EXPECT_TRUE(differs);
}

TEST(Key, KeyedProcessingDoesNotAllocate)
{
    harness h;
    setup(h, 512, true);
    runkeyed(h, music(), music(), 512);

    auto main = music();
    const auto key = noise(12000, 9);
    const float* keys[] = { key.data() };
    float* pointers[] = { main[0].data(), main[1].data() };
    alloccount counter;
    int start = 0;
    for (int n : { 512, 1, 7, 1000, 1480 })
    {
        juce::AudioBuffer<float> buffer(pointers, 2, n);
        h.p->process_with_key(buffer, keys, 1, start);
        start += n;
    }
    EXPECT_EQ(counter.allocations(), 0);
}

// The switch is the host's, not a program's: the preset texts and the program table do not
// hold it, and a program change leaves it as it is.
TEST(Key, TheSwitchIsNoValueOfThePrograms)
{
    harness h;
    const auto before = h.p->get_preset(0, ',');
    h.set(FernhollowAudioProcessor::keyid, 1.0f);
    EXPECT_TRUE(h.p->keyon.load());
    EXPECT_EQ(h.p->get_preset(0, ','), before);
    h.p->setCurrentProgram(4);
    for (int i = 0; i < 16; ++i)
        h.p->timerCallback();
    EXPECT_TRUE(h.p->keyon.load());
    h.set(FernhollowAudioProcessor::keyid, 0.0f);
    EXPECT_FALSE(h.p->keyon.load());
}
