// The editor as an instrument panel: knobs that follow their parameters, pointer gestures
// reported to the host, the context menu and the visualiser.

#include "editor.h"
#include "knobs.h"
#include "screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using screen::colourat;
using screen::near;

namespace
{
// What the host hears from the processor: gestures and values, in order.
struct hostlog : juce::AudioProcessorListener
{
    struct entry
    {
        char kind; // 'b' begin, 'v' value, 'e' end
        int index;
        float value;
    };
    std::vector<entry> entries;

    void audioProcessorParameterChanged(juce::AudioProcessor*, int index, float value) override
    {
        entries.push_back({ 'v', index, value });
    }
    void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int index) override
    {
        entries.push_back({ 'b', index, 0 });
    }
    void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int index) override
    {
        entries.push_back({ 'e', index, 0 });
    }
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}

    int count(char kind) const
    {
        return (int) std::count_if(entries.begin(), entries.end(), [&](const entry& e) { return e.kind == kind; });
    }
};

class EditorPanel : public testing::Test
{
protected:
    std::unique_ptr<FernhollowAudioProcessor> processor;
    std::unique_ptr<FernhollowAudioProcessorEditor> editor;
    hostlog host;

    void SetUp() override
    {
        // Every test starts without a stored UI scale.
        juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
            .getChildFile("Fernhollow")
            .deleteRecursively();
        processor = std::make_unique<FernhollowAudioProcessor>();
        processor->addListener(&host);
    }

    void TearDown() override
    {
        juce::PopupMenu::dismissAllActiveMenus();
        editor.reset();
        processor->removeListener(&host);
        screen::pump(30);
    }

    FernhollowAudioProcessorEditor& open(bool visible = true)
    {
        editor.reset(static_cast<FernhollowAudioProcessorEditor*>(processor->createEditorIfNeeded()));
        if (visible)
        {
            editor->setTopLeftPosition(40, 40);
            editor->addToDesktop(juce::ComponentPeer::windowAppearsOnTaskbar);
            editor->setVisible(true);
            EXPECT_TRUE(screen::waitfor([&] { return editor->isready(); }));
            // A real click brings the window to the front and gives it the focus (JUCE keeps
            // its menus open only while it has the focus); the synthetic events here do not.
            editor->getPeer()->grabFocus();
            EXPECT_TRUE(screen::waitfor([] { return juce::Process::isForegroundProcess(); }));
        }
        return *editor;
    }

    juce::RangedAudioParameter& parameter(const char* id) { return *processor->parameterstate.getParameter(id); }

    // A pointer event at (x, y) of the editor for a press at (downx, downy).
    juce::MouseEvent event(float x, float y, juce::ModifierKeys mods = {}, float downx = -1, float downy = -1,
                           int clicks = 1)
    {
        if (downx < 0)
        {
            downx = x;
            downy = y;
        }
        const auto now = juce::Time::getCurrentTime();
        return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), { x, y }, mods,
                                juce::MouseInputSource::defaultPressure, 0, 0, 0, 0, editor.get(), editor.get(), now,
                                { downx, downy }, now, clicks, x != downx || y != downy);
    }

    // The centre of knob b's centre cell at UI scale 2.
    static juce::Point<float> knobcentre(int b)
    {
        return { (float) knobs::centrecolumn(b) * 16 + 8, (float) knobs::centrerow(b) * 16 + 8 };
    }

    // A pointer path from the press to the given offset: one pixel first, as a real pointer
    // moves, then steps of about ten.
    static std::vector<juce::Point<float>> path(juce::Point<float> to)
    {
        std::vector<juce::Point<float>> points;
        const float length = std::max(std::abs(to.x), std::abs(to.y));
        if (length < 1)
            return points;
        points.push_back(to / length);
        const int steps = (int) std::ceil(length / 10.0f);
        for (int i = 1; i <= steps; ++i)
            points.push_back(to * ((float) i / (float) steps));
        return points;
    }

    // Presses on knob b, drags by the offsets in turn (all measured from the press) and lets go.
    void drag(int b, const std::vector<juce::Point<float>>& offsets, juce::ModifierKeys mods = {})
    {
        const auto c = knobcentre(b);
        editor->mouseMove(event(c.x, c.y));
        editor->mouseDown(event(c.x, c.y, mods.withFlags(juce::ModifierKeys::leftButtonModifier)));
        for (const auto& o : offsets)
            editor->mouseDrag(
                event(c.x + o.x, c.y + o.y, mods.withFlags(juce::ModifierKeys::leftButtonModifier), c.x, c.y));
        const auto last = offsets.empty() ? juce::Point<float>() : offsets.back();
        // No message loop runs between the last move and the release, so the parameter state's
        // own timer cannot record the drag's undo step: the editor must, before naming it.
        editor->mouseUp(event(c.x + last.x, c.y + last.y, mods, c.x, c.y));
    }
};

