// The LV2 plug-in: audio ports, one control input port per parameter, the latency output, and
// the state interface with the processor's own state bytes.

#include "instance.h"

#include "framewright_dsp.h"
#include "framewright_inputs.h"

#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace fernhollowlv2
{
const void* featuredata(const LV2_Feature* const* features, const char* uri)
{
    for (auto f = features; f != nullptr && *f != nullptr; ++f)
        if ((*f)->URI != nullptr && std::strcmp((*f)->URI, uri) == 0)
            return (*f)->data;
    return nullptr;
}

hostlog hostlog::of(const LV2_Feature* const* features)
{
    hostlog h;
    const auto* map = static_cast<const LV2_URID_Map*>(featuredata(features, LV2_URID__map));
    const auto* log = static_cast<const LV2_Log_Log*>(featuredata(features, LV2_LOG__log));
    if (map != nullptr && map->map != nullptr && log != nullptr && log->printf != nullptr)
    {
        h.log = log;
        h.error = map->map(map->handle, LV2_LOG__Error);
    }
    return h;
}

void hostlog::line(const char* text) const noexcept
{
    if (log != nullptr)
        log->printf(log->handle, error, "%s\n", text);
    else
        framewright::tostderr(text);
}

namespace
{
// The maximum block length among the host's options: an atom:Int of 4 or 8 bytes (Audacity
// 3.2 passes its size_t so) or an atom:Long. 0 when there is none the plug-in can read.
int maxblocklength(const LV2_URID_Map* map, const LV2_Options_Option* options)
{
    if (map == nullptr || options == nullptr)
        return 0;
    const auto key = map->map(map->handle, LV2_BUF_SIZE__maxBlockLength);
    const auto atomint = map->map(map->handle, LV2_ATOM__Int);
    const auto atomlong = map->map(map->handle, LV2_ATOM__Long);
    for (auto o = options; o->key != 0 || o->value != nullptr; ++o)
    {
        if (o->key != key || o->value == nullptr || (o->type != atomint && o->type != atomlong))
            continue;
        int64_t n = 0;
        if (o->size == sizeof(int32_t))
            n = *static_cast<const int32_t*>(o->value);
        else if (o->size == sizeof(int64_t))
            n = *static_cast<const int64_t*>(o->value);
        if (n > 0)
            return (int) std::min<int64_t>(n, std::numeric_limits<int>::max());
    }
    return 0;
}
}

namespace
{
// JUCE's base64 text starts with the byte count and a dot, and each character after the dot
// holds six bits. A count those characters cannot hold ("-1.AAAA") would have JUCE allocate it
// first: such a text is refused before.
bool holdsitssize(const juce::String& text)
{
    const int dot = text.indexOfChar('.');
    if (dot <= 0 || dot > 12 || ! text.substring(0, dot).containsOnly("0123456789"))
        return false;
    const long long claimed = text.substring(0, dot).getLargeIntValue();
    const long long characters = text.length() - dot - 1;
    return claimed <= characters * 6 / 8;
}
}

lv2instance::lv2instance(double rate, int block, const LV2_URID_Map* m, const hostlog& l)
    : map(m), log(l), samplerate(rate), maxblock(block), piece(std::min(block, framewright::maxspareframes)),
      spare(2 * (size_t) piece, 0.0f)
{
    // While no UI drives JUCE's loop, JUCE's message thread runs the processor's timers and
    // listeners: it waits while the host's thread makes and prepares the processor here (and
    // restores a state, and destroys it), so that the two never run in it at once.
    const juce::MessageManagerLock lock;
    processor.reset(createPluginFilter());
    framework = dynamic_cast<framewright_dsp*>(processor.get());
    const auto& all = processor->getParameters();
    for (uint32_t i = 0; i < controlcount && i < (uint32_t) all.size(); ++i)
        parameters[i] = all[(int) i];

    if (map != nullptr)
    {
        const auto urid = [this](const char* uri) { return map->map(map->handle, uri); };
        atomstring = urid(LV2_ATOM__String);
        atomchunk = urid(LV2_ATOM__Chunk);
        atomint = urid(LV2_ATOM__Int);
        state = urid(statekey().toRawUTF8());
        oldstate = urid(oldstatekey().toRawUTF8());
        program = urid(programkey().toRawUTF8());
    }
    if (framework != nullptr)
        framework->host_controls_are_truth = true;
    prepare();
}

lv2instance::~lv2instance()
{
    const juce::MessageManagerLock lock;
    processor.reset();
}

LV2_Handle lv2instance::instantiate(const LV2_Descriptor*, double rate, const char*, const LV2_Feature* const* features)
{
    if (! framewright_dsp::usable_sample_rate(rate))
        return nullptr;
    // Every feature is optional: without the URID map there is no state and no options, and
    // blocks of any length are split to the default.
    const auto* map = static_cast<const LV2_URID_Map*>(featuredata(features, LV2_URID__map));
    const auto* options = static_cast<const LV2_Options_Option*>(featuredata(features, LV2_OPTIONS__options));
    const int block = maxblocklength(map, options);

    auto* self = new lv2instance(rate, block > 0 ? block : defaultblocklength, map, hostlog::of(features));
    for (auto* parameter : self->parameters)
    {
        if (parameter == nullptr)
        {
            delete self;
            return nullptr;
        }
    }
    return self;
}

void lv2instance::prepare()
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(juce::AudioChannelSet::stereo());
    layout.outputBuses.add(juce::AudioChannelSet::stereo());
    // The key reaches the processor through its own ports, never as a bus.
    for (int b = 1; b < processor->getBusCount(true); ++b)
        layout.inputBuses.add(juce::AudioChannelSet::disabled());
    processor->setBusesLayout(layout);
    processor->setRateAndBufferSizeDetails(samplerate, maxblock);
    processor->prepareToPlay(samplerate, maxblock);
    // The processor sizes itself for the channel count on its first block: one silent sample
    // here does that off the audio thread, and preparing again starts clean.
    juce::AudioBuffer<float> warmup(2, 1);
    warmup.clear();
    processor->processBlock(warmup, nomidi);
    processor->prepareToPlay(samplerate, maxblock);
}

