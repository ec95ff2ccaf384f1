#pragma once

#include "ports.h"

// JUCE's message thread for plug-ins (below) opens the X display through JUCE's X11 layer.
#ifndef JUCE_GUI_BASICS_INCLUDE_XHEADERS
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#endif

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

// After the modules it needs: it declares nothing unless JUCE_LINUX is known.
#include <juce_audio_plugin_client/utility/juce_LinuxMessageThread.h>

#include "framewright_guard.h"

#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include "framewright_dsp.h"

#include <atomic>
#include <memory>
#include <vector>

class framewright_dsp;

namespace fernhollowlv2
{
// The URIs the plug-in and its description share.
juce::String pluginuri();
juce::String uiuri();
// The state property holding the processor's state bytes, and the two properties that
// JUCE's LV2 wrapper wrote before this boundary: its state (base64) and a program index
// (its presets). Both are still read, so older sessions and presets load.
juce::String statekey();
juce::String oldstatekey();
juce::String programkey();

// The data of the host's feature `uri`, or nullptr.
const void* featuredata(const LV2_Feature* const* features, const char* uri);

// Where a failed call of the host's is told: the host's log (log:log) when it offers one
// with the URID map, standard error otherwise.
struct hostlog
{
    const LV2_Log_Log* log = nullptr;
    LV2_URID error = 0;

    static hostlog of(const LV2_Feature* const* features);
    void line(const char* text) const noexcept;
};

// Every call of the host's goes through here (framewright_guard.h): an exception fails it with
// `failure` (nullptr, an error status) and one line in the host's log.
template <typename R, typename Call> R guardedcall(const hostlog& log, const char* name, R failure, Call&& call) noexcept
{
    return framewright::guarded(JucePlugin_Name, name, failure, [&log](const char* text) { log.line(text); }, call);
}
template <typename Call> void guardedcall(const hostlog& log, const char* name, Call&& call) noexcept
{
    framewright::guarded(JucePlugin_Name, name, [&log](const char* text) { log.line(text); }, call);
}

// The block length a host that names none gets: run splits longer blocks.
constexpr int defaultblocklength = 4096;

// One LV2 instance around one processor. The host's threads: instantiate, activate,
// deactivate, state and cleanup on its main thread, run on its audio thread, never at once
// with the main-thread calls but state save. JUCE's message thread, which runs the processor's
// timers, holds still while instantiate, restore and cleanup run in the processor.
class lv2instance
{
public:
    lv2instance(double samplerate, int maxblock, const LV2_URID_Map* map, const hostlog& log);
    ~lv2instance();

    static LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char* bundle,
                                  const LV2_Feature* const* features);

    void connect(uint32_t port, void* data);
    void activate();
    void run(uint32_t frames);
    LV2_State_Status save(LV2_State_Store_Function store, LV2_State_Handle state);
    LV2_State_Status restore(LV2_State_Retrieve_Function retrieve, LV2_State_Handle state);

    const hostlog& logger() const noexcept { return log; }

    // The processor, for an editor in the same process (instance-access).
    juce::AudioProcessor& audioprocessor() noexcept { return *processor; }

    // True when `value` is what control port `control` held when the plug-in last read it, or
    // held at a state restore (not yet set): a UI told of that value has nothing to apply.
    bool hasportvalue(uint32_t control, float value) const noexcept
    {
        return control < controlcount && seen[control] && lastseen[control] == value;
    }

private:
    void prepare();
    void readcontrols();
    bool loadstate(const void* data, size_t size);

    // JUCE's message manager, and its loop on a thread of its own while no editor's host
    // drives it (the processor's timers: a program's glide, the settings file).
    juce::ScopedJuceInitialiser_GUI juce;
    juce::SharedResourcePointer<juce::MessageThread> messagethread;

    std::unique_ptr<juce::AudioProcessor> processor;
    // The processor on our framework: the ports' values go in through its hand-over.
    framewright_dsp* framework = nullptr;
    juce::AudioProcessorParameter* parameters[controlcount] = {};
    const LV2_URID_Map* map;
    hostlog log;
    double samplerate;
    int maxblock;

    float* audio[4] = {};
    const float* controls[controlcount] = {};
    float* latencyport = nullptr;
    // The key's two inputs (either may stay unconnected) and its switch.
    const float* keyaudio[2] = {};
    const float* keycontrol = nullptr;

    // The value last taken from each control port, so that only a change the host makes is
    // applied, and a parameter value the editor set stays as it is while its port shows it.
    // Read by a UI with instance-access on its own thread.
    std::atomic<float> lastseen[controlcount] = {};
    std::atomic<bool> seen[controlcount] = {};
    // Set by a state restore for a port without a buffer: the first value read from it is the
    // one it had at the restore, and is not applied.
    bool notyetset[controlcount] = {};

    juce::AudioBuffer<float> view;
    juce::MidiBuffer nomidi;
    // Room for both channels' input in a piece of a run (maxblock frames, at most
    // framewright::maxspareframes), for hosts that connect a channel's input to the other
    // channel's output.
    int piece;
    std::vector<float> spare;

    LV2_URID atomstring = 0, atomchunk = 0, atomint = 0;
    LV2_URID state = 0, oldstate = 0, program = 0;

    JUCE_DECLARE_NON_COPYABLE(lv2instance)
};
}