const juce::ModifierKeys shift(juce::ModifierKeys::shiftModifier);
}

TEST_F(EditorPanel, KnobsStartAtTheProgramAndFollowEveryChange)
{
    parameter("release").setValueNotifyingHost(0.5f);
    auto& e = open(false);
    EXPECT_FLOAT_EQ(e.knobs[1].value, 0.5f);
    EXPECT_EQ(e.knobs[1].name, "Release");
    EXPECT_FLOAT_EQ(e.knobs[2].value, 1.0f);
    EXPECT_FLOAT_EQ(e.knobs[1].defaultvalue, 0.0f);

    // On the message thread the knob moves at once, glyphs and all.
    parameter("thresh").setValueNotifyingHost(0.51f);
    EXPECT_FLOAT_EQ(e.knobs[0].value, 0.51f);
    {
        std::lock_guard<std::mutex> lock(e.share_lock);
        const float* tip = e.vertices + (576 + 0) * 24;
        // "Bd9.9": the tip shows "B" (66): atlas column 2, in colour 1.
        EXPECT_FLOAT_EQ(tip[2], 2.0f + 2.0f / 16.0f);
    }

    // From another thread (automation) it moves on the message thread, latest value winning.
    std::thread automation([&] {
        for (int i = 1; i <= 50; ++i)
            parameter("rest").setValueNotifyingHost((float) i / 100.0f);
    });
    automation.join();
    EXPECT_FLOAT_EQ(e.knobs[3].value, 0.0f);
    e.timerCallback();
    EXPECT_FLOAT_EQ(e.knobs[3].value, 0.5f);
}

TEST_F(EditorPanel, NothingHappensBeforeTheFirstFrame)
{
    auto& e = open(false);
    const auto c = knobcentre(0);
    e.mouseMove(event(c.x, c.y));
    EXPECT_EQ(e.hoverknob, -1);
    e.mouseDown(event(c.x, c.y, juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier)));
    EXPECT_EQ(e.dragknob, -1);
    EXPECT_EQ(host.count('b'), 0);
}

TEST_F(EditorPanel, DraggingCoversTheRangeAtTwoRates)
{
    open();
    struct row
    {
        std::vector<juce::Point<float>> path;
        juce::ModifierKeys mods;
        float from, to;
    };
    const row rows[] = {
        { path({ 0, -200 }), {}, 0.0f, 1.0f },    // 200 pixels up
        { path({ 200, 0 }), {}, 0.0f, 1.0f },     // or to the right
        { path({ 100, -100 }), {}, 0.0f, 1.0f },  // or both
        { path({ 0, -100 }), {}, 0.0f, 0.5f },    //
        { path({ 0, 100 }), {}, 1.0f, 0.5f },     // down lowers it
        { path({ -60, 0 }), {}, 0.5f, 0.2f },     // and so does left
        // Fine: 2000 pixels for the range (the first pixel, before the rate is known, counts
        // at the normal rate).
        { path({ 0, -1000 }), shift, 0.0f, 0.5045f },
        { path({ 0, -2000 }), shift, 0.0f, 1.0f },
    };
    for (const auto& r : rows)
    {
        parameter("thresh").setValueNotifyingHost(r.from);
        drag(0, r.path, r.mods);
        EXPECT_NEAR(parameter("thresh").getValue(), r.to, 1e-4f) << r.path.back().toString();
        EXPECT_NEAR(editor->knobs[0].value, r.to, 1e-4f);
    }
}

