/*
 * Replaces the global allocation operators so that each replaced new goes through one helper,
 * which adds to a shared atomic count while the armed flag is set. Constructing the counter zeroes
 * and arms it; destroying it disarms it.
 */
#include "alloc_counter.h"

#include <cstddef>
#include <cstdlib>
#include <new>

std::atomic<bool> alloc_counter::armed { false };
std::atomic<long> alloc_counter::count { 0 };

namespace
{
void* counted(std::size_t size, std::size_t alignment)
{
    if (alloc_counter::armed.load(std::memory_order_relaxed))
        alloc_counter::count.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would be mistaken for exhausted memory below and throw.
    if (size == 0)
        size = 1;
    // aligned_alloc gets a multiple of the alignment: 100 bytes at 64 become 128. The unaligned
    // operators pass 0 and so take malloc.
    void* p = alignment > alignof(std::max_align_t) ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                                                     : std::malloc(size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
}

void* operator new(std::size_t size) { return counted(size, 0); }
void* operator new[](std::size_t size) { return counted(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return counted(size, (std::size_t) a); }
void* operator new[](std::size_t size, std::align_val_t a) { return counted(size, (std::size_t) a); }
// Memory from malloc and aligned_alloc alike goes back through free, so every form can ignore size
// and alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
