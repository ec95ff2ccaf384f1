// The editor on a real X server with a real OpenGL 3.2 core context (Mesa under Xvfb): what
// its window shows, its trails, a second context, a shader that does not compile, and that
// opening it changes nothing in the processor.

#include "alloccount.h"
#include "editor.h"
#include "screen.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

using namespace juce::gl;
using screen::colourat;
using screen::near;
using screen::rgb;

namespace
{
// An editor that keeps a copy of every frame it draws, read back before the swap.
class capturingeditor : public FernhollowAudioProcessorEditor
{
public:
    explicit capturingeditor(FernhollowAudioProcessor& p)
        : FernhollowAudioProcessorEditor(p, p.paramcount, p.programs[p.activeprogram], p.params)
    {
    }
    ~capturingeditor() override { context.detach(); }

    void renderOpenGL() override
    {
        ++inflight;
        // Which request this frame answers: whatever was asked before it started is in it.
        const int answers = requests.load();
        FernhollowAudioProcessorEditor::renderOpenGL();
        GLint viewport[4] = {};
        glGetIntegerv(GL_VIEWPORT, viewport);
        juce::Image image(juce::Image::RGB, viewport[2], viewport[3], false);
        std::vector<juce::uint8> pixels((size_t) (viewport[2] * viewport[3] * 4));
        glReadPixels(0, 0, viewport[2], viewport[3], GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        for (int y = 0; y < viewport[3]; ++y)
            for (int x = 0; x < viewport[2]; ++x)
            {
                const auto* p = &pixels[(size_t) (((viewport[3] - 1 - y) * viewport[2] + x) * 4)];
                image.setPixelAt(x, y, juce::Colour(p[0], p[1], p[2]));
            }
        std::lock_guard<std::mutex> lock(framelock);
        frames.push_back(image);
        answered = answers;
        --inflight;
    }

    size_t framecount()
    {
        std::lock_guard<std::mutex> lock(framelock);
        return frames.size();
    }

    juce::Image lastframe()
    {
        std::lock_guard<std::mutex> lock(framelock);
        return frames.empty() ? juce::Image() : frames.back();
    }

    // Draws one more frame and returns every frame drawn since the last call, the one asked
    // for last. A frame that was already on its way when this was asked does not answer it:
    // the last frame returned began after everything set before the call. JUCE may slip in a
    // frame of its own now and then; the trails move on with each frame, so tests that follow
    // them look at all of them.
    std::vector<juce::Image> drawframes()
    {
        const int request = ++requests;
        context.triggerRepaint();
        EXPECT_TRUE(screen::waitfor([&] {
            std::lock_guard<std::mutex> lock(framelock);
            return answered >= request;
        }));
        std::lock_guard<std::mutex> lock(framelock);
        std::vector<juce::Image> drawn(frames.begin() + (std::ptrdiff_t) handedout, frames.end());
        handedout = frames.size();
        return drawn;
    }

    juce::Image drawframe() { return drawframes().back(); }

    // Changes one cell of the picture. A frame JUCE slipped in that is still being drawn shows
    // the picture from before: it is let finish and, with any other frame drawn since the last
    // request, left out of what the next request returns (lastframe() still shows it).
    void setcell(int k, uint8_t ch, uint8_t colour)
    {
        EXPECT_TRUE(screen::waitfor([&] { return inflight.load() == 0; }));
        {
            std::lock_guard<std::mutex> lock(framelock);
            handedout = frames.size();
        }
        grid.chars[k] = ch;
        grid.colours[k] = colour;
        std::lock_guard<std::mutex> lock(share_lock);
        textgrid::writecelltexcoords(vertices, grid);
    }

private:
    std::atomic<int> requests{ 0 };
    std::atomic<int> inflight{ 0 };
    std::mutex framelock;
    std::vector<juce::Image> frames;
    size_t handedout = 0;
    int answered = -1;
};

// Centre of grid cell k in window pixels at a total pixel scale of 2.
juce::Point<int> cellcentre(int k)
{
    return { (k % 24) * 16 + 8, (k / 24) * 16 + 8 };
}

// The feedback rule on one pixel, with the 8 bits per channel the buffer keeps.
rgb fade(rgb c)
{
    const double v[3] = { c.r / 255.0, c.g / 255.0, c.b / 255.0 };
    const double speed = v[0] > v[1] ? 0.16 : 0.03;
    const double a = 0.55735;
    const double dot = a * (v[0] + v[1] + v[2]);
    const double angle = -0.5 * speed * 6.2832;
    double u[3], w[3], out[3];
    for (int i = 0; i < 3; ++i)
        u[i] = v[i] - a * dot;
    w[0] = a * (u[2] - u[1]);
    w[1] = a * (u[0] - u[2]);
    w[2] = a * (u[1] - u[0]);
    for (int i = 0; i < 3; ++i)
        out[i] = std::round(std::clamp(u[i] * std::cos(angle) + w[i] * std::sin(angle) + a * dot - speed, 0.0, 1.0) *
                            255.0);
    return { (int) out[0], (int) out[1], (int) out[2] };
}

// One frame of the feedback stage at one pixel: the new picture if it is at least as bright
// as the trail (by channel sum), else the trail faded once more.
rgb feedback(rgb picture, rgb trail)
{
    return picture.r + picture.g + picture.b >= trail.r + trail.g + trail.b ? picture : fade(trail);
}

class EditorScreen : public testing::Test
{
protected:
    std::unique_ptr<FernhollowAudioProcessor> processor = std::make_unique<FernhollowAudioProcessor>();

