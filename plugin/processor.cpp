#include "processor.h"
#include "framewright_place.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

//==============================================================================
// Value texts. A text that carries a unit is read in that unit, so that whatever a
// parameter shows reads back as the value it shows; a bare number keeps its old meaning
// (a value in 0..1 when not negative, decibels or milliseconds otherwise).

namespace
{
// The meter averages two seconds of samples, counted in an int (about one second at the
// highest rates).
long long meterlength(int rate)
{
    return std::min<long long>(2LL * rate, std::numeric_limits<int>::max());
}

// Release time in ms of a release value: (v × √1500)².
double releasetime(float v)
{
    // The square gives short times more of the range: 0.5 is 375 ms and 1 is 1500 ms.
    const double x = (double) v * 38.7298334621;
    return x * x;
}

// One matching character is enough, so the callers' "fF" catches "Off" in either case of its f's.
bool hasletter(const juce::String& text, const char* letters)
{
    return text.containsAnyOf(letters);
}

juce::String lowertrimmed(const juce::String& text)
{
    return text.trim().toLowerCase();
}

// Inverse of tothreshold: -58.4 dB gives a = 0, x = 1 and a value of 0.01. Levels above 21.6 dB
// end at 1, and those at or below -158.4 dB give 0.
float thresholdfromdb(double db)
{
    const double a = db + 58.4;
    const double x = a > -100.0 ? std::pow(10.0, a * 0.05) : 0.0;
    return std::min(1.0f, (float) std::sqrt(x / 10000.0));
}

// Plain decibels to gain: -6 dB gives about 0.5, anything above 0 dB is held at 1, and -100 dB or
// less is 0.
float gainfromdb(float db)
{
    const float x = db > -100.0f ? ::exp10f(db * 0.05f) : 0.0f;
    return juce::jlimit(0.0f, 1.0f, x);
}

// Inverse of releasetime: 375 ms gives 0.5 and 1500 ms or more gives 1. Negative times are raised
// to 0 first, because their square root would be NaN.
float releasefromms(double ms)
{
    return juce::jlimit(0.0f, 1.0f, (float) (std::sqrt(std::max(0.0, ms)) / 38.7298334621));
}
}

// Shows the level v² × 10000 that framestep hands to the gate, moved down by 58.4 dB. The floor of
// 1e-6 keeps log10 away from 0, and whatever falls below -96 dB is shown as -96.
const std::function<juce::String(float, int)> tothreshold = [](float v, int) {
    double x = (double) v * (double) v * 10000.0;
    x = std::max(x, (double) 1e-6f);
    double t = 20.0 * std::log10(x);
    t = std::max(t, -100.0) - 58.4;
    t = std::max(t, -96.0);
    return juce::String(t, 2) + "dB";
};

// The unit is looked at before the sign, since it changes the meaning: "10dB" gives about 0.51,
// while a bare "10" is taken as a value and cut to 1. A bare "-58.4" still counts as decibels and
// gives 0.01.
const std::function<float(const juce::String&)> fromthreshold = [](const juce::String& text) {
    if (hasletter(text, "fF"))
        return 0.0f;
    const auto n = (float) text.getDoubleValue();
    if (lowertrimmed(text).endsWith("db"))
        return thresholdfromdb((double) n);
    if (n >= 0.0f)
        return std::min(n, 1.0f);
    return thresholdfromdb((double) n);
};

const std::function<juce::String(float, int)> torelease = [](float v, int) {
    const double ms = std::round(releasetime(v));
    return juce::String(ms, 0) + "ms";
};

