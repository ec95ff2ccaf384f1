// The LV2 UI: the processor's editor embedded in the host's X11 window. The host's control
// ports are the truth the UI shares with it: a gesture in the editor writes the port through
// the host's write_function, and a port the host moves reaches the knob through port_event.
// With instance-access the editor shows the running processor (meter, programs, preset text);
// without it, a processor of the UI's own that never runs carries the knobs.

#include "instance.h"

#include "framewright_dsp.h"

// JUCE's own door to its Linux event loop for plug-in wrappers.
#include <juce_events/native/juce_linux_EventLoopInternal.h>

#include <lv2/instance-access/instance-access.h>
#include <lv2/options/options.h>
#include <lv2/ui/ui.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace fernhollowlv2
{
namespace
{
class uiinstance : private juce::AudioProcessorListener, private juce::ComponentListener
{
public:
    uiinstance(LV2UI_Write_Function w, LV2UI_Controller c, void* parentwindow, lv2instance* plugin,
               const LV2UI_Resize* r, const LV2UI_Touch* t, const hostlog& l)
        : log(l), write(w), controller(c), resize(r), touch(t), instance(plugin)
    {
        if (plugin == nullptr)
        {
            own.reset(createPluginFilter());
            // The UI's own programs change at once, as the plug-in's do.
            if (auto* framework = dynamic_cast<framewright_dsp*>(own.get()))
                framework->host_controls_are_truth = true;
        }
        processor = plugin != nullptr ? &plugin->audioprocessor() : own.get();
        framework = dynamic_cast<framewright_dsp*>(processor);
        const auto& all = processor->getParameters();
        for (uint32_t i = 0; i < controlcount && i < (uint32_t) all.size(); ++i)
            parameters[i] = all[(int) i];

        // An editor of the UI's own: a host may open a second UI on an instance whose first
        // is still open, and the processor's active editor belongs to that one.
        editor.reset(processor->getActiveEditor() == nullptr ? processor->createEditorIfNeeded()
                                                             : processor->createEditor());
        if (editor == nullptr)
            return;
        try
        {
            processor->addListener(this);
            editor->setVisible(false);
            // As JUCE's own plug-in wrappers embed on Linux: the editor's peer becomes a child
            // window of the host's.
            editor->addToDesktop(0, parentwindow);
            editor->setVisible(true);
            editor->addComponentListener(this);
            tellsize();
        }
        catch (...)
        {
            // No destructor runs for a constructor that throws: the processor (the host's running
            // one, with instance-access) must keep no listener pointing here.
            editor->removeComponentListener(this);
            processor->removeListener(this);
            editor.reset();
            throw;
        }
    }

    ~uiinstance() override
    {
        if (editor != nullptr)
        {
            editor->removeComponentListener(this);
            processor->removeListener(this);
            editor.reset();
        }
        own.reset();
    }

    bool valid() const noexcept { return editor != nullptr; }
    const hostlog& logger() const noexcept { return log; }
    LV2UI_Widget widget() const { return editor != nullptr ? editor->getWindowHandle() : nullptr; }

    void portevent(uint32_t port, uint32_t size, uint32_t format, const void* buffer)
    {
        if (format != 0 || size != sizeof(float) || buffer == nullptr || port < firstcontrol ||
            port >= firstcontrol + controlcount)
            return;
        const auto c = port - firstcontrol;
        const float portvalue = *static_cast<const float*>(buffer);
        // The running plug-in has this value from the port already, or takes it as not yet set
        // after a restore (whose values keep running): the parameter stays as it is.
        if (instance != nullptr && instance->hasportvalue(c, portvalue))
            return;
        const float value = fromport(c, portvalue);
        auto* parameter = parameters[c];
        if (parameter == nullptr || std::isnan(value) || toport(c, parameter->getValue()) == toport(c, value))
            return;
        // The host's own change: the knob follows, and nothing is written back.
        const juce::ScopedValueSetter<bool> fromhost(applying, true);
        parameter->setValue(value);
        parameter->sendValueChangedMessageToListeners(value);
    }

    int idle()
    {
        loop->processPendingEvents();
        // JUCE dispatches X events only when poll finds its socket readable, but Xlib may have
        // read them off the socket already (the GL thread's calls on the same connection do),
        // and a button release left in Xlib's queue would wait for the next event to arrive.
        // JUCE's X callback drains that queue and returns at once when it is empty.
        for (const int fd : juce::LinuxEventLoopInternal::getRegisteredFds())
            juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd(fd);
        tellhost();
        return 0;
    }

private:
    // Changes made on the message thread (the editor, a program's glide, a restored state) go
    // to the host; those the audio thread applies came from the host's ports already.
    bool fromeditor() const
    {
        return ! applying && juce::MessageManager::existsAndIsCurrentThread() &&
               (framework == nullptr || ! framework->delivering_host_values());
    }

    // JUCE calls its listeners with its listener lock held: what they hear is kept here, in
    // order, and told to the host when idle's work is done (tellhost), outside any JUCE lock.
    struct outgoing
    {
        enum kinds { portvalue, grab, release } kind;
        uint32_t port;
        float value;
    };

    void audioProcessorParameterChanged(juce::AudioProcessor*, int index, float) override
    {
        if (! fromeditor() || index < 0 || index >= (int) controlcount || parameters[index] == nullptr)
            return;
        // JUCE passes on the value it was given, which a program may hold outside 0..1: the port
        // shows the parameter's own value.
        const float port = toport((uint32_t) index, parameters[index]->getValue());
        pending.push_back({ outgoing::portvalue, firstcontrol + (uint32_t) index, port });
    }

    void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int index) override
    {
        if (touch != nullptr && fromeditor() && index >= 0 && index < (int) controlcount)
            pending.push_back({ outgoing::grab, firstcontrol + (uint32_t) index, 0.0f });
    }

    void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int index) override
    {
        if (touch != nullptr && fromeditor() && index >= 0 && index < (int) controlcount)
            pending.push_back({ outgoing::release, firstcontrol + (uint32_t) index, 0.0f });
    }

    void tellhost()
    {
        // A host's call may make more changes: those wait for the next idle.
        std::vector<outgoing> now;
        now.swap(pending);
        for (const auto& o : now)
        {
            if (o.kind == outgoing::portvalue)
                write(controller, o.port, sizeof o.value, 0, &o.value);
            else if (touch != nullptr)
                touch->touch(touch->handle, o.port, o.kind == outgoing::grab);
        }
    }

    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}

    void componentMovedOrResized(juce::Component&, bool, bool resized) override
    {
        if (resized)
            tellsize();
    }

    // The editor's size in the host's pixels: JUCE's logical size times the display's scale.
    void tellsize()
    {
        if (resize == nullptr || resize->ui_resize == nullptr)
            return;
        double scale = editor->getDesktopScaleFactor();
        if (auto* peer = editor->getPeer())
            scale *= peer->getPlatformScaleFactor();
        const int width = (int) std::lround(editor->getWidth() * scale);
        const int height = (int) std::lround(editor->getHeight() * scale);
        if (width == known.x && height == known.y)
            return;
        known = { width, height };
        resize->ui_resize(resize->handle, width, height);
    }

    // The host's UI thread becomes JUCE's message thread while the UI exists; the host drives
    // JUCE's loop through the idle interface.
    juce::ScopedJuceInitialiser_GUI juce;
    juce::SharedResourcePointer<juce::HostDrivenEventLoop> loop;

    hostlog log;
    LV2UI_Write_Function write;
    LV2UI_Controller controller;
    const LV2UI_Resize* resize;
    const LV2UI_Touch* touch;

    lv2instance* instance;
    std::unique_ptr<juce::AudioProcessor> own;
    juce::AudioProcessor* processor = nullptr;
    // The ports' values reach the listeners through its hand-over: those are the host's own.
    framewright_dsp* framework = nullptr;
    juce::AudioProcessorParameter* parameters[controlcount] = {};
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    bool applying = false;
    std::vector<outgoing> pending;
    juce::Point<int> known;

    JUCE_DECLARE_NON_COPYABLE(uiinstance)
};

