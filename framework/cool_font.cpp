/*
 * Draws lines of text with OpenGL, one textured quad per byte, from a glyph atlas embedded in the
 * binary. The constructor decodes the atlas, draw_init compiles the shaders and uploads the
 * texture, draw_text draws a frame and draw_close frees the GL objects. Line counting and layout
 * share one wrapping rule, so the text can be stacked upwards from its last line. Shader errors
 * are found on the render thread and shown later on the message thread, while drawing simply stops
 * for a program that did not link.
 */
#include "cool_font.h"

#include "BinaryData.h"

#include <cmath>

#ifndef FRAMEWRIGHT_SUPPORT_EMAIL
#error "FRAMEWRIGHT_SUPPORT_EMAIL: the maker's support address is a build setting"
#endif

using namespace juce::gl;

namespace
{
// Positions come in as fractions of the canvas with y running down from the top, and the sign
// change on gl_Position.y turns them to GL's upward axis. The texture's y is flipped as well,
// because JUCE uploads an image with its top row at coordinate 1.
const char* const text_vertex_source = "#version 150 core\n"
                                       "in vec2 aPos;\n"
                                       "uniform vec4 pos;\n"
                                       "uniform vec4 texpos;\n"
                                       "out vec2 uv;\n"
                                       "void main(){\n"
                                       "\tgl_Position = vec4((aPos*pos.zw+pos.xy)*2-1,0,1);\n"
                                       "\tgl_Position.y *= -1;\n"
                                       "\tuv = (aPos*texpos.zw+texpos.xy);\n"
                                       "\tuv.y = 1-uv.y;\n"
                                       "}\n";

// With dpi above 1 and smoot off, the sampling point is pulled to the texel's centre except in a
// narrow band at its edges, which keeps pixels crisp at fractional scales. At dpi 1.5 a position
// 0.1 into a texel moves to 0.3, and from 1/6 on it sits at 0.5. With smoot on, contrast around
// 0.5 is raised instead: at dpi 2, 0.6 becomes 0.7.
const char* const text_fragment_source =
    "#version 150 core\n"
    "in vec2 uv;\n"
    "uniform sampler2D tex;\n"
    "uniform int channel;\n"
    "uniform vec2 res;\n"
    "uniform float smoot;\n"
    "uniform float dpi;\n"
    "uniform vec4 bg;\n"
    "uniform vec4 fg;\n"
    "out vec4 fragColor;\n"
    "void main(){\n"
    "\tvec2 nuv = uv;\n"
    "\tif(dpi > 1 && smoot < .5) {\n"
    "\t\tnuv *= res;\n"
    "\t\tif(mod(nuv.x,1)>.5) nuv.x = floor(nuv.x)+(1-min((1-mod(nuv.x,1))*dpi*2,.5));\n"
    "\t\telse nuv.x = floor(nuv.x)+min(mod(nuv.x,1)*dpi*2,.5);\n"
    "\t\tif(mod(nuv.y,1)>.5) nuv.y = floor(nuv.y)+(1-min((1-mod(nuv.y,1))*dpi*2,.5));\n"
    "\t\telse nuv.y = floor(nuv.y)+min(mod(nuv.y,1)*dpi*2,.5);\n"
    "\t\tnuv /= res;\n"
    "\t}\n"
    "\tfloat text = 0;\n"
    "\tif(channel == 1)\n"
    "\t\ttext = texture(tex,nuv).g;\n"
    "\telse if(channel == 2)\n"
    "\t\ttext = texture(tex,nuv).b;\n"
    "\telse\n"
    "\t\ttext = texture(tex,nuv).r;\n"
    "\tif(dpi > 1 && smoot > .5)\n"
    "\t\ttext = (text-.5)*dpi+.5;\n"
    "\tfragColor = text*fg+(1-text)*bg;\n"
    "}\n";

}

// Must wrap exactly as layout_text does, which starts at minus this count; a difference would
// shift the whole block up or down. With cw 0.25 a line holds four characters: the fourth has k =
// 3, and 5 * 0.25 passes 1. The wrap comes right after that character, so "abcd" counts as two
// lines, the last one empty.
int count_text_lines(const char* text, float cw)
{
    int lines = 0;
    int k = 0;
    for (const char* p = text;; ++p)
    {
        if (*p == 0)
            return lines + 1; // the last line ends here, even when it is empty
        if (*p == '\n')
        {
            ++lines;
            k = 0;
        }
        else if ((float) (k + 2) * cw > 1.0f)
        {
            ++lines;
            k = 0;
        }
        else
        {
            ++k;
        }
    }
}

void report_shader_error(const juce::String& title, const juce::String& log)
{
    const auto message = log + "\n\nPlease mail me this info along with your graphics card and os details at " +
                         FRAMEWRIGHT_SUPPORT_EMAIL + ". THANKS!";
    // Compile errors are found on the render thread; the alert belongs to the message thread.
    juce::MessageManager::callAsync([title, message] {
        // Both strings are captured by value, since the caller's references may be gone when this
        // runs.
        juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::InfoIcon, title, message, "OK!");
    });
}

