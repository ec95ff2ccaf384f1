// The key input: a second input port, not main, that the gate may be keyed by, and the
// audio-ports-activation extension through which the host says it does not route it.

#include "instance.h"

#include "framewright_dsp.h"
#include "framewright_place.h"

#include <cstdio>

namespace fernhollowclap
{
const clap_plugin_audio_ports_activation_t clapinstance::portsactivationextension{
    [](const clap_plugin_t* p) { return from(p).canactivatewhileprocessing(); },
    [](const clap_plugin_t* p, bool input, uint32_t index, bool active, uint32_t samplesize) {
        return from(p).setportactive(input, index, active, samplesize);
    },
};

bool clapinstance::canactivatewhileprocessing() const
{
    if (! onmain("audio_ports_activation.can_activate_while_processing"))
        return false;
    // The key is read or not block by block; nothing is resized.
    return true;
}

bool clapinstance::setportactive(bool input, uint32_t index, bool isactive, uint32_t samplesize)
{
    if (active ? ! onaudio("audio_ports_activation.set_active") : ! onmain("audio_ports_activation.set_active"))
        return false;
    // Only the key can be left out: the main ports always carry the audio, in 32 bits.
    if (processor == nullptr || ! input || index != keyport || (samplesize != 0 && samplesize != 32))
        return false;
    keyactive.store(isactive, std::memory_order_relaxed);
    return true;
}

FRAMEWRIGHT_ENGINE_CODE("7")
void clapinstance::findkey(const clap_process_t* p)
{
    key = nullptr;
    keychannels = 0;
    // An inactive key is not looked at (its buffers hold zeros); one of another layout than
    // mono or the main's is not read either.
    if (! keyactive.load(std::memory_order_relaxed) || extras == nullptr || p->audio_inputs == nullptr ||
        p->audio_inputs_count <= keyport)
        return;
    const auto& buffer = p->audio_inputs[keyport];
    if (buffer.data32 == nullptr || (buffer.channel_count != 1 && buffer.channel_count != (uint32_t) channelcount))
        return;
    key = buffer.data32;
    keychannels = buffer.channel_count;
}

void clapinstance::keyportinfo(clap_audio_port_info_t* info) const
{
    const auto& config = portconfigs[currentconfig];
    *info = {};
    info->id = keyport;
    std::snprintf(info->name, sizeof info->name, "%s", "Key");
    info->flags = 0;
    // The main's layout (a host may give a mono key all the same).
    info->channel_count = (uint32_t) config.channels.size();
    info->port_type = config.porttype;
    info->in_place_pair = CLAP_INVALID_ID;
}
}
