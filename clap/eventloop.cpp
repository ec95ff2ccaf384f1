#include "eventloop.h"

#include <juce_events/juce_events.h>
// JUCE's own door to its Linux event loop for plug-in wrappers; its VST3 wrapper uses it too.
#include <juce_events/native/juce_linux_EventLoopInternal.h>

#include <algorithm>
#include <atomic>

namespace fernhollowclap
{
//==============================================================================
// The process-wide side: the attached instances in attach order, the first of which owns the
// registrations, and JUCE's notice of changed descriptors. Main thread only, except for
// fdCallbacksChanged.

class loopowner : private juce::LinuxEventLoopInternal::Listener
{
public:
    static loopowner& get()
    {
        static loopowner instance;
        return instance;
    }

    void join(eventloop& loop)
    {
        if (std::find(attached.begin(), attached.end(), &loop) != attached.end())
            return;
        if (attached.empty())
            juce::LinuxEventLoopInternal::registerLinuxEventLoopListener(*this);
        attached.push_back(&loop);
        if (attached.front() == &loop)
            loop.synchronise(juce::LinuxEventLoopInternal::getRegisteredFds());
    }

    void leave(eventloop& loop)
    {
        const auto found = std::find(attached.begin(), attached.end(), &loop);
        if (found == attached.end())
            return;
        const bool wasowner = found == attached.begin();
        if (wasowner)
            loop.withdraw();
        attached.erase(found);

        if (attached.empty())
        {
            juce::LinuxEventLoopInternal::deregisterLinuxEventLoopListener(*this);
            changed = false;
        }
        else if (wasowner)
        {
            // The handover: the next instance registers everything with its own host.
            attached.front()->synchronise(juce::LinuxEventLoopInternal::getRegisteredFds());
        }
    }

    bool owns(const eventloop& loop) const { return ! attached.empty() && attached.front() == &loop; }

    // A change of JUCE's descriptors noticed off the main thread is taken up here.
    void catchup()
    {
        if (changed.exchange(false) && ! attached.empty())
            attached.front()->synchronise(juce::LinuxEventLoopInternal::getRegisteredFds());
    }

private:
    loopowner() = default;

    void fdCallbacksChanged() override
    {
        // JUCE calls this from the thread that added or removed a descriptor; only the main
        // thread may talk to the host.
        if (juce::MessageManager::existsAndIsCurrentThread())
        {
            changed = false;
            if (! attached.empty())
                attached.front()->synchronise(juce::LinuxEventLoopInternal::getRegisteredFds());
        }
        else
        {
            changed = true;
        }
    }

    std::vector<eventloop*> attached;
    std::atomic<bool> changed{ false };
};

//==============================================================================

namespace
{
template <typename T> const T* hostextension(const clap_host_t* host, const char* id)
{
    return static_cast<const T*>(host->get_extension(host, id));
}
}

eventloop::eventloop(const clap_host_t* h) : host(h)
{
}

eventloop::~eventloop()
{
    detach();
}

const char* eventloop::missingsupport(const clap_host_t* host)
{
    if (hostextension<clap_host_posix_fd_support_t>(host, CLAP_EXT_POSIX_FD_SUPPORT) == nullptr)
        return CLAP_EXT_POSIX_FD_SUPPORT;
    if (hostextension<clap_host_timer_support_t>(host, CLAP_EXT_TIMER_SUPPORT) == nullptr)
        return CLAP_EXT_TIMER_SUPPORT;
    return nullptr;
}

bool eventloop::attach()
{
    if (isattached)
        return true;
    if (missingsupport(host) != nullptr)
        return false;
    hostfds = hostextension<clap_host_posix_fd_support_t>(host, CLAP_EXT_POSIX_FD_SUPPORT);
    hosttimers = hostextension<clap_host_timer_support_t>(host, CLAP_EXT_TIMER_SUPPORT);
    isattached = true;
    loopowner::get().join(*this);
    return true;
}

void eventloop::detach()
{
    if (! isattached)
        return;
    loopowner::get().leave(*this);
    isattached = false;
}

bool eventloop::owner() const noexcept
{
    return isattached && loopowner::get().owns(*this);
}

void eventloop::synchronise(const std::vector<int>& jucefds)
{
    for (auto it = registeredfds.begin(); it != registeredfds.end();)
    {
        if (std::find(jucefds.begin(), jucefds.end(), *it) == jucefds.end())
        {
            hostfds->unregister_fd(host, *it);
            it = registeredfds.erase(it);
        }
        else
        {
            ++it;
        }
    }
    for (const int fd : jucefds)
    {
        if (std::find(registeredfds.begin(), registeredfds.end(), fd) != registeredfds.end())
            continue;
        if (hostfds->register_fd(host, fd, CLAP_POSIX_FD_READ))
            registeredfds.push_back(fd);
    }
    if (! timerregistered)
        timerregistered = hosttimers->register_timer(host, timerperiodms, &timerid);
}

void eventloop::withdraw()
{
    for (const int fd : registeredfds)
        hostfds->unregister_fd(host, fd);
    registeredfds.clear();
    if (timerregistered)
        hosttimers->unregister_timer(host, timerid);
    timerregistered = false;
    timerid = CLAP_INVALID_ID;
}

void eventloop::onfd(int fd, clap_posix_fd_flags_t flags)
{
    // A call the host had queued before a handover or withdrawal is not ours any more.
    if (! owner() || std::find(registeredfds.begin(), registeredfds.end(), fd) == registeredfds.end())
        return;
    loopowner::get().catchup();
    // As JUCE's own loop does, an error or hang-up also runs the descriptor's callback.
    if ((flags & (CLAP_POSIX_FD_READ | CLAP_POSIX_FD_ERROR)) != 0)
        juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd(fd);
}

void eventloop::ontimer(clap_id timer)
{
    if (! owner() || ! timerregistered || timer != timerid)
        return;
    loopowner::get().catchup();
    service();
}

void eventloop::service()
{
    // Every descriptor's callback runs, ready or not. poll cannot see all of JUCE's work:
    // Xlib keeps requests in its buffer (a window unmapped by hide(), a resize) until something
    // flushes it, and keeps events it has already read off the socket in its own queue. JUCE's
    // X callback flushes and drains both, and its message queue's callback runs whatever is
    // queued; both return at once when there is nothing to do. The list is copied first: a
    // callback may change JUCE's descriptors (and so ours).
    const auto fds = registeredfds;
    for (const int fd : fds)
    {
        if (! owner())
            return;
        if (std::find(registeredfds.begin(), registeredfds.end(), fd) != registeredfds.end())
            juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd(fd);
    }
}
}
