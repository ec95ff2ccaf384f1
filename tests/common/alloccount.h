#pragma once

// Counts the heap allocations (operator new, in every form) made by the calling thread while
// a counter is alive on it, including those made inside a loaded plug-in.
class alloccount
{
public:
    alloccount();
    ~alloccount();
    long allocations() const;

    alloccount(const alloccount&) = delete;
    alloccount& operator=(const alloccount&) = delete;
};

// Where malloccount.cpp is linked in as well, the C allocator's own entry points (malloc,
// memalign, ..., and free) count too: C libraries such as FFTW allocate through them. They are
// counted only, never failed.
void alloccount_note_c_allocation() noexcept;

// Counts the mutex locks (pthread_mutex_lock and pthread_mutex_trylock: std::mutex, JUCE's
// CriticalSection and every other lock on Linux) taken by the calling thread while alive on
// it, including those inside a loaded plug-in. Only where malloccount.cpp is linked in and the
// program is not built with a sanitizer (which interposes these itself): see available().
class lockcount
{
public:
    lockcount();
    ~lockcount();
    long locks() const;
    static bool available() noexcept;

    lockcount(const lockcount&) = delete;
    lockcount& operator=(const lockcount&) = delete;
};
void lockcount_note_lock() noexcept;

// Runs the calling thread out of memory at one allocation while alive on it: allocation number
// `at` (from 0, counted from the construction of this object) throws std::bad_alloc. Every
// block freed on the thread meanwhile is overwritten first, so that an object that is used
// after it was freed (a listener left registered, say) fails at once instead of by chance.
class allocfailure
{
public:
    explicit allocfailure(long at);
    ~allocfailure();
    bool failed() const;

    allocfailure(const allocfailure&) = delete;
    allocfailure& operator=(const allocfailure&) = delete;
};