void lv2instance::connect(uint32_t port, void* data)
{
    if (port < outright + 1)
        audio[port] = static_cast<float*>(data);
    else if (port < firstcontrol + controlcount)
        controls[port - firstcontrol] = static_cast<const float*>(data);
    else if (port == keyleft || port == keyright)
        keyaudio[port - keyleft] = static_cast<const float*>(data);
    else if (port == keyswitch)
        keycontrol = static_cast<const float*>(data);
    else if (port == latency)
    {
        latencyport = static_cast<float*>(data);
        // A host may read the latency before it runs anything.
        if (latencyport != nullptr)
            *latencyport = (float) processor->getLatencySamples();
    }
}

void lv2instance::activate()
{
    // A new start: the engine forgets what it heard before.
    processor->prepareToPlay(samplerate, maxblock);
    if (latencyport != nullptr)
        *latencyport = (float) processor->getLatencySamples();
}

void lv2instance::readcontrols()
{
    for (uint32_t i = 0; i < controlcount; ++i)
    {
        if (controls[i] == nullptr)
            continue;
        const float port = *controls[i];
        if (std::isnan(port) || (seen[i] && port == lastseen[i]))
            continue;
        seen[i] = true;
        lastseen[i] = port;
        // A port that had no buffer when a state was restored: its first value is the one it
        // had then, not yet set by the host.
        if (std::exchange(notyetset[i], false))
            continue;

        const float value = fromport(i, port);
        auto* parameter = parameters[i];
        // A value the processor has already, shown by this port value, stays to the bit.
        if (toport(i, parameter->getValue()) == toport(i, value))
            continue;
        // Our processor takes it at once, and its listeners hear of it on the message thread:
        // nothing here locks or waits.
        if (framework != nullptr)
        {
            framework->set_host_value((int) i, value);
            continue;
        }
        parameter->setValue(value);
        parameter->sendValueChangedMessageToListeners(value);
    }
}

