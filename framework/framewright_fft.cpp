#include "framewright_fft.h"
#include "framewright_place.h"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

struct framewright_fftw::plans
{
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
    bool measured = false;
};

namespace
{
// FFTW's planner is not thread-safe; execution of a finished plan is. Every planning, plan
// destruction and wisdom import or export takes this lock; the thread that runs the
// transforms never does. The planner is ours alone: FFTW is linked into our binary and kept
// private to it, so the host and other plug-ins, which may plan with the system's FFTW on
// threads of their own (and read or forget its wisdom, which FFTW's own lock does not cover),
// never share its memory with us.
std::mutex& planner_mutex()
{
    static std::mutex m;
    return m;
}

// The planners alive (under planner_mutex): FFTW's own state may go only with the last one,
// since every plan of the others still uses it.
int& liveplanners()
{
    static int count = 0;
    return count;
}

// Far more than the wisdom of a few sizes (about 3 kB for 1024 points).
constexpr size_t wisdomlimit = 1 << 20;

std::string processorname()
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned regs[12] = {};
    if ((unsigned) __get_cpuid_max(0x80000000u, nullptr) >= 0x80000004u)
    {
        for (unsigned i = 0; i < 3; ++i)
            __get_cpuid(0x80000002u + i, &regs[4 * i], &regs[4 * i + 1], &regs[4 * i + 2], &regs[4 * i + 3]);
        std::string name(reinterpret_cast<const char*>(regs), sizeof regs);
        name.resize(std::strlen(name.c_str()));
        const auto first = name.find_first_not_of(' ');
        if (first != std::string::npos)
            return name.substr(first, name.find_last_not_of(' ') - first + 1);
    }
#endif
    return "unknown processor";
}

// The first line of a wisdom file. Wisdom is timings: it holds only for the processor and
// the FFTW build that made it, so a file from anywhere else is not read at all.
const std::string& machineline()
{
    static const std::string line =
        std::string("framewright fftw wisdom: ") + fftwf_version + " on " + processorname() + "\n";
    return line;
}

bool writeall(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size())
    {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (size_t) n;
    }
    return true;
}

// Written beside the file under a name of this process's own and renamed over it in one
// step: a reader finds the old wisdom or the new, never part of one, however many processes
// measure at once.
void writewisdom(const std::string& file, const std::string& wisdom)
{
    std::error_code error;
    const std::filesystem::path path(file);
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path(), error);

    static std::atomic<unsigned> count{ 0 };
    const std::string temporary = file + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(count++);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    bool written = writeall(fd, machineline() + wisdom) && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    if (! written || ::rename(temporary.c_str(), file.c_str()) != 0)
        ::unlink(temporary.c_str());
}

std::string exportwisdom()
{
    std::lock_guard<std::mutex> lock(planner_mutex());
    char* text = fftwf_export_wisdom_to_string();
    std::string wisdom = text != nullptr ? text : "";
    std::free(text);
    return wisdom;
}

void destroy(const framewright_fftw::plans* p)
{
    if (p == nullptr)
        return;
    fftwf_destroy_plan(p->forward);
    fftwf_destroy_plan(p->inverse);
    delete p;
}

// Plans from one array into another, on arrays of the alignment of the callers'
// (aligned_floats): executing a plan on other arrays needs them aligned as the planning ones
// were. Never in place, and without FFTW's buffered algorithms: those allocate their buffers
// on every execution, and the planner picks them for in-place real transforms (estimated and
// measured alike) and could for others. Null when FFTW has no plan (with FFTW_WISDOM_ONLY:
// no wisdom for this size).
// makeplans with planner_mutex held by the caller.
const framewright_fftw::plans* makeplanslocked(int order, unsigned flags)
{
    const int size = 1 << order;
    aligned_floats frame((size_t) size, 0.0f), spectrum((size_t) size + 2, 0.0f);
    auto* data = frame.data();
    auto* bins = reinterpret_cast<fftwf_complex*>(spectrum.data());
    flags |= FFTW_DESTROY_INPUT | FFTW_NO_BUFFERING;

    // FFTW plans from any wisdom it holds, even when asked to estimate: estimated plans are
    // made with its memory empty, so that they are the same in every process.
    const bool estimate = (flags & FFTW_ESTIMATE) != 0;
    char* held = estimate ? fftwf_export_wisdom_to_string() : nullptr;
    if (held != nullptr)
        fftwf_forget_wisdom();

    auto forward = fftwf_plan_dft_r2c_1d(size, data, bins, flags);
    auto inverse = fftwf_plan_dft_c2r_1d(size, bins, data, flags);

    if (held != nullptr)
    {
        fftwf_import_wisdom_from_string(held);
        std::free(held);
    }

    if (forward == nullptr || inverse == nullptr)
    {
        if (forward != nullptr)
            fftwf_destroy_plan(forward);
        if (inverse != nullptr)
            fftwf_destroy_plan(inverse);
        return nullptr;
    }
    return new framewright_fftw::plans{ forward, inverse, ! estimate };
}

