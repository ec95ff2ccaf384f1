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
// memalign, ...) count too: C libraries such as FFTW allocate through them. They are counted
// only, never failed.
void alloccount_note_c_allocation() noexcept;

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
