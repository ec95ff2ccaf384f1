// The program table with its glide, the preset text and the saved state.

#include "processor.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <sstream>
#include <stdexcept>
#include <string>

namespace
{
bool validprogram(int index)
{
    return index >= 0 && index < FernhollowAudioProcessor::programcount;
}

// std::stof, but always with "." as the decimal point: hosts may switch the C locale to
// one with a decimal comma, and a saved project must read back the same everywhere.
// "nan" is refused like any other unreadable number: no parameter can hold it, and a
// gain of NaN would silence the output for good.
float readfloat(const std::string& text)
{
    static const locale_t c = newlocale(LC_ALL_MASK, "C", (locale_t) 0);
    const char* start = text.c_str();
    char* end = nullptr;
    const int saved = errno;
    errno = 0;
    const float value = strtof_l(start, &end, c);
    if (end == start)
        throw std::invalid_argument("stof");
    if (errno == ERANGE)
        throw std::out_of_range("stof");
    if (std::isnan(value))
        throw std::invalid_argument("stof");
    errno = saved;
    return value;
}

juce::String errortext(std::exception_ptr e)
{
    const juce::String prefix = "Error loading saved data";
    try
    {
        std::rethrow_exception(e);
    }
    catch (const char* c)
    {
        return prefix + ": " + c;
    }
    catch (const juce::String& s)
    {
        return prefix + ": " + s;
    }
    catch (const std::exception& x)
    {
        return prefix + ": " + x.what();
    }
    catch (...)
    {
    }
    return prefix;
}
}

//==============================================================================
// Programs

const juce::String FernhollowAudioProcessor::getProgramName(int index)
{
    if (! validprogram(index))
        return {};
    return programs[index].name;
}

void FernhollowAudioProcessor::changeProgramName(int index, const juce::String& newName)
{
    if (! validprogram(index))
        return;
    // A line break would shift every later line of the saved state.
    programs[index].name = newName.replaceCharacters("\r\n", "  ");
}

void FernhollowAudioProcessor::setCurrentProgram(int index)
{
    if (! validprogram(index) || index == activeprogram)
        return;

    undo_manager.beginNewTransaction("Changed preset to " + programs[index].name);

    if (host_controls_are_truth)
    {
        // No glide: the new program's values go to the parameters, and through them to the
        // host's controls, at once.
        stopglide();
        activeprogram = index;
        applyprogram(index);
        undo_manager.beginNewTransaction();
        return;
    }

    const bool idle = (double) glidestage.load() < 0.001;
    for (int i = 0; i < paramcount; ++i)
    {
        if (idle || glidetouched[i])
            glidevalues[i] = params.defs[i].normalise(programs[activeprogram].values[i]);
        glidetouched[i] = false;
    }

    activeprogram = index;

    const float old = glidestage;
    glidestage = 1.0f;
    if (old <= 0.0f)
        startTimer(33);
}

void FernhollowAudioProcessor::select_program_for_host(int index)
{
    if (! validprogram(index))
        return;
    stopglide();
    // The program takes the live values, which the host's controls then set: changes landing
    // in the current program keep the table and the parameters in agreement.
    for (int i = 0; i < paramcount; ++i)
        programs[index].values[i] = params.defs[i].denormalise(apvts->getParameter(params.defs[i].id)->getValue());
    activeprogram = index;
}

void FernhollowAudioProcessor::stopglide()
{
    stopTimer();
    glidestage = 0.0f;
    for (auto& touched : glidetouched)
        touched = false;
}

void FernhollowAudioProcessor::timerCallback()
{
    glidestage = glidestage * 0.64f;

    if ((double) glidestage.load() < 0.001)
    {
        for (int i = 0; i < paramcount; ++i)
            if (! glidetouched[i])
                applyprogramvalue(i, params.defs[i].normalise(programs[activeprogram].values[i]));

        glidestage = 0.0f;
        undo_manager.beginNewTransaction();
        stopTimer();
        return;
    }

    for (int i = 0; i < paramcount; ++i)
    {
        if (glidetouched[i])
            continue;
        const float target = params.defs[i].normalise(programs[activeprogram].values[i]);
        glidevalues[i] = glidevalues[i] + (target - glidevalues[i]) * 0.36f;
        apvts->getParameter(params.defs[i].id)->setValueNotifyingHost(glidevalues[i]);
    }
}

void FernhollowAudioProcessor::applyprogram(int index)
{
    for (int i = 0; i < paramcount; ++i)
        applyprogramvalue(i, params.defs[i].normalise(programs[index].values[i]));
}