void compile_shader_program(juce::OpenGLShaderProgram& program, const juce::String& vertex,
                            const juce::String& fragment)
{
    // A failed vertex shader does not end the function, so errors in both shaders are reported in
    // one go.
    if (! program.addVertexShader(vertex))
        report_shader_error("Vertex shader error", program.getLastError());
    if (! program.addFragmentShader(fragment))
        report_shader_error("Fragment shader error", program.getLastError());
    // A program that failed to compile links to nothing and draws nothing.
    program.link();
}

cool_font::cool_font()
    : vertex_source(text_vertex_source), fragment_source(text_fragment_source), atlas_size(BinaryData::coolfont_pngSize),
      atlas_png(BinaryData::coolfont_png)
{
    // The cache keeps the decoded picture, so further instances need not decode the PNG again.
    image = juce::ImageCache::getFromMemory(atlas_png, atlas_size);
}

// The GL objects were released by draw_close while their context was current.
cool_font::~cool_font() = default;

void cool_font::draw_init(juce::OpenGLContext* target, float banner_fraction, int canvas_width, int canvas_height,
                          float pixel_scale)
{
    context = target;
    banner = banner_fraction;
    width = canvas_width;
    height = canvas_height;
    scale = pixel_scale;

    // Needed when the context is created anew; the old program is deleted before its object is
    // replaced.
    if (shader != nullptr)
        shader->release();
    shader = std::make_unique<juce::OpenGLShaderProgram>(*context);
    compile_shader_program(*shader, vertex_source, fragment_source);

    texture.loadImage(image);
    // Texture parameters apply to the bound texture, so the bind has to come first.
    texture.bind();
    // Repeating is required and not just a default: draw_text gives negative coordinates for bytes
    // from 128 up and relies on them wrapping round.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
}

void cool_font::draw_text(const juce::String& text, int canvas_width, int canvas_height, float banner_fraction)
{
    // No text, nothing to draw: not even the state changes (the usual case, every frame).
    if (shader == nullptr || canvas_width <= 0 || canvas_height <= 0 || text.isEmpty())
        return;

    shader->use();
    glActiveTexture(GL_TEXTURE0);
    texture.bind();

    // Whole scales map texels to pixels evenly and can use nearest sampling; 1.5 gives f = 0.5 and
    // needs linear. The margins at both ends absorb rounding, so that a scale a hair under 2 still
    // counts as whole.
    const float f = std::fmod(scale, 1.0f);
    const bool linear = (f > 0.00001f && f < 0.99999f) || smooth;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, linear ? GL_LINEAR : GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, linear ? GL_LINEAR : GL_NEAREST);
    // Zero switches off both dpi branches of the fragment shader when sampling is nearest.
    glUniform1f(uniform_of(*shader, "dpi"), linear ? scale * size : 0.0f);

    glUniform1i(uniform_of(*shader, "tex"), 0);
    glUniform1i(uniform_of(*shader, "channel"), 0);
    glUniform4f(uniform_of(*shader, "fg"), 1.0f, 1.0f, 1.0f, 1.0f);
    glUniform4f(uniform_of(*shader, "bg"), 0.0f, 0.0f, 0.0f, 0.5f);
    glUniform2f(uniform_of(*shader, "res"), (float) atlas_width, (float) atlas_height);
    glUniform1f(uniform_of(*shader, "smoot"), smooth ? 1.0f : 0.0f);

    const GLint position = glGetAttribLocation(shader->getProgramID(), "aPos");
    // The location is -1 when the program did not link, and the casts below would turn that into a
    // huge index.
    if (position < 0)
        return;
    glEnableVertexAttribArray((GLuint) position);
    // The null pointer is an offset into the vertex buffer the caller has bound: tightly packed
    // pairs of floats.
    glVertexAttribPointer((GLuint) position, 2, GL_FLOAT, GL_FALSE, 0, nullptr);

    const float cw = (float) glyph_width * size / (float) canvas_width;
    const float ch = (float) glyph_height * size / (float) canvas_height;
    // The bottom edge of the last line. Line numbers are negative, so on a canvas 400 high with no
    // banner, line -1 starts at 0.99 - 16/400 = 0.95 and ends at 0.99.
    const float y0 = 0.99f * (1.0f - banner_fraction);
    const GLint pos = uniform_of(*shader, "pos");
    const GLint texpos = uniform_of(*shader, "texpos");

    layout_text(text.toRawUTF8(), cw, [&](int col, int line, char c) {
        // The atlas has 16 columns and 16 rows, indexed by the low and high half of the byte. 'A'
        // is 65, so column 1, row 4. Byte 241 becomes -15, giving column -15/16 and row -1/16,
        // which wrap to column 1, row 15.
        const auto code = (float) (signed char) c;
        glUniform4f(pos, (float) col * cw + 0.01f, y0 + size * (float) line_height * (float) line / (float) canvas_height,
                    cw, ch);
        glUniform4f(texpos, std::fmod(code, 16.0f) / 16.0f + 0.00001f, std::floor(code / 16.0f) / 16.0f + 0.00001f,
                    1.0f / 16.0f, 1.0f / 16.0f);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    });

    glDisableVertexAttribArray((GLuint) position);
}

void cool_font::draw_close()
{
    // Has to run while the context is current, because the defaulted destructor does not make one
    // current. The shader object itself stays until the next draw_init or destruction.
    if (shader != nullptr)
        shader->release();
    texture.release();
}
