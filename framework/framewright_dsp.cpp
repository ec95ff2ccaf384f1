#include "framewright_dsp.h"

#include "framewright_fft.h"
#include "framewright_scale.h"

#include <cstdlib>

framewright_dsp::framewright_dsp(const juce::AudioProcessor::BusesProperties& layout,
                                 juce::AudioProcessorValueTreeState* state)
    : juce::AudioProcessor(layout), apvts(state)
{
    // About twice per editor frame: what a host moves reaches the knobs without a frame's delay.
    // Without JUCE's message manager no timer would run; boundaries deliver from their own
    // main-thread calls as well.
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        delivery.startTimer(15);
}

framewright_dsp::~framewright_dsp()
{
    delivery.stopTimer();
}

//==============================================================================
// Host values


void framewright_dsp::set_host_value(int index, float value) noexcept
{
    const auto& all = getParameters();
    if (index < 0 || index >= all.size() || index >= max_host_parameters)
        return;
    auto* parameter = all.getUnchecked(index);
    parameter->setValue(value);
    take_host_value(index, parameter->getValue());
    host_value_marked[index].store(true, std::memory_order_release);
    host_values_marked.store(true, std::memory_order_release);
}

void framewright_dsp::deliver_host_values()
{
    if (! host_values_marked.exchange(false, std::memory_order_acq_rel))
        return;
    const auto& all = getParameters();
    const auto before = deliveringthread.exchange(juce::Thread::getCurrentThreadId());
    // Cleared should a listener throw: the next delivery is no host's.
    struct restore
    {
        std::atomic<juce::Thread::ThreadID>& thread;
        juce::Thread::ThreadID previous;
        ~restore() { thread.store(previous); }
    } guard{ deliveringthread, before };
    for (int index = 0; index < all.size() && index < max_host_parameters; ++index)
    {
        if (! host_value_marked[index].exchange(false, std::memory_order_acq_rel))
            continue;
        auto* parameter = all.getUnchecked(index);
        parameter->sendValueChangedMessageToListeners(parameter->getValue());
    }
}

bool framewright_dsp::delivering_host_values() const noexcept
{
    return deliveringthread.load() == juce::Thread::getCurrentThreadId();
}

juce::String framewright_dsp::get_preset(int, char)
{
    return "[NOT IMPLEMENTED]";
}

void framewright_dsp::set_preset(const juce::String&, int, char, bool)
{
}

bool framewright_dsp::is_valid_preset_string(juce::String text, char separator)
{
    text = text.trim();
    if (text.isEmpty())
        return false;

    // Exponent characters are allowed so that a program holding a tiny value, which the
    // writer prints in exponent form, can be pasted back.
    juce::String allowed;
    // A zero separator is not added, and such a call ends in false: non-empty text has no zero as
    // its last character.
    if (separator != 0)
        allowed += juce::String::charToString((juce::juce_wchar)(unsigned char) separator);
    allowed += "-.0123456789eE+";
    if (! text.containsOnly(allowed))
        return false;

    const auto sep = (juce::juce_wchar)(unsigned char) separator;
    // With ';' as separator, "0.5;1;" passes while "0.5;1" and ";1;" fail. Numbers are not parsed,
    // so "--;" passes too.
    return text.getLastCharacter() == sep && text[0] != sep;
}

bool framewright_dsp::apply_preset(const juce::String&, int, char)
{
    return false;
}

bool framewright_dsp::load_state(const void* data, int size)
{
    // setStateInformation returns nothing, so a refusal cannot be seen here; a processor that
    // refuses states has to override this method.
    setStateInformation(data, size);
    return true;
}

namespace
{
// $XDG_CONFIG_HOME/<name> when that names an absolute folder, ~/.config/<name> otherwise, as
// the XDG base directories have it. JUCE's own lookup ignores the variable and reads
// ~/.config/user-dirs.dirs with a blocking read, which a FIFO there would hold for ever.
juce::File settingsfolder(const juce::String& name)
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/')
        return juce::File(juce::CharPointer_UTF8(xdg)).getChildFile(name);
    return juce::File("~/.config").getChildFile(name);
}
}

framewright_fftw& framewright_dsp::planner()
{
    // This machine's measured FFTW plans are kept beside the settings.
    auto& shared = framewright_fftw::shared();
    // usewisdom keeps the first path it is given, so repeated calls, also from other instances,
    // change nothing.
    shared.usewisdom(
        settingsfolder(getName()).getChildFile(getName() + ".fftw-wisdom").getFullPathName().toStdString());
    return shared;
}

void framewright_dsp::load_settings()
{
    settings.open(settingsfolder(getName()).getChildFile(getName() + ".settings"));
    // Whatever sits in the file's place is kept until the user chooses a scale.
    ui_scale_refused = settings.refused();

    if (settings.containsKey("UIScale"))
    {
        // A hand-edited or damaged value would size the editor to nothing (or overflow) and
        // leave it blank in every host.
        const double stored = settings.getDoubleValue("UIScale");
        if (usable_ui_scale(stored))
            ui_scale = stored;
        else
            ui_scale_refused = true;
    }

    planner();
}

void framewright_dsp::set_ui_scale(double scale)
{
    ui_scale = scale;
    settings.setValue("UIScale", ui_scale);
}

void framewright_dsp::debug(juce::String message)
{
    debug_lines[debug_index] = juce::Time::getCurrentTime().toString(false, true, true, true) + " " + message;
    // The index now points at the oldest entry, so the loop below joins from oldest to newest:
    // after writing slot 2 it reads 3 to 19, then 0 to 2. Unused slots give blank lines.
    debug_index = (debug_index + 1) % 20;

    juce::String joined;
    for (int k = 0; k < 20; ++k)
    {
        if (k > 0)
            joined += "\n";
        joined += debug_lines[(debug_index + k) % 20];
    }

    // The text is joined before locking, so a reader waits for one assignment at most.
    std::lock_guard<std::mutex> lock(debug_mutex);
    debug_text = joined;
}

juce::String framewright_dsp::get_debug_text()
{
    std::lock_guard<std::mutex> lock(debug_mutex);
    return debug_text;
}