    void TearDown() override
    {
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        screen::pump(50);
    }

    static void show(juce::Component& editor)
    {
        editor.setTopLeftPosition(40, 40);
        editor.addToDesktop(juce::ComponentPeer::windowAppearsOnTaskbar);
        editor.setVisible(true);
    }

    // Waits until the window shows the label's solid orange cell.
    static juce::Image firstpicture(juce::Component& editor)
    {
        juce::Image image;
        screen::waitfor([&] {
            image = screen::grab(editor);
            return image.isValid() && image.getWidth() > 20 && near(colourat(image, 20, 8), screen::orange);
        });
        return image;
    }
};
}

TEST_F(EditorScreen, WindowShowsTheDesignedScreen)
{
    ASSERT_EQ(processor->ui_scale, -1.0); // a fresh home: no scale stored yet
    std::unique_ptr<juce::AudioProcessorEditor> editor(processor->createEditorIfNeeded());
    ASSERT_NE(dynamic_cast<FernhollowAudioProcessorEditor*>(editor.get()), nullptr);
    // The editor's default scale is stored before the window is sized.
    EXPECT_EQ(processor->ui_scale, 2.0);
    EXPECT_EQ(editor->getWidth(), 384);
    EXPECT_EQ(editor->getHeight(), 405);

    show(*editor);
    const auto image = firstpicture(*editor);
    screen::keep(image, "editor");
    ASSERT_EQ(image.getWidth(), 384);
    ASSERT_EQ(image.getHeight(), 405);

    // Cell 1: a space on orange, solid orange.
    for (int y = 0; y < 16; ++y)
        for (int x = 16; x < 32; ++x)
            ASSERT_TRUE(near(colourat(image, x, y), screen::orange)) << x << ", " << y;

    // Cell 12: the orange half-disc, flat side left, curved side right.
    EXPECT_TRUE(near(colourat(image, 193, 8), screen::orange));
    EXPECT_TRUE(near(colourat(image, 193, 1), screen::orange));
    EXPECT_TRUE(near(colourat(image, 206, 8), screen::black));
    EXPECT_TRUE(near(colourat(image, 200, 1), screen::black));

    // Cell 0: the notes sign, dark on orange; the label reads in dark letters.
    int dark = 0, lit = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            (near(colourat(image, x, y), screen::black) ? dark : lit) += 1;
    EXPECT_GT(dark, 10);
    EXPECT_GT(lit, 100);

    // Row 10, the captions "Threshold" (cells 2 to 10) and "Release" (14 to 20): orange
    // glyphs on black and nothing else. The dashes between them are visualiser cells, where
    // the idle visualiser may already have put a character.
    int orange = 0, black = 0, other = 0;
    for (int y = 160; y < 176; ++y)
        for (int x = 32; x < 336; ++x)
        {
            if (x >= 176 && x < 224)
                continue;
            const auto c = colourat(image, x, y);
            near(c, screen::orange) ? ++orange : near(c, screen::black) ? ++black : ++other;
        }
    EXPECT_GT(orange, 500);
    EXPECT_GT(black, 1500);
    EXPECT_EQ(other, 0);

    // Cell 552, a blank cell of the bottom row, is black. (The visualiser's cells change from
    // tick to tick; the reference picture, drawn with the timer stopped, covers them.)
    EXPECT_TRUE(near(colourat(image, cellcentre(552).x, cellcentre(552).y), screen::black));

    // The banner strip: the bottom 21 rows, grey text on black.
    int bright = 0;
    for (int y = 384; y < 405; ++y)
        for (int x = 0; x < 384; ++x)
        {
            const auto c = colourat(image, x, y);
            ASSERT_TRUE(c.r == c.g && c.g == c.b) << x << ", " << y;
            bright += c.r > 200 ? 1 : 0;
        }
    EXPECT_GT(bright, 300);
    // The address label above it is untouched by the strip.
    EXPECT_TRUE(near(colourat(image, 380, 376), screen::orange));
}

// A settings file whose scale no window can use (hand-edited, damaged): the editor opens at its
// default size and draws, and the file stays as it is until the user chooses a scale.
TEST_F(EditorScreen, AnUnusableStoredScaleOpensTheEditorAtTheDefaultSize)
{
    const auto file = juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
                          .getChildFile("Fernhollow")
                          .getChildFile("Fernhollow.settings");
    processor.reset();
    for (const char* stored : { "0", "-2.0", "nan", "1e400", "-1e400", "0.001", "1e30", "abc" })
    {
        SCOPED_TRACE(stored);
        const juce::String text = juce::String("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n  "
                                               "<VALUE name=\"UIScale\" val=\"") +
                                  stored + "\"/>\n</PROPERTIES>\n";
        file.getParentDirectory().createDirectory();
        ASSERT_TRUE(file.replaceWithText(text, false, false, "\n"));
        {
            FernhollowAudioProcessor p;
            EXPECT_EQ(p.ui_scale, -1.0);
            std::unique_ptr<juce::AudioProcessorEditor> editor(p.createEditorIfNeeded());
            EXPECT_EQ(editor->getWidth(), 384);
            EXPECT_EQ(editor->getHeight(), 405);
            show(*editor);
            const auto image = firstpicture(*editor);
            EXPECT_EQ(image.getWidth(), 384);
            EXPECT_EQ(image.getHeight(), 405);
            editor.reset();
            screen::settle();
        }
        EXPECT_EQ(file.loadFileAsString(), text);
    }
    file.deleteFile();
}

TEST_F(EditorScreen, MatchesTheReferencePicture)
{
    // A fixed state: the knobs at chosen values, the visualiser's landscape from a fixed seed
    // at time 0, and no timer, so the banner stays at its start and nothing moves.
    const std::pair<const char*, float> values[] = {
        { "thresh", 0.55f }, { "release", 0.3f }, { "transients", 0.8f }, { "rest", 0.1f }
    };
    for (auto [id, v] : values)
        processor->parameterstate.getParameter(id)->setValueNotifyingHost(v);
    auto editor = std::make_unique<capturingeditor>(*processor);
    editor->stopTimer();
    juce::Random seed(20261215);
    editor->noise.shuffle(seed);
    editor->calcvis();
    show(*editor);
    ASSERT_TRUE(screen::waitfor([&] { return editor->framecount() > 0; }));
    for (int frame = 0; frame < 4; ++frame)
        editor->drawframe();
    screen::pump(100);
    const auto content = screen::grab(*editor);
    ASSERT_EQ(content.getHeight(), 405);
    screen::keep(content, "reference");

    const juce::File reference(FERNHOLLOW_EDITOR_REFERENCE);
    if (juce::SystemStats::getEnvironmentVariable("FERNHOLLOW_BLESS", {}) == "1")
    {
        reference.deleteFile();
        juce::FileOutputStream out(reference);
        ASSERT_TRUE(juce::PNGImageFormat().writeImageToStream(content, out));
        GTEST_SKIP() << "reference written to " << reference.getFullPathName();
    }
    const auto expected = juce::ImageFileFormat::loadFrom(reference);
    ASSERT_TRUE(expected.isValid()) << "no reference picture; run with FERNHOLLOW_BLESS=1 to make one";
    ASSERT_EQ(expected.getBounds(), content.getBounds());
    int differing = 0;
    for (int y = 0; y < content.getHeight(); ++y)
        for (int x = 0; x < content.getWidth(); ++x)
            differing += near(colourat(expected, x, y), colourat(content, x, y), 8) ? 0 : 1;
    EXPECT_LE(differing, content.getWidth() * content.getHeight() / 200)
        << "pixels differ from " << reference.getFullPathName();
}

TEST_F(EditorScreen, DebugLinesAreDrawnAboveTheBanner)
{
    std::unique_ptr<juce::AudioProcessorEditor> editor(processor->createEditorIfNeeded());
    show(*editor);
    firstpicture(*editor);

    processor->debug("Error loading saved data: a test line");
    juce::Image image;
    int white = 0;
    ASSERT_TRUE(screen::waitfor([&] {
        image = screen::grab(*editor);
        white = 0;
        for (int y = 0; y < 384; ++y) // the content area: the banner has white text of its own
            for (int x = 0; x < 384; ++x)
                white += near(colourat(image, x, y), { 255, 255, 255 }) ? 1 : 0;
        return white > 100;
    }));

    // White glyphs only on the last text line: 16 rows whose bottom is 1 % of the content
    // height above the strip (380.2), starting 1 % of the width from the left edge.
    int top = 405, bottom = -1, left = 405;
    for (int y = 0; y < 384; ++y)
        for (int x = 0; x < 384; ++x)
            if (near(colourat(image, x, y), { 255, 255, 255 }))
            {
                top = std::min(top, y);
                bottom = std::max(bottom, y);
                left = std::min(left, x);
            }
    EXPECT_GE(top, 364);
    EXPECT_LE(bottom, 380);
    EXPECT_GE(left, 4);
    EXPECT_LE(left, 6);

    // Around the glyphs a 50 % black veil: the address label shows through at half brightness.
    EXPECT_TRUE(near(colourat(image, 100, 379), { 128, 38, 0 }, 3));
    // Outside the text the label is as bright as ever.
    EXPECT_TRUE(near(colourat(image, 380, 379), screen::orange));
}

TEST_F(EditorScreen, TrailsFadeAsDesigned)
{
    auto editor = std::make_unique<capturingeditor>(*processor);
    show(*editor);
    firstpicture(*editor);
    editor->stopTimer(); // from here on, frames come only when asked for
    screen::pump(100);   // a frame the timer asked for may still be on its way
    editor->drawframe();

    const int k = 100; // a visualiser cell
    const auto at = cellcentre(k);
    auto pixel = [&](const juce::Image& frame) { return colourat(frame, at.x, at.y); };

    // The cell's pixel in each frame drawn for the next request (nearly always one).
    auto next = [&] {
        std::vector<rgb> seen;
        for (const auto& frame : editor->drawframes())
            seen.push_back(pixel(frame));
        return seen;
    };
    // Follows the cell frame by frame until `count` frames are drawn, checking each against
    // the rule `step` gives from the frame before; calls `check(frame, seen)` on each.
    auto follow = [&](rgb previous, int count, auto step, auto check) {
        for (int frame = 0; frame < count;)
            for (const auto seen : next())
            {
                ++frame;
                const auto expected = step(previous);
                EXPECT_TRUE(near(seen, expected, 3))
                    << "frame " << frame << ": " << seen.r << " " << seen.g << " " << seen.b << ", expected "
                    << expected.r << " " << expected.g << " " << expected.b;
                check(frame, seen);
                previous = seen;
            }
        return previous;
    };
    auto orangeonly = [&] {
        for (const auto seen : next())
            EXPECT_TRUE(near(seen, screen::orange));
    };

    // An orange block that disappears: red, then purple, black on the fifth frame.
    editor->setcell(k, 0, textgrid::inverted);
    orangeonly();
    editor->setcell(k, 0, textgrid::visualiser);
    auto last = follow(pixel(editor->lastframe()), 5, fade, [](int frame, rgb seen) {
        if (frame == 1)
        {
            EXPECT_GT(seen.r, seen.b + 50); // red first
        }
        if (frame == 3)
        {
            EXPECT_GT(seen.b, 0); // then towards purple
        }
    });
    EXPECT_TRUE(near(last, screen::black, 1));

    // A brighter picture replaces a trail at once.
    editor->setcell(k, 0, textgrid::inverted);
    next();
    editor->setcell(k, 0, textgrid::visualiser);
    next();
    editor->setcell(k, 0, textgrid::inverted);
    orangeonly();

    // A darker one waits until the trail has faded below it: the visualiser's green block
    // (0, 0.15, 0) shows only once the orange trail is gone.
    const rgb green{ 0, 38, 0 };
    editor->setcell(k, 219, textgrid::visualiser);
    int greenat = 0;
    follow(pixel(editor->lastframe()), 7, [&](rgb trail) { return feedback(green, trail); },
           [&](int frame, rgb seen) {
               if (greenat == 0 && near(seen, green, 2))
                   greenat = frame;
           });
    EXPECT_GE(greenat, 4); // the trail outshines it for a few frames
    EXPECT_LE(greenat, 6);

    // That green fades to black in five frames too.
    editor->setcell(k, 0, textgrid::visualiser);
    last = follow(pixel(editor->lastframe()), 5, fade, [](int, rgb) {});
    EXPECT_TRUE(near(last, screen::black, 1));
}

TEST_F(EditorScreen, ASecondContextDrawsAgain)
{
    auto editor = std::make_unique<capturingeditor>(*processor);
    show(*editor);
    firstpicture(*editor);

    for (int round = 0; round < 2; ++round)
    {
        // Hiding detaches the context; showing again creates a new one.
        editor->setVisible(false);
        screen::pump(200);
        const auto before = editor->framecount();
        editor->setVisible(true);
        ASSERT_TRUE(screen::waitfor([&] { return editor->framecount() > before + 3; }));
        const auto frame = editor->lastframe();
        EXPECT_TRUE(near(colourat(frame, 20, 8), screen::orange)) << "round " << round;
        EXPECT_TRUE(near(colourat(frame, 193, 8), screen::orange));
        EXPECT_TRUE(near(colourat(frame, 206, 8), screen::black));

        // The new context registered its own resources, not a second set beside the old.
        std::lock_guard<std::mutex> lock(editor->share_lock);
        EXPECT_EQ(editor->textures.size(), 2u);
        EXPECT_EQ(editor->shaders.size(), 4u);
        EXPECT_EQ(editor->fonts.size(), 1u);
        EXPECT_EQ(editor->frame_buffers.size(), 3u);
    }
    EXPECT_EQ(editor->main_buffer.getWidth(), 384);
    EXPECT_EQ(editor->feedback_buffer.getHeight(), 384);
}

TEST_F(EditorScreen, RenderingScaleTwoDoublesEveryPixel)
{
    juce::Desktop::getInstance().setGlobalScaleFactor(2.0f);
    {
        auto editor = std::make_unique<capturingeditor>(*processor);
        show(*editor);
        // The options are fitted at rendering scale 2; 2.0 is among them and stays chosen.
        ASSERT_TRUE(screen::waitfor([&] {
            const auto frame = editor->lastframe();
            return frame.isValid() && frame.getWidth() == 768 && near(colourat(frame, 40, 16), screen::orange);
        }));
        {
            std::lock_guard<std::mutex> lock(editor->share_lock);
            EXPECT_EQ(editor->render_scale, 2.0f);
            EXPECT_EQ(editor->scale_options, (std::vector<float>{ 0.5f, 1.0f, 1.5f, 2.0f, 2.5f }));
            EXPECT_EQ(editor->scale_index, 3u);
        }
        EXPECT_EQ(editor->getWidth(), 384);
        EXPECT_EQ(editor->main_buffer.getWidth(), 768);
        EXPECT_EQ(editor->main_buffer.getHeight(), 768);

        // Each cell covers 32 x 32 physical pixels: cell 12's half-disc spans x 384..415.
        const auto frame = editor->lastframe();
        EXPECT_EQ(frame.getHeight(), 810);
        EXPECT_TRUE(near(colourat(frame, 386, 16), screen::orange));
        EXPECT_TRUE(near(colourat(frame, 412, 16), screen::black));
        EXPECT_TRUE(near(colourat(frame, 63, 31), screen::orange));
    }
    juce::Desktop::getInstance().setGlobalScaleFactor(1.0f);
}

TEST_F(EditorScreen, MovingToADisplayOfTwiceTheDensityRefitsTheScales)
{
    auto editor = std::make_unique<capturingeditor>(*processor);
    show(*editor);
    ASSERT_TRUE(screen::waitfor([&] { return editor->lastframe().getWidth() == 384; }));
    {
        std::lock_guard<std::mutex> lock(editor->share_lock);
        EXPECT_EQ(editor->scale_options, (std::vector<float>{ 1, 2, 3, 4, 5 }));
    }

    // As if the window moved to a display with rendering scale 2: the options halve, 2.0 is
    // still the closest, the window keeps its logical size and the buffers double.
    juce::Desktop::getInstance().setGlobalScaleFactor(2.0f);
    EXPECT_TRUE(screen::waitfor([&] {
        const auto frame = editor->lastframe();
        return frame.getWidth() == 768 && near(colourat(frame, 40, 16), screen::orange);
    }));
    {
        std::lock_guard<std::mutex> lock(editor->share_lock);
        EXPECT_EQ(editor->render_scale, 2.0f);
        EXPECT_EQ(editor->scale_options, (std::vector<float>{ 0.5f, 1.0f, 1.5f, 2.0f, 2.5f }));
        EXPECT_EQ(editor->scale_index, 3u);
    }
    EXPECT_EQ(editor->getWidth(), 384);
    EXPECT_EQ(editor->main_buffer.getWidth(), 768);
    editor.reset();
    juce::Desktop::getInstance().setGlobalScaleFactor(1.0f);
}

namespace
{
// The smallest editor on the framework whose first shader does not compile.
class brokenview : public juce::Component, public framewright_gui
{
public:
    explicit brokenview(framewright_dsp& p) : framewright_gui(&p, this)
    {
        width = 64;
        height = 64;
        init_gui();
    }
    ~brokenview() override
    {
        stopTimer();
        context.detach();
    }