uiinstance& from(LV2UI_Handle handle)
{
    return *static_cast<uiinstance*>(handle);
}

LV2UI_Handle instantiate(const LV2UI_Descriptor*, const char* plugin, const char*, LV2UI_Write_Function write,
                         LV2UI_Controller controller, LV2UI_Widget* widget, const LV2_Feature* const* features)
{
    if (plugin == nullptr || pluginuri() != plugin || write == nullptr || widget == nullptr)
        return nullptr;
    // The editor can only be embedded; without the host's window there is nothing to show.
    auto* parent = const_cast<void*>(featuredata(features, LV2_UI__parent));
    if (parent == nullptr)
        return nullptr;
    // The editor runs while the host calls the idle interface, which suil's embedding wrappers
    // (Ardour, Audacity) do without naming it among the features: it is not required.

    auto* instance = static_cast<lv2instance*>(const_cast<void*>(featuredata(features, LV2_INSTANCE_ACCESS_URI)));
    std::unique_ptr<uiinstance> ui(new uiinstance(
        write, controller, parent, instance, static_cast<const LV2UI_Resize*>(featuredata(features, LV2_UI__resize)),
        static_cast<const LV2UI_Touch*>(featuredata(features, LV2_UI__touch)), hostlog::of(features)));
    if (! ui->valid())
        return nullptr;
    *widget = ui->widget();
    return ui.release();
}

