#include "framewright_gui.h"

#include "BinaryData.h"
#include "framewright_glx.h"
#include "framewright_x11.h"

#include <cmath>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

using namespace juce::gl;

namespace
{
const char* const banner_vertex_source = "#version 150 core\n"
                                         "in vec2 aPos;\n"
                                         "uniform vec2 texscale;\n"
                                         "uniform vec2 size;\n"
                                         "out vec2 uv;\n"
                                         "void main(){\n"
                                         "\tgl_Position = vec4((aPos*vec2(1,size.y))*2-1,0,1);\n"
                                         "\tuv = vec2(aPos.x*size.x,1-(1-aPos.y)*texscale.y);\n"
                                         "}\n";

const char* const banner_fragment_source =
    "#version 150 core\n"
    "in vec2 uv;\n"
    "uniform sampler2D tex;\n"
    "uniform vec2 texscale;\n"
    "uniform float pos;\n"
    "uniform float free;\n"
    "uniform float dpi;\n"
    "out vec4 fragColor;\n"
    "void main(){\n"
    "\tvec2 col = max(min((texture(tex,vec2(mod(uv.x+pos,1.)*texscale.x,uv.y)).rg-.5)*dpi+.5,1),0);\n"
    "\tfragColor = vec4(vec3(col.r*free+col.g*(1-free)),1);\n"
    "}\n";

// One horizontal period of the banner image, in its pixels.
constexpr float banner_period = 426.0f;

}

framewright_look_n_feel::~framewright_look_n_feel() = default;

framewright_gui::framewright_gui(framewright_dsp* processor, juce::Component* editor)
    : dsp(processor), component(editor), banner_size(BinaryData::banner_pngSize), banner_png(BinaryData::banner_png)
{
    // Before the editor's first window (its own, or the one its GL context makes).
    make_window_atoms();
}

framewright_gui::~framewright_gui()
{
    release_window_visual();
#if defined(__GLIBC__)
    // By now the derived editor has let its GL context go. The GL driver allocates megabytes
    // while shaders are compiled and frames drawn, on threads that end with the context, and
    // glibc keeps what those threads freed in their arenas. Handing it back to the system keeps
    // a host that opens and closes editors (or loads and unloads the plug-in) from growing.
    malloc_trim(0);
#endif
}

//==============================================================================
// Registration

std::shared_ptr<juce::OpenGLShaderProgram> framewright_gui::add_shader(const juce::String& vertex,
                                                                       const juce::String& fragment)
{
    auto program = std::make_shared<juce::OpenGLShaderProgram>(context);
    compile_shader_program(*program, vertex, fragment);
    shaders.push_back(program);
    return program;
}

void framewright_gui::add_texture(juce::OpenGLTexture* texture, const char* png, int size, int min_filter,
                                  int mag_filter, int wrap_s, int wrap_t)
{
    const auto image = juce::ImageCache::getFromMemory(png, size);
    texture->loadImage(image);
    texture->bind();
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, min_filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, mag_filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap_s);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap_t);
    textures.push_back(texture);
}

void framewright_gui::add_frame_buffer(juce::OpenGLFrameBuffer* buffer, int buffer_width, int buffer_height,
                                       bool scale_width, bool scale_height, int min_filter, int mag_filter,
                                       int wrap_s, int wrap_t)
{
    frame_buffers.push_back(
        { buffer, buffer_width, buffer_height, scale_width, scale_height, min_filter, mag_filter, wrap_s, wrap_t });
}

void framewright_gui::draw_close()
{
    for (auto* texture : textures)
        texture->release();
    for (auto& program : shaders)
        program->release();
    // The rescale step on the message thread walks the font registry under share_lock.
    std::vector<cool_font*> closing;
    {
        std::lock_guard<std::mutex> lock(share_lock);
        closing.swap(fonts);
    }
    for (auto* f : closing)
        f->draw_close();
    for (auto& record : frame_buffers)
        record.buffer->release();
    if (vertex_buffer != 0)
        glDeleteBuffers(1, &vertex_buffer);
    vertex_buffer = 0;

    // A later context registers everything anew and builds its buffers on its first frame.
    textures.clear();
    shaders.clear();
    frame_buffers.clear();
    banner_shader.reset();
    buffers_ready = false;
    last_dpi = -10.0f;
}

