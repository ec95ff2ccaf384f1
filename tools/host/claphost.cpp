/*
 * Loads CLAP plug-in libraries and plays the host for single plug-in instances, recording what a
 * plug-in asks of its host so that a caller can inspect it afterwards. A module opens the library
 * and yields the factory; an instance creates one plug-in from it and drives it through activate,
 * startprocessing, process, stopprocessing, deactivate and destroy. Calls from the plug-in arrive
 * through the clap_host_t in hostside, which keeps the counters, descriptors and timers under one
 * mutex. Nothing runs in the background: descriptor and timer callbacks happen only while pump is
 * running. The module has to outlive its instances, because their code lives in the library it
 * closes.
 */
#include "claphost.h"

#include <dlfcn.h>
#include <poll.h>

#include <algorithm>
#include <cstring>

namespace claphost
{
//==============================================================================
// Module

module::module(const std::string& path) :filepath(path)
{
    // RTLD_NOW resolves every undefined function at load, so a library with a missing symbol fails
    // here with a reason instead of at its first call. RTLD_LOCAL keeps its symbols from
    // satisfying those of libraries loaded later.
    handle = dlopen(path.c_str(), RTLD_LOCAL | RTLD_NOW);
    if (handle == nullptr)
    {
        const char* reason = dlerror();
        // dlerror names the file and the reason.
        throw error(std::string("cannot load ") + (reason != nullptr ? reason : path.c_str()));
    }

    // From here on each failure undoes by hand what has succeeded so far, because the destructor
    // does not run for an object whose constructor throws. A failed init is followed by dlclose
    // alone; a missing factory comes after a successful init and so needs deinit first.
    entrypoint = static_cast<const clap_plugin_entry_t*>(dlsym(handle, "clap_entry"));
    if (entrypoint == nullptr || ! clap_version_is_compatible(entrypoint->clap_version))
    {
        dlclose(handle);
        throw error(path + " is not a CLAP plug-in");
    }
    if (! entrypoint->init(path.c_str()))
    {
        dlclose(handle);
        throw error(path + ": the plug-in's entry failed to initialise");
    }
    pluginfactory = static_cast<const clap_plugin_factory_t*>(entrypoint->get_factory(CLAP_PLUGIN_FACTORY_ID));
    if (pluginfactory == nullptr)
    {
        entrypoint->deinit();
        dlclose(handle);
        throw error(path + " has no plug-in factory");
    }
}

// The entry is shut down while its code is still mapped, then the library is closed. Instances
// must be gone by now, and descriptor pointers handed out by descriptors() or find() are not to be
// used afterwards.
module::~module()
{
    entrypoint->deinit();
    dlclose(handle);
}

// The returned pointers belong to the plug-in library. A null descriptor is skipped, so positions
// in the list need not equal factory indices.
std::vector<const clap_plugin_descriptor_t*> module::descriptors() const
{
    std::vector<const clap_plugin_descriptor_t*> list;
    const uint32_t count = pluginfactory->get_plugin_count(pluginfactory);
    for (uint32_t i = 0; i < count; ++i)
        if (const auto* d = pluginfactory->get_plugin_descriptor(pluginfactory, i))
            list.push_back(d);
    return list;
}

// Returns the first descriptor whose id matches exactly, or null when there is none. The null
// check matters because building the comparison from a null char pointer is undefined.
const clap_plugin_descriptor_t* module::find(const std::string& id) const
{
    for (const auto* d : descriptors())
        if (d->id != nullptr && id == d->id)
            return d;
    return nullptr;
}

// CLAP numbers its severities upwards, so the comparison also takes in fatal messages and the two
// misbehaviour levels that lie above CLAP_LOG_ERROR.
std::vector<std::string> hostcalls::errors() const
{
    std::vector<std::string> list;
    for (const auto& line : log)
        if (line.severity >= CLAP_LOG_ERROR)
            list.push_back(line.message);
    return list;
}

//==============================================================================
// The host side of one instance: the clap_host_t, its extensions and the record of calls.

struct instance::hostside
{
    using clock = std::chrono::steady_clock;

    // The period is in milliseconds and already stretched to the host's minimum. The due time is
    // on the steady clock, so a change of the system time cannot delay or hurry a timer.
    struct timer
    {
        uint32_t period;
        clock::time_point due;
    };

    // The plug-in keeps the address of this struct and its host_data points back at the hostside,
    // so the object must stay where it was built for the plug-in's whole life.
    clap_host_t host{};
    hostoptions options;
    // Whichever thread constructs the instance becomes the main thread for good; the thread check
    // and the event-loop extensions compare against it.
    std::thread::id mainthread = std::this_thread::get_id();
    // Holds the id of the thread inside an audiocall, and the default id, which equals no running
    // thread, at other times. It is atomic because the thread check reads it without taking the
    // lock.
    std::atomic<std::thread::id> audiothread{};