// idle has no way to fail: a failed call answers that the UI is still open, as it is.
const LV2UI_Idle_Interface idleinterface{ [](LV2UI_Handle h) {
    return h == nullptr ? 0 : guardedcall(from(h).logger(), "ui idle", 0, [&] { return from(h).idle(); });
} };

const void* extensiondata(const char* uri)
{
    if (uri != nullptr && std::strcmp(uri, LV2_UI__idleInterface) == 0)
        return &idleinterface;
    return nullptr;
}
}
}

LV2_SYMBOL_EXPORT const LV2UI_Descriptor* lv2ui_descriptor(uint32_t index)
{
    using namespace fernhollowlv2;
    return guardedcall(hostlog{}, "lv2ui_descriptor", (const LV2UI_Descriptor*) nullptr, [index] {
        // Made on the first call; should that fail, a later call tries again.
        static const juce::String uri = uiuri();
        static const LV2UI_Descriptor descriptor{
            uri.toRawUTF8(),
            [](const LV2UI_Descriptor* d, const char* plugin, const char* path, LV2UI_Write_Function write,
               LV2UI_Controller controller, LV2UI_Widget* widget, const LV2_Feature* const* features) {
                return guardedcall(hostlog::of(features), "ui instantiate", (LV2UI_Handle) nullptr,
                                   [&] { return instantiate(d, plugin, path, write, controller, widget, features); });
            },
            [](LV2UI_Handle h) {
                if (h == nullptr)
                    return;
                const hostlog log = from(h).logger();
                guardedcall(log, "ui cleanup", [&] { delete &from(h); });
            },
            [](LV2UI_Handle h, uint32_t port, uint32_t size, uint32_t format, const void* buffer) {
                if (h != nullptr)
                    guardedcall(from(h).logger(), "ui port_event",
                                [&] { from(h).portevent(port, size, format, buffer); });
            },
            [](const char* extension) {
                return guardedcall(hostlog{}, "ui extension_data", (const void*) nullptr,
                                   [&] { return extensiondata(extension); });
            },
        };
        return index == 0 ? &descriptor : nullptr;
    });
}
