#include "instance.h"

#include "clap_events.h"
#include "framewright_dsp.h"
#include "framewright_inputs.h"
#include "framewright_place.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace fernhollowclap
{
namespace
{
// The cast is unchecked, so T has to be the struct that belongs to id. The result is nullptr when
// the host lacks the extension, which is why the pointers kept from here are tested before they
// are called through.
template <typename T> const T* hostextension(const clap_host_t* host, const char* id)
{
    return static_cast<const T*>(host->get_extension(host, id));
}

void copytext(const juce::String& text, char* destination, size_t size)
{
    // A buffer of no bytes has no room even for the terminator.
    if (size == 0)
        return;
    // copyToUTF8 never cuts a character in half and always terminates.
    text.copyToUTF8(destination, size);
}

// Host values reach JUCE only within 0 to 1: 1.7 becomes 1 and -0.2 becomes 0. NaN and both
// infinities become 0, so positive infinity does not end at the maximum.
double clampnormalised(double value)
{
    if (! std::isfinite(value))
        return 0.0;
    return std::min(1.0, std::max(0.0, value));
}
}

//==============================================================================
// The C tables the host calls through. Each entry forwards to the instance.

const clap_plugin_audio_ports_t clapinstance::audioportsextension{
    [](const clap_plugin_t* p, bool input) { return call(p, "audio_ports.count", &clapinstance::portcount, input); },
    [](const clap_plugin_t* p, uint32_t index, bool input, clap_audio_port_info_t* info) {
        return call(p, "audio_ports.get", &clapinstance::portinfo, index, input, info);
    },
};

const clap_plugin_audio_ports_config_t clapinstance::portsconfigextension{
    [](const clap_plugin_t* p) { return call(p, "audio_ports_config.count", &clapinstance::configcount); },
    [](const clap_plugin_t* p, uint32_t index, clap_audio_ports_config_t* config) {
        return call(p, "audio_ports_config.get", &clapinstance::configinfo, index, config);
    },
    [](const clap_plugin_t* p, clap_id id) { return call(p, "audio_ports_config.select", &clapinstance::selectconfig, id); },
};

const clap_plugin_surround_t clapinstance::surroundextension{
    [](const clap_plugin_t* p, uint64_t mask) { return call(p, "surround.is_channel_mask_supported", &clapinstance::surroundmasksupported, mask); },
    [](const clap_plugin_t* p, bool input, uint32_t port, uint8_t* map, uint32_t capacity) {
        return call(p, "surround.get_channel_map", &clapinstance::surroundchannelmap, input, port, map, capacity);
    },
};

const clap_plugin_ambisonic_t clapinstance::ambisonicextension{
    [](const clap_plugin_t* p, const clap_ambisonic_config_t* config) { return call(p, "ambisonic.is_config_supported", &clapinstance::ambisonicsupported, config); },
    [](const clap_plugin_t* p, bool input, uint32_t port, clap_ambisonic_config_t* config) {
        return call(p, "ambisonic.get_config", &clapinstance::ambisonicconfig, input, port, config);
    },
};

const clap_plugin_params_t clapinstance::paramsextension{
    [](const clap_plugin_t* p) { return call(p, "params.count", &clapinstance::paramcount); },
    [](const clap_plugin_t* p, uint32_t index, clap_param_info_t* info) { return call(p, "params.get_info", &clapinstance::paraminfo, index, info); },
    [](const clap_plugin_t* p, clap_id id, double* value) { return call(p, "params.get_value", &clapinstance::paramvalue, id, value); },
    [](const clap_plugin_t* p, clap_id id, double value, char* display, uint32_t size) {
        return call(p, "params.value_to_text", &clapinstance::valuetotext, id, value, display, size);
    },
    [](const clap_plugin_t* p, clap_id id, const char* display, double* value) {
        return call(p, "params.text_to_value", &clapinstance::texttovalue, id, display, value);
    },
    [](const clap_plugin_t* p, const clap_input_events_t* in, const clap_output_events_t* out) {
        call(p, "params.flush", &clapinstance::flush, in, out);
    },
};

const clap_plugin_latency_t clapinstance::latencyextension{
    [](const clap_plugin_t* p) { return call(p, "latency.get", &clapinstance::latency); },
};

const clap_plugin_tail_t clapinstance::tailextension{
    [](const clap_plugin_t* p) { return call(p, "tail.get", &clapinstance::tail); },
};

const clap_plugin_state_t clapinstance::stateextension{
    [](const clap_plugin_t* p, const clap_ostream_t* stream) { return call(p, "state.save", &clapinstance::savestate, stream); },
    [](const clap_plugin_t* p, const clap_istream_t* stream) { return call(p, "state.load", &clapinstance::loadstate, stream); },
};

// Valid from construction until destroy deletes the instance. The host's plugin pointer must be
// the one from this object, since plugin_data is cast without a check.
clapinstance& clapinstance::from(const clap_plugin_t* p)
{
    return *static_cast<clapinstance*>(p->plugin_data);
}

clapinstance::clapinstance(const clap_host_t* h) : host(h)
{
    plugin.desc = &descriptor();
    plugin.plugin_data = this;
    plugin.init = [](const clap_plugin_t* p) { return call(p, "init", &clapinstance::init); };
    plugin.destroy = [](const clap_plugin_t* p) { call(p, "destroy", &clapinstance::destroy); };
    plugin.activate = [](const clap_plugin_t* p, double rate, uint32_t minframes, uint32_t maxframes) {
        return call(p, "activate", &clapinstance::activate, rate, minframes, maxframes);
    };
    plugin.deactivate = [](const clap_plugin_t* p) { call(p, "deactivate", &clapinstance::deactivate); };
    plugin.start_processing = [](const clap_plugin_t* p) { return call(p, "start_processing", &clapinstance::startprocessing); };
    plugin.stop_processing = [](const clap_plugin_t* p) { call(p, "stop_processing", &clapinstance::stopprocessing); };
    plugin.reset = [](const clap_plugin_t* p) { call(p, "reset", &clapinstance::reset); };
    plugin.process = [](const clap_plugin_t* p, const clap_process_t* pr) { return call(p, "process", &clapinstance::process, pr); };
    plugin.get_extension = [](const clap_plugin_t* p, const char* id) { return call(p, "get_extension", &clapinstance::extension, id); };
    plugin.on_main_thread = [](const clap_plugin_t* p) { call(p, "on_main_thread", &clapinstance::onmainthread); };
    // The host may not be called before init, so its extensions are asked for there.
}

clapinstance::~clapinstance()
{
    // A host may destroy the plug-in with its editor still open: the editor goes first, and
    // JUCE's loop leaves the host, before the processor and JUCE itself.
    closegui();
    loop.detach();
    if (processor != nullptr)
    {
        // The listener goes first, so nothing the processor announces while it is torn down
        // reaches a half-destroyed instance.
        processor->removeListener(this);
        processor.reset();
    }
    // Balances the one acquirejuce in init. The flag is also set when init failed after that
    // point, and stays clear when init never got so far.
    if (initialised)
        releasejuce();
}

//==============================================================================
// Threads

bool clapinstance::onmain(const char* call) const
{
    // A host without thread-check gets the benefit of the doubt: every call counts as being on the
    // right thread. Otherwise false means the call has already been reported, and the caller only
    // has to return its neutral answer.
    if (hostthreadcheck == nullptr || hostthreadcheck->is_main_thread(host))
        return true;
    report(call, "main");
    return false;
}

FRAMEWRIGHT_ENGINE_CODE("7")
bool clapinstance::onaudio(const char* call) const
{
    if (hostthreadcheck == nullptr || hostthreadcheck->is_audio_thread(host))
        return true;
    report(call, "audio");
    return false;
}

void clapinstance::report(const char* call, const char* expected) const
{
    if (hostlog == nullptr)
        return;
    // A fixed buffer: this may run on any thread, including one that must not allocate.
    char message[160];
    // snprintf cuts a message that is too long to 159 characters and still terminates it.
    std::snprintf(message, sizeof message, "%s: %s called outside the %s thread; ignored", descriptor().name, call,
                  expected);
    hostlog->log(host, CLAP_LOG_HOST_MISBEHAVING, message);
}

void clapinstance::failed(const char* line) const noexcept
{
    if (hostlog != nullptr && hostlog->log != nullptr)
        hostlog->log(host, CLAP_LOG_ERROR, line);
    else
        framewright::tostderr(line);
}

void clapinstance::log(clap_log_severity severity, const char* message) const
{
    if (hostlog != nullptr)
        hostlog->log(host, severity, message);
}

//==============================================================================
// Life cycle

bool clapinstance::init()
{
    if (initialised)
        return false;
    // Thread-check and log first: they check init itself.
    hostthreadcheck = hostextension<clap_host_thread_check_t>(host, CLAP_EXT_THREAD_CHECK);
    hostlog = hostextension<clap_host_log_t>(host, CLAP_EXT_LOG);
    if (! onmain("init"))
        return false;

    acquirejuce();
    initialised = true;

    processor.reset(createPluginFilter());
    if (processor == nullptr)
        return false;

    hostparams = hostextension<clap_host_params_t>(host, CLAP_EXT_PARAMS);
    hostlatency = hostextension<clap_host_latency_t>(host, CLAP_EXT_LATENCY);
    hoststate = hostextension<clap_host_state_t>(host, CLAP_EXT_STATE);
    hostgui = hostextension<clap_host_gui_t>(host, CLAP_EXT_GUI);

    // JUCE's messages and timers (the settings file's delayed write, a program glide, the
    // editor) run only while the host drives JUCE's loop: from here until destroy, when the
    // host can. Without it audio, parameters and state still work, and pending settings are
    // written when the processor goes.
    loop.attach();

    for (auto* parameter : processor->getParameters())
        parameters.push_back(parameter);

    // Only layouts the processor accepts are offered.
    for (const auto& candidate : namedlayouts())
    {
        if (processor->checkBusesLayoutSupported(mainlayout(*processor, candidate.channels)))
            portconfigs.push_back(candidate);
    }
    if (portconfigs.empty())
    {
        // Every later call checks for the processor, so a failed init leaves nothing to reach.
        processor.reset();
        parameters.clear();
        return false;
    }

    // Start from the processor's own default layout when it is offered.
    const auto current = processor->getChannelLayoutOfBus(false, 0);
    currentconfig = 0;
    for (size_t i = 0; i < portconfigs.size(); ++i)
        if (portconfigs[i].channels == current)
            currentconfig = i;

    framework = dynamic_cast<framewright_dsp*>(processor.get());
    extras = framework;
    if (extras != nullptr && ! extras->supports_host_extras())
        extras = nullptr;

    processor->addListener(this);
    return true;
}

void clapinstance::destroy()
{
    if (! onmain("destroy"))
        return;
    // The clap_plugin struct the host holds is part of this object, so neither side may touch it
    // afterwards. A call from the wrong thread returned above and leaves the instance alive.
    delete this;
}

bool clapinstance::activate(double samplerate, uint32_t, uint32_t maxframes)
{
    if (! onmain("activate") || processor == nullptr || active)
        return false;
    if (! framewright_dsp::usable_sample_rate(samplerate) || maxframes == 0)
        return false;

    const auto& config = portconfigs[currentconfig];
    if (! processor->setBusesLayout(mainlayout(*processor, config.channels)))
        return false;

    const int blocksize = (int) std::min<uint32_t>(maxframes, (uint32_t) std::numeric_limits<int>::max());
    channelcount = config.channels.size();
    // Crossed channels in blocks longer than the room are taken in channel order.
    spareframes = std::min(blocksize, framewright::maxspareframes);
    spare.assign((size_t) channelcount * (size_t) spareframes, 0.0f);
    processor->setRateAndBufferSizeDetails(samplerate, blocksize);
    processor->prepareToPlay(samplerate, blocksize);

    // A processor may size itself for the channel count on its first block. One silent sample
    // here lets that happen on the main thread; preparing again then starts the real audio
    // from a clean state, so process() never allocates.
    {
        juce::AudioBuffer<float> warmup(channelcount, 1);
        warmup.clear();
        processor->processBlock(warmup, nomidi);
        processor->prepareToPlay(samplerate, blocksize);
    }
    forgetsilence();

    active = true;
    return true;
}

void clapinstance::deactivate()
{
    if (! onmain("deactivate") || ! active)
        return;
    // The processor keeps its buffers until the next activation.
    processing = false;
    // Layouts may be changed again from here on; selectconfig and configfor refuse while this is
    // true.
    active = false;
    forgetsilence();
}

bool clapinstance::startprocessing()
{
    if (! onaudio("start_processing") || ! active)
        return false;
    // While this is set, queuepluginchange relies on the next block to deliver changes; while it
    // is clear, it asks the host for a flush.
    processing = true;
    return true;
}

void clapinstance::stopprocessing()
{
    if (! onaudio("stop_processing"))
        return;
    processing = false;
}

void clapinstance::reset()
{
    if (! onaudio("reset") || processor == nullptr)
        return;
    // The engine's history is dropped first, then the record of silence that described it, so the
    // next block is rendered and measured afresh.
    processor->reset();
    forgetsilence();
}

void clapinstance::onmainthread()
{
    if (! onmain("on_main_thread"))
        return;
    deliverhostvalues();
    requestflushifwanted();
}

void clapinstance::deliverhostvalues()
{
    if (framework != nullptr)
        framework->deliver_host_values();
}

const void* clapinstance::extension(const char* id) const
{
    if (id == nullptr)
        return nullptr;
    if (std::strcmp(id, CLAP_EXT_AUDIO_PORTS) == 0)
        return &audioportsextension;
    if (std::strcmp(id, CLAP_EXT_AUDIO_PORTS_CONFIG) == 0)
        return &portsconfigextension;
    if (std::strcmp(id, CLAP_EXT_AUDIO_PORTS_ACTIVATION) == 0 ||
        std::strcmp(id, CLAP_EXT_AUDIO_PORTS_ACTIVATION_COMPAT) == 0)
        return &portsactivationextension;
    if (std::strcmp(id, CLAP_EXT_SURROUND) == 0 || std::strcmp(id, CLAP_EXT_SURROUND_COMPAT) == 0)
        return &surroundextension;
    if (std::strcmp(id, CLAP_EXT_AMBISONIC) == 0 || std::strcmp(id, CLAP_EXT_AMBISONIC_COMPAT) == 0)
        return &ambisonicextension;
    if (std::strcmp(id, CLAP_EXT_PARAMS) == 0)
        return &paramsextension;
    if (std::strcmp(id, CLAP_EXT_LATENCY) == 0)
        return &latencyextension;
    if (std::strcmp(id, CLAP_EXT_TAIL) == 0)
        return &tailextension;
    if (std::strcmp(id, CLAP_EXT_STATE) == 0)
        return &stateextension;
    if (std::strcmp(id, FERNHOLLOW_EXT_PRESET_TEXT) == 0)
        return &presettextextension;
    if (std::strcmp(id, CLAP_EXT_PRESET_LOAD) == 0 || std::strcmp(id, CLAP_EXT_PRESET_LOAD_COMPAT) == 0)
        return &presetloadextension;
    if (std::strcmp(id, CLAP_EXT_GUI) == 0)
        return &guiextension;
    // The host calls these for the descriptors and the timer of JUCE's loop (gui.cpp).
    if (std::strcmp(id, CLAP_EXT_POSIX_FD_SUPPORT) == 0)
        return &fdextension;
    if (std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0)
        return &timerextension;
    if (std::strcmp(id, CLAP_EXT_REMOTE_CONTROLS) == 0 || std::strcmp(id, CLAP_EXT_REMOTE_CONTROLS_COMPAT) == 0)
        return &remotecontrolsextension;
    if (std::strcmp(id, CLAP_EXT_CONFIGURABLE_AUDIO_PORTS) == 0 ||
        std::strcmp(id, CLAP_EXT_CONFIGURABLE_AUDIO_PORTS_COMPAT) == 0)
        return &configurableportsextension;
    return nullptr;
}

//==============================================================================
// Audio

FRAMEWRIGHT_ENGINE_CODE("7")
clap_process_status clapinstance::process(const clap_process_t* p)
{
    if (! onaudio("process") || ! active || p == nullptr)
        return CLAP_PROCESS_ERROR;

    const uint32_t frames = p->frames_count;

    float* const* out = nullptr;
    uint32_t outchannels = 0;
    if (p->audio_outputs != nullptr && p->audio_outputs_count > 0 && p->audio_outputs[0].data32 != nullptr)
    {
        out = p->audio_outputs[0].data32;
        outchannels = p->audio_outputs[0].channel_count;
        p->audio_outputs[0].constant_mask = 0;
    }

    const float* const* in = nullptr;
    uint32_t inchannels = 0;
    if (p->audio_inputs != nullptr && p->audio_inputs_count > 0 && p->audio_inputs[0].data32 != nullptr)
    {
        in = p->audio_inputs[0].data32;
        inchannels = p->audio_inputs[0].channel_count;
    }

    // The processor works in place on the output; a host that is not in place gets its input
    // copied over first, one whose inputs are other channels' outputs as well. Buffers that do
    // not match the active layout are answered with silence rather than a channel-count change
    // inside the processor.
    const bool runaudio = out != nullptr && outchannels == (uint32_t) channelcount;
    if (runaudio && outchannels <= (uint32_t) framewright::maxchannels)
    {
        const float* sources[framewright::maxchannels] = {};
        for (uint32_t c = 0; c < outchannels && c < inchannels; ++c)
            sources[c] = in[c];
        framewright::take_inputs(out, sources, (int) outchannels, (int) frames, spare.data(), spareframes);
    }
    else
    {
        for (uint32_t c = 0; c < outchannels; ++c)
        {
            if (out[c] == nullptr)
                continue;
            if (runaudio && c < inchannels && in[c] != nullptr)
            {
                if (in[c] != out[c])
                    std::memcpy(out[c], in[c], sizeof(float) * frames);
            }
            else
            {
                std::fill(out[c], out[c] + frames, 0.0f);
            }
        }
    }
    bool complete = runaudio;
    for (uint32_t c = 0; c < outchannels && complete; ++c)
        complete = out[c] != nullptr;

    // Silence: once the engine holds nothing but silence and the input stays silent, the
    // output is known to be silent and no transform runs; the host may let the plug-in sleep.
    // Whatever time the host skipped meanwhile is gone through first.
    findkey(p);
    const bool silentinput = extras != nullptr && complete && in != nullptr && inputsilent(p->audio_inputs[0], frames);
    catchup(p, silentinput);
    if (extras != nullptr && complete)
    {
        if (silentinput)
        {
            silentrun += frames;
        }
        else
        {
            silentrun = 0;
            quiet = false;
        }
    }
    const bool quietly = quiet && complete;

    applyevents(p, out, complete, quietly);

    if (quietly)
    {
        for (uint32_t c = 0; c < outchannels; ++c)
            std::fill(out[c], out[c] + frames, 0.0f);
        p->audio_outputs[0].constant_mask = outchannels >= 64 ? ~0ull : (1ull << outchannels) - 1;
    }
    else if (extras != nullptr && complete && silentrun >= 2 * (long long) processor->getLatencySamples())
    {
        // The input has been silent long enough for the delay line and the overlap to have
        // drained (twice the latency); the engine says when they have.
        quiet = extras->holds_only_silence();
    }

    sendpluginchanges(p->out_events);
    nextsteady = p->steady_time >= 0 ? p->steady_time + (int64_t) frames : -1;
    calledasleep = quietly && (slept || calledasleep);
    slept = quietly;
    return quietly ? CLAP_PROCESS_SLEEP : CLAP_PROCESS_CONTINUE;
}

FRAMEWRIGHT_ENGINE_CODE("7")
void clapinstance::applyevents(const clap_process_t* p, float* const* out, bool audio, bool quietly)
{
    // Each parameter event takes effect at its own sample: the block is split there.
    const uint32_t frames = p->frames_count;
    uint32_t done = 0;
    const auto run = [&](uint32_t until) {
        if (until <= done)
            return;
        if (quietly)
            extras->advance_silence(until - done);
        else if (audio)
            render(out, done, until - done);
        done = until;
    };
    const uint32_t count = p->in_events != nullptr ? p->in_events->size(p->in_events) : 0;
    for (uint32_t e = 0; e < count; ++e)
    {
        const auto* event = p->in_events->get(p->in_events, e);
        if (event == nullptr)
            continue;
        run(std::min(event->time, frames));
        applyhostevent(event);
    }
    run(frames);
}

FRAMEWRIGHT_ENGINE_CODE("7")
void clapinstance::render(float* const* channels, uint32_t start, uint32_t length)
{
    hostview.setDataToReferTo(channels, channelcount, (int) start, (int) length);
    if (key != nullptr)
        extras->process_with_key(hostview, key, (int) keychannels, (int) start);
    else
        processor->processBlock(hostview, nomidi);
}

FRAMEWRIGHT_ENGINE_CODE("7")
void clapinstance::applyhostevent(const clap_event_header_t* event)
{
    if (event->space_id == CLAP_CORE_EVENT_SPACE_ID && event->type == CLAP_EVENT_PARAM_MOD)
        applymodulation(event);
    if (event->space_id != CLAP_CORE_EVENT_SPACE_ID || event->type != CLAP_EVENT_PARAM_VALUE)
        return;
    if (event->size < sizeof(clap_event_param_value_t))
        return;
    const auto* change = reinterpret_cast<const clap_event_param_value_t*>(event);
    applyhostvalue(change->param_id, change->value);
}

void clapinstance::applyhostvalue(clap_id param, double value)
{
    if (param >= parameters.size())
        return;
    const auto normalised = (float) clampnormalised(value);
    // Our processor takes it at once, and its listeners hear of it on the message thread:
    // nothing here locks or waits.
    if (framework != nullptr)
    {
        framework->set_host_value((int) param, normalised);
        return;
    }
    auto* parameter = parameters[param];
    // Another processor as JUCE's own wrappers do it: set the value, tell the processor's
    // listeners, and keep the change from coming back to the host as if the plug-in had made it.
    applyingthread = juce::Thread::getCurrentThreadId();
    parameter->setValue(normalised);
    parameter->sendValueChangedMessageToListeners(normalised);
    applyingthread = nullptr;
}

bool clapinstance::pushpluginchange(const clap_output_events_t* out, const pluginchange& change)
{
    if (change.type == CLAP_EVENT_PARAM_VALUE)
    {
        const auto event = clapparamvalue(0, change.param, change.value);
        return out->try_push(out, &event.header);
    }
    clap_event_param_gesture_t event{};
    event.header = { sizeof event, 0, CLAP_CORE_EVENT_SPACE_ID, change.type, 0 };
    event.param_id = change.param;
    return out->try_push(out, &event.header);
}

FRAMEWRIGHT_ENGINE_CODE("7")
void clapinstance::sendpluginchanges(const clap_output_events_t* out)
{
    if (out == nullptr || out->try_push == nullptr)
        return;

    pluginchange change;
    while (pluginchanges.front(change))
    {
        if (pushpluginchange(out, change))
        {
            pluginchanges.pop();
            if (change.type != CLAP_EVENT_PARAM_VALUE)
                refusesgestures = false;
            continue;
        }
        // A refused value: the host's queue is full, and the value waits for the next block.
        if (change.type == CLAP_EVENT_PARAM_VALUE)
            return;
        // A refused gesture must never hold up the values behind it. A host known to refuse
        // gestures (Carla's queue does) has it dropped at once.
        if (refusesgestures)
        {
            pluginchanges.pop();
            continue;
        }
        // Otherwise the first value behind it tells: taken, the host refuses gestures, and the
        // gestures before that value are dropped; refused, the host's queue is full, and all
        // wait for the next block. With no value behind them yet, the gestures wait too.
        size_t behind = 1;
        pluginchange next;
        bool found = false;
        while (! found && pluginchanges.at(behind, next))
        {
            found = next.type == CLAP_EVENT_PARAM_VALUE;
            if (! found)
                ++behind;
        }
        if (! found || ! pushpluginchange(out, next))
            return;
        refusesgestures = true;
        for (size_t i = 0; i <= behind; ++i)
            pluginchanges.pop();
    }

    // Changes that did not fit into the queue: the current values say where they ended. The
    // flag is read first: an exchange is a locked instruction, which would wait for every store
    // of the block to drain, block after block.
    if (pluginchangeslost.load(std::memory_order_relaxed) && pluginchangeslost.exchange(false))
    {
        for (clap_id id = 0; id < parameters.size(); ++id)
        {
            const auto event = clapparamvalue(0, id, parameters[id]->getValue());
            if (! out->try_push(out, &event.header))
            {
                pluginchangeslost = true;
                return;
            }
        }
    }
}

//==============================================================================
// Changes made by the plug-in itself

void clapinstance::audioProcessorParameterChanged(juce::AudioProcessor*, int index, float)
{
    // The host's own values, as they reach the listeners, do not go back to it.
    if (applyingthread.load() == juce::Thread::getCurrentThreadId() ||
        (framework != nullptr && framework->delivering_host_values()))
        return;
    // JUCE passes on the value it was given, which a program may hold outside 0..1; the host
    // is told the parameter's own value, which is always within them.
    if (index < 0 || (size_t) index >= parameters.size())
        return;
    queuepluginchange({ CLAP_EVENT_PARAM_VALUE, (clap_id) index, clampnormalised(parameters[(size_t) index]->getValue()) });
}

void clapinstance::audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int index)
{
    queuepluginchange({ CLAP_EVENT_PARAM_GESTURE_BEGIN, (clap_id) index, 0.0 });
}

