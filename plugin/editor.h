#pragma once

#include "framewright_gui.h"
#include "looknfeel.h"
#include "perlin.h"
#include "processor.h"
#include "textgrid.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_opengl/juce_opengl.h>

#include <atomic>
#include <memory>

// One knob: the position of its parameter and what the editor needs to show and move it.
struct knob
{
    float value = 0.5f;
    juce::String id;
    juce::String name;
    float minimum = 0.0f;
    float maximum = 1.0f;
    float defaultvalue = 0.0f;
};

// The plug-in's window: a 24 x 24 character screen drawn with OpenGL, with four knobs made of
// glyphs, an ASCII-art visualiser and glowing trails behind everything that changes.
//
// The knob records, the grid and the vertex array belong to the message thread. Parameter
// changes that arrive on other threads (host automation, state loading) leave their value in
// an atomic slot that the message thread picks up; the render thread draws a copy of the
// vertex array taken under share_lock.
class FernhollowAudioProcessorEditor : public juce::AudioProcessorEditor, public framewright_gui
{
public:
    FernhollowAudioProcessorEditor(FernhollowAudioProcessor& p, int paramcount, pluginpreset preset,
                                   pluginparams params);
    ~FernhollowAudioProcessorEditor() override;

    // Pointer (editorpointer.cpp)
    void mouseMove(const juce::MouseEvent& e) override;
    void mouseExit(const juce::MouseEvent& e) override;
    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void mouseDoubleClick(const juce::MouseEvent& e) override;
    void mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;

    void paint(juce::Graphics& g) override;

    // Passes (editor.cpp)
    void newOpenGLContextCreated() override;
    void renderOpenGL() override;
    void openGLContextClosing() override;

    void timerCallback() override;

    // Knobs (editorpointer.cpp)
    void parameterChanged(const juce::String& parameterID, float newValue) override;
    void recalcknob(int b);

    // Visualiser (visualiser.cpp)
    void calcvis();

    // Context menu (editormenu.cpp): built anew at every right press.
    juce::PopupMenu makemenu();
    void menuchosen(int result);
    // The scales the last menu showed, in its order (message thread).
    std::vector<float> menuscales;

    // The editor counts as ready once its first frame has seen the rendering scale.
    bool isready();
    // The knob under a point of the editor (logical pixels), or -1.
    int knobat(int x, int y);

    knob knobs[4];
    int knobcount = 0;
    FernhollowAudioProcessor& audioprocessor;

    textgrid::grid grid;
    // Written on the message thread under share_lock; each frame draws a copy.
    float vertices[textgrid::floatcount] = {};
    juce::OpenGLTexture text_atlas;
    std::shared_ptr<juce::OpenGLShaderProgram> grid_shader;
    juce::OpenGLFrameBuffer feedback_buffer;
    std::shared_ptr<juce::OpenGLShaderProgram> feedback_shader;
    juce::OpenGLFrameBuffer main_buffer;
    std::shared_ptr<juce::OpenGLShaderProgram> final_shader;
    // The trails are read from the previous frame's buffer and written to the other one:
    // a pass that sampled the texture it renders into would read undefined values.
    juce::OpenGLFrameBuffer feedback_other;

    int hoverknob = -1;
    int dragknob = -1;
    float dragstart = 0.0f;
    bool finedrag = false;
    float dragoffset = 0.0f;
    juce::Point<int> dragorigin;

    float steady_time = 0.0f;
    float loud_time = 0.0f;
    bool audio_idle = false;
    juce::Random random{ 1 };
    perlin noise;
    int vis_counter = 0;

    LookNFeel looknfeel;

private:
    // Takes the latest value each knob was given on another thread.
    void applypendingknobs();
    void flushundo();
    void showmenu();
    // The processor lets go of this editor: listeners removed, timer and render thread stopped.
    void stoplistening();

    // The latest plain value per knob from any thread, and whether it is still to be shown.
    std::atomic<float> pendingvalue[4] = {};
    std::atomic<bool> pendingknob[4] = {};

    // Render thread: this frame's copy of the vertex array, and which feedback buffer holds
    // the latest trails.
    float drawvertices[textgrid::floatcount] = {};
    bool feedback_flip = false;
    // The grid's own vertex buffer; whether it holds drawvertices yet, and the frame-buffer
    // build and banner its picture in main_buffer was drawn for.
    GLuint grid_buffer = 0;
    bool grid_uploaded = false;
    int grid_built = -1;
    float grid_banner = -1.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(FernhollowAudioProcessorEditor)
};