TEST_F(EditorPanel, ShiftMidwaySwitchesRateWithoutAJump)
{
    open();

    // Shift pressed halfway: no jump at that moment, then 0.0005 per pixel.
    parameter("release").setValueNotifyingHost(0.0f);
    const auto c = knobcentre(1);
    const juce::ModifierKeys left(juce::ModifierKeys::leftButtonModifier);
    editor->mouseMove(event(c.x, c.y));
    editor->mouseDown(event(c.x, c.y, left));
    editor->mouseDrag(event(c.x, c.y - 100, left, c.x, c.y));
    EXPECT_NEAR(parameter("release").getValue(), 0.5f, 1e-4f);
    editor->mouseDrag(event(c.x, c.y - 100, left.withFlags(juce::ModifierKeys::shiftModifier), c.x, c.y));
    EXPECT_NEAR(parameter("release").getValue(), 0.5f, 1e-4f);
    editor->mouseDrag(event(c.x, c.y - 200, left.withFlags(juce::ModifierKeys::shiftModifier), c.x, c.y));
    EXPECT_NEAR(parameter("release").getValue(), 0.55f, 1e-4f);
    // Letting Shift go at the next event carries on from there at the normal rate.
    editor->mouseDrag(event(c.x, c.y - 220, left, c.x, c.y));
    EXPECT_NEAR(parameter("release").getValue(), 0.56f, 1e-4f);
    editor->mouseDrag(event(c.x, c.y - 240, left, c.x, c.y));
    EXPECT_NEAR(parameter("release").getValue(), 0.66f, 1e-4f);
    editor->mouseUp(event(c.x, c.y - 240, {}, c.x, c.y));
}

TEST_F(EditorPanel, OvershootIsForgivenOnlyByATenth)
{
    open();
    parameter("transients").setValueNotifyingHost(0.9f);
    const auto c = knobcentre(2);
    const juce::ModifierKeys left(juce::ModifierKeys::leftButtonModifier);
    editor->mouseMove(event(c.x, c.y));
    editor->mouseDown(event(c.x, c.y, left));
    // 300 pixels up, ten at a time, then back down.
    for (int d = 10; d <= 300; d += 10)
        editor->mouseDrag(event(c.x, c.y - (float) d, left, c.x, c.y));
    EXPECT_FLOAT_EQ(parameter("transients").getValue(), 1.0f);
    float seenat290 = 0, seenat270 = 0, seenat200 = 0;
    for (int d = 290; d >= 200; d -= 10)
    {
        editor->mouseDrag(event(c.x, c.y - (float) d, left, c.x, c.y));
        if (d == 290)
            seenat290 = parameter("transients").getValue();
        if (d == 270)
            seenat270 = parameter("transients").getValue();
        if (d == 200)
            seenat200 = parameter("transients").getValue();
    }
    // About 20 pixels of the way back change nothing; then the value falls at the usual rate.
    EXPECT_FLOAT_EQ(seenat290, 1.0f);
    EXPECT_NEAR(seenat270, 0.95f, 1e-4f);
    EXPECT_NEAR(seenat200, 0.6f, 1e-4f);
    editor->mouseUp(event(c.x, c.y - 200, {}, c.x, c.y));
}