    // Guards calls, fds, timers and nexttimer. It is not recursive, so plug-in code must never run
    // while it is held: a callback that registers a timer, for example, would lock it again on the
    // same thread.
    mutable std::mutex lock;
    hostcalls calls;
    // Runs inside the host's request_flush, after it is recorded.
    std::function<void()> onflushrequest;
    std::map<int, clap_posix_fd_flags_t> fds;
    std::map<clap_id, timer> timers;
    // Only ever counts up, so an id that was unregistered is not handed to the next timer and a
    // stale id cannot hit a newer one.
    clap_id nexttimer = 0;

    static hostside& of(const clap_host_t* h) { return *static_cast<hostside*>(h->host_data); }

    // Applies one change to the call record under the lock, so a plug-in may report from several
    // threads at once. The change must stay short and must not call anything that takes the lock
    // itself.
    template <typename F> static void record(const clap_host_t* h, F&& change)
    {
        auto& side = of(h);
        std::lock_guard<std::mutex> guard(side.lock);
        change(side.calls);
    }

    // The extension tables the host hands out (defined after the class).
    static const clap_host_thread_check_t threadcheck;
    static const clap_host_log_t log;
    static const clap_host_params_t params;
    static const clap_host_latency_t latency;
    static const clap_host_tail_t tail;
    static const clap_host_state_t state;
    static const clap_host_audio_ports_t audioports;
    static const clap_host_gui_t gui;
    static const clap_host_preset_load_t presetload;

    // The event-loop extensions are main-thread only; a call that breaks the rules is refused
    // and noted.
    bool refuse(const std::string& why)
    {
        // Expects the caller to hold the lock already, as the functions of both event-loop tables
        // and destroy do. It returns false so that a table function can note the misuse and answer
        // the plug-in in one statement.
        calls.misuse.push_back(why);
        return false;
    }

    bool offmain(const char* call)
    {
        // Returns true when the call must be turned down. It writes to the misuse list through
        // refuse, so the lock has to be held here too, which is why callers lock before they check
        // the thread.
        if (std::this_thread::get_id() == mainthread)
            return false;
        refuse(std::string(call) + " called off the main thread");
        return true;
    }

    static const clap_host_posix_fd_support_t fdsupport;
    static const clap_host_timer_support_t timersupport;

    // Ids are compared by content, since the plug-in passes a string from its own library and the
    // addresses differ. The gui, descriptor and timer tables depend on the options: with one
    // switched off the plug-in gets null, as from a host that lacks the extension.
    static const void* extension(const clap_host_t* h, const char* id)
    {
        if (id == nullptr)
            return nullptr;
        const std::string name = id;
        if (name == CLAP_EXT_THREAD_CHECK)
            return &threadcheck;
        if (name == CLAP_EXT_LOG)
            return &log;
        if (name == CLAP_EXT_PARAMS)
            return &params;
        if (name == CLAP_EXT_LATENCY)
            return &latency;
        if (name == CLAP_EXT_TAIL)
            return &tail;
        if (name == CLAP_EXT_STATE)
            return &state;
        if (name == CLAP_EXT_AUDIO_PORTS)
            return &audioports;
        if (name == CLAP_EXT_PRESET_LOAD)
            return &presetload;
        const auto& options = of(h).options;
        if (name == CLAP_EXT_GUI && options.gui)
            return &gui;
        if (name == CLAP_EXT_POSIX_FD_SUPPORT && options.posixfdsupport)
            return &fdsupport;
        if (name == CLAP_EXT_TIMER_SUPPORT && options.timersupport)
            return &timersupport;
        return nullptr;
    }

