#pragma once

#include <juce_opengl/juce_opengl.h>

#include <memory>

// Where the text pass puts each byte of a text: lines wrap when the next character would
// pass the canvas edge (cw is one character's width as a fraction of the canvas width),
// and a line feed ends a line. Lines are counted upwards from the last one.
int count_text_lines(const char* text, float cw);

// Calls glyph(column, line, byte) for every byte that is drawn, line running from -lines
// (the top line) to -1 (the bottom line).
template <typename F> void layout_text(const char* text, float cw, F&& glyph)
{
    int line = -count_text_lines(text, cw);
    int col = 0;
    for (const char* p = text; *p != 0; ++p)
    {
        if (*p == '\n')
        {
            ++line;
            col = 0;
            continue;
        }
        glyph(col, line, *p);
        if ((float) (col + 2) * cw > 1.0f)
        {
            ++line;
            col = 0;
        }
        else
        {
            ++col;
        }
    }
}

// Reports a shader that did not compile: one alert on the message thread, without waiting.
void report_shader_error(const juce::String& title, const juce::String& log);

// A uniform's location in a program, looked up by name at each draw.
inline GLint uniform_of(const juce::OpenGLShaderProgram& program, const char* name)
{
    return juce::gl::glGetUniformLocation(program.getProgramID(), name);
}

// Adds a vertex and a fragment shader to a program and links it, reporting compile errors.
void compile_shader_program(juce::OpenGLShaderProgram& program, const juce::String& vertex,
                            const juce::String& fragment);

// Free text drawn from an 8 x 16 code-page-437 glyph atlas: one quad per character,
// left-aligned, wrapping at the canvas width, stacked upwards from the bottom of the content
// area, white on a 50 % black veil.
class cool_font
{
public:
    cool_font();
    ~cool_font();

    // Render thread, context current: compiles the program and uploads the atlas.
    void draw_init(juce::OpenGLContext* target, float banner_fraction, int canvas_width, int canvas_height,
                   float pixel_scale);

    // Render thread: draws text with the vertex buffer bound to the unit square. The canvas
    // values are those of this frame (the message thread may be changing the members).
    void draw_text(const juce::String& text, int canvas_width, int canvas_height, float banner_fraction);

    // Render thread: deletes the program and releases the atlas texture.
    void draw_close();

    juce::OpenGLContext* context = nullptr;
    int width = 100;
    int height = 100;
    float banner = 0.0f;
    float scale = 0.0f;
    juce::OpenGLTexture texture;
    juce::Image image;
    bool smooth = false;
    int atlas_width = 128;
    int atlas_height = 256;
    std::unique_ptr<juce::OpenGLShaderProgram> shader;
    juce::String vertex_source;
    juce::String fragment_source;
    int line_height = 16;
    int glyph_width = 8;
    int glyph_height = 16;
    float size = 1.0f;
    int atlas_size = 0;
    const char* atlas_png = nullptr;

private:
    JUCE_DECLARE_NON_COPYABLE(cool_font)
};
