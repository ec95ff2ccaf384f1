// The LV2 binary's entry points, lv2_descriptor and lv2ui_descriptor. JUCE's LV2 wrapper does
// the work; the build compiles its two entry points and its call to createPluginFilter under
// the names declared below (cmake/FernhollowFormats.cmake), and these wrap them. What they add
// to JUCE 7.0.5's wrapper:
// - A block length option given as an 8-byte atom:Int (Audacity 3.2 passes its size_t values
//   so) reaches JUCE as the atom:Long it reads; JUCE takes an atom:Int only 4 bytes long and
//   otherwise refuses to instantiate.
// - The host hears every parameter's current value. JUCE writes a patch:Set only when a value
//   changes and ignores patch:Get, so a host that starts from the description's defaults, or
//   that drops the output of the run that carried the news (Ardour's first run after an
//   activation computes latency only), keeps values the plug-in does not have. All parameters
//   are marked changed after instantiation, each activation and each state restore, and when a
//   patch:Get arrives; JUCE writes a patch:Set for each at the next run.
// - JUCE's editor finds its instance through instance-access, where hosts pass the handle
//   these entry points returned: it is given JUCE's own.

#include <juce_audio_processors/juce_audio_processors.h>

JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE("-Wparentheses")
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/instance-access/instance-access.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>
JUCE_END_IGNORE_WARNINGS_GCC_LIKE

#include <cstring>
#include <vector>

extern "C" const LV2_Descriptor* fernhollow_juce_lv2_descriptor(uint32_t index);
extern "C" const LV2UI_Descriptor* fernhollow_juce_lv2ui_descriptor(uint32_t index);
juce::AudioProcessor* JUCE_CALLTYPE fernhollow_lv2_createprocessor();

namespace
{
// The processor JUCE's wrapper created last on this thread; it does so inside instantiate.
thread_local juce::AudioProcessor* created = nullptr;

const LV2_Descriptor& wrapped()
{
    static const LV2_Descriptor& d = *fernhollow_juce_lv2_descriptor(0);
    return d;
}

const LV2_State_Interface& jucestate()
{
    static const auto& s = *static_cast<const LV2_State_Interface*>(wrapped().extension_data(LV2_STATE__interface));
    return s;
}

struct instance
{
    LV2_Handle inner = nullptr;
    juce::AudioProcessor* processor = nullptr;
    uint32_t controlport = 0;
    const LV2_Atom_Sequence* control = nullptr;
    LV2_URID sequence = 0, object = 0, blank = 0, get = 0;
};

// JUCE's wrapper writes the value of every parameter marked changed at its next run.
void announce(const instance& self)
{
    if (self.processor == nullptr)
        return;
    for (auto* parameter : self.processor->getParameters())
        parameter->sendValueChangedMessageToListeners(parameter->getValue());
}

bool asksforvalues(const instance& self)
{
    if (self.control == nullptr || self.control->atom.type != self.sequence)
        return false;
    const auto& body = self.control->body;
    for (auto* event = lv2_atom_sequence_begin(&body);
         ! lv2_atom_sequence_is_end(&body, self.control->atom.size, event); event = lv2_atom_sequence_next(event))
    {
        if ((event->body.type == self.object || event->body.type == self.blank) &&
            reinterpret_cast<const LV2_Atom_Object*>(&event->body)->body.otype == self.get)
            return true;
    }
    return false;
}

const void* featuredata(const LV2_Feature* const* features, const char* uri)
{
    for (auto f = features; f != nullptr && *f != nullptr; ++f)
        if (std::strcmp((*f)->URI, uri) == 0)
            return (*f)->data;
    return nullptr;
}

// A null-terminated copy of `features` in which the feature `uri` carries `data`.
struct replacedfeatures
{
    replacedfeatures(const LV2_Feature* const* features, const char* uri, const void* data)
    {
        for (auto f = features; f != nullptr && *f != nullptr; ++f)
            storage.push_back({ (*f)->URI, std::strcmp((*f)->URI, uri) == 0 ? const_cast<void*>(data) : (*f)->data });
        for (auto& f : storage)
            list.push_back(&f);
        list.push_back(nullptr);
    }

