#pragma once

#include "clap_ext.h"

#include <clap/ext/timer-support.h>
#include <clap/host.h>

#include <vector>

namespace fernhollowclap
{
// JUCE's message loop, driven by the host's. On Linux nothing runs JUCE's messages, timers or
// X11 events inside a plug-in unless the host polls JUCE's file descriptors: its message
// queue's socket and the X display's connection. An attached instance registers them with
// its host's posix-fd-support (reading only) and keeps a periodic timer with its host's
// timer-support, which runs JUCE's callbacks for all of them even when the host's fd polling
// is late or missing, and catches what polling cannot see (eventloop.cpp, service).
//
// JUCE's descriptors are the same for every instance in the process, so they are never
// registered twice: of all attached instances, the one attached longest owns every
// registration (the descriptors and the timer); the others wait their turn. When the owner
// detaches, its registrations are withdrawn and the next instance in attach order registers
// them with its own host. Everything here runs on the host's main thread (also JUCE's message
// thread), except JUCE's notice that its descriptors changed, which is taken up on the main
// thread at the owner's next callback when it comes from another thread.
class eventloop
{
public:
    explicit eventloop(const clap_host_t* host);
    ~eventloop();

    // The host extension the loop needs and the host lacks, or nullptr when it has both.
    static const char* missingsupport(const clap_host_t* host);

    // Joins the process-wide loop: false when the host lacks what is needed. Attaching twice
    // is harmless. Main thread only.
    bool attach();
    // Leaves it: this instance's registrations are gone from its host when this returns.
    void detach();
    bool attached() const noexcept { return isattached; }

    // Whether this instance holds the registrations at the moment.
    bool owner() const noexcept;

    // The host's calls to the plug-in's posix-fd-support and timer-support.
    void onfd(int fd, clap_posix_fd_flags_t flags);
    void ontimer(clap_id timer);

    // The timer's period: about one frame at 60 Hz.
    static constexpr uint32_t timerperiodms = 16;

private:
    friend class loopowner;

    // Registers every descriptor JUCE has now and the timer, withdrawing what JUCE no
    // longer has. Called on the owner only.
    void synchronise(const std::vector<int>& jucefds);
    void withdraw();
    void service();

    const clap_host_t* host;
    const clap_host_posix_fd_support_t* hostfds = nullptr;
    const clap_host_timer_support_t* hosttimers = nullptr;
    bool isattached = false;

    // What this instance registered with its host (only while it owns the loop).
    std::vector<int> registeredfds;
    bool timerregistered = false;
    clap_id timerid = CLAP_INVALID_ID;

    eventloop(const eventloop&) = delete;
    eventloop& operator=(const eventloop&) = delete;
};
}