TEST_F(EditorPanel, ADragIsOneGestureAndOneNamedUndoStep)
{
    open();
    parameter("release").setValueNotifyingHost(0.2f);
    host.entries.clear();
    drag(1, { { 0, -10 }, { 0, -20 }, { 0, -30 } });

    // Begin, the values, end; nothing before the begin or after the end.
    ASSERT_GE(host.entries.size(), 5u);
    EXPECT_EQ(host.entries.front().kind, 'b');
    EXPECT_EQ(host.entries.front().index, 1);
    EXPECT_EQ(host.entries.back().kind, 'e');
    EXPECT_EQ(host.count('v'), 3);
    EXPECT_NEAR(host.entries[host.entries.size() - 2].value, 0.35f, 1e-4f);
    EXPECT_EQ(processor->undo_manager.getUndoDescription(), "Increased Release");
    EXPECT_TRUE(processor->glidetouched[1]);
    // The pointer is put back where the press was.
    screen::pump(50);
    EXPECT_EQ(juce::Desktop::getMousePosition(), editor->localPointToGlobal(knobcentre(1).toInt()));

    parameter("thresh").setValueNotifyingHost(0.5f);
    drag(0, { { 0, 40 } });
    EXPECT_NEAR(parameter("thresh").getValue(), 0.3f, 1e-4f);
    EXPECT_EQ(processor->undo_manager.getUndoDescription(), "Decreased Threshold");

    // A press and release without moving: one gesture all the same.
    host.entries.clear();
    drag(3, {});
    EXPECT_EQ(host.count('b'), 1);
    EXPECT_EQ(host.count('e'), 1);
    EXPECT_EQ(host.count('v'), 0);

    // A press outside the knobs does nothing.
    host.entries.clear();
    editor->mouseMove(event(190, 130));
    editor->mouseDown(event(190, 130, juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier)));
    editor->mouseDrag(event(190, 30, juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier), 190, 130));
    editor->mouseUp(event(190, 30, {}, 190, 130));
    EXPECT_TRUE(host.entries.empty());
}

TEST_F(EditorPanel, DoubleClickResetsAndTheWheelNudges)
{
    open();
    parameter("release").setValueNotifyingHost(0.7f);
    screen::pump(200);
    const auto c = knobcentre(1);
    editor->mouseMove(event(c.x, c.y));
    host.entries.clear();
    editor->mouseDoubleClick(event(c.x, c.y, {}, c.x, c.y, 2));
    EXPECT_FLOAT_EQ(parameter("release").getValue(), 0.0f);
    EXPECT_EQ(processor->undo_manager.getUndoDescription(), "Reset Release");
    EXPECT_EQ(host.count('b'), 0); // no gesture for the reset

    const auto t = knobcentre(2);
    editor->mouseMove(event(t.x, t.y));
    juce::MouseWheelDetails wheel{};
    wheel.deltaY = -0.5f;
    parameter("transients").setValueNotifyingHost(1.0f);
    editor->mouseWheelMove(event(t.x, t.y), wheel);
    EXPECT_NEAR(parameter("transients").getValue(), 0.9f, 1e-6f);
    parameter("transients").setValueNotifyingHost(1.0f);
    editor->mouseWheelMove(event(t.x, t.y, shift), wheel);
    EXPECT_NEAR(parameter("transients").getValue(), 0.985f, 1e-6f);

    // Off the knobs the wheel does nothing.
    editor->mouseExit(event(t.x, t.y));
    editor->mouseWheelMove(event(t.x, t.y), wheel);
    EXPECT_NEAR(parameter("transients").getValue(), 0.985f, 1e-6f);
}

TEST_F(EditorPanel, ARightPressOpensTheMenuAndBeginsNoDrag)
{
    open();
    const auto c = knobcentre(0);
    editor->mouseMove(event(c.x, c.y));
    editor->mouseDown(event(c.x, c.y, juce::ModifierKeys(juce::ModifierKeys::rightButtonModifier)));
    EXPECT_EQ(editor->dragknob, -1);
    EXPECT_EQ(editor->hoverknob, 0);
    EXPECT_EQ(host.count('b'), 0);
    screen::pump(100);
    EXPECT_TRUE(juce::PopupMenu::dismissAllActiveMenus());
    editor->mouseUp(event(c.x, c.y));
    EXPECT_EQ(editor->hoverknob, 0);
}

