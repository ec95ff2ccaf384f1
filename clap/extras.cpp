// What a CLAP host gets beyond the other formats: non-destructive modulation of every
// parameter, sleeping while the input is silent (and waking as if processing had gone on), a
// remote-controls page for controllers, and audio ports the host configures.

#include "instance.h"

#include "framewright_dsp.h"
#include "framewright_place.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace fernhollowclap
{
namespace
{
void copyname(const char* text, char* to, size_t size)
{
    std::strncpy(to, text, size - 1);
    to[size - 1] = 0;
}

bool samelayout(const portconfig& config, uint32_t channels, const char* type, const void* details)
{
    if ((uint32_t) config.channels.size() != channels)
        return false;
    // A request may leave the type open; otherwise it names the config's own.
    if (type == nullptr || type[0] == 0)
        return true;
    if (std::strcmp(type, config.porttype) != 0)
        return false;
    if (details == nullptr)
        return true;
    if (std::strcmp(type, CLAP_PORT_SURROUND) == 0)
    {
        const auto map = channelmap(config.channels);
        return map.size() == channels && std::memcmp(map.data(), details, channels) == 0;
    }
    if (std::strcmp(type, CLAP_PORT_AMBISONIC) == 0)
    {
        const auto* ambisonic = static_cast<const clap_ambisonic_config_t*>(details);
        return ambisonic->ordering == CLAP_AMBISONIC_ORDERING_ACN &&
               ambisonic->normalization == CLAP_AMBISONIC_NORMALIZATION_SN3D;
    }
    return true;
}
}

const clap_plugin_remote_controls_t clapinstance::remotecontrolsextension{
    [](const clap_plugin_t* p) { return call(p, "remote_controls.count", &clapinstance::remotepagecount); },
    [](const clap_plugin_t* p, uint32_t index, clap_remote_controls_page_t* page) {
        return call(p, "remote_controls.get", &clapinstance::remotepage, index, page);
    },
};

const clap_plugin_configurable_audio_ports_t clapinstance::configurableportsextension{
    [](const clap_plugin_t* p, const clap_audio_port_configuration_request_t* requests, uint32_t count) {
        return call(p, "configurable_audio_ports.can_apply_configuration", &clapinstance::canapplyports, requests, count);
    },
    [](const clap_plugin_t* p, const clap_audio_port_configuration_request_t* requests, uint32_t count) {
        return call(p, "configurable_audio_ports.apply_configuration", &clapinstance::applyports, requests, count);
    },
};

const fernhollow_plugin_preset_text_t clapinstance::presettextextension{
    [](const clap_plugin_t* p, const char* text) { return call(p, "preset_text.apply", &clapinstance::applypresettext, text); },
};

//==============================================================================
// Preset text

bool clapinstance::applypresettext(const char* text)
{
    if (! onmain("preset_text.apply") || text == nullptr || extras == nullptr)
        return false;
    const bool taken = extras->apply_preset(juce::String::fromUTF8(text), processor->getCurrentProgram(), ',');
    requestflushifwanted();
    return taken;
}

//==============================================================================
// Modulation

FRAMEWRIGHT_ENGINE_CODE("7")
void clapinstance::applymodulation(const clap_event_header_t* event)
{
    if (extras == nullptr || event->size < sizeof(clap_event_param_mod_t))
        return;
    const auto* mod = reinterpret_cast<const clap_event_param_mod_t*>(event);
    // Only global modulation: the parameters are not modulatable per note, key or channel.
    if (mod->note_id != -1 || mod->port_index != -1 || mod->channel != -1 || mod->key != -1)
        return;
    if (mod->param_id >= parameters.size() || ! std::isfinite(mod->amount))
        return;
    extras->set_modulation((int) mod->param_id, (float) mod->amount);
}

//==============================================================================
// Silence

FRAMEWRIGHT_ENGINE_CODE("7")
bool clapinstance::inputsilent(const clap_audio_buffer_t& input, uint32_t frames) const
{
    for (uint32_t c = 0; c < input.channel_count && c < (uint32_t) channelcount; ++c)
    {
        const float* x = input.data32[c];
        if (x == nullptr || frames == 0)
            continue;
        // A channel the host marks constant holds its first sample throughout.
        const uint32_t n = c < 64 && ((input.constant_mask >> c) & 1) != 0 ? 1 : frames;
        // Sound shows at once, so the scan stops at the first group of samples with any bit
        // set; only silence is read to its end.
        for (uint32_t i = 0; i < n; i += 16)
        {
            uint32_t any = 0;
            for (uint32_t j = i; j < std::min(n, i + 16); ++j)
            {
                uint32_t bits;
                std::memcpy(&bits, x + j, sizeof bits);
                any |= bits;
            }
            if (any != 0)
                return false;
        }
    }
    return true;
}

FRAMEWRIGHT_ENGINE_CODE("7")
void clapinstance::catchup(const clap_process_t* p, bool silentinput)
{
    if (extras == nullptr || ! quiet)
        return;
    long long gap = 0;
    if (p->steady_time >= 0 && nextsteady >= 0)
    {
        gap = p->steady_time - nextsteady;
    }
    else if (slept && ! silentinput && ! calledasleep)
    {
        // Without a steady time, a host that calls with silent input after the plug-in said it
        // may sleep goes on calling, and each call's frames are the time that passed. Only a
        // first call after that answer that already brings sound may come after any time: long
        // enough for every bin to have fallen back (a minute, whole frame cycles, so the
        // frames keep their place in the signal).
        const long long cycle = 2 * std::max(1, processor->getLatencySamples());
        gap = ((long long) (60.0 * processor->getSampleRate()) / cycle + 1) * cycle;
    }
    if (gap > 0)
        extras->advance_silence(gap);
}

void clapinstance::forgetsilence()
{
    silentrun = 0;
    quiet = false;
    nextsteady = -1;
    slept = false;
    calledasleep = false;
    if (extras != nullptr)
        extras->clear_modulation();
}

//==============================================================================
// Remote controls: one page with the parameters in their order.

uint32_t clapinstance::remotepagecount() const
{
    if (! onmain("remote_controls.count") || processor == nullptr)
        return 0;
    return 1;
}

bool clapinstance::remotepage(uint32_t index, clap_remote_controls_page_t* page) const
{
    if (! onmain("remote_controls.get") || processor == nullptr || index != 0 || page == nullptr)
        return false;
    *page = {};
    const auto name = processor->getName();
    copyname(name.toRawUTF8(), page->section_name, sizeof page->section_name);
    copyname(name.toRawUTF8(), page->page_name, sizeof page->page_name);
    page->page_id = 0;
    for (uint32_t k = 0; k < CLAP_REMOTE_CONTROLS_COUNT; ++k)
        page->param_ids[k] = k < parameters.size() ? (clap_id) k : CLAP_INVALID_ID;
    page->is_for_preset = false;
    return true;
}

//==============================================================================
// Configurable audio ports: any layout of the audio-ports-config, the same on both sides.

int clapinstance::configfor(const clap_audio_port_configuration_request_t* requests, uint32_t count) const
{
    if (processor == nullptr || active || requests == nullptr || count == 0 || count > 2)
        return -1;
    // One request per side at most, each for the main port.
    bool seen[2] = { false, false };
    for (uint32_t r = 0; r < count; ++r)
    {
        if (requests[r].port_index != 0 || seen[requests[r].is_input ? 1 : 0])
            return -1;
        seen[requests[r].is_input ? 1 : 0] = true;
    }
    for (size_t i = 0; i < portconfigs.size(); ++i)
    {
        bool fits = true;
        for (uint32_t r = 0; r < count && fits; ++r)
            fits =
                samelayout(portconfigs[i], requests[r].channel_count, requests[r].port_type, requests[r].port_details);
        // A side not asked for stays as it is, and both sides always have the same layout.
        if (fits && count == 1 && portconfigs[i].channels != portconfigs[currentconfig].channels)
            fits = false;
        if (fits)
            return (int) i;
    }
    return -1;
}

bool clapinstance::canapplyports(const clap_audio_port_configuration_request_t* requests, uint32_t count) const
{
    if (! onmain("configurable_audio_ports.can_apply_configuration"))
        return false;
    return configfor(requests, count) >= 0;
}

bool clapinstance::applyports(const clap_audio_port_configuration_request_t* requests, uint32_t count)
{
    if (! onmain("configurable_audio_ports.apply_configuration"))
        return false;
    const int index = configfor(requests, count);
    if (index < 0)
        return false;
    if (! processor->setBusesLayout(mainlayout(*processor, portconfigs[(size_t) index].channels)))
        return false;
    currentconfig = (size_t) index;
    keyactive = true;
    return true;
}
}