void clapinstance::audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int index)
{
    queuepluginchange({ CLAP_EVENT_PARAM_GESTURE_END, (clap_id) index, 0.0 });
}

void clapinstance::queuepluginchange(const pluginchange& change)
{
    if (change.param >= parameters.size())
        return;
    if (! pluginchanges.push(change))
        pluginchangeslost = true;
    // While processing, the next block takes the change; otherwise the host must flush. JUCE
    // tells of the change with its listener lock held, so the host is asked only once the call
    // that made the change has returned (requestflushifwanted).
    if (! processing)
        flushwanted = true;
}

void clapinstance::requestflushifwanted()
{
    if (flushwanted.exchange(false) && ! processing && hostparams != nullptr)
        hostparams->request_flush(host);
}

void clapinstance::audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details)
{
    // Only the main thread may tell the host; processors announce these changes from there.
    if (hostthreadcheck != nullptr && ! hostthreadcheck->is_main_thread(host))
        return;
    if (details.latencyChanged)
    {
        // The latency is set while activating; a change later needs a restart.
        if (active)
            host->request_restart(host);
        else if (hostlatency != nullptr)
            hostlatency->changed(host);
    }
    // Parameter values are not covered here, as they reach the host as events from the queue.
    if ((details.nonParameterStateChanged || details.programChanged) && hoststate != nullptr)
        hoststate->mark_dirty(host);
}

