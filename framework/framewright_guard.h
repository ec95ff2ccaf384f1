#pragma once

// The one way a host's call enters a plug-in boundary (CLAP, LV2): whatever the call throws is
// caught before it reaches the C ABI, written as one line, and the call fails as its API says.

#include <cstdio>
#include <exception>

namespace framewright
{
// What an exception says of itself, without allocating (memory may be what ran out).
inline const char* exceptiontext(std::exception_ptr e) noexcept
{
    try
    {
        std::rethrow_exception(e);
    }
    catch (const std::exception& x)
    {
        return x.what();
    }
    catch (...)
    {
    }
    return "an exception of unknown type";
}

// Runs call() for the host's entry `name`. Should it throw, report(line) gets one line naming
// the entry and the exception, and `failure` is returned. report must not throw; should it,
// the line is lost and the call still fails.
template <typename R, typename Report, typename Call>
R guarded(const char* product, const char* name, R failure, Report&& report, Call&& call) noexcept
{
    try
    {
        return call();
    }
    catch (...)
    {
        char line[256];
        std::snprintf(line, sizeof line, "%s: %s failed: %s", product, name, exceptiontext(std::current_exception()));
        try
        {
            report(static_cast<const char*>(line));
        }
        catch (...)
        {
        }
    }
    return failure;
}

// The void form: the entry has no way to fail but to do nothing.
template <typename Report, typename Call>
void guarded(const char* product, const char* name, Report&& report, Call&& call) noexcept
{
    struct nothing
    {
    };
    guarded(product, name, nothing{}, report, [&] {
        call();
        return nothing{};
    });
}

// A report for entries that have no host log: standard error.
inline void tostderr(const char* line) noexcept
{
    std::fprintf(stderr, "%s\n", line);
}
}