void lv2instance::run(uint32_t frames)
{
    juce::ScopedNoDenormals noDenormals;
    if (latencyport != nullptr)
        *latencyport = (float) processor->getLatencySamples();
    readcontrols();

    float* out[2] = { audio[outleft], audio[outright] };
    const float* in[2] = { audio[inleft], audio[inright] };
    if (out[0] == nullptr || out[1] == nullptr || frames == 0)
        return;

    // The key: both inputs, or the one connected as a key for both channels; read only with
    // the switch's port on (an unconnected or NaN switch is off).
    const bool keyon = framework != nullptr && keycontrol != nullptr && *keycontrol >= 0.5f;
    if (framework != nullptr)
        framework->set_key_switch(keyon);
    const float* key[2] = { keyaudio[0], keyaudio[1] };
    int keychannels = key[0] != nullptr && key[1] != nullptr ? 2 : key[0] != nullptr || key[1] != nullptr ? 1 : 0;
    if (keychannels == 1 && key[0] == nullptr)
        key[0] = key[1];
    if (! keyon)
        keychannels = 0;

    for (uint32_t done = 0; done < frames;)
    {
        const auto length = std::min<uint32_t>(frames - done, (uint32_t) piece);
        // Each piece's input is taken just before the piece runs: a host may connect one
        // channel's input to the other's output, and the pieces after it are not yet written.
        float* pieceout[2] = { out[0] + done, out[1] + done };
        const float* piecein[2] = { in[0] != nullptr ? in[0] + done : nullptr,
                                    in[1] != nullptr ? in[1] + done : nullptr };
        framewright::take_inputs(pieceout, piecein, 2, (int) length, spare.data(), piece);
        view.setDataToReferTo(out, 2, (int) done, (int) length);
        if (keychannels > 0)
            framework->process_with_key(view, key, keychannels, (int) done);
        else
            processor->processBlock(view, nomidi);
        done += length;
    }
}