//==============================================================================
// Ports

uint32_t clapinstance::portcount(bool input) const
{
    if (! onmain("audio_ports.count") || processor == nullptr)
        return 0;
    // The main input, then the key.
    return input ? 2 : 1;
}

bool clapinstance::portinfo(uint32_t index, bool input, clap_audio_port_info_t* info) const
{
    if (! onmain("audio_ports.get") || processor == nullptr || info == nullptr)
        return false;
    if (input && index == keyport)
    {
        keyportinfo(info);
        return true;
    }
    if (index != 0)
        return false;
    const auto& config = portconfigs[currentconfig];
    const auto* bus = processor->getBus(input, 0);
    *info = {};
    info->id = 0;
    copytext(bus != nullptr ? bus->getName() : juce::String(input ? "Input" : "Output"), info->name, sizeof info->name);
    info->flags = CLAP_AUDIO_PORT_IS_MAIN;
    info->channel_count = (uint32_t) config.channels.size();
    info->port_type = config.porttype;
    info->in_place_pair = 0;
    return true;
}

uint32_t clapinstance::configcount() const
{
    if (! onmain("audio_ports_config.count"))
        return 0;
    return (uint32_t) portconfigs.size();
}

bool clapinstance::configinfo(uint32_t index, clap_audio_ports_config_t* config) const
{
    if (! onmain("audio_ports_config.get") || index >= portconfigs.size() || config == nullptr)
        return false;
    const auto& c = portconfigs[index];
    *config = {};
    config->id = c.id;
    copytext(c.name, config->name, sizeof config->name);
    // The key beside the main input in every configuration.
    config->input_port_count = 2;
    config->output_port_count = 1;
    config->has_main_input = true;
    config->main_input_channel_count = (uint32_t) c.channels.size();
    config->main_input_port_type = c.porttype;
    config->has_main_output = true;
    config->main_output_channel_count = (uint32_t) c.channels.size();
    config->main_output_port_type = c.porttype;
    return true;
}

