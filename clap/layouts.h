#pragma once

#include "clap_ext.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <vector>

namespace fernhollowclap
{
// A main-bus layout a host can select through audio-ports-config: the same on input and
// output.
struct portconfig
{
    clap_id id;
    const char* name;
    juce::AudioChannelSet channels;
    const char* porttype;
};

// The processor's layout with these main buses, and any further bus of the processor (the
// key, which the CLAP boundary reads through its own port) off.
juce::AudioProcessor::BusesLayout mainlayout(const juce::AudioProcessor& processor,
                                             const juce::AudioChannelSet& channels);

// Whether a layout carries ambisonics rather than speakers.
bool isambisonic(const portconfig& config);

// Every layout the boundary can name to a host, in the order offered: mono, stereo, the
// common surround layouts and ambisonics of orders 1 to 3. The instance offers those its
// processor accepts.
std::vector<portconfig> namedlayouts();

// The CLAP speaker a JUCE channel feeds, or -1 when CLAP has no name for it.
int surroundposition(juce::AudioChannelSet::ChannelType type);

// The CLAP speaker of each channel, in channel order; empty when a channel has no CLAP name.
std::vector<uint8_t> channelmap(const juce::AudioChannelSet& channels);

// The speakers of a layout as a CLAP channel mask; 0 when a channel has no CLAP name.
uint64_t channelmask(const juce::AudioChannelSet& channels);
}