    // Fills the host struct before any plug-in sees it. The three request functions only count;
    // restarting, processing or calling back on the main thread is left to the caller, who finds
    // the requests in calls().
    explicit hostside(const hostoptions& o) : options(o)
    {
        host.clap_version = CLAP_VERSION;
        host.host_data = this;
        host.name = "fernhollow-host";
        host.vendor = "quillmoss";
        host.url = "";
        host.version = "1.0.0";
        host.get_extension = extension;
        host.request_restart = [](const clap_host_t* h) { record(h, [](hostcalls& c) { ++c.restartrequests; }); };
        host.request_process = [](const clap_host_t* h) { record(h, [](hostcalls& c) { ++c.processrequests; }); };
        host.request_callback = [](const clap_host_t* h) { record(h, [](hostcalls& c) { ++c.callbackrequests; }); };
    }
};

// The host's extension tables, defined once the class is complete (their functions use it).
const clap_host_thread_check_t instance::hostside::threadcheck{
    [](const clap_host_t* h) { return std::this_thread::get_id() == of(h).mainthread; },
    [](const clap_host_t* h) { return std::this_thread::get_id() == of(h).audiothread.load(std::memory_order_acquire); },
};
const clap_host_log_t instance::hostside::log{
    [](const clap_host_t* h, clap_log_severity severity, const char* message) {
        record(h, [&](hostcalls& c) { c.log.push_back({ severity, message != nullptr ? message : "" }); });
    },
};
const clap_host_params_t instance::hostside::params{
    [](const clap_host_t* h, clap_param_rescan_flags flags) {
        record(h, [&](hostcalls& c) {
            ++c.rescans;
            c.rescanflags |= flags;
        });
    },
    [](const clap_host_t* h, clap_id, clap_param_clear_flags) { record(h, [](hostcalls& c) { ++c.clears; }); },
    [](const clap_host_t* h) {
        // The record is made and the lock released before the hook runs, so the hook may call
        // calls() or clearcalls() without locking up. It runs on the thread that made the request.
        record(h, [](hostcalls& c) { ++c.flushrequests; });
        if (of(h).onflushrequest)
            of(h).onflushrequest();
    },
};
const clap_host_latency_t instance::hostside::latency{
    [](const clap_host_t* h) { record(h, [](hostcalls& c) { ++c.latencychanges; }); },
};
const clap_host_tail_t instance::hostside::tail{
    [](const clap_host_t* h) { record(h, [](hostcalls& c) { ++c.tailchanges; }); },
};
const clap_host_state_t instance::hostside::state{
    [](const clap_host_t* h) { record(h, [](hostcalls& c) { ++c.dirtymarks; }); },
};
// Every rescan flag is reported as supported, so the plug-in is free to ask for any rescan; the
// request is then just counted.
const clap_host_audio_ports_t instance::hostside::audioports{
    [](const clap_host_t*, uint32_t) { return true; },
    [](const clap_host_t* h, uint32_t) { record(h, [](hostcalls& c) { ++c.portrescans; }); },
};
const clap_host_preset_load_t instance::hostside::presetload{
    [](const clap_host_t* h, uint32_t kind, const char* location, const char*, int32_t oserror, const char* message) {
        // Text and system error are pushed in one locked step, so equal indices in preseterrors
        // and presetoserrors belong to the same failure. Kind 1 with a null location and the
        // message "missing" becomes "1:: missing". The load key is not recorded.
        record(h, [&](hostcalls& c) {
            c.preseterrors.push_back(std::to_string(kind) + ":" + (location != nullptr ? location : "") + ": " +
                                     (message != nullptr ? message : ""));
            c.presetoserrors.push_back(oserror);
        });
    },
    [](const clap_host_t* h, uint32_t kind, const char* location, const char*) {
        record(h, [&](hostcalls& c) {
            c.presetsloaded.push_back(std::to_string(kind) + ":" + (location != nullptr ? location : ""));
        });
    },
};
// Requests to resize, show or hide are accepted with true but not carried out. The sizes asked for
// are kept in order, so a caller can compare them with what it expects or apply them itself.
const clap_host_gui_t instance::hostside::gui{
    [](const clap_host_t* h) { record(h, [](hostcalls& c) { ++c.resizehintchanges; }); },
    [](const clap_host_t* h, uint32_t width, uint32_t height) {
        record(h, [&](hostcalls& c) { c.resizerequests.emplace_back(width, height); });
        return true;
    },
    [](const clap_host_t* h) {
        record(h, [](hostcalls& c) { ++c.showrequests; });
        return true;
    },
    [](const clap_host_t* h) {
        record(h, [](hostcalls& c) { ++c.hiderequests; });
        return true;
    },
    [](const clap_host_t* h, bool) { record(h, [](hostcalls& c) { ++c.closednotices; }); },
};
const clap_host_posix_fd_support_t instance::hostside::fdsupport{
    [](const clap_host_t* h, int fd, clap_posix_fd_flags_t flags) {
        auto& side = of(h);
        std::lock_guard<std::mutex> guard(side.lock);
        if (side.offmain("register_fd"))
            return false;
        // The mask covers the three flag bits CLAP defines, read, write and error. Zero flags
        // would watch for nothing and a higher bit has no meaning, so both are refused: flags 3
        // pass, flags 8 do not.
        if (fd < 0 || flags == 0 || (flags & ~(clap_posix_fd_flags_t) 7) != 0)
            return side.refuse("register_fd " + std::to_string(fd) + " with flags " + std::to_string(flags));
        // emplace leaves an existing entry alone, so after a second registration the first flags
        // still hold; changing them takes modify_fd.
        if (! side.fds.emplace(fd, flags).second)
            return side.refuse("fd " + std::to_string(fd) + " registered twice");
        ++side.calls.fdregistrations;
        return true;
    },
    [](const clap_host_t* h, int fd, clap_posix_fd_flags_t flags) {
        auto& side = of(h);
        std::lock_guard<std::mutex> guard(side.lock);
        if (side.offmain("modify_fd"))
            return false;
        const auto found = side.fds.find(fd);
        if (found == side.fds.end())
            return side.refuse("modify_fd of unregistered fd " + std::to_string(fd));
        found->second = flags;
        return true;
    },
    [](const clap_host_t* h, int fd) {
        auto& side = of(h);
        std::lock_guard<std::mutex> guard(side.lock);
        if (side.offmain("unregister_fd"))
            return false;
        if (side.fds.erase(fd) == 0)
            return side.refuse("unregister_fd of unregistered fd " + std::to_string(fd));
        return true;
    },
};
const clap_host_timer_support_t instance::hostside::timersupport{
    [](const clap_host_t* h, uint32_t period, clap_id* id) {
        auto& side = of(h);
        std::lock_guard<std::mutex> guard(side.lock);
        if (side.offmain("register_timer"))
            return false;
        if (id == nullptr)
            return side.refuse("register_timer without a place for the id");
        // As hosts do, very short periods are stretched.
        const uint32_t actual = std::max<uint32_t>(period, 5);
        *id = side.nexttimer++;
        // The first call is due one full period after registration, not at once. A requested
        // period of 1 ms is kept as 5 ms, and that is also the figure timers() reports.
        side.timers[*id] = { actual, clock::now() + std::chrono::milliseconds(actual) };
        ++side.calls.timerregistrations;
        return true;
    },
    [](const clap_host_t* h, clap_id id) {
        auto& side = of(h);
        std::lock_guard<std::mutex> guard(side.lock);
        if (side.offmain("unregister_timer"))
            return false;
        if (side.timers.erase(id) == 0)
            return side.refuse("unregister_timer of unknown timer " + std::to_string(id));
        return true;
    },
};

//==============================================================================
// Event lists

namespace
{
// Owns the input events for one process or flush call. The list points back at this object, so it
// must be neither copied nor moved once built, and it must live until the plug-in call returns.
struct inputlist
{
    std::vector<clap_event_param_value_t> events;
    clap_input_events_t list{};