bool clapinstance::selectconfig(clap_id id)
{
    if (! onmain("audio_ports_config.select") || processor == nullptr || active)
        return false;
    for (size_t i = 0; i < portconfigs.size(); ++i)
    {
        if (portconfigs[i].id != id)
            continue;
        if (! processor->setBusesLayout(mainlayout(*processor, portconfigs[i].channels)))
            return false;
        currentconfig = i;
        keyactive = true;
        return true;
    }
    return false;
}

bool clapinstance::surroundmasksupported(uint64_t mask) const
{
    if (! onmain("surround.is_channel_mask_supported"))
        return false;
    // All offered layouts are searched, not just the selected one. Ambisonic layouts have no
    // speaker positions, and a mask of 0 names no speaker, so neither can match.
    for (const auto& config : portconfigs)
        if (! isambisonic(config) && mask != 0 && channelmask(config.channels) == mask)
            return true;
    return false;
}

uint32_t clapinstance::surroundchannelmap(bool input, uint32_t port, uint8_t* map, uint32_t capacity) const
{
    // The key has the main's layout.
    const bool known = port == 0 || (input && port == keyport);
    if (! onmain("surround.get_channel_map") || processor == nullptr || ! known || map == nullptr)
        return 0;
    const auto& config = portconfigs[currentconfig];
    if (isambisonic(config))
        return 0;
    const auto speakers = channelmap(config.channels);
    if (capacity < speakers.size())
        return 0;
    std::copy(speakers.begin(), speakers.end(), map);
    return (uint32_t) speakers.size();
}

