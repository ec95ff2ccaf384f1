#pragma once

#include <array>
#include <atomic>
#include <cstddef>

namespace fernhollowclap
{
// A bounded single-producer, single-consumer queue of plain values. Neither side allocates,
// locks or waits: push fails when the queue is full, front fails when it is empty, so the
// audio thread can drain it safely while the message thread fills it.
template <typename T, size_t capacity> class eventqueue
{
public:
    static_assert((capacity & (capacity - 1)) == 0, "capacity must be a power of two");

    // Producer side.
    bool push(const T& item) noexcept
    {
        const size_t tail = writeindex.load(std::memory_order_relaxed);
        if (tail - readindex.load(std::memory_order_acquire) >= capacity)
            return false;
        items[tail & (capacity - 1)] = item;
        writeindex.store(tail + 1, std::memory_order_release);
        return true;
    }

    // Consumer side: look at the oldest item without taking it, then take it with pop(), so
    // an item the host cannot accept yet stays queued.
    bool front(T& item) const noexcept
    {
        const size_t head = readindex.load(std::memory_order_relaxed);
        if (head == writeindex.load(std::memory_order_acquire))
            return false;
        item = items[head & (capacity - 1)];
        return true;
    }

    // The item behind the oldest, offset places back (0: the oldest itself).
    bool at(size_t offset, T& item) const noexcept
    {
        const size_t head = readindex.load(std::memory_order_relaxed);
        if (writeindex.load(std::memory_order_acquire) - head <= offset)
            return false;
        item = items[(head + offset) & (capacity - 1)];
        return true;
    }

    void pop() noexcept
    {
        const size_t head = readindex.load(std::memory_order_relaxed);
        if (head != writeindex.load(std::memory_order_acquire))
            readindex.store(head + 1, std::memory_order_release);
    }

private:
    std::array<T, capacity> items{};
    std::atomic<size_t> writeindex{ 0 };
    std::atomic<size_t> readindex{ 0 };
};
}