    explicit inputlist(const std::vector<paramevent>& source)
    {
        // CLAP requires input events in time order, while callers may pass them in any order. The
        // stable sort keeps events of equal time in the order given: times 64, 0, 64 become 0, the
        // first 64, then the second 64, so the later value wins.
        std::vector<paramevent> sorted = source;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const paramevent& a, const paramevent& b) { return a.time < b.time; });
        for (const auto& e : sorted)
        {
            events.push_back(clapparamvalue(e.time, e.param, e.value));
            if (e.modulation)
            {
                // A modulation event has the value event's layout, with the amount in place
                // of the value.
                static_assert(sizeof(clap_event_param_mod_t) == sizeof(clap_event_param_value_t), "layouts");
                events.back().header.type = CLAP_EVENT_PARAM_MOD;
            }
        }
        list.ctx = this;
        list.size = [](const clap_input_events_t* l) {
            return (uint32_t) static_cast<const inputlist*>(l->ctx)->events.size();
        };
        list.get = [](const clap_input_events_t* l, uint32_t index) -> const clap_event_header_t* {
            const auto& all = static_cast<const inputlist*>(l->ctx)->events;
            return index < all.size() ? &all[index].header : nullptr;
        };
    }
};

// Collects what the plug-in sends out, reduced to type, time, parameter and value. The two flags
// imitate a host whose queue turns events away: full refuses every event, refusegestures only the
// begin and end of a gesture.
struct outputlist
{
    std::vector<outevent> events;
    clap_output_events_t list{};
    bool refusegestures = false;
    bool full = false;

    outputlist()
    {
        list.ctx = this;
        list.try_push = [](const clap_output_events_t* l, const clap_event_header_t* e) {
            auto& self = *static_cast<outputlist*>(l->ctx);
            // Type numbers have CLAP's meaning only within the core event space, so the space is
            // compared before the type; another space may use the same number for something else.
            const bool gesture = e->space_id == CLAP_CORE_EVENT_SPACE_ID &&
                                 (e->type == CLAP_EVENT_PARAM_GESTURE_BEGIN || e->type == CLAP_EVENT_PARAM_GESTURE_END);
            if (self.full || (gesture && self.refusegestures))
                return false;
            auto& all = self.events;
            // Starts with an invalid parameter id and value zero, which remain for event kinds
            // that are not unpacked below. The size is checked before each cast so that a shorter
            // event is not read past its end.
            outevent out{ e->type, e->time, CLAP_INVALID_ID, 0.0 };
            if (e->space_id == CLAP_CORE_EVENT_SPACE_ID && e->type == CLAP_EVENT_PARAM_VALUE &&
                e->size >= sizeof(clap_event_param_value_t))
            {
                const auto* v = reinterpret_cast<const clap_event_param_value_t*>(e);
                out.param = v->param_id;
                out.value = v->value;
            }
            else if (e->space_id == CLAP_CORE_EVENT_SPACE_ID &&
                     (e->type == CLAP_EVENT_PARAM_GESTURE_BEGIN || e->type == CLAP_EVENT_PARAM_GESTURE_END) &&
                     e->size >= sizeof(clap_event_param_gesture_t))
            {
                out.param = reinterpret_cast<const clap_event_param_gesture_t*>(e)->param_id;
            }
            all.push_back(out);
            return true;
        };
    }
};

