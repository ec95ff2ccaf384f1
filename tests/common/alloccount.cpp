/*
 * Replaces the global operator new and delete, so that C++ allocations pass through allocate() and
 * frees through release(), where they are counted, failed on purpose or overwritten. The guard
 * objects hold no state: their constructors reset and arm thread-local variables, and their
 * destructors disarm them. Two guards of one kind on the same thread therefore share a count, and
 * the end of the inner one disarms the outer.
 */
#include "alloccount.h"

#include <malloc.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace
{
// Per thread, so the module's own helper threads do not count against the caller.
thread_local bool armed = false;
thread_local long counted = 0;
// allocfailure: the allocation to fail, counted separately; -1 when none is to fail.
thread_local long failat = -1;
thread_local long failcount = 0;
thread_local bool didfail = false;

// Overwrites the block's whole usable size, but only while an allocfailure is alive. It must
// happen before the free, after which the memory is no longer ours.
void release(void* p) noexcept
{
    if (p != nullptr && failat >= 0)
        std::memset(p, 0xdb, malloc_usable_size(p));
    std::free(p);
}

void* allocate(std::size_t size, std::size_t alignment)
{
    if (armed)
        ++counted;
    // The number advances only while a failure is planned. With failat 2, allocations 0 and 1
    // succeed, 2 throws and later ones succeed again.
    if (failat >= 0 && failcount++ == failat)
    {
        didfail = true;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would be mistaken for running out of memory below.
    if (size == 0)
        size = 1;
    // Counted once: the C allocator's counting (malloccount.cpp) is kept out of it.
    const bool was = armed;
    armed = false;
    // The size is rounded up to a multiple of the alignment: 100 bytes at 64 become 128.
    void* p = alignment > alignof(std::max_align_t)
                  ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                  : std::malloc(size);
    armed = was;
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
}

void alloccount_note_c_allocation() noexcept
{
    if (armed)
        ++counted;
}

namespace
{
thread_local bool lockarmed = false;
thread_local long lockcounted = 0;
}

// Set by malloccount.cpp when it interposes the lock calls.
bool lockcount_interposed = false;

void lockcount_note_lock() noexcept
{
    if (lockarmed)
        ++lockcounted;
}

lockcount::lockcount()
{
    lockcounted = 0;
    lockarmed = true;
}

lockcount::~lockcount()
{
    lockarmed = false;
}

long lockcount::locks() const
{
    return lockcounted;
}

bool lockcount::available() noexcept
{
    return lockcount_interposed;
}

alloccount::alloccount()
{
    counted = 0;
    armed = true;
}

alloccount::~alloccount()
{
    armed = false;
}

long alloccount::allocations() const
{
    return counted;
}

allocfailure::allocfailure(long at)
{
    failcount = 0;
    didfail = false;
    failat = at;
}

allocfailure::~allocfailure()
{
    failat = -1;
}

bool allocfailure::failed() const
{
    return didfail;
}

void* operator new(std::size_t size)
{
    return allocate(size, 0);
}
void* operator new[](std::size_t size)
{
    return allocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t a)
{
    return allocate(size, (std::size_t) a);
}
void* operator new[](std::size_t size, std::align_val_t a)
{
    return allocate(size, (std::size_t) a);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    // A planned failure must end here as null, since an exception leaving a noexcept function ends
    // the process.
    try
    {
        return allocate(size, 0);
    }
    catch (...)
    {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return allocate(size, 0);
    }
    catch (...)
    {
        return nullptr;
    }
}
void operator delete(void* p) noexcept
{
    release(p);
}
void operator delete[](void* p) noexcept
{
    release(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    release(p);
}
// Blocks from aligned_alloc go back through free like the others, so the alignment is not needed.
void operator delete(void* p, std::align_val_t) noexcept
{
    release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    release(p);
}
