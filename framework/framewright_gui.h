#pragma once

#include "cool_font.h"
#include "framewright_dsp.h"
#include "framewright_scale.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_opengl/juce_opengl.h>

#include <memory>
#include <mutex>
#include <vector>

// The framework part of a product's popup-menu look: its scale follows the editor's UI scale.
class framewright_look_n_feel : public juce::LookAndFeel_V4
{
public:
    ~framewright_look_n_feel() override;

    float scale = 1.0f;
    juce::Colour bg{ 0xff000000 };
};

// A frame buffer the framework builds (and rebuilds when the pixel scale changes).
struct frame_buffer_plus
{
    juce::OpenGLFrameBuffer* buffer = nullptr;
    int width = 0;
    int height = 0;
    bool scale_width = false;
    bool scale_height = false;
    int min_filter = 0;
    int mag_filter = 0;
    int wrap_s = 0;
    int wrap_t = 0;
};

// The framework base of an editor drawn entirely with OpenGL: the context, registries of the
// GL resources the editor creates and their release, the UI-scale options fitted to the
// display, the banner strip and the debug-text overlay.
//
// Threads: the message thread constructs, runs the timer and resizes; the render thread
// creates, draws and releases GL resources. What both use (the scale state, the sizes and
// whatever the editor adds) is handed over under share_lock, held only for short copies and
// never while waiting for the other thread.
class framewright_gui : public juce::OpenGLRenderer,
                        public juce::AudioProcessorValueTreeState::Listener,
                        public juce::Timer
{
public:
    framewright_gui(framewright_dsp* processor, juce::Component* editor);
    ~framewright_gui() override;

    // Registration, render thread with the context current.
    std::shared_ptr<juce::OpenGLShaderProgram> add_shader(const juce::String& vertex, const juce::String& fragment);
    void add_texture(juce::OpenGLTexture* texture, const char* png, int size, int min_filter, int mag_filter,
                     int wrap_s, int wrap_t);
    void add_frame_buffer(juce::OpenGLFrameBuffer* buffer, int buffer_width, int buffer_height, bool scale_width,
                          bool scale_height, int min_filter, int mag_filter, int wrap_s, int wrap_t);
    // Releases every registered resource and empties the registries, so that a new context
    // registers its own and builds its frame buffers on its first frame.
    void draw_close();

    // The steps the editor drives.
    void init_gui();      // end of the editor's constructor, message thread
    void draw_init_gui(); // newOpenGLContextCreated, after the editor's own resources
    void draw_begin();    // first step of each frame: scale tracking, frame-buffer (re)build
    void draw_end();      // after the editor's passes: banner strip and debug text
    void update_gui();    // timer: rescale step and banner scroll
    // Message thread: the user chose option index; stored, and the window follows next tick.
    void choose_scale(size_t index);
    // The same for the option showing scale s, wherever it stands now: the options may have
    // been fitted again since a menu showed them. A scale no longer offered gives the nearest.
    void choose_scale_of(float s);

    // What one frame uses, copied under share_lock at its start.
    struct frame_state
    {
        float dpi = 1.0f;
        float scale = 1.0f; // the chosen UI scale
        float banner_fraction = 0.0f;
        float banner_position = 0.0f;
        int window_width = 0;
        int window_height = 0;
    };

    int width = 256;
    int height = 256;
    bool banner_enabled = true;
    bool scale_options_enabled = true;
    cool_font font;
    juce::OpenGLContext context;
    // Holds quad, the unit square, from the context's creation on.
    GLuint vertex_buffer = 0;
    float quad[8] = { 0, 0, 1, 0, 0, 1, 1, 1 };
    float render_scale = -10.0f;
    size_t scale_index = 0;
    float last_dpi = -10.0f;
    float dpi = -10.0f;
    float default_ui_scale = 1.0f;
    std::vector<float> scale_options;
    float scale_step = 0.25f;
    bool rescale_pending = false;
    float banner_fraction = 0.0f;
    bool buffers_ready = false;
    // Counts the (re)builds of the frame buffers, which leave them cleared (render thread).
    int buffers_built = 0;
    framewright_look_n_feel* look_n_feel = nullptr;
    std::vector<juce::String> parameter_ids;
    std::vector<juce::OpenGLTexture*> textures;
    std::vector<frame_buffer_plus> frame_buffers;
    std::vector<std::shared_ptr<juce::OpenGLShaderProgram>> shaders;
    std::vector<cool_font*> fonts;
    framewright_dsp* dsp;
    juce::Component* component;
    float banner_position = 0.0f;
    juce::OpenGLTexture banner_texture;
    std::shared_ptr<juce::OpenGLShaderProgram> banner_shader;
    int banner_size = 0;
    const char* banner_png = nullptr;

    // Hand-over between the threads (see the class comment).
    std::mutex share_lock;
    // The primary display's user area and the stored UI scale, as the message thread last saw
    // them: the render thread fits the scale options to these.
    float display_width = 0.0f;
    float display_height = 0.0f;
    double stored_scale = -1.0;
    // The display size the options were last fitted to.
    float fitted_width = -1.0f;
    float fitted_height = -1.0f;
    int window_width = 0;
    int window_height = 0;
    // This frame's copy, render thread only.
    frame_state frame;

private:
    void resize_to(float s);
    void read_display();

    JUCE_DECLARE_NON_COPYABLE(framewright_gui)
};