bool clapinstance::ambisonicsupported(const clap_ambisonic_config_t* config) const
{
    if (! onmain("ambisonic.is_config_supported") || config == nullptr)
        return false;
    // JUCE's ambisonic channels are in ACN order with SN3D normalisation.
    return config->ordering == CLAP_AMBISONIC_ORDERING_ACN &&
           config->normalization == CLAP_AMBISONIC_NORMALIZATION_SN3D;
}

bool clapinstance::ambisonicconfig(bool input, uint32_t port, clap_ambisonic_config_t* config) const
{
    const bool known = port == 0 || (input && port == keyport);
    if (! onmain("ambisonic.get_config") || processor == nullptr || ! known || config == nullptr)
        return false;
    if (! isambisonic(portconfigs[currentconfig]))
        return false;
    config->ordering = CLAP_AMBISONIC_ORDERING_ACN;
    config->normalization = CLAP_AMBISONIC_NORMALIZATION_SN3D;
    return true;
}

//==============================================================================
// Parameters: the ids are the parameter indices 0..n-1 of the processor's parameter list, and
// host values are JUCE's normalised values.

uint32_t clapinstance::paramcount() const
{
    if (! onmain("params.count"))
        return 0;
    return (uint32_t) parameters.size();
}

bool clapinstance::paraminfo(uint32_t index, clap_param_info_t* info) const
{
    if (! onmain("params.get_info") || index >= parameters.size() || info == nullptr)
        return false;
    const auto* parameter = parameters[index];
    *info = {};
    info->id = index;
    info->flags = parameter->isAutomatable() ? CLAP_PARAM_IS_AUTOMATABLE : 0;
    // A switch (Key) takes steps, and offers no modulation: only the four values have any.
    if (parameter->isDiscrete())
        info->flags |= CLAP_PARAM_IS_STEPPED;
    else if (extras != nullptr)
        info->flags |= CLAP_PARAM_IS_MODULATABLE;
    info->cookie = nullptr;
    copytext(parameter->getName((int) sizeof info->name - 1), info->name, sizeof info->name);
    info->module[0] = 0;
    info->min_value = 0.0;
    info->max_value = 1.0;
    info->default_value = parameter->getDefaultValue();
    return true;
}