//==============================================================================
// Message thread

void framewright_gui::read_display()
{
    const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    const auto area = display != nullptr ? display->userArea : juce::Rectangle<int>();
    std::lock_guard<std::mutex> lock(share_lock);
    display_width = (float) area.getWidth();
    display_height = (float) area.getHeight();
    stored_scale = dsp->ui_scale;
}

void framewright_gui::resize_to(float s)
{
    if (width == 0 || height == 0)
        return;
    const auto size = window_size_at(width, height, s, banner_enabled, default_ui_scale);
    // Resizing may wait for the render thread, which may be waiting for share_lock: resize
    // first, then publish the new sizes.
    component->setSize(size.width, size.height);
    const int w = component->getWidth();
    const int h = component->getHeight();
    const float fraction = banner_fraction_at(s, h, banner_enabled, default_ui_scale);

    std::lock_guard<std::mutex> lock(share_lock);
    window_width = w;
    window_height = h;
    banner_fraction = fraction;
    for (auto* f : fonts)
    {
        f->width = w;
        f->height = h;
        f->banner = fraction;
    }
}

void framewright_gui::init_gui()
{
    if (dsp->ui_scale == -1.0)
    {
        if (dsp->ui_scale_refused)
            dsp->ui_scale = default_ui_scale;
        else
            dsp->set_ui_scale(default_ui_scale);
    }
    {
        std::lock_guard<std::mutex> lock(share_lock);
        dpi = (float) dsp->ui_scale;
        scale_options.assign(1, dpi);
        scale_index = 0;
    }
    read_display();
    resize_to(dpi);

    component->setOpaque(true);
    context.setOpenGLVersionRequired(juce::OpenGLContext::openGL3_2);
    // Everything visible is drawn by the renderer and the editor paints nothing: JUCE's
    // painting of the component over each frame would only cost a software paint, a texture
    // upload and a lock of the message thread per frame.
    context.setComponentPaintingEnabled(false);
    context.setRenderer(this);
    context.attachTo(*component);
    startTimer(33);
}

void framewright_gui::update_gui()
{
    read_display();

    bool pending;
    float s;
    {
        std::lock_guard<std::mutex> lock(share_lock);
        pending = rescale_pending;
        rescale_pending = false;
        s = scale_options[scale_index];
    }
    if (pending)
    {
        resize_to(s);
        if (look_n_feel != nullptr)
            look_n_feel->scale = s;
    }

    if (banner_enabled)
    {
        std::lock_guard<std::mutex> lock(share_lock);
        banner_position = std::fmod(banner_position + 0.0005f, 1.0f);
    }
}

void framewright_gui::choose_scale(size_t index)
{
    float s;
    {
        std::lock_guard<std::mutex> lock(share_lock);
        if (index >= scale_options.size())
            return;
        scale_index = index;
        s = scale_options[index];
        rescale_pending = true;
    }
    dsp->set_ui_scale((double) s);
    std::lock_guard<std::mutex> lock(share_lock);
    stored_scale = dsp->ui_scale;
}

void framewright_gui::choose_scale_of(float s)
{
    size_t index = 0;
    {
        std::lock_guard<std::mutex> lock(share_lock);
        for (size_t i = 1; i < scale_options.size(); ++i)
            if (std::abs(scale_options[i] - s) < std::abs(scale_options[index] - s))
                index = i;
    }
    choose_scale(index);
}

//==============================================================================
// Render thread

void framewright_gui::draw_init_gui()
{
    // The font's sizes and the registry are what the rescale step writes under share_lock:
    // both are set under it here, from the sizes as they are now.
    {
        std::lock_guard<std::mutex> lock(share_lock);
        font.draw_init(&context, banner_fraction, window_width, window_height, 0.0f);
        fonts.push_back(&font);
    }
    if (banner_enabled)
    {
        banner_shader = add_shader(banner_vertex_source, banner_fragment_source);
        add_texture(&banner_texture, banner_png, banner_size, GL_LINEAR, GL_LINEAR, GL_REPEAT, GL_REPEAT);
    }
    glGenBuffers(1, &vertex_buffer);
    glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STATIC_DRAW);
}

