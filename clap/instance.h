#pragma once

#include "clap_ext.h"
#include "eventloop.h"
#include "eventqueue.h"
#include "gui.h"
#include "layouts.h"

#include "framewright_guard.h"

#include <clap/events.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/gui.h>
#include <clap/ext/latency.h>
#include <clap/ext/params.h>
#include <clap/ext/state.h>
#include <clap/ext/thread-check.h>
#include <clap/ext/timer-support.h>
#include <clap/plugin.h>

#include <juce_audio_processors/juce_audio_processors.h>

class framewright_dsp;

#include <atomic>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

namespace fernhollowclap
{
// The one descriptor of the factory (entry.cpp).
const clap_plugin_descriptor_t& descriptor();

// JUCE's message manager lives from the first instance's init until the entry's final deinit
// with no instance left (entry.cpp). Both run on the host's main thread.
void acquirejuce();
void releasejuce();

// One plug-in instance: the CLAP calls of one host mapped onto one juce::AudioProcessor.
// Host values reach the processor without being echoed back; changes the plug-in makes
// itself (state load, program glide, later the editor) reach the host as output events.
class clapinstance : private juce::AudioProcessorListener
{
public:
    explicit clapinstance(const clap_host_t* host);
    ~clapinstance() override;

    const clap_plugin_t* clap() const noexcept { return &plugin; }

private:
    // A change made on the plug-in side, waiting to be sent to the host.
    struct pluginchange
    {
        uint16_t type = CLAP_EVENT_PARAM_VALUE;
        clap_id param = 0;
        double value = 0.0;
    };

    static clapinstance& from(const clap_plugin_t* plugin);

    // Every call of the host's goes through here: an exception fails it as CLAP says (false,
    // 0, null, CLAP_PROCESS_ERROR: the value-initialised result) with one line in the host's
    // log, and never reaches the host.
    template <typename Method, typename... Args>
    static auto call(const clap_plugin_t* p, const char* name, Method method, Args... args) noexcept
    {
        using result = std::invoke_result_t<Method, clapinstance&, Args...>;
        if (p == nullptr || p->plugin_data == nullptr)
            return result();
        auto& self = from(p);
        const auto report = [&self](const char* line) { self.failed(line); };
        if constexpr (std::is_void_v<result>)
            framewright::guarded(descriptor().name, name, report, [&] { std::invoke(method, self, args...); });
        else
            return framewright::guarded(descriptor().name, name, result(), report,
                                        [&] { return std::invoke(method, self, args...); });
    }
    void failed(const char* line) const noexcept;

    // clap_plugin
    bool init();
    void destroy();
    bool activate(double samplerate, uint32_t minframes, uint32_t maxframes);
    void deactivate();
    bool startprocessing();
    void stopprocessing();
    void reset();
    clap_process_status process(const clap_process_t* process);
    const void* extension(const char* id) const;
    void onmainthread();
    void deliverhostvalues();

    // Thread checks: false (and a line in the host's log) when the host calls on the wrong
    // thread. Without the host's thread-check every call is taken as made correctly.
    bool onmain(const char* call) const;
    bool onaudio(const char* call) const;
    void report(const char* call, const char* expected) const;
    void log(clap_log_severity severity, const char* message) const;

    // Audio
    void render(float* const* channels, uint32_t start, uint32_t length);
    void applyevents(const clap_process_t* p, float* const* out, bool audio, bool quietly);
    void applyhostevent(const clap_event_header_t* event);
    void applyhostvalue(clap_id param, double value);
    void sendpluginchanges(const clap_output_events_t* out);
    bool pushpluginchange(const clap_output_events_t* out, const pluginchange& change);

    // Extensions
    uint32_t portcount(bool input) const;
    bool portinfo(uint32_t index, bool input, clap_audio_port_info_t* info) const;
    uint32_t configcount() const;
    bool configinfo(uint32_t index, clap_audio_ports_config_t* config) const;
    bool selectconfig(clap_id id);
    bool surroundmasksupported(uint64_t mask) const;
    uint32_t surroundchannelmap(bool input, uint32_t port, uint8_t* map, uint32_t capacity) const;
    bool ambisonicsupported(const clap_ambisonic_config_t* config) const;
    bool ambisonicconfig(bool input, uint32_t port, clap_ambisonic_config_t* config) const;
    uint32_t paramcount() const;
    bool paraminfo(uint32_t index, clap_param_info_t* info) const;
    bool paramvalue(clap_id id, double* value) const;
    bool valuetotext(clap_id id, double value, char* display, uint32_t size) const;
    bool texttovalue(clap_id id, const char* display, double* value) const;
    void flush(const clap_input_events_t* in, const clap_output_events_t* out);
    uint32_t latency() const;
    uint32_t tail() const;
    bool savestate(const clap_ostream_t* stream);
    bool loadstate(const clap_istream_t* stream);

    // Beyond the other formats (extras.cpp): modulation, sleeping on silence, the remote
    // controls page and ports the host configures.
    void applymodulation(const clap_event_header_t* event);
    bool inputsilent(const clap_audio_buffer_t& input, uint32_t frames) const;
    void catchup(const clap_process_t* p, bool silentinput);
    void forgetsilence();
    uint32_t remotepagecount() const;
    bool remotepage(uint32_t index, clap_remote_controls_page_t* page) const;
    bool applypresettext(const char* text);
    // A preset file the host's browser found (presets.cpp).
    bool loadpreset(uint32_t kind, const char* location, const char* key);
    int configfor(const clap_audio_port_configuration_request_t* requests, uint32_t count) const;
    bool canapplyports(const clap_audio_port_configuration_request_t* requests, uint32_t count) const;
    bool applyports(const clap_audio_port_configuration_request_t* requests, uint32_t count);