// "ms" has to be tested before "s", because it ends in "s" as well.
const std::function<float(const juce::String&)> fromrelease = [](const juce::String& text) {
    const auto unit = lowertrimmed(text);
    if (unit.endsWith("ms"))
        return releasefromms(text.getDoubleValue());
    // The digit is required so that a mere word ending in "s" is not taken for seconds. "0.375s"
    // becomes 375 ms and so 0.5.
    if (unit.endsWith("s") && unit.containsAnyOf("0123456789"))
        return releasefromms(text.getDoubleValue() * 1000.0);

    // Bare numbers above 1 follow a scale of their own, on which 150 gives 0 and 1500 gives 1. A
    // bare "600" therefore gives about 0.46, where "600ms" gives about 0.63; between 1 and 150 the
    // result is negative and is limited to 0.
    auto n = (float) text.getDoubleValue();
    if (n > 1.0f)
        n = (std::sqrt(n) - 12.247448921203613f) / 26.482385635375977f;
    return juce::jlimit(0.0f, 1.0f, n);
};

// A gain of 0.5 reads "-6.02dB". The floor of 1e-6 means -120 dB, so a gain of 0 ends up as "Off"
// like everything else at or below -96 dB.
const std::function<juce::String(float, int)> todb = [](float v, int) {
    const float db = 20.0f * std::log10(std::max(v, 1e-6f));
    if (db > -100.0f && db > -96.0f)
        return juce::String(db, 2) + "dB";
    return juce::String("Off");
};

// Here too the unit decides: "0dB" is full gain, 1, while a bare "0" is the value 0.
const std::function<float(const juce::String&)> fromdb = [](const juce::String& text) {
    if (hasletter(text, "fF"))
        return 0.0f;
    const auto n = (float) text.getDoubleValue();
    if (lowertrimmed(text).endsWith("db"))
        return gainfromdb(n);
    if (n >= 0.0f)
        return std::min(n, 1.0f);
    return gainfromdb(n);
};

//==============================================================================

juce::AudioProcessorValueTreeState::ParameterLayout FernhollowAudioProcessor::createlayout()
{
    struct def
    {
        const char* id;
        const char* name;
        float defaultvalue;
        const std::function<juce::String(float, int)>& totext;
        const std::function<float(const juce::String&)>& fromtext;
    };
    const def defs[] = {
        { "thresh", "Threshold", 0.0f, tothreshold, fromthreshold },
        { "release", "Release", 0.0f, torelease, fromrelease },
        { "transients", "Transients", 1.0f, todb, fromdb },
        { "rest", "The rest", 0.0f, todb, fromdb },
    };

    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    for (const auto& d : defs)
        layout.add(std::make_unique<juce::AudioParameterFloat>(
            juce::ParameterID{ d.id, 1 }, d.name, juce::NormalisableRange<float>(0.0f, 1.0f, 0.0f, 1.0f),
            d.defaultvalue,
            juce::AudioParameterFloatAttributes().withStringFromValueFunction(d.totext).withValueFromStringFunction(
                d.fromtext)));
    // Last, so that the four values keep their places in every host's list.
    layout.add(std::make_unique<juce::AudioParameterBool>(
        juce::ParameterID{ keyid, 1 }, "Key", false,
        juce::AudioParameterBoolAttributes()
            .withStringFromValueFunction([](bool on, int) { return juce::String(on ? "On" : "Off"); })
            .withValueFromStringFunction([](const juce::String& text) {
                const auto t = text.trim().toLowerCase();
                return t == "on" || t == "1" || t == "true";
            })));
    return layout;
}

