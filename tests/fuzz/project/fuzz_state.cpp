// Feeds arbitrary bytes to state loading and preset parsing, then checks what must hold
// whatever came in: the current program lies in the table, every program's preset text
// reads back to the same values, a saved state reloads to the same bytes, and the engine
// still turns finite audio into finite audio.

#include "processor.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

// The fuzzer builds the processor without its editor (state and presets need no window).
juce::AudioProcessorEditor* FernhollowAudioProcessor::createEditor()
{
    return nullptr;
}

namespace
{
// Made once and never torn down: the fuzzer ends the process with exit(), and JUCE's own
// statics may already be gone by the time ordinary static destructors would run.
juce::ScopedJuceInitialiser_GUI* juce_runtime = nullptr;
FernhollowAudioProcessor* processor = nullptr;
juce::MemoryBlock fresh;

void check(bool ok, const char* what)
{
    if (! ok)
    {
        fprintf(stderr, "broken invariant: %s\n", what);
        abort();
    }
}

int debugcount(FernhollowAudioProcessor& p)
{
    int n = 0;
    for (const auto& line : juce::StringArray::fromLines(p.get_debug_text()))
        n += line.isNotEmpty() ? 1 : 0;
    return n;
}

void invariants(FernhollowAudioProcessor& p)
{
    check(p.getCurrentProgram() >= 0 && p.getCurrentProgram() < 20, "current program in 0..19");

    for (int i = 0; i < 20; ++i)
    {
        const int lines = debugcount(p);
        const auto text = p.get_preset(i, ',');
        p.set_preset(text, i, ',', true);
        check(debugcount(p) == lines, "a program's own preset text parses");
        check(p.get_preset(i, ',') == text, "a program's preset text reads back to itself");
    }

    juce::MemoryBlock first, second;
    p.getStateInformation(first);
    p.setStateInformation(first.getData(), (int) first.getSize());
    p.getStateInformation(second);
    check(first == second, "a saved state reloads to the same bytes");

    static std::vector<float> left(700), right(700);
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (size_t i = 0; i < left.size(); ++i)
    {
        left[i] = dist(gen);
        right[i] = dist(gen);
    }
    float* channels[] = { left.data(), right.data() };
    juce::AudioBuffer<float> buffer(channels, 2, (int) left.size());
    juce::MidiBuffer midi;
    p.processBlock(buffer, midi);
    for (size_t i = 0; i < left.size(); ++i)
        check(std::isfinite(left[i]) && std::isfinite(right[i]), "finite audio stays finite");
}
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Never touch the user's own settings file.
    static char pattern[] = "/tmp/fernhollow-fuzz-home-XXXXXX";
    if (const char* home = mkdtemp(pattern))
    {
        setenv("HOME", home, 1);
        // The fuzzer ends the process with exit(), never returning here.
        std::atexit([] { juce::File(pattern).deleteRecursively(); });
    }
    juce_runtime = new juce::ScopedJuceInitialiser_GUI();
    processor = new FernhollowAudioProcessor();
    processor->prepareToPlay(44100.0, 512);
    processor->getStateInformation(fresh);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto& p = *processor;
    // Every input starts from the same place, so a finding reproduces on its own.
    p.setStateInformation(fresh.getData(), (int) fresh.getSize());

    const uint8_t mode = size > 0 ? data[0] % 4 : 0;
    const uint8_t index = size > 1 ? data[1] : 0;
    const char* text = size > 2 ? (const char*) data + 2 : "";
    const size_t length = size > 2 ? size - 2 : 0;
    // Text reaches the processor as a juce::String (from the clipboard, or decoded from the
    // host's bytes), which is always well-formed; build it the same forgiving way.
    const auto string = [](const char* bytes, size_t n) { return juce::String::createStringFromData(bytes, (int) n); };

    switch (mode)
    {
    case 0: // the whole input as a state
        p.setStateInformation(data, (int) size);
        break;
    case 1: // a paste into the current program, from the clipboard as UTF-8 text
        p.set_preset(string(text, length), p.getCurrentProgram(), ',', false);
        break;
    case 2: // a preset line for any program index, in or out of the table
        p.set_preset(string(text, length), (int) index - 100, (char) (index % 3 == 0 ? ';' : ','), true);
        break;
    default: // a state, then a paste on top of it
        p.setStateInformation(text, (int) length);
        p.set_preset(string(text, std::min<size_t>(length, 40)), p.getCurrentProgram(), ',', true);
        break;
    }

    invariants(p);
    return 0;
}