TEST_F(EditorPanel, GrabbingAKnobTakesItOutOfAGlide)
{
    open();
    processor->programs[3].values[0] = 0.8f;
    processor->programs[3].values[1] = 0.8f;
    processor->setCurrentProgram(3);
    screen::pump(40); // a tick or two of the glide
    const auto c = knobcentre(0);
    editor->mouseMove(event(c.x, c.y));
    editor->mouseDown(event(c.x, c.y, juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier)));
    const float held = parameter("thresh").getValue();
    screen::pump(700); // the glide ends
    EXPECT_FLOAT_EQ(parameter("thresh").getValue(), held);
    EXPECT_FLOAT_EQ(parameter("release").getValue(), 0.8f);
    editor->mouseUp(event(c.x, c.y));
}

//==============================================================================
// Menu

namespace
{
struct menuitem
{
    int id;
    juce::String text;
    bool enabled, ticked, submenu;
};

std::vector<menuitem> items(const juce::PopupMenu& menu)
{
    std::vector<menuitem> list;
    for (juce::PopupMenu::MenuItemIterator it(menu, true); it.next();)
    {
        const auto& item = it.getItem();
        if (! item.isSeparator)
            list.push_back({ item.itemID, item.text, item.isEnabled, item.isTicked, item.subMenu != nullptr });
    }
    return list;
}
}

TEST_F(EditorPanel, MenuOffersPresetTextAndScales)
{
    open();
    juce::SystemClipboard::copyTextToClipboard("0,0.25,0.5,1,0.125,");
    auto list = items(editor->makemenu());
    ASSERT_EQ(list.size(), 3u + 5u); // copy, paste, the submenu and its five options
    EXPECT_EQ(list[0].text, "'Copy preset");
    EXPECT_EQ(list[0].id, 1);
    EXPECT_EQ(list[1].text, "'Paste preset");
    EXPECT_TRUE(list[1].enabled);
    EXPECT_EQ(list[2].text, "'Scale");
    EXPECT_TRUE(list[2].submenu);
    const char* scales[] = { "100%", "200%", "300%", "400%", "500%" };
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_EQ(list[(size_t) (3 + i)].text, scales[i]);
        EXPECT_EQ(list[(size_t) (3 + i)].id, 21 + i);
        EXPECT_EQ(list[(size_t) (3 + i)].ticked, i == 1);
    }

    for (const char* invalid : { "hello", "0,0.25,0.5,1,0.125", "" })
    {
        juce::SystemClipboard::copyTextToClipboard(invalid);
        EXPECT_FALSE(items(editor->makemenu())[1].enabled) << invalid;
    }
}

TEST_F(EditorPanel, PasteSetsTheProgramAtOnce)
{
    open();
    juce::SystemClipboard::copyTextToClipboard("0,0.25,0.5,1,0.125,");
    editor->menuchosen(2);
    EXPECT_FLOAT_EQ(parameter("thresh").getValue(), 0.25f);
    EXPECT_FLOAT_EQ(parameter("release").getValue(), 0.5f);
    EXPECT_FLOAT_EQ(parameter("transients").getValue(), 1.0f);
    EXPECT_FLOAT_EQ(parameter("rest").getValue(), 0.125f);
    EXPECT_FLOAT_EQ(editor->knobs[3].value, 0.125f);

    // Text that does not parse changes nothing.
    juce::SystemClipboard::copyTextToClipboard("hello");
    editor->menuchosen(2);
    EXPECT_FLOAT_EQ(parameter("thresh").getValue(), 0.25f);
}

namespace
{
// Runs a command while this thread keeps JUCE's message loop going (the other side of a
// clipboard exchange may be waiting for us); returns its output.
juce::String run(const juce::StringArray& command)
{
    juce::ChildProcess child;
    if (! child.start(command))
        return "<did not start>";
    screen::waitfor([&] { return ! child.isRunning(); }, 5000);
    return child.readAllProcessOutput();
}
}

