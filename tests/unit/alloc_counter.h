#pragma once

#include <atomic>

// Counts heap allocations made on any thread while armed.
struct alloc_counter
{
    static std::atomic<bool> armed;
    static std::atomic<long> count;

    alloc_counter() { count = 0; armed = true; }
    ~alloc_counter() { armed = false; }
    long allocations() const { return count.load(); }
};