LV2_State_Status lv2instance::save(LV2_State_Store_Function store, LV2_State_Handle handle)
{
    if (map == nullptr || store == nullptr)
        return LV2_STATE_ERR_NO_FEATURE;
    // The program table hears of the ports' latest values first.
    if (framework != nullptr)
        framework->deliver_host_values();
    juce::MemoryBlock bytes;
    processor->getStateInformation(bytes);
    // The processor's state is UTF-8 text with a closing zero byte: an atom:String as it is.
    const bool text = bytes.getSize() > 0 && static_cast<const char*>(bytes.getData())[bytes.getSize() - 1] == 0;
    return store(handle, state, bytes.getData(), bytes.getSize(), text ? atomstring : atomchunk,
                 LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
}

bool lv2instance::loadstate(const void* data, size_t size)
{
    if (size > (size_t) std::numeric_limits<int>::max())
        return false;
    if (framework != nullptr)
        return framework->load_state(data, (int) size);
    processor->setStateInformation(data, (int) size);
    return true;
}

LV2_State_Status lv2instance::restore(LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle)
{
    if (map == nullptr || retrieve == nullptr)
        return LV2_STATE_ERR_NO_FEATURE;
    const juce::MessageManagerLock lock;

    size_t size = 0;
    uint32_t type = 0, flags = 0;
    if (const void* data = retrieve(handle, state, &size, &type, &flags))
    {
        if (type != atomstring && type != atomchunk)
            return LV2_STATE_ERR_BAD_TYPE;
        if (! loadstate(data, size))
            return LV2_STATE_ERR_UNKNOWN;
    }
    else if (const void* old = retrieve(handle, oldstate, &size, &type, &flags))
    {
        if (type != atomstring)
            return LV2_STATE_ERR_BAD_TYPE;
        const auto text =
            juce::String::fromUTF8(static_cast<const char*>(old), (int) strnlen(static_cast<const char*>(old), size));
        juce::MemoryBlock bytes;
        if (! holdsitssize(text))
        {
            log.line(JucePlugin_Name ": state restore refused an older state whose size does not fit it");
            return LV2_STATE_ERR_UNKNOWN;
        }
        if (! bytes.fromBase64Encoding(text) || ! loadstate(bytes.getData(), bytes.getSize()))
            return LV2_STATE_ERR_UNKNOWN;
    }
    else if (const void* index = retrieve(handle, program, &size, &type, &flags))
    {
        // A preset: it names one of the processor's programs, which becomes the current one
        // and takes the preset's port values that the host sets beside it. Nothing glides: at
        // the next run every port whose value the parameter does not show is applied, so the
        // plug-in runs what the host's controls show.
        if (type != atomint || size != sizeof(int32_t))
            return LV2_STATE_ERR_BAD_TYPE;
        int32_t n;
        std::memcpy(&n, index, sizeof n);
        if (n < 0 || n >= processor->getNumPrograms())
            return LV2_STATE_ERR_UNKNOWN;
        if (framework != nullptr)
            framework->select_program_for_host(n);
        else
            processor->setCurrentProgram(n);
        for (uint32_t i = 0; i < controlcount; ++i)
            seen[i] = notyetset[i] = false;
        return LV2_STATE_SUCCESS;
    }
    else
    {
        return LV2_STATE_ERR_NO_PROPERTY;
    }

    // A restored state keeps its sound until the host changes a port: the ports' values now
    // count as not yet set. A host that restores a session sets the ports to the values saved
    // with it, before or after the restore, and they show the state's values anyway; a state
    // that came without port values (the earlier build had no control ports) would otherwise
    // be overwritten by the ports' defaults.
    for (uint32_t i = 0; i < controlcount; ++i)
    {
        const bool connected = controls[i] != nullptr && ! std::isnan(*controls[i]);
        seen[i] = connected;
        lastseen[i] = connected ? *controls[i] : 0.0f;
        notyetset[i] = ! connected;
    }
    return LV2_STATE_SUCCESS;
}

namespace
{
lv2instance& from(LV2_Handle handle)
{
    return *static_cast<lv2instance*>(handle);
}

// A call into instance h, guarded; without an instance there is nothing to call.
template <typename R, typename Call> R oninstance(LV2_Handle h, const char* name, R failure, Call&& call) noexcept
{
    if (h == nullptr)
        return failure;
    return guardedcall(from(h).logger(), name, failure, [&] { return call(from(h)); });
}
template <typename Call> void oninstance(LV2_Handle h, const char* name, Call&& call) noexcept
{
    if (h != nullptr)
        guardedcall(from(h).logger(), name, [&] { call(from(h)); });
}

const LV2_State_Interface stateinterface{
    [](LV2_Handle h, LV2_State_Store_Function store, LV2_State_Handle state, uint32_t, const LV2_Feature* const*) {
        return oninstance(h, "state save", LV2_STATE_ERR_UNKNOWN, [&](lv2instance& i) { return i.save(store, state); });
    },
    [](LV2_Handle h, LV2_State_Retrieve_Function retrieve, LV2_State_Handle state, uint32_t,
       const LV2_Feature* const*) {
        return oninstance(h, "state restore", LV2_STATE_ERR_UNKNOWN,
                          [&](lv2instance& i) { return i.restore(retrieve, state); });
    },
};

const void* extensiondata(const char* uri)
{
    if (uri != nullptr && std::strcmp(uri, LV2_STATE__interface) == 0)
        return &stateinterface;
    return nullptr;
}
}
}

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index)
{
    using namespace fernhollowlv2;
    static const LV2_Descriptor descriptor{
        JucePlugin_LV2URI,
        [](const LV2_Descriptor* d, double rate, const char* bundle, const LV2_Feature* const* features) {
            return guardedcall(hostlog::of(features), "instantiate", (LV2_Handle) nullptr,
                               [&] { return lv2instance::instantiate(d, rate, bundle, features); });
        },
        [](LV2_Handle h, uint32_t port, void* data) {
            oninstance(h, "connect_port", [&](lv2instance& i) { i.connect(port, data); });
        },
        [](LV2_Handle h) { oninstance(h, "activate", [](lv2instance& i) { i.activate(); }); },
        [](LV2_Handle h, uint32_t frames) { oninstance(h, "run", [&](lv2instance& i) { i.run(frames); }); },
        [](LV2_Handle) {},
        [](LV2_Handle h) {
            // The log goes with the instance: a copy tells of a failure in its destructor.
            if (h == nullptr)
                return;
            const hostlog log = from(h).logger();
            guardedcall(log, "cleanup", [&] { delete &from(h); });
        },
        [](const char* uri) {
            return guardedcall(hostlog{}, "extension_data", (const void*) nullptr, [&] { return extensiondata(uri); });
        },
    };
    return index == 0 ? &descriptor : nullptr;
}
