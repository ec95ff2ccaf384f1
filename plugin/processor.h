#pragma once

#include "enginekernels.h"
#include "envelopefollower.h"
#include "framewright.h"
#include "framewright_dsp.h"
#include "framewright_fft.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <vector>

// Value texts of the parameters, shown to and read from the host.
extern const std::function<juce::String(float, int)> tothreshold;
extern const std::function<float(const juce::String&)> fromthreshold;
extern const std::function<juce::String(float, int)> torelease;
extern const std::function<float(const juce::String&)> fromrelease;
extern const std::function<juce::String(float, int)> todb;
extern const std::function<float(const juce::String&)> fromdb;

class FernhollowAudioProcessor : public framewright_dsp, public juce::Timer
{
public:
    static constexpr int framesize = 1024;
    static constexpr int hopsize = 512;
    static constexpr int programcount = 20;
    // The Key switch's parameter, beside the four values of the programs.
    static constexpr const char* keyid = "key";

    FernhollowAudioProcessor();
    ~FernhollowAudioProcessor() override;

    // Identity and buses
    const juce::String getName() const override { return "Fernhollow"; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }
    bool hasEditor() const override { return true; }
    double getTailLengthSeconds() const override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    // Audio
    void prepareToPlay(double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    void reseteverything();

    // Parameters
    void parameterChanged(const juce::String& parameterID, float newValue) override;

    // Programs
    int getNumPrograms() override { return programcount; }
    int getCurrentProgram() override { return activeprogram; }
    void setCurrentProgram(int index) override;
    const juce::String getProgramName(int index) override;
    void changeProgramName(int index, const juce::String& newName) override;
    void timerCallback() override;
    void select_program_for_host(int index) override;

    // Preset text and state
    juce::String get_preset(int index, char separator) override;
    void set_preset(const juce::String& text, int index, char separator, bool report) override;
    bool apply_preset(const juce::String& text, int index, char separator) override;
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool load_state(const void* data, int size) override;

    juce::AudioProcessorEditor* createEditor() override;

    // Host modulation and silence (see framewright_dsp).
    bool supports_host_extras() const override { return true; }
    void set_modulation(int index, float amount) override;
    void clear_modulation() override;
    bool holds_only_silence() const override;
    void advance_silence(long long samples) override;
    void process_with_key(juce::AudioBuffer<float>& buffer, const float* const* key, int keychannels,
                          int keystart) override;
    void set_key_switch(bool on) override { keyon = on; }

    // The engine's copy of a host's value, at once (see framewright_dsp).
    void take_host_value(int index, float value) noexcept override;

    // The tilt weight of bin b at the given rate: +4.5 dB per octave, 0 dB at 1 Hz, 0 at DC.
    static float tiltweight(int samplerate, int bin) noexcept;

    juce::AudioProcessorValueTreeState parameterstate;

    // Engine, parameter and program members, in the order the engine and programs expect.
    std::atomic<float> rmsadd{ 0.0f };
    std::atomic<int> rmscount{ 0 };
    int stateversion = 0;
    int paramcount = 4;
    relaxed<float> paramvalues[4];
    // The host's modulation of each parameter, added to paramvalues where the engine reads it.
    relaxed<float> modulation[4];
    pluginparams params;
    relaxed<bool> glidetouched[4];
    relaxed<int> activeprogram{ 0 };
    pluginpreset programs[programcount];
    float glidevalues[4] = {};
    relaxed<float> glidestage{ 0.0f };

    int channelnum = 0;
    int samplesperblock = 0;
    int samplerate = 44100;
    int bufferpos = 0;
    bool flip = false;
    // Per channel two frames of 1024 floats, filled with the input windowed as it comes: the
    // frame taken at position 512 of the cycle, then the one taken at 1024. Each hop of input is
    // the second half of one of them and the first half of the other.
    page_aligned_vector<float> inputbuffer;
    // Bank A (the frames taken at position 512), then bank B (at 1024): per channel a block of
    // 2048 floats whose first 1024 hold the channel's frame after the gate and the inverse
    // transform, unscaled; the rest stays 0.
    page_aligned_vector<float> fftbuffer;
    alignas(64) float window[513] = {};
    framewright_fft fft{ 10, planner() };
    // Per channel a block of 1024: the gate values of bins 0..511 in order, then 512 zeros.
    page_aligned_vector<double> gate;
    envelopefollower envelope;
    // The loops over bins and samples (windows and overlap-add, gate, meter): the set for this
    // processor, chosen once; every set gives the same output to the bit.
    const enginekernels* kernels = &enginekernels::best();

    // The Key switch: with it on and key channels given (one for all channels, or one per
    // channel), each bin opens by the key's spectrum instead of the channel's own.
    relaxed<bool> keyon{ false };
    // The key's frames, laid out as inputbuffer, one channel or channelnum of them.
    page_aligned_vector<float> keybuffer;
    // Samples of key framed without a break, up to a frame: a frame is keyed only when all of
    // it is key. After a reset the silent history counts, as it does for the main input.
    int keyfill = 0;
    // Whether the key being framed is one channel for all.
    bool keymono = false;
    // Whether any key was framed since the reset (before that the history is silence for any
    // layout of key).
    bool keyframed = false;

private:
    static juce::AudioProcessorValueTreeState::ParameterLayout createlayout();
    void framestep(bool keyed);
    void runengine(juce::AudioBuffer<float>& buffer, const float* const* key, int keychannels, int keystart);
    void applyprogram(int index);
    void stopglide();
    // Parameter i set to the current program's value: the program keeps its own finite number,
    // which may lie outside the parameter's range (the parameter holds the nearest end of it).
    void applyprogramvalue(int i, float normalised);
    // The thread applying a program's values to the parameters right now, if any.
    std::atomic<juce::Thread::ThreadID> applyingprogram{ nullptr };
    // The engine's value of parameter k: its value with the host's modulation, within 0..1.
    float modulated(int k) const noexcept;
    void updaterelease();
    bool keyswitchon() const;
    void setkeyswitch(bool on);
    static constexpr const char* keyline = "key on";
    bool parsepreset(const juce::String& text, int index, char separator, juce::String& error);

    // The spectra between the transforms, one per channel, spectrumstride floats apart (bins
    // 0..512 as (re, im) pairs, then room to spare).
    static constexpr size_t spectrumstride = framesize + 16;
    page_aligned_vector<float> spectrum = page_aligned_vector<float>(spectrumstride, 0.0f);
    // The main channels of a block whose key comes in the same buffer (JUCE's wrappers); it
    // refers to the host's channels and owns nothing.
    juce::AudioBuffer<float> mainview;
    // The frame being transformed, copied from its channel's frame just before (see framestep).
    page_aligned_vector<float> freshframe = page_aligned_vector<float>(framesize, 0.0f);
    // The key's spectra of the same frame, laid out as spectrum (one for all channels when the
    // key is mono).
    page_aligned_vector<float> keyspectrum = page_aligned_vector<float>(spectrumstride, 0.0f);

    // Tilt weights of bins 0..511 at the current sample rate, recomputed on reset.
    float tilt[512] = {};
    // The window's second half in the order the hop loop reads it: w(512 + n) for n = 0..511.
    alignas(64) float backwindow[512] = {};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(FernhollowAudioProcessor)
};