    void newOpenGLContextCreated() override
    {
        add_shader("#version 150 core\nthis is not a shader\n",
                   "#version 150 core\nout vec4 c;\nvoid main(){\n\tc = vec4(1);\n}\n");
        draw_init_gui();
    }
    void renderOpenGL() override
    {
        draw_begin();
        draw_end();
        ++frames;
    }
    void openGLContextClosing() override { draw_close(); }
    void timerCallback() override
    {
        update_gui();
        context.triggerRepaint();
    }
    void parameterChanged(const juce::String&, float) override {}

    std::atomic<int> frames{ 0 };
};

std::vector<juce::AlertWindow*> alerts()
{
    std::vector<juce::AlertWindow*> list;
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* alert = dynamic_cast<juce::AlertWindow*>(juce::TopLevelWindow::getTopLevelWindow(i)))
            list.push_back(alert);
    return list;
}
}

TEST_F(EditorScreen, AShaderThatDoesNotCompileRaisesOneAlertAndDrawingGoesOn)
{
    brokenview view(*processor);
    show(view);
    ASSERT_TRUE(screen::waitfor([&] { return ! alerts().empty(); }));
    const int framesthen = view.frames;
    screen::pump(500);

    const auto shown = alerts();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]->getName(), "Vertex shader error");
    EXPECT_EQ(shown[0]->getNumButtons(), 1);
    // The editor kept drawing while the alert was up.
    EXPECT_GT(view.frames.load(), framesthen + 5);
}