bool clapinstance::paramvalue(clap_id id, double* value) const
{
    if (! onmain("params.get_value") || id >= parameters.size() || value == nullptr)
        return false;
    *value = parameters[id]->getValue();
    return true;
}

bool clapinstance::valuetotext(clap_id id, double value, char* display, uint32_t size) const
{
    if (! onmain("params.value_to_text") || id >= parameters.size() || display == nullptr || size == 0)
        return false;
    // One place is kept for the terminator. The host's value is clamped first, so text is only
    // made for values the parameter can take.
    const auto text = parameters[id]->getText((float) clampnormalised(value), (int) size - 1);
    copytext(text, display, size);
    return true;
}

bool clapinstance::texttovalue(clap_id id, const char* display, double* value) const
{
    // The host's value is written only after these checks, and the parsed number is clamped like a
    // host value, so text beyond the range ends at 0 or 1.
    if (! onmain("params.text_to_value") || id >= parameters.size() || display == nullptr || value == nullptr)
        return false;
    *value = clampnormalised(parameters[id]->getValueForText(juce::String::fromUTF8(display)));
    return true;
}

void clapinstance::flush(const clap_input_events_t* in, const clap_output_events_t* out)
{
    // From the audio thread while active, or from the main thread while no block can run.
    const bool fromaudio = hostthreadcheck == nullptr || hostthreadcheck->is_audio_thread(host);
    const bool frommain = hostthreadcheck == nullptr || hostthreadcheck->is_main_thread(host);
    if (! ((active && fromaudio) || (! processing && frommain)))
    {
        report("params.flush", active ? "audio" : "main");
        return;
    }

    const uint32_t count = in != nullptr ? in->size(in) : 0;
    for (uint32_t e = 0; e < count; ++e)
        if (const auto* event = in->get(in, e))
            applyhostevent(event);
    // On the main thread the listeners may hear of the values now.
    if (! active)
        deliverhostvalues();
    sendpluginchanges(out);
}

