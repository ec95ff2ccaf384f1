// The editor's two threads under ThreadSanitizer while it rescales: the message thread's
// rescale step (window, sizes and the font registry, under the hand-over lock) with a scale
// change pending each time the render thread builds a new context (hidden and shown again)
// and registers its fonts. The editor runs in this process, JUCE and all instrumented; any
// report TSan makes fails the test.

#include "editor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace juce
{
// JUCE's own step of its message loop (declared in its message manager's source only).
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}

namespace
{
std::atomic<int> tsanreports{ 0 };

void pump(int milliseconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end)
        if (! juce::dispatchNextMessageOnSystemQueue(true))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Frames drawn so far, counted on the render thread.
class countingeditor : public FernhollowAudioProcessorEditor
{
public:
    explicit countingeditor(FernhollowAudioProcessor& p)
        : FernhollowAudioProcessorEditor(p, p.paramcount, p.programs[p.activeprogram], p.params)
    {
    }
    ~countingeditor() override { context.detach(); }
    void newOpenGLContextCreated() override
    {
        FernhollowAudioProcessorEditor::newOpenGLContextCreated();
        ++contexts;
    }
    void renderOpenGL() override
    {
        FernhollowAudioProcessorEditor::renderOpenGL();
        ++frames;
    }
    std::atomic<int> contexts{ 0 };
    std::atomic<int> frames{ 0 };
};
}

extern "C" void __tsan_on_report(void*)
{
    ++tsanreports;
}

TEST(Tsan, RescalesWhileNewContextsAreCreated)
{
    FernhollowAudioProcessor processor;
    countingeditor editor(processor);
    editor.setTopLeftPosition(40, 40);
    editor.addToDesktop(juce::ComponentPeer::windowAppearsOnTaskbar);
    editor.setVisible(true);
    for (int i = 0; i < 1000 && editor.frames == 0; ++i)
        pump(10);
    ASSERT_GT(editor.frames.load(), 0) << "the editor never drew";

    size_t options = 0;
    {
        std::lock_guard<std::mutex> lock(editor.share_lock);
        options = editor.scale_options.size();
    }
    ASSERT_GT(options, 1u);

    constexpr int rounds = 30;
    for (int round = 0; round < rounds; ++round)
    {
        editor.setVisible(false);
        editor.choose_scale((size_t) round % 2);
        const int before = editor.contexts;
        editor.setVisible(true);
        // The rescale step again and again, as ticks with a rescale pending would run it,
        // until the new context has been built and a little after.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        int after = 0;
        while (std::chrono::steady_clock::now() < until && after < 20)
        {
            {
                std::lock_guard<std::mutex> lock(editor.share_lock);
                editor.rescale_pending = true;
            }
            editor.update_gui();
            if (editor.contexts > before)
                ++after;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        pump(20);
    }
    pump(300);

    EXPECT_GE(editor.contexts.load(), rounds / 2) << "the editor was not given new contexts";
    EXPECT_EQ(tsanreports.load(), 0) << "ThreadSanitizer reported races (above)";
    editor.setVisible(false);
}

int main(int argc, char** argv)
{
    // The editor stores its UI scale in the settings file: a home of its own.
    char home[] = "/tmp/fernhollow-tsan-home-XXXXXX";
    if (mkdtemp(home) != nullptr)
        setenv("HOME", home, 1);
    ::testing::InitGoogleTest(&argc, argv);
    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }
    juce::File(home).deleteRecursively();
    return result;
}
