// fernhollow-clapinfo: what a host sees when it scans a .clap, and how long that takes
// (dlopen, entry init, factory, descriptors), for measuring the scan in fresh processes.

#include "claphost.h"

#include <chrono>
#include <cstring>
#include <iostream>

// The exit status is 0 on success, 1 when loading or listing fails and 2 for wrong arguments.
int main(int argc, char** argv)
{
    // The option counts only as the first of exactly two arguments: with the path first, argc is
    // still 3 but timed is false, and the usage text appears.
    const bool timed = argc == 3 && std::strcmp(argv[1], "--time") == 0;
    if (argc != 2 && ! timed)
    {
        std::cerr << "Usage: fernhollow-clapinfo [--time] <plugin.clap>\n";
        return 2;
    }
    try
    {
        const auto start = std::chrono::steady_clock::now();
        claphost::module module(argv[argc - 1]);
        const auto descriptors = module.descriptors();
        const auto scanned = std::chrono::steady_clock::now();

        // Both clock readings are taken before anything is printed, so the microseconds reported
        // leave out the cost of output.
        if (timed)
        {
            std::cout << std::chrono::duration<double, std::micro>(scanned - start).count() << "\n";
            return 0;
        }
        for (const auto* d : descriptors)
        {
            std::cout << d->id << "  " << d->name << " " << d->version << " by " << d->vendor << " (CLAP "
                      << d->clap_version.major << "." << d->clap_version.minor << "." << d->clap_version.revision
                      << ")\n  " << d->description << "\n  features:";
            // CLAP ends the feature list with a null pointer; a descriptor with no list at all is
            // accepted too.
            for (const char* const* f = d->features; f != nullptr && *f != nullptr; ++f)
                std::cout << " " << *f;
            std::cout << "\n";
        }
        return 0;
    }
    catch (const std::exception& e)
    {
        std::cerr << "fernhollow-clapinfo: " << e.what() << "\n";
        return 1;
    }
}
