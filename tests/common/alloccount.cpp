#include "alloccount.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace
{
// Per thread, so the module's own helper threads do not count against the caller.
thread_local bool armed = false;
thread_local long counted = 0;

void* allocate(std::size_t size, std::size_t alignment)
{
    if (armed)
        ++counted;
    if (size == 0)
        size = 1;
    void* p = alignment > alignof(std::max_align_t)
                  ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                  : std::malloc(size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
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
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}