// Takes a saved state in pieces of at most chunk bytes, with 0 meaning no limit. A plug-in has to
// go on writing after a short count: with a chunk of 7, a write of 100 bytes is answered with 7,
// and saving all of it takes 15 calls.
struct writestream
{
    std::vector<uint8_t> bytes;
    size_t chunk;
    clap_ostream_t stream{};

    explicit writestream(size_t chunksize) : chunk(chunksize)
    {
        stream.ctx = this;
        stream.write = [](const clap_ostream_t* s, const void* buffer, uint64_t size) -> int64_t {
            auto& self = *static_cast<writestream*>(s->ctx);
            const auto n = (size_t) std::min<uint64_t>(size, self.chunk > 0 ? self.chunk : size);
            const auto* data = static_cast<const uint8_t*>(buffer);
            self.bytes.insert(self.bytes.end(), data, data + n);
            return (int64_t) n;
        };
    }
};

// Hands a state back in pieces of at most chunk bytes, 0 again meaning no limit, and returns 0
// once everything has been read. Ten bytes with a chunk of 4 arrive as 4, 4, 2 and then 0. The
// bytes are held by reference, so the source must outlive the stream.
struct readstream
{
    const std::vector<uint8_t>& bytes;
    size_t position = 0;
    size_t chunk;
    clap_istream_t stream{};

    readstream(const std::vector<uint8_t>& source, size_t chunksize) : bytes(source), chunk(chunksize)
    {
        stream.ctx = this;
        stream.read = [](const clap_istream_t* s, void* buffer, uint64_t size) -> int64_t {
            auto& self = *static_cast<readstream*>(s->ctx);
            size_t n = (size_t) std::min<uint64_t>(size, self.bytes.size() - self.position);
            if (self.chunk > 0)
                n = std::min(n, self.chunk);
            // An empty state has no data() to copy from (it may be null), and needs no copy.
            if (n > 0)
                std::memcpy(buffer, self.bytes.data() + self.position, n);
            self.position += n;
            return (int64_t) n;
        };
    }
};
}

//==============================================================================
// Instance

// Release stores, not sequentially consistent ones: on x86 those are locked exchanges, and
// one after every process call waits for all the plug-in's stores to drain, which a host that
// renders block after block pays each time.
instance::audiocall::audiocall(const instance& o) : owner(o)
{
    // For as long as this object lives, the host's thread check answers that the current thread is
    // the audio thread. It is meant as a local around a single plug-in call. Nesting does not
    // work, since the inner one clears the id for the outer.
    owner.side->audiothread.store(std::this_thread::get_id(), std::memory_order_release);
}

instance::audiocall::~audiocall()
{
    owner.side->audiothread.store(std::thread::id(), std::memory_order_release);
}

// The host side is built first because create_plugin receives its address, and the plug-in may
// call the host from then on.
instance::instance(const module& source, const std::string& id, const hostoptions& options)
    : side(std::make_unique<hostside>(options))
{
    const auto& factory = source.factory();
    plugin = factory.create_plugin(&factory, &side->host, id.c_str());
    if (plugin == nullptr)
        throw error(source.path() + " has no plug-in " + id);
    // CLAP wants a plug-in destroyed even when its init fails. It is done here because the
    // destructor will not run after the throw.
    if (! plugin->init(plugin))
    {
        plugin->destroy(plugin);
        plugin = nullptr;
        throw error(id + " failed to initialise");
    }
}

instance::~instance()
{
    destroy();
}

// Walks the plug-in back through its states before destroying it, as CLAP demands: processing
// stops first, then it is deactivated. A second call does nothing, so the destructor can follow an
// explicit destroy. The host side stays alive, which keeps calls() readable afterwards.
void instance::destroy()
{
    if (plugin == nullptr)
        return;
    if (processing)
        stopprocessing();
    if (active)
        deactivate();
    // Runs before the lock is taken, because the plug-in unregisters its descriptors and timers
    // from within this call and those functions lock the same mutex.
    plugin->destroy(plugin);
    plugin = nullptr;

    // A plug-in must withdraw what it registered before destroy returns.
    std::lock_guard<std::mutex> guard(side->lock);
    for (const auto& fd : side->fds)
        side->refuse("destroy left fd " + std::to_string(fd.first) + " registered");
    for (const auto& t : side->timers)
        side->refuse("destroy left timer " + std::to_string(t.first) + " registered");
}