FernhollowAudioProcessor::FernhollowAudioProcessor()
    : framewright_dsp(BusesProperties()
                          .withInput("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput("Output", juce::AudioChannelSet::stereo(), true)
                          // Off until a host routes a key to it; the main bus stays the first.
                          // Mono by default, which every main layout accepts, so hosts that
                          // check layouts with the key's own while it is off get no refusal.
                          .withInput("Key", juce::AudioChannelSet::mono(), false),
                      &parameterstate),
      parameterstate(*this, &undo_manager, "Parameters", createlayout())
{
    // The latency is one frame at every rate; hosts may ask before they activate anything.
    setLatencySamples(framesize);
    load_settings();

    programs[0].name = "Default";
    const float defaults[4] = { 0.0f, 0.0f, 1.0f, 0.0f };
    for (int p = 0; p < programcount; ++p)
    {
        if (p > 0)
            programs[p].name = "Program " + juce::String(p - 7);
        for (int i = 0; i < 4; ++i)
            programs[p].values[i] = defaults[i];
    }

    const char* ids[4] = { "thresh", "release", "transients", "rest" };
    const char* names[4] = { "Threshold", "Release", "Transients", "The rest" };
    for (int i = 0; i < paramcount; ++i)
    {
        auto& d = params.defs[i];
        d.name = names[i];
        d.id = ids[i];
        d.minimum = 0.0f;
        d.maximum = 1.0f;
        d.defaultvalue = programs[0].values[i];
        d.smoothtime = 0.0f;
    }

    for (int i = 0; i < paramcount; ++i)
    {
        auto& d = params.defs[i];
        const float p = d.denormalise(apvts->getParameter(d.id)->getValue());
        paramvalues[i] = p;
        programs[activeprogram].values[i] = p;
        if (d.smoothtime > 0.0f)
            d.smooth.setCurrentAndTargetValue(p);
        apvts->addParameterListener(d.id, this);
        parameter_ids.push_back(d.id);
    }
    keyon = apvts->getParameter(keyid)->getValue() >= 0.5f;
    apvts->addParameterListener(keyid, this);
    parameter_ids.push_back(keyid);

    // Square root of JUCE's unnormalised 1024-point Hann table, first half and centre.
    float table[framesize];
    std::fill(std::begin(table), std::end(table), 1.0f);
    juce::dsp::WindowingFunction<float>(framesize, juce::dsp::WindowingFunction<float>::hann, false)
        .multiplyWithWindowingTable(table, framesize);
    for (int i = 0; i <= hopsize; ++i)
        window[i] = std::sqrt(table[i]);

    // The same weights laid out for straight loops: w(n) for n = 512..1023.
    for (int n = 0; n < hopsize; ++n)
        backwindow[n] = window[hopsize - n];
}

FernhollowAudioProcessor::~FernhollowAudioProcessor()
{
    stop_host_value_delivery();
    stopTimer();
    for (const auto& id : parameter_ids)
        apvts->removeParameterListener(id, this);
}

//==============================================================================

double FernhollowAudioProcessor::getTailLengthSeconds() const
{
    // One frame, the same length as the reported latency: 1024 / 44100 is about 23 ms.
    return (double) framesize / (double) samplerate;
}

bool FernhollowAudioProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto input = layouts.getMainInputChannelSet();
    const auto output = layouts.getMainOutputChannelSet();
    if (input != output || input.size() == 0)
        return false;
    // The key, where the layout has one: off, mono, or the main's layout.
    for (int b = 1; b < layouts.inputBuses.size(); ++b)
    {
        const auto key = layouts.inputBuses[b];
        if (b > 1 || ! (key.isDisabled() || key == juce::AudioChannelSet::mono() || key == input))
            return false;
    }
    return true;
}

//==============================================================================
// Engine

void FernhollowAudioProcessor::prepareToPlay(double sampleRate, int samplesPerBlock)
{
    samplesperblock = samplesPerBlock;
    // A host that cannot be refused (JUCE's own wrappers) and hands an unusable rate gets the
    // nearest usable one, never an undefined conversion.
    if (usable_sample_rate(sampleRate))
        samplerate = (int) sampleRate;
    else if (sampleRate > 1.0)
        samplerate = std::numeric_limits<int>::max();
    else
        samplerate = 1;
    setLatencySamples(framesize);
    reseteverything();
}

void FernhollowAudioProcessor::releaseResources()
{
}

float FernhollowAudioProcessor::tiltweight(int rate, int bin) noexcept
{
    // The bin's frequency in Hz, rate × bin / 1024: bin 1 at 44100 Hz lies at about 43 Hz and is
    // weighted by about 24.4 dB. For bin 0 the logarithm is minus infinity, which the test below
    // turns into a weight of 0.
    const float f = (float) ((long long) rate * (long long) (2 * bin)) * 0.5f * (1.0f / 1024.0f);
    const float w = 4.5f * std::log2(f);
    return w > -100.0f ? std::pow(10.0f, 0.05f * w) : 0.0f;
}