TEST_F(EditorPanel, CopyAndPasteGoThroughTheX11Clipboard)
{
    open();
    parameter("thresh").setValueNotifyingHost(0.5f);
    editor->menuchosen(1);
    const auto copied = processor->get_preset(processor->activeprogram, ',');
    // JUCE leaves its claim on the clipboard in its X connection's buffer until the next
    // exchange with the server; in use the pointer moving on after the menu sends it.
    juce::Desktop::getInstance().getMainMouseSource().getScreenPosition();
    juce::Desktop::getMousePosition();
    EXPECT_EQ(run({ "xclip", "-o", "-selection", "clipboard" }), copied);

    // Another program owns the clipboard now; pasting reads its text.
    juce::ChildProcess owner;
    ASSERT_TRUE(owner.start(juce::StringArray{ "sh", "-c", "printf '0,0.75,0.25,0.5,0.5,' | xclip -i -selection clipboard -loops 2" }));
    screen::pump(300);
    editor->menuchosen(2);
    EXPECT_FLOAT_EQ(parameter("thresh").getValue(), 0.75f);
    EXPECT_FLOAT_EQ(parameter("rest").getValue(), 0.5f);
    owner.kill();
}

// The options are fitted again when the display changes, also while a menu is open: a choice
// takes the scale its item showed, not whatever stands at that position now.
TEST_F(EditorPanel, AScaleChosenAfterARefitIsTheOneTheMenuShowed)
{
    open();
    const auto shown = items(editor->makemenu());
    ASSERT_EQ(shown[4].text, "200%");
    {
        // What a move to a smaller display leaves: 100% is gone, the rest moved up.
        std::lock_guard<std::mutex> lock(editor->share_lock);
        editor->scale_options = { 2.0f, 3.0f };
        editor->scale_index = 0;
    }
    editor->menuchosen(shown[4].id);
    EXPECT_EQ(processor->ui_scale, 2.0);
    editor->timerCallback();
    EXPECT_EQ(editor->getWidth(), 384);

    // A scale the options no longer hold gives the nearest one.
    editor->menuchosen(shown[7].id); // "500%"
    EXPECT_EQ(processor->ui_scale, 3.0);
}

TEST_F(EditorPanel, ChoosingAScaleStoresItAndResizesOnTheNextTick)
{
    open();
    ASSERT_EQ(editor->getHeight(), 405);
    editor->makemenu();
    editor->menuchosen(21); // "100%"
    EXPECT_EQ(processor->ui_scale, 1.0);
    EXPECT_EQ(editor->getHeight(), 405); // not yet
    editor->timerCallback();
    EXPECT_EQ(editor->getWidth(), 192);
    EXPECT_EQ(editor->getHeight(), 202);
    EXPECT_FLOAT_EQ(editor->looknfeel.scale, 1.0f);
    EXPECT_TRUE(items(editor->makemenu())[3].ticked);

    // The settings file has it once the processor is gone (or about 3 s later).
    const auto file = processor->settings.file();
    editor.reset();
    processor->removeListener(&host);
    processor.reset();
    juce::PropertiesFile::Options options;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    juce::PropertiesFile settings(file, options);
    EXPECT_EQ(settings.getDoubleValue("UIScale"), 1.0);
    processor = std::make_unique<FernhollowAudioProcessor>();
    processor->addListener(&host);
    EXPECT_EQ(processor->ui_scale, 1.0);
}

namespace
{
// A window on the desktop other than the given one: here, an open menu.
juce::Component* otherwindow(juce::Component* except)
{
    for (int i = 0; i < juce::Desktop::getInstance().getNumComponents(); ++i)
        if (auto* window = juce::Desktop::getInstance().getComponent(i); window != except && window->isShowing())
            return window;
    return nullptr;
}
}

TEST_F(EditorPanel, AChoiceAfterTheEditorIsGoneDoesNothing)
{
    open();
    juce::SystemClipboard::copyTextToClipboard("unchanged");
    // A real right click opens the menu at the pointer.
    const auto c = editor->localPointToGlobal(knobcentre(0).toInt());
    run({ "xdotool", "mousemove", juce::String(c.x), juce::String(c.y), "click", "3" });
    juce::Component* menuwindow = nullptr;
    ASSERT_TRUE(screen::waitfor([&] { return (menuwindow = otherwindow(editor.get())) != nullptr; }, 3000));
    screen::pump(200);
    screen::keep(screen::grab(*menuwindow), "menu");
    const auto copyitem = menuwindow->getScreenBounds().getTopLeft() + juce::Point<int>(20, 12);

    editor.reset(); // the host closes the window while the menu is open
    run({ "xdotool", "mousemove", juce::String(copyitem.x), juce::String(copyitem.y), "click", "1" });
    screen::pump(300);
    EXPECT_EQ(juce::SystemClipboard::getTextFromClipboard(), "unchanged");
    EXPECT_EQ(otherwindow(nullptr), nullptr); // the menu closed with its editor
}