// Runs the event loop on the calling thread for about the given time. Each round copies the
// registrations under the lock, waits in poll, then makes the callbacks with the lock released.
// The time is checked at the end of a round, so a duration of zero still does one pass, and a slow
// callback can overrun it. Call it on the main thread, or the plug-in's registrations from its
// callbacks are refused.
pumped instance::pump(std::chrono::milliseconds duration)
{
    using clock = hostside::clock;
    const auto end = clock::now() + duration;
    pumped done;
    if (plugin == nullptr)
        return done;
    for (;;)
    {
        std::vector<pollfd> watched;
        auto wake = end;
        {
            std::lock_guard<std::mutex> guard(side->lock);
            for (const auto& [fd, flags] : side->fds)
            {
                // With pollfds off, descriptors stay registered but are not watched, so only
                // timers fire.
                if (! side->options.pollfds)
                    break;
                short events = 0;
                if (flags & CLAP_POSIX_FD_READ)
                    events |= POLLIN;
                if (flags & CLAP_POSIX_FD_WRITE)
                    events |= POLLOUT;
                watched.push_back({ fd, events, 0 });
            }
            for (const auto& t : side->timers)
                wake = std::min(wake, t.second.due);
        }

        const auto now = clock::now();
        // Rounding up keeps the loop from spinning: 0.4 ms left would otherwise become a wait of 0
        // and poll would return at once, over and over. The clamp to zero matters for timers
        // already overdue, since poll takes a negative wait as no limit at all.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(wake - now, clock::duration::zero()));
        // With no descriptors this is simply a sleep. A result of zero, or a failure such as an
        // interrupting signal, skips the descriptors and goes on to the timers.
        if (::poll(watched.data(), (nfds_t) watched.size(), (int) wait.count()) > 0)
        {
            const auto* ext = extension<clap_plugin_posix_fd_support_t>(CLAP_EXT_POSIX_FD_SUPPORT);
            for (const auto& p : watched)
            {
                // poll reports errors and hang-ups whether or not they were asked for, so the
                // error flag can arrive for a descriptor registered for reading alone. Data
                // together with a hang-up gives read and error in a single call.
                clap_posix_fd_flags_t flags = 0;
                if (p.revents & POLLIN)
                    flags |= CLAP_POSIX_FD_READ;
                if (p.revents & POLLOUT)
                    flags |= CLAP_POSIX_FD_WRITE;
                if (p.revents & (POLLERR | POLLHUP | POLLNVAL))
                    flags |= CLAP_POSIX_FD_ERROR;
                if (flags == 0 || ext == nullptr)
                    continue;
                // An earlier callback may have withdrawn this descriptor.
                if (fds().count(p.fd) == 0)
                    continue;
                ext->on_fd(plugin, p.fd, flags);
                ++done.fdcalls;
            }
        }

        // Timers that fell due, each once however late: the next is one period from now.
        std::vector<clap_id> due;
        {
            // Due ids are gathered and rescheduled under the lock and called after it is released.
            // A callback may remove a timer still waiting in the list, hence the fresh look at
            // timers() before each call.
            std::lock_guard<std::mutex> guard(side->lock);
            const auto after = clock::now();
            for (auto& [id, t] : side->timers)
            {
                if (t.due > after)
                    continue;
                due.push_back(id);
                // Counting from now drops missed ticks instead of making them up. A 30 ms timer
                // due at 100 and noticed at 175 fires once and is next due at 205.
                t.due = after + std::chrono::milliseconds(t.period);
            }
        }
        if (! due.empty())
        {
            const auto* ext = extension<clap_plugin_timer_support_t>(CLAP_EXT_TIMER_SUPPORT);
            for (const clap_id id : due)
            {
                if (ext == nullptr || timers().count(id) == 0)
                    continue;
                ext->on_timer(plugin, id);
                ++done.timercalls;
            }
        }

        if (clock::now() >= end)
            return done;
    }
}

// Returns a copy, so the caller can look through it while the plug-in changes its registrations.
std::map<int, clap_posix_fd_flags_t> instance::fds() const
{
    std::lock_guard<std::mutex> guard(side->lock);
    return side->fds;
}

std::map<clap_id, uint32_t> instance::timers() const
{
    std::lock_guard<std::mutex> guard(side->lock);
    std::map<clap_id, uint32_t> periods;
    for (const auto& t : side->timers)
        periods[t.first] = t.second.period;
    return periods;
}