void FernhollowAudioProcessor::reseteverything()
{
    if (channelnum < 1 || samplesperblock < 1)
        return;

    for (int i = 0; i < paramcount; ++i)
        if (params.defs[i].smoothtime > 0.0f)
            params.defs[i].smooth.reset((double) samplerate, (double) params.defs[i].smoothtime);

    gate.assign((size_t) channelnum * framesize, 0.0);

    envelope.rate = samplerate / hopsize;
    envelope.setattack(0.0);
    updaterelease();

    inputbuffer.assign((size_t) channelnum * 2 * framesize, 0.0f);
    fftbuffer.assign((size_t) channelnum * 4 * framesize, 0.0f);
    keybuffer.assign((size_t) channelnum * 2 * framesize, 0.0f);
    spectrum.assign((size_t) channelnum * spectrumstride, 0.0f);
    keyspectrum.assign((size_t) channelnum * spectrumstride, 0.0f);
    keyfill = framesize;
    keyframed = false;

    for (int b = 0; b < hopsize; ++b)
        tilt[b] = tiltweight(samplerate, b);

    flip = false;
    bufferpos = 0;
}

FRAMEWRIGHT_ENGINE_CODE("1") void FernhollowAudioProcessor::framestep(bool keyed)
{
    // Measured plans, once they exist, are taken up here between two frames.
    fft.nextframe();

    const bool f = flip;
    const size_t block = 2 * framesize;
    float* bank = fftbuffer.data() + (f ? (size_t) channelnum * block : 0);

    const double v = (double) modulated(0);
    const double threshold = v * v * 10000.0;
    const float transients = modulated(2);
    const float rest = modulated(3);
    const double attack = envelope.attackcoeff;
    const double release = envelope.releasecoeff;
    const enginekernels& loops = *kernels;

    // FFTW overwrites the frame it transforms, and runs fastest on one written just before:
    // each frame goes through a copy made at once (the engine ran 7 % faster than with the
    // transforms reading the frames the step wrote over the last two hops). The copy has the
    // same values, so the output is the same to the bit.
    const auto transform = [this](const float* frame, float* bins) {
        std::copy(frame, frame + framesize, freshframe.data());
        fft.forward(freshframe.data(), bins);
    };

    // A key for all channels is transformed once per frame.
    if (keyed && keymono)
        transform(keybuffer.data() + (f ? framesize : 0), keyspectrum.data());

    // Each pass over all channels before the next, so that the code and tables of each (the
    // forward transform's, the gate's, the inverse's) serve every channel while they are at hand:
    // every channel's frame to its spectrum, every spectrum through the gate, and every one back
    // into floats 0..1023 of its channel's block in the bank.
    const auto spectrumof = [this](page_aligned_vector<float>& spectra, int c) {
        return spectra.data() + (size_t) c * spectrumstride;
    };
    for (int c = 0; c < channelnum; ++c)
    {
        transform(inputbuffer.data() + (size_t) c * block + (f ? framesize : 0), spectrumof(spectrum, c));
        if (keyed && ! keymono)
            transform(keybuffer.data() + (size_t) c * block + (f ? framesize : 0), spectrumof(keyspectrum, c));
    }
    for (int c = 0; c < channelnum; ++c)
        loops.gate(spectrumof(spectrum, c), keyed ? spectrumof(keyspectrum, keymono ? 0 : c) : spectrumof(spectrum, c),
                   gate.data() + (size_t) c * framesize, tilt, threshold, attack, release, transients, rest);
    for (int c = 0; c < channelnum; ++c)
        fft.inverse(spectrumof(spectrum, c), bank + (size_t) c * block);

    if (f)
        bufferpos = 0;
    flip = ! f;
}

void FernhollowAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // JUCE's wrappers give the key bus's channels, when it is on, after the main input's.
    const int keychannels = getBusCount(true) > 1 ? getChannelCountOfBus(true, 1) : 0;
    const int mainchannels = getMainBusNumOutputChannels();
    if (keychannels > 0 && mainchannels > 0 && getMainBusNumInputChannels() == mainchannels &&
        buffer.getNumChannels() >= mainchannels + keychannels)
    {
        mainview.setDataToReferTo(buffer.getArrayOfWritePointers(), mainchannels, 0, buffer.getNumSamples());
        runengine(mainview, buffer.getArrayOfReadPointers() + mainchannels, keychannels, 0);
        return;
    }
    runengine(buffer, nullptr, 0, 0);
}

void FernhollowAudioProcessor::process_with_key(juce::AudioBuffer<float>& buffer, const float* const* key,
                                                int keychannels, int keystart)
{
    runengine(buffer, key, keychannels, keystart);
}

FRAMEWRIGHT_ENGINE_CODE("1")
void FernhollowAudioProcessor::runengine(juce::AudioBuffer<float>& buffer, const float* const* key, int keychannels,
                                         int keystart)
{
    juce::ScopedNoDenormals noDenormals;

    const int n = buffer.getNumChannels();
    const int s = buffer.getNumSamples();
    if (n == 0 || s == 0)
        return;

    // Without a preparation there is no block size and no engine to run.
    if (samplesperblock < 1)
        return;

    if (n != channelnum)
    {
        channelnum = n;
        reseteverything();
    }

    for (int c = getTotalNumInputChannels(); c < getTotalNumOutputChannels(); ++c)
        buffer.clear(c, 0, s);

    // The key counts only with the switch on and every channel it needs there: one for all
    // channels or one per channel. Anything else gates by the main signal, as with the switch off.
    bool usekey = keyon.load() && key != nullptr && keystart >= 0 && (keychannels == 1 || keychannels == n);
    for (int c = 0; usekey && c < keychannels; ++c)
        usekey = key[c] != nullptr;
    const bool mono = keychannels == 1;
    if (! usekey || (mono != keymono && keyframed))
        keyfill = 0;
    if (usekey)
        keymono = mono;
    const int keyframes = mono ? 1 : n;

    const int k0 = rmscount.load(std::memory_order_relaxed);
    // The meter takes the first `room` samples in sample-then-channel order.
    long long room = std::max(0LL, meterlength(samplerate) - k0);
    float localsum = 0.0f;
    int localcount = 0;

    const size_t block = 2 * framesize;
    const enginekernels& loops = *kernels;
    int i = 0;
    while (i < s)
    {
        if ((bufferpos >= hopsize && ! flip) || (bufferpos >= framesize && flip))
            framestep(usekey && keyfill >= framesize);

        const int p = bufferpos;
        const int run = std::min(s - i, (flip ? framesize : hopsize) - p);

        for (int k = 0; k < paramcount; ++k)
            if (params.defs[k].smoothtime > 0.0f)
                for (int j = 0; j < run; ++j)
                    paramvalues[k] = params.defs[k].smooth.getNextValue();

        const long long metered = std::min<long long>(room, (long long) run * channelnum);
        // Within the hop, j; the input goes into the second half of the frame that this hop
        // completes and the first half of the next, and the output is the second half of the
        // frame before and the first half of the last one made.
        const int j = flip ? p - hopsize : p;
        // The key first, so that a key that shares the main buffer is read before the output
        // replaces it.
        if (usekey)
        {
            for (int c = 0; c < keyframes; ++c)
            {
                const float* x = key[c] + keystart + i;
                float* A = keybuffer.data() + (size_t) c * block;
                float* B = A + framesize;
                if (flip)
                    loops.split(x, A + j, B + hopsize + j, window + j, backwindow + j, run);
                else
                    loops.split(x, B + j, A + hopsize + j, window + j, backwindow + j, run);
            }
            keyfill = std::min(framesize, keyfill + run);
            keyframed = true;
        }
        for (int c = 0; c < channelnum; ++c)
        {
            float* x = buffer.getWritePointer(c, i);
            float* A = inputbuffer.data() + (size_t) c * block;
            float* B = A + framesize;
            const float* bankA = fftbuffer.data() + (size_t) c * block;
            const float* bankB = fftbuffer.data() + (size_t) (channelnum + c) * block;
            if (flip)
                loops.step(x, A + j, B + hopsize + j, bankA + j, bankB + hopsize + j, window + j, backwindow + j, run);
            else
                loops.step(x, B + j, A + hopsize + j, bankB + j, bankA + hopsize + j, window + j, backwindow + j, run);

            // Samples j of this channel with j × channels + c below the room left.
            const long long take = metered > c ? (metered - c + channelnum - 1) / channelnum : 0;
            if (take > 0)
                localsum += loops.sumofsquares(x, (int) take);
            localcount += (int) take;
        }
        room -= metered;

        bufferpos += run;
        i += run;
    }

    if (localcount > 0)
    {
        float expected = rmsadd.load(std::memory_order_relaxed);
        while (! rmsadd.compare_exchange_weak(expected, expected + localsum, std::memory_order_relaxed))
        {
        }
        rmscount.fetch_add(localcount, std::memory_order_relaxed);
    }
}