void framewright_gui::draw_begin()
{
    const auto r = (float) context.getRenderingScale();
    {
        std::lock_guard<std::mutex> lock(share_lock);
        // The options are fitted again when the rendering scale changes, and when the display
        // the message thread last saw has changed since (it may catch up a tick later than
        // the rendering scale when the window moves to another display).
        const bool newdisplay = display_width != fitted_width || display_height != fitted_height;
        if (r != render_scale || (scale_options_enabled && newdisplay))
        {
            render_scale = r;
            fitted_width = display_width;
            fitted_height = display_height;
            if (scale_options_enabled)
            {
                scale_fit fit;
                fit.display_width = display_width;
                fit.display_height = display_height;
                fit.width = width;
                fit.height = height;
                fit.banner = banner_enabled;
                fit.default_ui_scale = default_ui_scale;
                fit.render_scale = render_scale;
                fit.scale_step = scale_step;
                auto choice = fit_scale_options(fit, stored_scale);
                scale_options = std::move(choice.options);
                scale_index = choice.index;
            }
            rescale_pending = true;
        }
        frame.scale = scale_options_enabled ? scale_options[scale_index] : 1.0f;
        dpi = render_scale * frame.scale;
        frame.dpi = dpi;
        frame.banner_fraction = banner_fraction;
        frame.banner_position = banner_position;
        frame.window_width = window_width;
        frame.window_height = window_height;
    }

    if (frame.dpi != last_dpi || ! buffers_ready)
    {
        for (auto& record : frame_buffers)
        {
            if (buffers_ready && ! record.scale_width && ! record.scale_height)
                continue;
            if (buffers_ready)
                record.buffer->release();
            record.buffer->initialise(context, (int) ((float) record.width * (record.scale_width ? frame.dpi : 1.0f)),
                                      (int) ((float) record.height * (record.scale_height ? frame.dpi : 1.0f)));
            glBindTexture(GL_TEXTURE_2D, record.buffer->getTextureID());
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, record.min_filter);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, record.mag_filter);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, record.wrap_s);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, record.wrap_t);
            record.buffer->clear(juce::Colours::black);
        }
        buffers_ready = true;
        ++buffers_built;
    }
    last_dpi = frame.dpi;
}

void framewright_gui::draw_end()
{
    if (banner_enabled && banner_shader != nullptr && frame.window_width > 0 && frame.window_height > 0)
    {
        banner_shader->use();
        glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer);
        const GLint position = glGetAttribLocation(banner_shader->getProgramID(), "aPos");
        if (position >= 0)
        {
            glEnableVertexAttribArray((GLuint) position);
            glVertexAttribPointer((GLuint) position, 2, GL_FLOAT, GL_FALSE, 0, nullptr);

            glActiveTexture(GL_TEXTURE0);
            banner_texture.bind();
            const float s = frame.scale;
            glUniform1i(uniform_of(*banner_shader, "tex"), 0);
            glUniform1f(uniform_of(*banner_shader, "dpi"), std::max(frame.dpi, 1.0f));
            glUniform2f(uniform_of(*banner_shader, "texscale"), banner_period / (float) banner_texture.getWidth(),
                        banner_pixels / (float) banner_texture.getHeight());
            glUniform2f(uniform_of(*banner_shader, "size"),
                        (float) frame.window_width / (banner_period / default_ui_scale * s),
                        std::floor(banner_pixels / default_ui_scale * s) / (float) frame.window_height);
            glUniform1f(uniform_of(*banner_shader, "free"), 1.0f);
            glUniform1f(uniform_of(*banner_shader, "pos"), frame.banner_position);
            glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
            glDisableVertexAttribArray((GLuint) position);
        }
    }

    // The debug text: a copy taken under the processor's lock, drawn without holding it.
    juce::String text;
    {
        std::lock_guard<std::mutex> lock(dsp->debug_mutex);
        text = dsp->debug_text;
    }
    font.draw_text(text, frame.window_width, frame.window_height, frame.banner_fraction);
}