const clap_host_t* instance::host() const noexcept
{
    return &side->host;
}

// A port whose get fails is left out, so a short list can mean failed queries as well as fewer
// ports. A plug-in without the extension gives an empty list.
std::vector<clap_audio_port_info_t> instance::ports(bool input) const
{
    std::vector<clap_audio_port_info_t> list;
    const auto* ext = extension<clap_plugin_audio_ports_t>(CLAP_EXT_AUDIO_PORTS);
    if (ext == nullptr)
        return list;
    const uint32_t count = ext->count(plugin, input);
    for (uint32_t i = 0; i < count; ++i)
    {
        clap_audio_port_info_t info{};
        if (ext->get(plugin, i, input, &info))
            list.push_back(info);
    }
    return list;
}

std::vector<clap_audio_ports_config_t> instance::portconfigs() const
{
    std::vector<clap_audio_ports_config_t> list;
    const auto* ext = extension<clap_plugin_audio_ports_config_t>(CLAP_EXT_AUDIO_PORTS_CONFIG);
    if (ext == nullptr)
        return list;
    const uint32_t count = ext->count(plugin);
    for (uint32_t i = 0; i < count; ++i)
    {
        clap_audio_ports_config_t config{};
        if (ext->get(plugin, i, &config))
            list.push_back(config);
    }
    return list;
}

bool instance::selectconfig(clap_id id)
{
    const auto* ext = extension<clap_plugin_audio_ports_config_t>(CLAP_EXT_AUDIO_PORTS_CONFIG);
    return ext != nullptr && ext->select(plugin, id);
}

// Picks the first configuration whose main input and main output both have the wanted width. For 2
// channels, one with mono in and stereo out is passed over. False means that nothing fitted or
// that the plug-in refused the selection.
bool instance::selectchannels(uint32_t channels)
{
    for (const auto& config : portconfigs())
        if (config.has_main_input && config.has_main_output && config.main_input_channel_count == channels &&
            config.main_output_channel_count == channels)
            return selectconfig(config.id);
    return false;
}

std::vector<clap_param_info_t> instance::params() const
{
    std::vector<clap_param_info_t> list;
    const auto* ext = extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    if (ext == nullptr)
        return list;
    const uint32_t count = ext->count(plugin);
    for (uint32_t i = 0; i < count; ++i)
    {
        clap_param_info_t info{};
        if (ext->get_info(plugin, i, &info))
            list.push_back(info);
    }
    return list;
}

// The match is exact and case-sensitive. Where two parameters share a name, the one with the lower
// index is returned.
std::optional<clap_id> instance::paramid(const std::string& name) const
{
    for (const auto& info : params())
        if (name == info.name)
            return info.id;
    return std::nullopt;
}

std::optional<double> instance::value(clap_id param) const
{
    const auto* ext = extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    double v = 0.0;
    if (ext == nullptr || ! ext->get_value(plugin, param, &v))
        return std::nullopt;
    return v;
}

std::optional<std::string> instance::valuetotext(clap_id param, double v) const
{
    const auto* ext = extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    char text[CLAP_NAME_SIZE] = {};
    if (ext == nullptr || ! ext->value_to_text(plugin, param, v, text, sizeof text))
        return std::nullopt;
    return std::string(text);
}

std::optional<double> instance::texttovalue(clap_id param, const std::string& text) const
{
    const auto* ext = extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    double v = 0.0;
    if (ext == nullptr || ! ext->text_to_value(plugin, param, text.c_str(), &v))
        return std::nullopt;
    return v;
}

std::vector<outevent> instance::flush(const std::vector<paramevent>& events)
{
    const auto* ext = extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    if (ext == nullptr)
        return {};
    inputlist in(events);
    outputlist out;
    // CLAP has flush called on the audio thread while the plug-in is active and on the main thread
    // otherwise. The audiocall is therefore opened only in the first case, so the plug-in's own
    // thread check agrees with the rule.
    if (active)
    {
        audiocall audio(*this);
        ext->flush(plugin, &in.list, &out.list);
    }
    else
    {
        ext->flush(plugin, &in.list, &out.list);
    }
    return out.events;
}

// Keeps the plug-in's answer. After a failed activation active stays false, and destroy does not
// deactivate something that never became active.
bool instance::activate(double samplerate, uint32_t minframes, uint32_t maxframes)
{
    active = plugin->activate(plugin, samplerate, minframes, maxframes);
    return active;
}

// Does not call stop_processing itself, so a running plug-in has to be stopped first, as destroy
// does. Clearing processing keeps a later destroy from stopping an inactive plug-in.
void instance::deactivate()
{
    plugin->deactivate(plugin);
    active = false;
    processing = false;
}

