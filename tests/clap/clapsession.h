#pragma once

#include "claphost.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

constexpr const char* pluginid = "com.quillmoss.Fernhollow";
constexpr const char* pluginpath = FERNHOLLOW_CLAP_PATH;

// Parameter ids, in the plug-in's parameter order.
enum : clap_id
{
    thresholdid = 0,
    releaseid = 1,
    transientsid = 2,
    restid = 3
};

// Suites that share one loaded module for all their tests.
class withmodule : public ::testing::Test
{
public:
    static void SetUpTestSuite() { shared = std::make_unique<claphost::module>(pluginpath); }
    static void TearDownTestSuite() { shared.reset(); }

protected:
    claphost::module& module() { return *shared; }

    std::unique_ptr<claphost::instance> create() { return std::make_unique<claphost::instance>(*shared, pluginid); }

    static inline std::unique_ptr<claphost::module> shared;
};

using channels = std::vector<std::vector<float>>;

inline channels noise(int channelcount, int frames, unsigned variant = 1)
{
    std::mt19937 random(variant);
    std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
    channels audio((size_t) channelcount, std::vector<float>((size_t) frames));
    for (auto& channel : audio)
        for (auto& s : channel)
            s = sample(random);
    return audio;
}

// Runs the input through an active, processing instance in blocks of the given size. Events
// carry absolute sample positions; each lands in the block that holds its sample.
inline channels render(claphost::instance& plugin, const channels& input, uint32_t block,
                       const std::vector<claphost::paramevent>& events = {}, bool inplace = true)
{
    const auto count = (uint32_t) input.size();
    const auto frames = (uint32_t) input[0].size();
    channels output = input;
    channels source = input;
    for (uint32_t start = 0; start < frames; start += block)
    {
        const uint32_t length = std::min(block, frames - start);
        std::vector<claphost::paramevent> local;
        for (auto e : events)
            if (e.time >= start && e.time < start + length)
            {
                e.time -= start;
                local.push_back(e);
            }

        std::vector<const float*> in;
        std::vector<float*> out;
        for (uint32_t c = 0; c < count; ++c)
        {
            in.push_back((inplace ? output[c].data() : source[c].data()) + start);
            out.push_back(output[c].data() + start);
        }
        // Silence long enough may let the plug-in sleep; this host calls it all the same.
        const auto status = plugin.process(in.data(), out.data(), count, length, local);
        EXPECT_TRUE(status == CLAP_PROCESS_CONTINUE || status == CLAP_PROCESS_SLEEP) << status;
    }
    return output;
}