//==============================================================================
// Visualiser

namespace
{
int count(const textgrid::grid& g, uint8_t ch)
{
    int n = 0;
    for (int k = 0; k < 576; ++k)
        n += g.colours[k] == textgrid::visualiser && g.chars[k] == ch ? 1 : 0;
    return n;
}

constexpr int visualisercells = 576 - 70;
}

TEST_F(EditorPanel, ThresholdSetsHowFullThePictureIs)
{
    auto& e = open(false);
    parameter("thresh").setValueNotifyingHost(0.0f);
    e.calcvis();
    EXPECT_GT(count(e.grid, ' '), visualisercells * 95 / 100);
    parameter("thresh").setValueNotifyingHost(1.0f);
    e.calcvis();
    EXPECT_GT(count(e.grid, '$'), visualisercells * 80 / 100);
    parameter("thresh").setValueNotifyingHost(0.5f);
    e.calcvis();
    EXPECT_LT(count(e.grid, ' '), visualisercells * 9 / 10);
    EXPECT_LT(count(e.grid, '$'), visualisercells * 9 / 10);
}

TEST_F(EditorPanel, TicksMoveThePictureWithTheAudio)
{
    auto& e = open(false);
    e.stopTimer();

    // Audio flowing (even silence): the times advance every tick, the picture every second.
    float steady = e.steady_time, loud = e.loud_time;
    for (int tick = 1; tick <= 6; ++tick)
    {
        processor->rmsadd.store(0.25f * 64);
        processor->rmscount.store(64);
        const auto before = e.grid;
        e.timerCallback();
        EXPECT_FALSE(e.audio_idle);
        EXPECT_NEAR(e.steady_time - steady, 0.0008f, 1e-6f);
        EXPECT_NEAR(e.loud_time - loud, 0.5f * 0.05f + 0.00008f, 1e-6f);
        steady = e.steady_time;
        loud = e.loud_time;
        EXPECT_EQ(e.vis_counter, tick % 2) << "tick " << tick;
        EXPECT_EQ(processor->rmscount.load(), 0);
        if (tick % 2 == 1)
        {
            EXPECT_EQ(std::memcmp(before.chars, e.grid.chars, 576), 0) << "tick " << tick;
        }
    }
    processor->rmscount += 1;
    e.timerCallback();
    EXPECT_NEAR(e.loud_time - loud, 0.00008f, 1e-7f); // silence still drifts

    // No audio: idle mode, at most one visualiser cell changes per recomputation.
    for (int tick = 0; tick < 1200; ++tick)
    {
        const auto before = e.grid;
        e.timerCallback();
        ASSERT_TRUE(e.audio_idle);
        int changed = 0;
        for (int k = 0; k < 576; ++k)
            if (before.chars[k] != e.grid.chars[k])
            {
                ++changed;
                ASSERT_EQ(e.grid.colours[k], textgrid::visualiser) << "cell " << k;
                ASSERT_TRUE(e.grid.chars[k] >= 32 && e.grid.chars[k] <= 126);
            }
        ASSERT_LE(changed, 1);
    }
    EXPECT_EQ(e.grid.chars[2], 'F'); // the label stays
}

TEST_F(EditorPanel, TwoEditorsShowDifferentLandscapes)
{
    parameter("thresh").setValueNotifyingHost(0.5f);
    auto& first = open(false);
    const auto one = first.grid;
    FernhollowAudioProcessorEditor second(*processor, 4, processor->programs[0], processor->params);
    int differ = 0;
    for (int k = 0; k < 576; ++k)
        differ += one.chars[k] != second.grid.chars[k] ? 1 : 0;
    EXPECT_GT(differ, 50);
}
