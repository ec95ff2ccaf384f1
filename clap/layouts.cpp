/*
 * Turns channel layouts between their JUCE and CLAP forms. A table pairs JUCE channel sets with
 * CLAP port types, and a chosen set can be expanded into a bus layout for a processor. For speaker
 * layouts, each JUCE channel type is translated to a CLAP position, the positions are gathered in
 * channel order into a map, and the map is folded into a bit mask. A layout that has no complete
 * translation gives an empty map and a mask of 0. Nothing here keeps state.
 */
#include "layouts.h"

#include <clap/ext/audio-ports.h>

#include <cstring>

namespace fernhollowclap
{
// Each id equals the entry's place in the list, so an insertion in the middle would shift one
// against the other. An ambisonic set of order n has (n + 1) squared channels: 4, 9 and 16 here.
std::vector<portconfig> namedlayouts()
{
    using set = juce::AudioChannelSet;
    return {
        { 0, "Mono", set::mono(), CLAP_PORT_MONO },
        { 1, "Stereo", set::stereo(), CLAP_PORT_STEREO },
        { 2, "LCR", set::createLCR(), CLAP_PORT_SURROUND },
        { 3, "Quad", set::quadraphonic(), CLAP_PORT_SURROUND },
        { 4, "5.0", set::create5point0(), CLAP_PORT_SURROUND },
        { 5, "5.1", set::create5point1(), CLAP_PORT_SURROUND },
        { 6, "7.0", set::create7point0(), CLAP_PORT_SURROUND },
        { 7, "7.1", set::create7point1(), CLAP_PORT_SURROUND },
        { 8, "7.1.4", set::create7point1point4(), CLAP_PORT_SURROUND },
        { 9, "Ambisonics, 1st order", set::ambisonic(1), CLAP_PORT_AMBISONIC },
        { 10, "Ambisonics, 2nd order", set::ambisonic(2), CLAP_PORT_AMBISONIC },
        { 11, "Ambisonics, 3rd order", set::ambisonic(3), CLAP_PORT_AMBISONIC },
    };
}

juce::AudioProcessor::BusesLayout mainlayout(const juce::AudioProcessor& processor,
                                             const juce::AudioChannelSet& channels)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(channels);
    layout.outputBuses.add(channels);
    // Further buses stay in the layout as disabled entries, because JUCE expects a layout to have
    // as many buses as the processor. Bus 0 is already added, hence the start at 1.
    for (int b = 1; b < processor.getBusCount(true); ++b)
        layout.inputBuses.add(juce::AudioChannelSet::disabled());
    for (int b = 1; b < processor.getBusCount(false); ++b)
        layout.outputBuses.add(juce::AudioChannelSet::disabled());
    return layout;
}

bool isambisonic(const portconfig& config)
{
    // Port types are C strings, so their text is compared, not their addresses; porttype must not
    // be null.
    return std::strcmp(config.porttype, CLAP_PORT_AMBISONIC) == 0;
}

int surroundposition(juce::AudioChannelSet::ChannelType type)
{
    using set = juce::AudioChannelSet;
    // JUCE's surround channels are the ones of the wave and VST3 speaker layouts, which CLAP's
    // positions follow: "surround" (Ls, Rs) are the rear pair of 5.1, "side" the side pair of
    // 7.1, whose rear pair JUCE names "surround rear".
    switch (type)
    {
    case set::left:
        return CLAP_SURROUND_FL;
    case set::right:
        return CLAP_SURROUND_FR;
    case set::centre:
        return CLAP_SURROUND_FC;
    case set::LFE:
        return CLAP_SURROUND_LFE;
    case set::leftSurround:
        return CLAP_SURROUND_BL;
    case set::rightSurround:
        return CLAP_SURROUND_BR;
    case set::leftCentre:
        return CLAP_SURROUND_FLC;
    case set::rightCentre:
        return CLAP_SURROUND_FRC;
    case set::centreSurround:
        return CLAP_SURROUND_BC;
    case set::leftSurroundSide:
        return CLAP_SURROUND_SL;
    case set::rightSurroundSide:
        return CLAP_SURROUND_SR;
    case set::topMiddle:
        return CLAP_SURROUND_TC;
    case set::topFrontLeft:
        return CLAP_SURROUND_TFL;
    case set::topFrontCentre:
        return CLAP_SURROUND_TFC;
    case set::topFrontRight:
        return CLAP_SURROUND_TFR;
    case set::topRearLeft:
        return CLAP_SURROUND_TBL;
    case set::topRearCentre:
        return CLAP_SURROUND_TBC;
    case set::topRearRight:
        return CLAP_SURROUND_TBR;
    // Shares its position with leftSurround: a set holding both pairs would map two channels to
    // one speaker.
    case set::leftSurroundRear:
        return CLAP_SURROUND_BL;
    case set::rightSurroundRear:
        return CLAP_SURROUND_BR;
    default:
        // Ambisonic and discrete channels end here, having no speaker.
        return -1;
    }
}

std::vector<uint8_t> channelmap(const juce::AudioChannelSet& channels)
{
    std::vector<uint8_t> map;
    for (int i = 0; i < channels.size(); ++i)
    {
        const int position = surroundposition(channels.getTypeOfChannel(i));
        // One unplaced channel voids the whole map, since a shorter one would no longer line up
        // with the channel indices. Cast to a byte, -1 would become 255.
        if (position < 0)
            return {};
        map.push_back((uint8_t) position);
    }
    return map;
}

// For 5.1 the positions 0 to 5 give 0x3F; 7.1 adds the side pair, 9 and 10, giving 0x63F.
uint64_t channelmask(const juce::AudioChannelSet& channels)
{
    uint64_t mask = 0;
    const auto map = channelmap(channels);
    for (auto position : map)
        mask |= uint64_t{ 1 } << position;
    // Two channels on one speaker would make the mask lie about the count.
    return map.empty() || (size_t) __builtin_popcountll(mask) != map.size() ? 0 : mask;
}
}
