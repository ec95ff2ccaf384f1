#include "framewright_dsp.h"

#include "framewright_fft.h"
#include "framewright_scale.h"

#include <cstdlib>

framewright_dsp::framewright_dsp(const juce::AudioProcessor::BusesProperties& layout,
                                 juce::AudioProcessorValueTreeState* state)
    : juce::AudioProcessor(layout), apvts(state)
{
}

framewright_dsp::~framewright_dsp() = default;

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
    if (separator != 0)
        allowed += juce::String::charToString((juce::juce_wchar)(unsigned char) separator);
    allowed += "-.0123456789eE+";
    if (! text.containsOnly(allowed))
        return false;

    const auto sep = (juce::juce_wchar)(unsigned char) separator;
    return text.getLastCharacter() == sep && text[0] != sep;
}

bool framewright_dsp::apply_preset(const juce::String&, int, char)
{
    return false;
}

bool framewright_dsp::load_state(const void* data, int size)
{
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
    debug_index = (debug_index + 1) % 20;

    juce::String joined;
    for (int k = 0; k < 20; ++k)
    {
        if (k > 0)
            joined += "\n";
        joined += debug_lines[(debug_index + k) % 20];
    }

    std::lock_guard<std::mutex> lock(debug_mutex);
    debug_text = joined;
}

juce::String framewright_dsp::get_debug_text()
{
    std::lock_guard<std::mutex> lock(debug_mutex);
    return debug_text;
}
