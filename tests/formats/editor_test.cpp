// The editor as each JUCE format shows it, on a real X server: the VST3 and LV2 bundles'
// editors opened through JUCE's own hosting, and the standalone app's window.

#include "framewright_x11.h"
#include "screen.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace
{
juce::String vst3bundle;
juce::String lv2bundle;
juce::String lv2uri;
juce::String standalone;

using screen::colourat;
using screen::near;

// What every format must show: the label's solid orange cell, the half-disc closing the
// label, the captions' row, and the grey banner strip 384 pixels below the top of the grid.
void expecttheeditor(const juce::Image& image, juce::Point<int> cell1)
{
    ASSERT_GE(cell1.x, 16) << "no editor picture";
    const int left = cell1.x - 16, top = cell1.y;
    ASSERT_LE(left + 384, image.getWidth());
    ASSERT_LE(top + 405, image.getHeight());
    EXPECT_TRUE(near(colourat(image, left + 193, top + 8), screen::orange));
    EXPECT_TRUE(near(colourat(image, left + 206, top + 8), screen::black));
    int orange = 0;
    for (int x = left; x < left + 384; ++x)
        orange += near(colourat(image, x, top + 165), screen::orange) ? 1 : 0;
    EXPECT_GT(orange, 20); // "Threshold" and "Release"
    int lit = 0;
    for (int y = top + 384; y < top + 405; ++y)
        for (int x = left; x < left + 384; ++x)
        {
            const auto c = colourat(image, x, y);
            ASSERT_TRUE(c.r == c.g && c.g == c.b) << "banner pixel " << x << ", " << y;
            lit += c.r > 200 ? 1 : 0;
        }
    EXPECT_GT(lit, 300);
}

class formateditor : public ::testing::TestWithParam<std::string>
{
protected:
    void SetUp() override
    {
        juce::String identifier;
        if (GetParam() == "VST3")
        {
            format = std::make_unique<juce::VST3PluginFormat>();
            identifier = vst3bundle;
        }
        else
        {
            format = std::make_unique<juce::LV2PluginFormat>();
            format->searchPathsForPlugins(
                juce::FileSearchPath(juce::File(lv2bundle).getParentDirectory().getFullPathName()), false, false);
            identifier = lv2uri;
        }
        juce::OwnedArray<juce::PluginDescription> found;
        format->findAllTypesForFile(found, identifier);
        ASSERT_EQ(found.size(), 1) << identifier;
        juce::String error;
        plugin = format->createInstanceFromDescription(*found[0], 48000.0, 512, error);
        ASSERT_NE(plugin, nullptr) << error;
    }

    void TearDown() override
    {
        screen::settle();
        window.reset();
        editor.reset();
        plugin.reset();
        screen::pump(50);
    }

    std::unique_ptr<juce::AudioPluginFormat> format;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    std::unique_ptr<juce::Component> window;
};

TEST_P(formateditor, showsthedesignedscreen)
{
    ASSERT_TRUE(plugin->hasEditor());
    editor.reset(plugin->createEditorIfNeeded());
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->getWidth(), 384);
    EXPECT_EQ(editor->getHeight(), 405);

    // As a host does: the plug-in's editor inside a window of the host's.
    window = std::make_unique<juce::Component>();
    window->setOpaque(true);
    window->setBounds(30, 30, editor->getWidth(), editor->getHeight());
    window->addAndMakeVisible(*editor);
    window->addToDesktop(juce::ComponentPeer::windowAppearsOnTaskbar);
    window->setVisible(true);

    juce::Image image;
    juce::Point<int> cell1{ -1, -1 };
    ASSERT_TRUE(screen::waitfor([&] {
        image = screen::grab(*window);
        cell1 = screen::findorangeblock(image);
        return cell1.x >= 0;
    }));
    screen::keep(image, "editor-" + juce::String(GetParam()));
    EXPECT_EQ(cell1, juce::Point<int>(16, 0));
    expecttheeditor(image, cell1);
}

const auto formatname = [](const ::testing::TestParamInfo<std::string>& info) { return info.param; };
INSTANTIATE_TEST_SUITE_P(bundle, formateditor, ::testing::Values("VST3", "LV2"), formatname);

TEST(standaloneeditor, showsthedesignedscreen)
{
    ASSERT_TRUE(juce::File(standalone).existsAsFile()) << standalone;
    juce::ChildProcess app;
    ASSERT_TRUE(app.start(standalone, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr));

    juce::Image image;
    juce::Point<int> cell1{ -1, -1 };
    const bool shown = screen::waitfor(
        [&] {
            if (const auto window = screen::findwindow("Fernhollow"))
            {
                image = screen::grab(window);
                cell1 = screen::findorangeblock(image);
            }
            return cell1.x >= 0;
        },
        20000);
    screen::keep(image, "editor-standalone");
    EXPECT_TRUE(shown) << "no window titled Fernhollow showing the editor; window "
                       << screen::findwindow("Fernhollow") << ", app running " << app.isRunning();
    if (shown)
        expecttheeditor(image, cell1);
    EXPECT_TRUE(app.isRunning());
    app.kill();
    if (! shown)
        ADD_FAILURE() << "the app said: " << app.readAllProcessOutput();
}
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i + 1 < argc; ++i)
    {
        const juce::String option(argv[i]);
        if (option == "--vst3")
            vst3bundle = argv[++i];
        else if (option == "--lv2")
            lv2bundle = argv[++i];
        else if (option == "--lv2-uri")
            lv2uri = argv[++i];
        else if (option == "--standalone")
            standalone = argv[++i];
    }
    juce::ScopedJuceInitialiser_GUI juce;
    // This host is made with JUCE 7 as well, whose windows have the same fault on a bare X
    // server as the plug-in's: it mends its own copy of JUCE the way the plug-in mends its.
    make_window_atoms();
    return RUN_ALL_TESTS();
}