    // The key input (keyport.cpp)
    bool canactivatewhileprocessing() const;
    bool setportactive(bool input, uint32_t index, bool isactive, uint32_t samplesize);
    void findkey(const clap_process_t* p);
    void keyportinfo(clap_audio_port_info_t* info) const;

    // The editor and the host's event loop (gui.cpp)
    bool guiapisupported(const char* api, bool floating) const;
    bool guipreferredapi(const char** api, bool* floating) const;
    bool guicreate(const char* api, bool floating);
    void guidestroy();
    void closegui();
    bool guisetscale(double scale);
    bool guigetsize(uint32_t* width, uint32_t* height) const;
    bool guicanresize() const;
    bool guiresizehints(clap_gui_resize_hints_t* hints) const;
    bool guiadjustsize(uint32_t* width, uint32_t* height) const;
    bool guisetsize(uint32_t width, uint32_t height);
    bool guisetparent(const clap_window_t* parent);
    bool guisettransient(const clap_window_t* window);
    void guisuggesttitle(const char* title);
    bool guishow();
    bool guihide();
    void onfd(int fd, clap_posix_fd_flags_t flags);
    void ontimer(clap_id timer);

    // juce::AudioProcessorListener: changes made by the plug-in itself.
    void audioProcessorParameterChanged(juce::AudioProcessor*, int index, float value) override;
    void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int index) override;
    void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int index) override;
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override;
    void queuepluginchange(const pluginchange& change);
    void requestflushifwanted();

    static const clap_plugin_audio_ports_t audioportsextension;
    static const clap_plugin_audio_ports_config_t portsconfigextension;
    static const clap_plugin_surround_t surroundextension;
    static const clap_plugin_ambisonic_t ambisonicextension;
    static const clap_plugin_params_t paramsextension;
    static const clap_plugin_latency_t latencyextension;
    static const clap_plugin_tail_t tailextension;
    static const clap_plugin_state_t stateextension;
    static const clap_plugin_gui_t guiextension;
    static const clap_plugin_posix_fd_support_t fdextension;
    static const clap_plugin_timer_support_t timerextension;
    static const clap_plugin_remote_controls_t remotecontrolsextension;
    static const clap_plugin_configurable_audio_ports_t configurableportsextension;
    static const fernhollow_plugin_preset_text_t presettextextension;
    static const clap_plugin_preset_load_t presetloadextension;
    static const clap_plugin_audio_ports_activation_t portsactivationextension;

    clap_plugin_t plugin;
    const clap_host_t* host;
    const clap_host_thread_check_t* hostthreadcheck = nullptr;
    const clap_host_log_t* hostlog = nullptr;
    const clap_host_params_t* hostparams = nullptr;
    const clap_host_latency_t* hostlatency = nullptr;
    const clap_host_state_t* hoststate = nullptr;
    const clap_host_gui_t* hostgui = nullptr;

    std::unique_ptr<juce::AudioProcessor> processor;
    std::vector<juce::AudioProcessorParameter*> parameters;
    std::vector<portconfig> portconfigs;
    size_t currentconfig = 0;
    bool initialised = false;

    bool active = false;
    std::atomic<bool> processing{ false };
    int channelcount = 0;
    // Room for each channel's input in a block, for hosts whose inputs are other channels'
    // outputs (sized on activation).
    std::vector<float> spare;
    int spareframes = 0;

    // Audio-thread working objects. The view only ever refers to the host's channels and
    // owns no memory, so pointing it at them allocates nothing for up to 31 channels.
    juce::AudioBuffer<float> hostview;
    juce::MidiBuffer nomidi;

    // The processor on our framework: host values go in through its hand-over.
    framewright_dsp* framework = nullptr;
    // The processor's modulation and silence operations, when it has them.
    framewright_dsp* extras = nullptr;

    // The key port's index among the inputs and id; whether the host has it active (as every
    // port is until the host says otherwise, and again after a new configuration); the key's
    // channels in the block being processed, null when there is none to read.
    static constexpr uint32_t keyport = 1;
    std::atomic<bool> keyactive{ true };
    const float* const* key = nullptr;
    uint32_t keychannels = 0;
    // Audio thread: the input has been silent for this many samples; the engine holds only
    // silence (no transform needed while the input stays silent); the steady time the next
    // block continues from (-1: unknown); the last block answered that the plug-in may sleep;
    // the host called with silent input after that answer, so it goes on calling.
    long long silentrun = 0;
    bool quiet = false;
    int64_t nextsteady = -1;
    bool slept = false;
    bool calledasleep = false;

    // The thread that is applying a host value right now: the processor's listener callbacks
    // on that thread are the host's own change and are not sent back.
    std::atomic<juce::Thread::ThreadID> applyingthread{ nullptr };

    eventqueue<pluginchange, 1024> pluginchanges;
    // The host refused a gesture event and took the value behind it: it refuses gestures.
    bool refusesgestures = false;
    // Set when the queue was full: the next drain sends every parameter's current value.
    std::atomic<bool> pluginchangeslost{ false };
    // A change came while not processing: the host is to be asked for a flush.
    std::atomic<bool> flushwanted{ false };

    // The editor, while the host has one open, and JUCE's loop attached to the host's.
    // Both go before the processor in every order of destruction.
    std::unique_ptr<editorwindow> window;
    eventloop loop{ host };
    // The host's scale, kept for reference: the editor fits its own to the display.
    double hostscale = 1.0;

    JUCE_DECLARE_NON_COPYABLE(clapinstance)
};
}
