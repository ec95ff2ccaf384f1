#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_data_structures/juce_data_structures.h>

#include "framewright_settings.h"

#include <atomic>
#include <mutex>
#include <vector>

class framewright_fftw;

// The product-independent part of a processor: the parameter state it works on, the
// per-user settings file with the editor's UI scale, the undo manager, the preset-text
// operations a product overrides, and the in-memory debug log the editor shows.
class framewright_dsp : public juce::AudioProcessor, public juce::AudioProcessorValueTreeState::Listener
{
public:
    framewright_dsp(const juce::AudioProcessor::BusesProperties& layout, juce::AudioProcessorValueTreeState* state);
    ~framewright_dsp() override;

    virtual juce::String get_preset(int index, char separator);
    virtual void set_preset(const juce::String& text, int index, char separator, bool report);
    virtual bool is_valid_preset_string(juce::String text, char separator);
    // set_preset for callers that must know the outcome (a command line, not the editor): true
    // when the text was taken; false, with the program left as it was, when it is malformed.
    virtual bool apply_preset(const juce::String& text, int index, char separator);

    // What a host may offer beyond plain parameter values, for the products that support it
    // (supports_host_extras true). All three run on the audio thread and never allocate.
    //
    // Modulation: an offset in the parameter's own 0..1 units that the engine adds to the
    // parameter's value (held within 0..1) until another replaces it. It is never a value: the
    // parameter, the programs and the state do not see it.
    virtual bool supports_host_extras() const { return false; }
    virtual void set_modulation(int, float) {}
    virtual void clear_modulation() {}
    // Silence: true when the engine holds nothing but silence, so that silent input gives
    // exactly silent output; advance_silence then moves the engine on by that many samples of
    // silent input, as processing them would, without processing them.
    virtual bool holds_only_silence() const { return false; }
    virtual void advance_silence(long long) {}

    // The key switch as a host's control holds it (LV2's port), on the audio thread: the
    // engine follows it without the parameter, whose listeners take locks.
    virtual void set_key_switch(bool) {}

    // A key input for products that gate by it: processBlock on `buffer` (the main channels),
    // with the key's channels read from sample `keystart` on. No key (null, or no channels)
    // processes as processBlock does. Audio thread, no allocation.
    virtual void process_with_key(juce::AudioBuffer<float>& buffer, const float* const* key, int keychannels,
                                  int keystart)
    {
        juce::ignoreUnused(key, keychannels, keystart);
        juce::MidiBuffer none;
        processBlock(buffer, none);
    }

    // For hosts whose own controls are the truth about the parameters (LV2's input ports): a
    // program change takes effect at once, with nothing (no glide) to move the parameters away
    // from what the host's controls then show.
    bool host_controls_are_truth = false;
    // The host loaded a preset naming program `index`: it becomes the current program, with the
    // parameters left as they are (the host's controls are about to set them, and nothing is
    // told to the host meanwhile), so that they land in that program. Products without
    // programs of their own ignore it.
    virtual void select_program_for_host(int) {}
    // The sample rates a processor runs at: 1 Hz to 2^31 - 1 Hz, as the engine counts samples
    // and rates in int. Boundaries refuse the others (NaN, infinities, below 1 Hz).
    static bool usable_sample_rate(double rate) noexcept { return rate >= 1.0 && rate <= 2147483647.0; }
    // Host values: the one way in for every boundary (CLAP, LV2). set_host_value, on the audio
    // thread (or any other), gives parameter `index` the normalised value at once: the parameter
    // holds it (JUCE keeps it in an atomic), the engine takes it (take_host_value), and the
    // parameter is marked. Nothing locks, allocates or waits. deliver_host_values, on the message
    // thread (a timer of its own runs it) or a boundary's main thread, tells each marked
    // parameter's listeners (JUCE's, the program table, undo, the editor) of its current value:
    // the latest value wins. While it does, delivering_host_values is true on that thread, so
    // that a boundary sends none of these changes back to the host.
    static constexpr int max_host_parameters = 64;
    void set_host_value(int index, float value) noexcept;
    void deliver_host_values();
    bool delivering_host_values() const noexcept;

    // setStateInformation, telling whether the state was taken (false: refused, and nothing
    // changed). Hosts that can report a failed load use it.
    virtual bool load_state(const void* data, int size);

    // Opens the settings file and reads the stored UI scale; run once by the product's
    // constructor when its name is known.
    void load_settings();
    // The shared FFTW planner, told where this machine's wisdom is kept (beside the settings).
    // For the product's transforms, which are made before its constructor runs load_settings:
    // with the wisdom known they start on measured plans, and no estimated plans are made.
    framewright_fftw& planner();
    void set_ui_scale(double scale);

    void debug(juce::String message);
    juce::String get_debug_text();

    juce::AudioProcessorValueTreeState* apvts;
    double ui_scale = -1.0;
    // The settings file held a UI scale no window can use, or was not read (see
    // framewright_settings): the editor's default applies, and the file is left as it is until
    // the user chooses a scale.
    bool ui_scale_refused = false;
    framewright_settings settings;
    juce::UndoManager undo_manager;
    std::mutex debug_mutex;
    juce::String debug_text;
    juce::String debug_lines[20];
    int debug_index = 0;
    std::vector<juce::String> parameter_ids;

protected:
    // The engine's own copy of parameter `index` takes a host's value (normalised), on the audio
    // thread: it must not lock, allocate or wait.
    virtual void take_host_value(int, float) noexcept {}
    // The first thing a product's destructor does: no delivery may reach its parameters' listeners
    // while they go.
    void stop_host_value_delivery() { delivery.stopTimer(); }

private:
    struct deliverytimer : juce::Timer
    {
        explicit deliverytimer(framewright_dsp& o) : owner(o) {}
        void timerCallback() override { owner.deliver_host_values(); }
        framewright_dsp& owner;
    };

    std::atomic<bool> host_value_marked[max_host_parameters] = {};
    std::atomic<bool> host_values_marked{ false };
    // The thread delivering them now, if any. Not a thread_local: the plug-in is loaded with
    // dlopen, where a thread_local is dynamic TLS, which LeakSanitizer's clang 14 runtime misreads
    // on Debian 12's glibc (its tracer crashed at exit).
    std::atomic<juce::Thread::ThreadID> deliveringthread{ nullptr };
    deliverytimer delivery{ *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(framewright_dsp)
};