    std::vector<LV2_Feature> storage;
    std::vector<const LV2_Feature*> list;
};

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char* bundle, const LV2_Feature* const* features)
{
    const auto* map = static_cast<const LV2_URID_Map*>(featuredata(features, LV2_URID__map));
    const auto* options = static_cast<const LV2_Options_Option*>(featuredata(features, LV2_OPTIONS__options));
    if (map == nullptr)
        return nullptr;

    // JUCE reads the options up to the first without a value.
    std::vector<LV2_Options_Option> retyped;
    if (options != nullptr)
    {
        const auto atomint = map->map(map->handle, LV2_ATOM__Int);
        const auto atomlong = map->map(map->handle, LV2_ATOM__Long);
        for (auto o = options; o->value != nullptr; ++o)
        {
            retyped.push_back(*o);
            if (o->type == atomint && o->size == sizeof(int64_t))
                retyped.back().type = atomlong;
        }
        retyped.push_back({});
    }
    const replacedfeatures passed(features, LV2_OPTIONS__options, options != nullptr ? retyped.data() : nullptr);

    created = nullptr;
    const auto inner = wrapped().instantiate(&wrapped(), rate, bundle, passed.list.data());
    if (inner == nullptr)
        return nullptr;

    auto* self = new instance;
    self->inner = inner;
    self->processor = created;
    // JUCE numbers its ports: audio inputs, audio outputs, then the control input.
    if (created != nullptr)
        self->controlport = (uint32_t) (created->getTotalNumInputChannels() + created->getTotalNumOutputChannels());
    else
        self->controlport = UINT32_MAX;
    self->sequence = map->map(map->handle, LV2_ATOM__Sequence);
    self->object = map->map(map->handle, LV2_ATOM__Object);
    self->blank = map->map(map->handle, LV2_ATOM__Blank);
    self->get = map->map(map->handle, LV2_PATCH__Get);
    announce(*self);
    return self;
}

void connect(LV2_Handle handle, uint32_t port, void* data)
{
    auto& self = *static_cast<instance*>(handle);
    if (port == self.controlport)
        self.control = static_cast<const LV2_Atom_Sequence*>(data);
    wrapped().connect_port(self.inner, port, data);
}

void activate(LV2_Handle handle)
{
    auto& self = *static_cast<instance*>(handle);
    wrapped().activate(self.inner);
    announce(self);
}

void run(LV2_Handle handle, uint32_t frames)
{
    auto& self = *static_cast<instance*>(handle);
    if (asksforvalues(self))
        announce(self);
    wrapped().run(self.inner, frames);
}

void deactivate(LV2_Handle handle)
{
    wrapped().deactivate(static_cast<instance*>(handle)->inner);
}

void cleanup(LV2_Handle handle)
{
    auto* self = static_cast<instance*>(handle);
    wrapped().cleanup(self->inner);
    delete self;
}

LV2_State_Status save(LV2_Handle handle, LV2_State_Store_Function store, LV2_State_Handle state, uint32_t flags,
                      const LV2_Feature* const* features)
{
    return jucestate().save(static_cast<instance*>(handle)->inner, store, state, flags, features);
}

LV2_State_Status restore(LV2_Handle handle, LV2_State_Retrieve_Function retrieve, LV2_State_Handle state,
                         uint32_t flags, const LV2_Feature* const* features)
{
    auto& self = *static_cast<instance*>(handle);
    const auto status = jucestate().restore(self.inner, retrieve, state, flags, features);
    announce(self);
    return status;
}

const void* extensiondata(const char* uri)
{
    static const LV2_State_Interface state{ save, restore };
    if (std::strcmp(uri, LV2_STATE__interface) == 0)
        return &state;
    return wrapped().extension_data(uri);
}

LV2UI_Handle uiinstantiate(const LV2UI_Descriptor*, const char* plugin, const char* bundle, LV2UI_Write_Function write,
                           LV2UI_Controller controller, LV2UI_Widget* widget, const LV2_Feature* const* features)
{
    const auto& juceui = *fernhollow_juce_lv2ui_descriptor(0);
    const auto* self = static_cast<const instance*>(featuredata(features, LV2_INSTANCE_ACCESS_URI));
    const replacedfeatures passed(features, LV2_INSTANCE_ACCESS_URI, self != nullptr ? self->inner : nullptr);
    return juceui.instantiate(&juceui, plugin, bundle, write, controller, widget, passed.list.data());
}
}

// JUCE's wrapper creates its processor here, so that instantiate can keep it.
juce::AudioProcessor* JUCE_CALLTYPE fernhollow_lv2_createprocessor()
{
    created = createPluginFilter();
    return created;
}

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index)
{
    static const LV2_Descriptor descriptor = [] {
        auto d = wrapped();
        d.instantiate = instantiate;
        d.connect_port = connect;
        d.activate = activate;
        d.run = run;
        d.deactivate = deactivate;
        d.cleanup = cleanup;
        d.extension_data = extensiondata;
        return d;
    }();
    return index == 0 ? &descriptor : nullptr;
}

LV2_SYMBOL_EXPORT const LV2UI_Descriptor* lv2ui_descriptor(uint32_t index)
{
    static const LV2UI_Descriptor descriptor = [] {
        auto d = *fernhollow_juce_lv2ui_descriptor(0);
        d.instantiate = uiinstantiate;
        return d;
    }();
    return index == 0 ? &descriptor : nullptr;
}