// Plans from one array into another, on arrays of the alignment of the callers'
// (aligned_floats): executing a plan on other arrays needs them aligned as the planning ones
// were. Never in place, and without FFTW's buffered algorithms: those allocate their buffers
// on every execution, and the planner picks them for in-place real transforms (estimated and
// measured alike) and could for others. Null when FFTW has no plan (with FFTW_WISDOM_ONLY:
// no wisdom for this size).
const framewright_fftw::plans* makeplans(int order, unsigned flags)
{
    std::lock_guard<std::mutex> lock(planner_mutex());
    return makeplanslocked(order, flags);
}

// The fastest of many timings of one forward and one inverse transform, in seconds, each
// from the same input.
double besttime(const framewright_fftw::plans& p, int order, int trials)
{
    const int size = 1 << order;
    aligned_floats input((size_t) size), frame((size_t) size), spectrum((size_t) size + 2);
    for (int i = 0; i < size; ++i)
        input[(size_t) i] = (float) ((i * 37) % 101) / 101.0f - 0.5f;
    auto* bins = reinterpret_cast<fftwf_complex*>(spectrum.data());
    const int runs = std::max(1, 16384 >> order);
    double best = 1e30;
    for (int t = 0; t < trials; ++t)
    {
        const auto start = std::chrono::steady_clock::now();
        for (int r = 0; r < runs; ++r)
        {
            std::copy(input.begin(), input.end(), frame.begin());
            fftwf_execute_dft_r2c(p.forward, frame.data(), bins);
            fftwf_execute_dft_c2r(p.inverse, bins, frame.data());
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best / runs;
}
}

const framewright_fftw::plans* framewright_fftw::measurebest(int order, int rounds)
{
    // FFTW measures each of its candidates once or a few times, so a moment of load on the
    // machine while it measures picks a slower plan, and wisdom keeps it for good. Several
    // measurements from nothing give several plans, which are then timed against each other,
    // interleaved, by the fastest of many runs each (a preemption or a busy neighbour only
    // ever adds time): the winner's wisdom is what FFTW keeps. Each measurement leaves FFTW's
    // memory as it found it, under the planner lock, so other sizes' wisdom is never missing
    // for anyone planning meanwhile.
    struct candidate
    {
        const plans* p;
        std::string wisdom;
        double time;
    };
    std::vector<candidate> candidates;
    for (int r = 0; r < rounds; ++r)
    {
        std::lock_guard<std::mutex> lock(planner_mutex());
        char* held = fftwf_export_wisdom_to_string();
        fftwf_forget_wisdom();
        const auto* p = makeplanslocked(order, FFTW_MEASURE);
        char* own = p != nullptr ? fftwf_export_wisdom_to_string() : nullptr;
        fftwf_forget_wisdom();
        if (held != nullptr)
            fftwf_import_wisdom_from_string(held);
        std::free(held);
        if (p != nullptr)
            candidates.push_back({ p, own != nullptr ? own : "", 1e30 });
        std::free(own);
    }
    if (candidates.empty())
        return nullptr;

    for (int round = 0; round < 8 && candidates.size() > 1; ++round)
        for (auto& c : candidates)
            c.time = std::min(c.time, besttime(*c.p, order, 8));
    const auto winner = std::min_element(candidates.begin(), candidates.end(),
                                         [](const candidate& a, const candidate& b) { return a.time < b.time; });

    std::lock_guard<std::mutex> lock(planner_mutex());
    fftwf_import_wisdom_from_string(winner->wisdom.c_str());
    for (auto& c : candidates)
        if (&c != &*winner)
            destroy(c.p);
    return winner->p;
}

//==============================================================================

struct framewright_fftw::internals
{
    struct slot
    {
        std::atomic<const plans*> estimated{ nullptr };
        std::atomic<const plans*> measured{ nullptr };
        std::atomic<bool> asked{ false };
        bool tried = false; // wisdom looked up, measurement queued if need be (under state)
    };

    std::array<slot, 31> slots;

    // Everything below is guarded by state, which is never held while measuring.
    std::mutex state;
    std::condition_variable idle;
    std::string wisdomfile;
    bool imported = false;
    bool running = false;
    int measurements = 0;
    std::deque<int> queue;
    std::thread worker;
};

framewright_fftw::framewright_fftw() : d(std::make_unique<internals>())
{
    // Made before the planner, so they are destroyed after it: its destructor and a
    // measurement it waits for at exit still use them.
    planner_mutex();
    machineline();
    std::lock_guard<std::mutex> lock(planner_mutex());
    ++liveplanners();
}

framewright_fftw::~framewright_fftw()
{
    // A measurement cannot be interrupted; it takes a second or so. The worker ends on its
    // own once the queue is empty.
    {
        std::unique_lock<std::mutex> lock(d->state);
        d->idle.wait(lock, [this] { return ! d->running; });
    }
    if (d->worker.joinable())
        d->worker.join();

    std::lock_guard<std::mutex> lock(planner_mutex());
    for (auto& s : d->slots)
    {
        destroy(s.estimated.load());
        destroy(s.measured.load());
    }
    // Our copy of FFTW goes with our binary; what its planner still holds (wisdom, twiddle
    // tables) would otherwise stay behind in the host at every unload. Not while another
    // planner still has plans: destroying them later would read what the clean-up freed.
    if (--liveplanners() == 0)
        fftwf_cleanup();
}

framewright_fftw& framewright_fftw::shared()
{
    // Destroyed at exit or when the library is unloaded, after waiting for a measurement
    // under way: its code must not vanish under the measuring thread.
    static framewright_fftw planner;
    return planner;
}

bool framewright_fftw::pinned()
{
    const char* value = std::getenv(estimateswitch);
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

void framewright_fftw::usewisdom(const std::string& file)
{
    std::lock_guard<std::mutex> lock(d->state);
    if (! d->wisdomfile.empty() || file.empty())
        return;
    d->wisdomfile = file;
    advance();
}

const framewright_fftw::plans* framewright_fftw::estimated(int order)
{
    assert(order >= 0 && order < (int) d->slots.size());
    auto& s = d->slots[(size_t) order];
    if (const auto* p = s.estimated.load(std::memory_order_acquire))
        return p;

    std::lock_guard<std::mutex> lock(d->state);
    if (s.estimated.load() == nullptr)
        s.estimated.store(makeplans(order, FFTW_ESTIMATE), std::memory_order_release);
    return s.estimated.load();
}

const std::atomic<const framewright_fftw::plans*>& framewright_fftw::measured(int order, bool ask)
{
    assert(order >= 0 && order < (int) d->slots.size());
    auto& s = d->slots[(size_t) order];
    if (ask && ! s.asked.load(std::memory_order_acquire))
    {
        std::lock_guard<std::mutex> lock(d->state);
        s.asked.store(true, std::memory_order_release);
        advance();
    }
    return s.measured;
}

int framewright_fftw::measurements() const
{
    std::lock_guard<std::mutex> lock(d->state);
    return d->measurements;
}

bool framewright_fftw::waitidle(double seconds)
{
    std::unique_lock<std::mutex> lock(d->state);
    return d->idle.wait_for(lock, std::chrono::duration<double>(seconds),
                            [this] { return ! d->running && d->queue.empty(); });
}

// Under state. Looks up wisdom for every size asked for and not looked up yet, and queues a
// measurement for those it lacks. Wisdom only ever costs the planner a few hundred
// microseconds; anything longer goes to the worker.
void framewright_fftw::advance()
{
    if (d->wisdomfile.empty())
        return;

    for (int order = 0; order < (int) d->slots.size(); ++order)
    {
        auto& s = d->slots[(size_t) order];
        if (! s.asked.load() || s.tried)
            continue;
        s.tried = true;

        // Read only once something asks for it: pinned runs leave FFTW's memory alone.
        if (! d->imported)
        {
            d->imported = true;
            readwisdom(d->wisdomfile);
        }
        if (const auto* p = makeplans(order, FFTW_MEASURE | FFTW_WISDOM_ONLY))
            s.measured.store(p, std::memory_order_release);
        else
            d->queue.push_back(order);
    }

    if (! d->queue.empty() && ! d->running)
    {
        // A finished worker has left state for good; joining it cannot wait on us.
        if (d->worker.joinable())
            d->worker.join();
        try
        {
            d->worker = std::thread([this] { measureloop(); });
            d->running = true;
        }
        catch (const std::system_error&)
        {
            // No thread to be had: the estimated plans stay, as they always could.
            d->queue.clear();
        }
    }
}

void framewright_fftw::measureloop()
{
    for (;;)
    {
        int order = 0;
        std::string file;
        {
            std::lock_guard<std::mutex> lock(d->state);
            if (d->queue.empty())
            {
                d->running = false;
                d->idle.notify_all();
                return;
            }
            order = d->queue.front();
            file = d->wisdomfile;
        }

        // Nothing may escape a thread of a plug-in: it would end the host.
        try
        {
            const auto* p = measurebest(order, measurerounds);
            if (p != nullptr)
            {
                d->slots[(size_t) order].measured.store(p, std::memory_order_release);
                writewisdom(file, exportwisdom());
            }
        }
        catch (const std::exception&)
        {
        }

        std::lock_guard<std::mutex> lock(d->state);
        d->queue.pop_front();
        ++d->measurements;
    }
}

bool framewright_fftw::readwisdom(const std::string& file)
{
    if (file.empty())
        return false;

    // Not blocking: a pipe or a device at the path is refused, never waited on.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;

    std::string text;
    struct stat info = {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (size_t) info.st_size <= wisdomlimit)
    {
        char buffer[16384];
        for (;;)
        {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            text.append(buffer, (size_t) n);
            if (text.size() > wisdomlimit)
                break;
        }
    }
    ::close(fd);

    const auto& line = machineline();
    if (text.size() > wisdomlimit || text.compare(0, line.size(), line) != 0 || text.find('\0') != std::string::npos)
        return false;

    // FFTW takes all of it or, at the first fault, nothing.
    std::lock_guard<std::mutex> lock(planner_mutex());
    return fftwf_import_wisdom_from_string(text.c_str() + line.size()) != 0;
}

bool framewright_fftw::knows(int order)
{
    const auto* p = makeplans(order, FFTW_MEASURE | FFTW_WISDOM_ONLY);
    const bool found = p != nullptr;
    std::lock_guard<std::mutex> lock(planner_mutex());
    destroy(p);
    return found;
}

void framewright_fftw::forgetwisdom()
{
    std::lock_guard<std::mutex> lock(planner_mutex());
    fftwf_forget_wisdom();
}

//==============================================================================

framewright_fft::framewright_fft(int order, framewright_fftw& planner)
    : size(1 << order), work((size_t) size + 2, 0.0f), pinned(framewright_fftw::pinned()),
      better(&planner.measured(order, ! pinned)), current(pinned ? nullptr : better->load(std::memory_order_acquire))
{
    // Measured plans when the planner's wisdom has them; else estimated ones, so that there
    // is something to run at once while the measurement runs. Estimating costs the first
    // transform of a process over a millisecond, not worth paying for plans never run.
    if (current.load(std::memory_order_relaxed) == nullptr)
        current.store(planner.estimated(order), std::memory_order_release);
}

bool framewright_fft::measured() const noexcept
{
    return current.load(std::memory_order_acquire)->measured;
}

FRAMEWRIGHT_ENGINE_CODE("3") void framewright_fft::nextframe() noexcept
{
    if (pinned)
        return;
    const auto* m = better->load(std::memory_order_acquire);
    if (m != nullptr && m != current.load(std::memory_order_relaxed))
        current.store(m, std::memory_order_release);
}

FRAMEWRIGHT_ENGINE_CODE("3") void framewright_fft::forward(float* frame, float* bins) const noexcept
{
    assert((reinterpret_cast<std::uintptr_t>(frame) & 63) == 0 && (reinterpret_cast<std::uintptr_t>(bins) & 63) == 0);
    const auto* p = current.load(std::memory_order_acquire);
    fftwf_execute_dft_r2c(p->forward, frame, reinterpret_cast<fftwf_complex*>(bins));
}

FRAMEWRIGHT_ENGINE_CODE("3") void framewright_fft::inverse(float* bins, float* frame) const noexcept
{
    assert((reinterpret_cast<std::uintptr_t>(frame) & 63) == 0 && (reinterpret_cast<std::uintptr_t>(bins) & 63) == 0);
    const auto* p = current.load(std::memory_order_acquire);
    fftwf_execute_dft_c2r(p->inverse, reinterpret_cast<fftwf_complex*>(bins), frame);
}

void framewright_fft::performRealOnlyForwardTransform(float* block, bool onlyCalculateNonNegativeFrequencies) noexcept
{
    assert((reinterpret_cast<std::uintptr_t>(block) & 63) == 0);
    std::copy(block, block + size, work.data());
    forward(work.data(), block);

    if (onlyCalculateNonNegativeFrequencies)
        return;

    // Bins size/2+1 .. size-1 are the conjugates of bins size/2-1 .. 1.
    const int half = size / 2;
    for (int k = half + 1; k < size; ++k)
    {
        block[2 * k] = block[2 * (size - k)];
        block[2 * k + 1] = -block[2 * (size - k) + 1];
    }
}

void framewright_fft::performRealOnlyInverseTransform(float* block, bool scale) noexcept
{
    assert((reinterpret_cast<std::uintptr_t>(block) & 63) == 0);
    std::copy(block, block + size + 2, work.data());
    inverse(work.data(), block);

    if (! scale)
        return;
    const float factor = 1.0f / (float) size;
    for (int i = 0; i < size; ++i)
        block[i] *= factor;
}