//==============================================================================
// Latency, tail and state

uint32_t clapinstance::latency() const
{
    if (! onmain("latency.get") || processor == nullptr)
        return 0;
    // A negative figure would become a huge one in the cast.
    return (uint32_t) std::max(0, processor->getLatencySamples());
}

uint32_t clapinstance::tail() const
{
    if (hostthreadcheck != nullptr && ! hostthreadcheck->is_main_thread(host) &&
        ! hostthreadcheck->is_audio_thread(host))
    {
        report("tail.get", "main or audio");
        return 0;
    }
    if (processor == nullptr)
        return 0;
    // Before the first activation the processor measures its tail at the rate it starts at.
    constexpr double startingrate = 44100.0;
    // A tail of 0.5 seconds at 48000 Hz gives 24000 samples.
    const double rate = processor->getSampleRate() > 0.0 ? processor->getSampleRate() : startingrate;
    const double seconds = processor->getTailLengthSeconds();
    const double samples = std::round(seconds * rate);
    constexpr auto endless = (double) std::numeric_limits<int32_t>::max();
    // NaN fails every comparison and must not be cast to an integer, so it is caught by name and
    // counts as no tail.
    if (std::isnan(samples) || samples <= 0.0)
        return 0;
    // An infinite or very long tail ends at 2147483647, which CLAP hosts take as endless. The
    // limit is applied before the cast, since a double too large for the type has no defined
    // result.
    return samples >= endless ? (uint32_t) endless : (uint32_t) samples;
}

