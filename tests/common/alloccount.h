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