//==============================================================================

void FernhollowAudioProcessor::parameterChanged(const juce::String& parameterID, float newValue)
{
    // The Key switch is no value of the programs.
    if (parameterID == keyid)
    {
        keyon = newValue >= 0.5f;
        return;
    }

    int index = -1;
    for (int i = 0; i < paramcount; ++i)
    {
        if (parameterID == params.defs[i].id)
        {
            index = i;
            break;
        }
    }
    if (index < 0)
        return;

    auto& d = params.defs[index];
    if (d.smoothtime > 0.0f)
    {
        d.smooth.setTargetValue(newValue);
    }
    else
    {
        paramvalues[index] = newValue;
        if (parameterID == "release")
            updaterelease();
    }

    if (((double) glidestage.load() < 0.001 || glidetouched[index]) &&
        applyingprogram.load() != juce::Thread::getCurrentThreadId())
        programs[activeprogram].values[index] = newValue;
}

void FernhollowAudioProcessor::take_host_value(int index, float value) noexcept
{
    // The Key switch comes after the four values.
    if (index == paramcount)
    {
        keyon = value >= 0.5f;
        return;
    }
    if (index < 0 || index >= paramcount)
        return;
    // Smoothed parameters follow their target on delivery; the others, as parameterChanged
    // sets them (the parameters' range is 0..1, so the plain value is the normalised one).
    const auto& d = params.defs[index];
    if (d.smoothtime > 0.0f)
        return;
    paramvalues[index] = d.denormalise(value);
    if (index == 1)
        updaterelease();
}

//==============================================================================
// Host modulation and silence

float FernhollowAudioProcessor::modulated(int k) const noexcept
{
    const float value = paramvalues[k];
    const float amount = modulation[k];
    // Without modulation the value as it is, to the bit.
    return amount == 0.0f ? value : juce::jlimit(0.0f, 1.0f, value + amount);
}

bool FernhollowAudioProcessor::keyswitchon() const
{
    return parameterstate.getParameter(keyid)->getValue() >= 0.5f;
}

void FernhollowAudioProcessor::setkeyswitch(bool on)
{
    auto* parameter = parameterstate.getParameter(keyid);
    if ((parameter->getValue() >= 0.5f) != on)
        parameter->setValueNotifyingHost(on ? 1.0f : 0.0f);
}

void FernhollowAudioProcessor::updaterelease()
{
    envelope.setrelease(releasetime(modulated(1)));
}