TEST_F(EditorScreen, OpeningAndClosingChangesNothingInTheProcessor)
{
    processor->parameterstate.getParameter("thresh")->setValueNotifyingHost(0.3f);
    processor->changeProgramName(0, "Kick only");
    juce::MemoryBlock before;
    processor->getStateInformation(before);
    const float threshold = processor->parameterstate.getParameter("thresh")->getValue();

    for (int round = 0; round < 3; ++round)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor(processor->createEditorIfNeeded());
        show(*editor);
        firstpicture(*editor);
        editor.reset();
        screen::pump(50);
        EXPECT_EQ(processor->getActiveEditor(), nullptr);
    }

    juce::MemoryBlock after;
    processor->getStateInformation(after);
    EXPECT_EQ(before, after);
    EXPECT_EQ(processor->parameterstate.getParameter("thresh")->getValue(), threshold);
    EXPECT_EQ(processor->getCurrentProgram(), 0);
}

// Memory running out while an editor is being built: whatever its constructor had done is
// undone, so that the processor keeps no listener pointing into an editor that never was (a
// freed one is overwritten, and a call into it fails at once).
TEST_F(EditorScreen, AnEditorThatRunsOutOfMemoryLeavesTheProcessorAsItWas)
{
    auto& p = *processor;
    const auto make = [&p] {
        return std::make_unique<FernhollowAudioProcessorEditor>(p, p.paramcount, p.programs[p.activeprogram], p.params);
    };
    // The first editor sets up what JUCE keeps for good; the second is counted.
    make().reset();
    screen::settle();
    long total = 0;
    {
        alloccount counting;
        auto editor = make();
        total = counting.allocations();
    }
    screen::settle();
    ASSERT_GT(total, 20);

    // The constructor's last allocations come after it started listening to the parameters.
    int failures = 0;
    for (long at = total - 1; at >= total - 12; --at)
    {
        {
            allocfailure failing(at);
            try
            {
                auto editor = make();
            }
            catch (const std::bad_alloc&)
            {
            }
            failures += failing.failed() ? 1 : 0;
        }
        screen::settle();
        for (const char* id : { "thresh", "release", "transients", "rest" })
            p.parameterstate.getParameter(id)->setValueNotifyingHost((float) (at % 7) / 7.0f);
    }
    EXPECT_GE(failures, 10);

    // And an editor still opens and draws.
    std::unique_ptr<juce::AudioProcessorEditor> editor(p.createEditorIfNeeded());
    show(*editor);
    EXPECT_TRUE(near(colourat(firstpicture(*editor), 20, 8), screen::orange));
}

TEST_F(EditorScreen, TwoEditorsDrawSideBySide)
{
    auto second = std::make_unique<FernhollowAudioProcessor>();
    std::unique_ptr<juce::AudioProcessorEditor> one(processor->createEditorIfNeeded());
    std::unique_ptr<juce::AudioProcessorEditor> two(second->createEditorIfNeeded());
    show(*one);
    firstpicture(*one);
    two->setTopLeftPosition(500, 40);
    two->addToDesktop(juce::ComponentPeer::windowAppearsOnTaskbar);
    two->setVisible(true);
    firstpicture(*two);
    screen::pump(500);
    const auto a = screen::grab(*one), b = screen::grab(*two);
    screen::keep(a, "first-of-two");
    screen::keep(b, "second-of-two");
    EXPECT_TRUE(near(colourat(a, 20, 8), screen::orange));
    EXPECT_TRUE(near(colourat(b, 20, 8), screen::orange));
    two.reset();
    one.reset();
    second.reset();
}