void FernhollowAudioProcessor::applyprogramvalue(int i, float normalised)
{
    auto* parameter = apvts->getParameter(params.defs[i].id);
    // An infinite number is no setting to keep: the program follows its parameter, which holds
    // the end of its range.
    if (! std::isfinite(normalised))
    {
        parameter->setValueNotifyingHost(normalised);
        return;
    }
    // parameterChanged would write back what the parameter holds, which is the number clamped.
    struct restore
    {
        std::atomic<juce::Thread::ThreadID>& slot;
        juce::Thread::ThreadID previous;
        ~restore() { slot = previous; }
    } guard{ applyingprogram, applyingprogram.exchange(juce::Thread::getCurrentThreadId()) };
    parameter->setValueNotifyingHost(normalised);
}

//==============================================================================
// Preset text: the format number, then the four values, each field ended by the separator.

juce::String FernhollowAudioProcessor::get_preset(int index, char separator)
{
    if (! validprogram(index))
        return {};

    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << stateversion << separator;
    for (int i = 0; i < paramcount; ++i)
        out << programs[index].values[i].load() << separator;
    return juce::String(out.str());
}

bool FernhollowAudioProcessor::parsepreset(const juce::String& text, int index, char separator, juce::String& error)
{
    try
    {
        std::istringstream in(text.trim().toStdString());
        std::string piece;
        std::getline(in, piece, separator);
        (void) std::stoi(piece);
        for (int i = 0; i < paramcount; ++i)
        {
            if (! std::getline(in, piece, separator))
                piece.clear();
            programs[index].values[i] = readfloat(piece);
        }
    }
    catch (...)
    {
        error = errortext(std::current_exception());
        return false;
    }
    return true;
}

void FernhollowAudioProcessor::set_preset(const juce::String& text, int index, char separator, bool report)
{
    if (! validprogram(index))
        return;

    const juce::String backup = get_preset(index, ',');
    float saved[4];
    for (int i = 0; i < paramcount; ++i)
        saved[i] = programs[index].values[i];

    juce::String error;
    if (! parsepreset(text, index, separator, error))
    {
        if (report)
            debug(error);

        // Restore from the program's own text, once. Should even that fail (a value the
        // parser cannot read back), the values from before the call are put back as they were.
        juce::String ignored;
        if (! parsepreset(backup, index, ',', ignored))
        {
            for (int i = 0; i < paramcount; ++i)
                programs[index].values[i] = saved[i];
            return;
        }
    }

    if (index == activeprogram)
        applyprogram(index);
}

bool FernhollowAudioProcessor::apply_preset(const juce::String& text, int index, char separator)
{
    if (! validprogram(index) || ! is_valid_preset_string(text, separator))
        return false;

    // The same parse as set_preset; a refused text is put back from the program's own text,
    // which set_preset does without reporting.
    const juce::String backup = get_preset(index, ',');
    juce::String error;
    if (! parsepreset(text, index, separator, error))
    {
        set_preset(backup, index, ',', false);
        return false;
    }
    if (index == activeprogram)
        applyprogram(index);
    return true;
}

//==============================================================================
// Saved state: format number, current program, then name and preset text of each program,
// one per line, as UTF-8 with a closing zero byte. With the Key switch on, one line more after
// the programs, which readers of the programs alone pass over; with it off the state is
// what it always was.

void FernhollowAudioProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << stateversion << '\n' << activeprogram.load() << '\n';
    for (int i = 0; i < getNumPrograms(); ++i)
        out << programs[i].name.toStdString() << '\n' << get_preset(i, ',').toStdString() << '\n';
    if (keyswitchon())
        out << keyline << '\n';

    juce::MemoryOutputStream stream(destData, false);
    stream.writeString(juce::String::fromUTF8(out.str().data(), (int) out.str().size()));
}

void FernhollowAudioProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    load_state(data, sizeInBytes);
}

bool FernhollowAudioProcessor::load_state(const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes < 0)
        sizeInBytes = 0;
    const juce::String text = juce::String::createStringFromData(data, sizeInBytes);

    bool taken = false;
    try
    {
        std::istringstream in(text.toStdString());
        std::string line;
        std::getline(in, line);
        (void) std::stoi(line);

        line.clear();
        std::getline(in, line);
        const int program = std::stoi(line);
        if (! validprogram(program))
            throw juce::String("program index out of range");

        // From here the state is taken. Loading applies the current program at once; a glide
        // still running would pull the parameters away again.
        taken = true;
        stopTimer();
        glidestage = 0.0f;
        activeprogram = program;

        for (int i = 0; i < getNumPrograms(); ++i)
        {
            line.clear();
            std::getline(in, line);
            programs[i].name = juce::String::fromUTF8(line.data(), (int) line.size());
            line.clear();
            std::getline(in, line);
            set_preset(juce::String::fromUTF8(line.data(), (int) line.size()), i, ',', true);
        }

        // States without the line (and those of earlier versions) have the switch off.
        line.clear();
        std::getline(in, line);
        setkeyswitch(juce::String::fromUTF8(line.data(), (int) line.size()).trim() == keyline);
    }
    catch (...)
    {
        debug(errortext(std::current_exception()));
    }
    return taken;
}
