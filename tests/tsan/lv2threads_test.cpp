// The LV2 plug-in's threads together under ThreadSanitizer, with no UI: the host's audio thread
// runs the plug-in with its ports moving, while the host's main thread restores states and
// presets (each a program change), saves, and makes and destroys a second instance, and JUCE's
// own message thread runs the processors' timers (the parameter state's, the settings file's).
// JUCE and the plug-in are instrumented, so any report TSan makes fails the test, as does a
// run in which nothing really happened.

#include <gtest/gtest.h>

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace
{
std::atomic<int> tsanreports{ 0 };
}
extern "C" void __tsan_on_report(void*)
{
    ++tsanreports;
}

namespace
{
constexpr uint32_t frames = 256;
constexpr auto runtime = 3s;

// The host's URI map; the plug-in maps its URIs on the main thread only.
struct urimap
{
    std::mutex guard;
    std::map<std::string, LV2_URID> ids;
    LV2_URID_Map feature{ this, [](LV2_URID_Map_Handle self, const char* uri) -> LV2_URID {
                             auto& m = *static_cast<urimap*>(self);
                             const std::lock_guard<std::mutex> lock(m.guard);
                             const auto at = m.ids.find(uri);
                             return at != m.ids.end() ? at->second : (m.ids[uri] = (LV2_URID) m.ids.size() + 1);
                         } };
    LV2_URID operator()(const std::string& uri) { return feature.map(feature.handle, uri.c_str()); }
};

// One saved property, as a host keeps it.
struct property
{
    LV2_URID key = 0;
    std::string value;
    LV2_URID type = 0;
};

const void* retrieve(LV2_State_Handle self, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags)
{
    const auto& p = *static_cast<const property*>(self);
    if (key != p.key)
        return nullptr;
    *size = p.value.size();
    *type = p.type;
    *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
    return p.value.data();
}

LV2_State_Status store(LV2_State_Handle self, uint32_t key, const void* value, size_t size, uint32_t type, uint32_t)
{
    auto& p = *static_cast<property*>(self);
    p = { key, std::string(static_cast<const char*>(value), size), type };
    return LV2_STATE_SUCCESS;
}

struct ports
{
    float audio[4][frames] = {};
    float controls[4] = { -96.0f, 0.0f, 0.0f, -96.0f };
    float latency = 0.0f;

    void connect(const LV2_Descriptor* d, LV2_Handle h)
    {
        for (uint32_t p = 0; p < 9; ++p)
            d->connect_port(h, p, p < 4 ? (void*) audio[p] : p < 8 ? (void*) &controls[p - 4] : (void*) &latency);
    }
};
}

TEST(Tsan, Lv2StatesAndPresetsWhileTheMessageThreadRunsTimers)
{
    const auto home = std::filesystem::temp_directory_path() / ("fernhollow-tsan-lv2-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    struct cleanup
    {
        std::filesystem::path folder;
        ~cleanup()
        {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    } removehome{ home };

    void* library = dlopen(FERNHOLLOW_LV2_PATH "/libFernhollow.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    const auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(library, "lv2_descriptor"));
    ASSERT_NE(entry, nullptr);
    const LV2_Descriptor* d = entry(0);
    ASSERT_NE(d, nullptr);
    const auto* state = static_cast<const LV2_State_Interface*>(d->extension_data(LV2_STATE__interface));
    ASSERT_NE(state, nullptr);

    urimap uris;
    const LV2_Feature mapfeature{ LV2_URID__map, &uris.feature };
    const LV2_Feature* features[] = { &mapfeature, nullptr };
    const std::string uri = d->URI;

    ports main;
    LV2_Handle plugin = d->instantiate(d, 48000.0, FERNHOLLOW_LV2_PATH "/", features);
    ASSERT_NE(plugin, nullptr);
    main.connect(d, plugin);
    d->activate(plugin);

    // Two states far apart, saved while the ports said so.
    property states[2];
    const float settings[2][4] = { { 12.0f, 1200.0f, -40.0f, -3.0f }, { -60.0f, 20.0f, -1.0f, -50.0f } };
    for (int s = 0; s < 2; ++s)
    {
        std::copy(std::begin(settings[s]), std::end(settings[s]), main.controls);
        d->run(plugin, frames);
        ASSERT_EQ(state->save(plugin, store, &states[s], LV2_STATE_IS_POD, nullptr), LV2_STATE_SUCCESS);
    }
    ASSERT_NE(states[0].value, states[1].value);

    // The host's audio thread: the ports move every block, as automation moves them.
    std::atomic<bool> running{ true };
    std::atomic<long> blocks{ 0 };
    // The host's own pause: LV2 lets a restore run between two blocks only, so the main thread
    // restores (and sets a preset's ports) while it holds this; a save may come at any time.
    std::mutex portguard;
    std::thread audio([&] {
        for (long b = 0; running; ++b)
        {
            {
                const std::lock_guard<std::mutex> lock(portguard);
                main.controls[3] = -90.0f + (float) (b % 90);
                for (uint32_t n = 0; n < frames; ++n)
                    main.audio[0][n] = main.audio[1][n] = 0.25f * (float) std::sin(0.05 * (double) (b * frames + n));
                d->run(plugin, frames);
            }
            ++blocks;
            std::this_thread::sleep_for(1ms);
        }
    });

    int restores = 0, failed = 0, instances = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; std::chrono::steady_clock::now() - start < runtime; ++i)
    {
        LV2_State_Status status;
        {
            const std::lock_guard<std::mutex> lock(portguard);
            if (i % 3 == 2)
            {
                // A preset: a program index, then its port values set by the host.
                const int32_t program = 1 + i % 19;
                property preset{ uris(uri + ":Program"),
                                 std::string(reinterpret_cast<const char*>(&program), sizeof program),
                                 uris(LV2_ATOM__Int) };
                status = state->restore(plugin, retrieve, &preset, 0, nullptr);
                std::copy(std::begin(settings[i % 2]), std::end(settings[i % 2]), main.controls);
            }
            else
            {
                status = state->restore(plugin, retrieve, &states[i % 2], 0, nullptr);
            }
        }
        failed += status == LV2_STATE_SUCCESS ? 0 : 1;
        ++restores;

        property saved;
        state->save(plugin, store, &saved, LV2_STATE_IS_POD, nullptr);

        if (i % 10 == 0)
        {
            // A second instance made, restored and destroyed while the timers run.
            ports other;
            LV2_Handle second = d->instantiate(d, 48000.0, FERNHOLLOW_LV2_PATH "/", features);
            ASSERT_NE(second, nullptr);
            other.connect(d, second);
            d->activate(second);
            state->restore(second, retrieve, &states[(i / 10) % 2], 0, nullptr);
            d->run(second, frames);
            d->deactivate(second);
            d->cleanup(second);
            ++instances;
        }
        std::this_thread::sleep_for(5ms);
    }
    running = false;
    audio.join();
    d->deactivate(plugin);
    d->cleanup(plugin);

    EXPECT_EQ(failed, 0);
    EXPECT_GT(restores, 100);
    EXPECT_GT(instances, 5);
    EXPECT_GT(blocks.load(), 500);
    EXPECT_EQ(tsanreports.load(), 0) << "ThreadSanitizer reported races (see above)";
}