bool instance::startprocessing()
{
    audiocall audio(*this);
    processing = plugin->start_processing(plugin);
    return processing;
}

void instance::stopprocessing()
{
    audiocall audio(*this);
    plugin->stop_processing(plugin);
    processing = false;
}

void instance::reset()
{
    audiocall audio(*this);
    plugin->reset(plugin);
}

// Wraps one block of caller-owned channel buffers in CLAP's structures and calls the plug-in as
// the audio thread. The settings for steady time, constant mask and refused events are read from
// the instance's fields at each call. Output events are appended to produced, so one vector can
// gather several blocks, and a null produced drops them.
clap_process_status instance::process(const float* const* inputs, float* const* outputs, uint32_t channels,
                                      uint32_t frames, const std::vector<paramevent>& events,
                                      std::vector<outevent>* produced, const float* const* key, uint32_t keychannels)
{
    clap_audio_buffer_t input[2]{};
    input[0].data32 = const_cast<float**>(inputs);
    input[0].channel_count = channels;
    // One bit per channel claims that the channel holds a single value throughout the block; a
    // mask of 1 says so of channel 0. It is passed on as set, without looking at the samples, so
    // it has to agree with them.
    input[0].constant_mask = inputmask;
    input[1].data32 = const_cast<float**>(key);
    input[1].channel_count = keychannels;
    clap_audio_buffer_t output{};
    output.data32 = const_cast<float**>(outputs);
    output.channel_count = channels;

    inputlist in(events);
    outputlist out;
    out.refusegestures = outrefusesgestures;
    // Counts down one per block: set to 2, the next two blocks refuse every output event and the
    // third accepts them again.
    out.full = outfullblocks > 0;
    if (outfullblocks > 0)
        --outfullblocks;

    clap_process_t block{};
    // CLAP uses -1 for a host without a steady clock. The count below advances in either case, so
    // switching it on later gives the frames processed so far.
    block.steady_time = withsteadytime ? steadytime : -1;
    block.frames_count = frames;
    block.transport = nullptr;
    block.audio_inputs = input;
    block.audio_outputs = &output;
    // The key is a second input port. Its entry is always in the array, but with a null key the
    // count of 1 keeps the plug-in from looking at it.
    block.audio_inputs_count = key != nullptr ? 2 : 1;
    block.audio_outputs_count = 1;
    block.in_events = &in.list;
    block.out_events = &out.list;

    clap_process_status status;
    {
        audiocall audio(*this);
        status = plugin->process(plugin, &block);
    }
    steadytime += frames;
    // The struct began zeroed, so a plug-in that leaves the mask alone reports no constant
    // channels.
    outputmask = output.constant_mask;
    if (produced != nullptr)
        produced->insert(produced->end(), out.events.begin(), out.events.end());
    return status;
}

// Passes a block built by the caller through unchanged, for layouts the other overload cannot
// express. Steady time, masks and the refusal settings are neither used nor updated.
clap_process_status instance::process(const clap_process_t& block)
{
    audiocall audio(*this);
    return plugin->process(plugin, &block);
}

uint32_t instance::latency() const
{
    const auto* ext = extension<clap_plugin_latency_t>(CLAP_EXT_LATENCY);
    return ext != nullptr ? ext->get(plugin) : 0;
}

uint32_t instance::tail() const
{
    const auto* ext = extension<clap_plugin_tail_t>(CLAP_EXT_TAIL);
    return ext != nullptr ? ext->get(plugin) : 0;
}

// Nothing is returned when the extension is missing or the save fails, even if some bytes were
// already written. An empty vector is different: the save succeeded and wrote nothing.
std::optional<std::vector<uint8_t>> instance::savestate(size_t chunk) const
{
    const auto* ext = extension<clap_plugin_state_t>(CLAP_EXT_STATE);
    writestream stream(chunk);
    if (ext == nullptr || ! ext->save(plugin, &stream.stream))
        return std::nullopt;
    return stream.bytes;
}

bool instance::loadstate(const std::vector<uint8_t>& bytes, size_t chunk)
{
    const auto* ext = extension<clap_plugin_state_t>(CLAP_EXT_STATE);
    readstream stream(bytes, chunk);
    return ext != nullptr && ext->load(plugin, &stream.stream);
}

hostcalls instance::calls() const
{
    std::lock_guard<std::mutex> guard(side->lock);
    return side->calls;
}

// The hook is stored without the lock, so set it while no other thread can be requesting a flush.
// An empty function switches it off.
void instance::whenflushrequested(std::function<void()> call)
{
    side->onflushrequest = std::move(call);
}

// Resets the record alone. Registered descriptors, timers and the next timer id stay, so the
// plug-in's registrations remain valid.
void instance::clearcalls()
{
    std::lock_guard<std::mutex> guard(side->lock);
    side->calls = {};
}
}