bool clapinstance::savestate(const clap_ostream_t* stream)
{
    if (! onmain("state.save") || processor == nullptr || stream == nullptr || stream->write == nullptr)
        return false;

    // The program table hears of the host's latest values first.
    deliverhostvalues();
    juce::MemoryBlock state;
    processor->getStateInformation(state);

    const auto* data = static_cast<const char*>(state.getData());
    size_t written = 0;
    while (written < state.getSize())
    {
        const int64_t n = stream->write(stream, data + written, state.getSize() - written);
        if (n <= 0)
            return false;
        written += (size_t) std::min<uint64_t>((uint64_t) n, state.getSize() - written);
    }
    return true;
}

bool clapinstance::loadstate(const clap_istream_t* stream)
{
    if (! onmain("state.load") || processor == nullptr || stream == nullptr || stream->read == nullptr)
        return false;

    juce::MemoryBlock state;
    char chunk[4096];
    for (;;)
    {
        const int64_t n = stream->read(stream, chunk, sizeof chunk);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        state.append(chunk, (size_t) std::min<int64_t>(n, (int64_t) sizeof chunk));
        if (state.getSize() > (size_t) std::numeric_limits<int>::max())
            return false;
    }

    // A processor on our framework says whether it took the state; a refused one changed
    // nothing, and the host hears of the failure.
    bool taken = true;
    if (framework != nullptr)
        taken = framework->load_state(state.getData(), (int) state.getSize());
    else
        processor->setStateInformation(state.getData(), (int) state.getSize());
    if (taken && hostparams != nullptr)
        hostparams->rescan(host, CLAP_PARAM_RESCAN_VALUES);
    requestflushifwanted();
    return taken;
}
}
