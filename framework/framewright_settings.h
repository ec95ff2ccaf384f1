#pragma once

#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>

#include <string>

// The per-user settings file: a few values in JUCE's XML properties layout, read once when a
// processor is made and written when a value changes (3 s later, or when it is destroyed).
// Every host loads the file with each instance, so reading it must never wait or take long:
// only a regular file of at most max_bytes is read, through a descriptor opened without
// waiting; anything else counts as absent and is left alone until a value is set.
class framewright_settings : public juce::PropertySet, private juce::Timer
{
public:
    // Settings are a few hundred bytes; a larger file is not one this code wrote.
    static constexpr long long max_bytes = 64 * 1024;

    enum class found
    {
        absent,
        refused,
        read
    };
    // The bytes of the file at path, when it is a regular file of at most max_bytes.
    static found readfile(const std::string& path, std::string& text);

    framewright_settings();
    ~framewright_settings() override;

    void open(const juce::File& where);
    const juce::File& file() const { return location; }
    // Something sits at the file's place that was not read (a FIFO, a folder, an oversized or
    // unreadable file).
    bool refused() const { return state == found::refused; }
    // Writes the values now; false when the file cannot be written.
    bool save();

private:
    void propertyChanged() override;
    void timerCallback() override;

    juce::File location;
    found state = found::absent;
    bool pending = false;
};