void FernhollowAudioProcessor::set_modulation(int index, float amount)
{
    // A NaN or infinite amount is dropped and the previous one stays, as it would otherwise enter
    // every sum in modulated().
    if (index < 0 || index >= paramcount || ! std::isfinite(amount))
        return;
    modulation[index] = amount;
    if (index == 1)
        updaterelease();
}

void FernhollowAudioProcessor::clear_modulation()
{
    for (int k = 0; k < paramcount; ++k)
        modulation[k] = 0.0f;
    // Must follow the loop, so that the release is computed without the old modulation.
    updaterelease();
}

namespace
{
bool allzero(const float* x, size_t n) noexcept
{
    // Ors of the bit patterns, so that the loop vectorises; -0 counts as sound.
    uint32_t any = 0;
    for (size_t i = 0; i < n; ++i)
    {
        uint32_t bits;
        std::memcpy(&bits, x + i, sizeof bits);
        any |= bits;
    }
    return any == 0;
}
}

bool FernhollowAudioProcessor::holds_only_silence() const
{
    if (samplesperblock < 1 || channelnum < 1 || inputbuffer.size() == 0)
        return false;
    // A key being read decides the gate from outside: the gate values would not fall as
    // advance_silence lets them.
    if (keyon.load() && keyfill > 0 && keyframed)
        return false;
    return allzero(inputbuffer.data(), inputbuffer.size()) && allzero(fftbuffer.data(), fftbuffer.size());
}

void FernhollowAudioProcessor::advance_silence(long long samples)
{
    if (samples <= 0 || samplesperblock < 1 || channelnum < 1)
        return;
    // The key is not framed meanwhile: keying resumes once a whole frame of it has come again.
    keyfill = 0;

    // The frame schedule of processBlock in closed form. Within a hop the engine stands at
    // `into` samples (bufferpos, less 512 once the frame at 512 has run); a frame runs when a
    // hop is complete and another sample comes. So the frames are the whole hops within all but
    // the last of the samples, and each turns flip over. Unsigned, so that no jump overflows.
    const unsigned long long into = (unsigned long long) (bufferpos - (flip ? hopsize : 0));
    const unsigned long long reach = (unsigned long long) (samples - 1) + into;
    const unsigned long long frames = reach / (unsigned long long) hopsize;
    const int left = (int) (reach % (unsigned long long) hopsize) + 1;
    if ((frames & 1) != 0)
        flip = ! flip;
    bufferpos = left + (flip ? hopsize : 0);

    // Each of those frames saw nothing above the threshold: every bin fell back once, as the
    // gate makes it fall, down to the snap to 0. A long stretch is taken in one step.
    if (frames > 0)
    {
        fft.nextframe();
        const double release = envelope.releasecoeff;
        const size_t bins = gate.size();
        if (frames <= 64)
        {
            for (unsigned long long f = 0; f < frames; ++f)
                for (size_t b = 0; b < bins; ++b)
                {
                    const double next = gate[b] * release;
                    gate[b] = next <= 0.00001 ? 0.0 : next;
                }
        }
        else
        {
            // The bins only fall, so a bin that ends above the snap never went below it on the
            // way; over very long stretches the power underflows to 0, where every bin would be.
            const double factor = std::pow(release, (double) frames);
            for (size_t b = 0; b < bins; ++b)
            {
                const double next = gate[b] * factor;
                gate[b] = next <= 0.00001 ? 0.0 : next;
            }
        }
    }

    // The meter counts silent samples too, within its usual room.
    const long long room = std::max(0LL, meterlength(samplerate) - rmscount.load(std::memory_order_relaxed));
    // samples × channels may not fit in a long long after a jump of 2^62 samples.
    const long long counted = samples >= room ? room : std::min(room, samples * channelnum);
    if (counted > 0)
        rmscount.fetch_add((int) counted, std::memory_order_relaxed);
}

// The entry point through which JUCE's plugin wrapper creates the processor; the caller owns the
// object and deletes it.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new FernhollowAudioProcessor();
}
