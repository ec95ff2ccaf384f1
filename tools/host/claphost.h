#pragma once

// A small CLAP host over the C ABI, shared by the boundary tests and the renderer: load a .clap,
// create instances with a host that records what the plug-in asks of it, and drive them
// (ports, parameters, activation, processing with events, state) from plain C++.

#include <clap_events.h>
#include <clap_ext.h>

#include <clap/entry.h>
#include <clap/events.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/gui.h>
#include <clap/ext/latency.h>
#include <clap/ext/params.h>
#include <clap/ext/state.h>
#include <clap/ext/thread-check.h>
#include <clap/ext/timer-support.h>
#include <clap/plugin-factory.h>
#include <clap/plugin.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace claphost
{
class error : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A .clap module: opened with dlopen, its entry initialised and its plug-in factory found.
// Instances created from it must be destroyed before it.
class module
{
public:
    explicit module(const std::string& path);
    ~module();
    module(const module&) = delete;
    module& operator=(const module&) = delete;

    const std::string& path() const noexcept { return filepath; }
    const clap_plugin_entry_t& entry() const noexcept { return *entrypoint; }
    const clap_plugin_factory_t& factory() const noexcept { return *pluginfactory; }
    std::vector<const clap_plugin_descriptor_t*> descriptors() const;
    const clap_plugin_descriptor_t* find(const std::string& id) const;

private:
    std::string filepath;
    void* handle = nullptr;
    const clap_plugin_entry_t* entrypoint = nullptr;
    const clap_plugin_factory_t* pluginfactory = nullptr;
};

struct logline
{
    clap_log_severity severity;
    std::string message;
};

// Everything the plug-in asked of its host so far.
struct hostcalls
{
    std::vector<logline> log;
    int rescans = 0;
    uint32_t rescanflags = 0; // all flags of all rescans
    int clears = 0;
    int flushrequests = 0;
    int latencychanges = 0;
    int tailchanges = 0;
    int dirtymarks = 0;
    int portrescans = 0;
    int restartrequests = 0;
    int processrequests = 0;
    int callbackrequests = 0;

    // The preset-load extension's reports: each preset loaded, as kind:location, and each
    // failure, as kind:location: message (with the system's error number, 0 for none).
    std::vector<std::string> presetsloaded;
    std::vector<std::string> preseterrors;
    std::vector<int32_t> presetoserrors;

    // The gui extension's requests. Every resize is accepted.
    std::vector<std::pair<uint32_t, uint32_t>> resizerequests;
    int showrequests = 0;
    int hiderequests = 0;
    int closednotices = 0;
    int resizehintchanges = 0;

    // Calls of the event-loop extensions, and those the host refused as wrong: a descriptor or
    // timer that is not registered, one registered twice, a call off the main thread,
    // registrations left behind by destroy.
    int fdregistrations = 0;
    int timerregistrations = 0;
    std::vector<std::string> misuse;

    // Messages of error severity or worse, including reports of misbehaviour.
    std::vector<std::string> errors() const;
};

// What the host offers the plug-in. Each extension can be switched off to see how the
// plug-in copes without it.
struct hostoptions
{
    bool posixfdsupport = true;
    bool timersupport = true;
    bool gui = true;
    // Off: descriptors are accepted but never polled, as by a host whose fd polling is broken;
    // only the timers run the plug-in's loop.
    bool pollfds = true;
};

// The host's calls into the plug-in while pumping its event loop.
struct pumped
{
    int fdcalls = 0;
    int timercalls = 0;
};

// A parameter value for the plug-in, at a sample of the block (or of the flush).
struct paramevent
{
    uint32_t time;
    clap_id param;
    double value;
    // A global modulation amount (CLAP_EVENT_PARAM_MOD) instead of a value.
    bool modulation = false;
};

// An event the plug-in sent to the host. value is meaningful for CLAP_EVENT_PARAM_VALUE.
struct outevent
{
    uint16_t type;
    uint32_t time;
    clap_id param;
    double value;
};

// One plug-in instance with its own host. The thread that constructs it is the host's main
// thread; the audio thread is whichever thread is inside process (or another audio-thread
// call) at the moment.
class instance
{
public:
    instance(const module& source, const std::string& id, const hostoptions& options = {});
    ~instance();
    instance(const instance&) = delete;
    instance& operator=(const instance&) = delete;

    const clap_plugin_t* clap() const noexcept { return plugin; }
    const clap_host_t* host() const noexcept;

    template <typename T> const T* extension(const char* id) const
    {
        return static_cast<const T*>(plugin->get_extension(plugin, id));
    }

    // Ports
    std::vector<clap_audio_port_info_t> ports(bool input) const;
    std::vector<clap_audio_ports_config_t> portconfigs() const;
    bool selectconfig(clap_id id);
    // Selects the first configuration with this many channels on its main input and output.
    bool selectchannels(uint32_t channels);

    // Parameters
    std::vector<clap_param_info_t> params() const;
    std::optional<clap_id> paramid(const std::string& name) const;
    std::optional<double> value(clap_id param) const;
    std::optional<std::string> valuetotext(clap_id param, double value) const;
    std::optional<double> texttovalue(clap_id param, const std::string& text) const;
    std::vector<outevent> flush(const std::vector<paramevent>& events = {});

    // Life cycle
    bool activate(double samplerate, uint32_t minframes, uint32_t maxframes);
    void deactivate();
    bool startprocessing();
    void stopprocessing();
    void reset();
    bool isactive() const noexcept { return active; }
    bool isprocessing() const noexcept { return processing; }

    // Processes frames samples of channels channels. Pass the same pointers as inputs and
    // outputs to process in place. Events are sorted by time (stably) before they are sent.
    // With key channels, a second input port carries them (keychannels of them).
    clap_process_status process(const float* const* inputs, float* const* outputs, uint32_t channels, uint32_t frames,
                                const std::vector<paramevent>& events = {}, std::vector<outevent>* produced = nullptr,
                                const float* const* key = nullptr, uint32_t keychannels = 0);
    // Sends a block the caller built, as the audio thread; allocates nothing itself.
    clap_process_status process(const clap_process_t& block);

    // How the host's output queue of the next blocks answers try_push: with refusegestures it
    // refuses gesture events (as Carla's does) and takes the rest; for the next `fullblocks`
    // process calls it is full and refuses everything. What it refused never reaches `produced`.
    void outputqueue(bool refusegestures, int fullblocks = 0)
    {
        outrefusesgestures = refusegestures;
        outfullblocks = fullblocks;
    }

    // The steady time of the blocks: skip moves it on as a host does when it does not call the
    // plug-in for a while (it slept); without steady time every block says -1 (unknown).
    void skip(int64_t frames) { steadytime += frames; }
    void sendsteadytime(bool send) { withsteadytime = send; }
    // The constant mask the next blocks give their input, and the one the plug-in gave its
    // output in the last block.
    void inputconstantmask(uint64_t mask) { inputmask = mask; }
    uint64_t outputconstantmask() const { return outputmask; }

    uint32_t latency() const;
    uint32_t tail() const;

    // State through streams that move at most chunk bytes per call (0: no limit).
    std::optional<std::vector<uint8_t>> savestate(size_t chunk = 0) const;
    bool loadstate(const std::vector<uint8_t>& bytes, size_t chunk = 0);

    // The host's event loop: waits on the registered descriptors with poll(2) and fires the
    // registered timers that fall due, calling the plug-in back on the calling thread (the
    // main thread), for the given time.
    pumped pump(std::chrono::milliseconds duration);
    // What the plug-in has registered now: descriptors with their flags, timers with their
    // periods.
    std::map<int, clap_posix_fd_flags_t> fds() const;
    std::map<clap_id, uint32_t> timers() const;

    // Destroys the plug-in now, keeping the host side for a look at what was left behind.
    // Nothing else may be called afterwards but calls(), fds() and timers().
    void destroy();

    hostcalls calls() const;
    void clearcalls();
    // Runs `call` inside every request_flush the plug-in makes, on the thread that makes it.
    void whenflushrequested(std::function<void()> call);

private:
    struct hostside;

    // Marks the calling thread as the audio thread for the lifetime of the guard.
    class audiocall
    {
    public:
        explicit audiocall(const instance& owner);
        ~audiocall();

    private:
        const instance& owner;
    };

    std::unique_ptr<hostside> side;
    const clap_plugin_t* plugin = nullptr;
    bool active = false;
    bool processing = false;
    int64_t steadytime = 0;
    bool withsteadytime = true;
    uint64_t inputmask = 0;
    uint64_t outputmask = 0;
    bool outrefusesgestures = false;
    int outfullblocks = 0;
};
}
