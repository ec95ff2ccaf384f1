/*
 * Draws the plug-in's window with OpenGL and keeps its knobs in step with the processor's
 * parameters. The constructor fills the knob records before it registers as a parameter listener,
 * and the framework is started last. From then on the message thread's timer moves the visualiser
 * and asks for a frame. The render thread copies the vertex array under share_lock, draws it into
 * main_buffer, merges that with the previous trails and puts the result in the window. Both the
 * destructor and a failing constructor leave through stoplistening.
 */
#include "editor.h"

#include "BinaryData.h"

#include <cmath>
#include <cstring>

#ifndef FERNHOLLOW_WEB_LABEL
#error "FERNHOLLOW_WEB_LABEL: the web address shown in the editor is a build setting"
#endif

using namespace juce::gl;

namespace
{
// pos packs four values: x and y in 0..1, then colour and u together in z, then v. z is u + 2 *
// colour, so z = 2.5 gives u = 0.5 and colour 1. A banner of 0.25 puts y = 1 at 0.5 in clip space,
// leaving the top quarter of the viewport free.
const char* const grid_vertex_source = "#version 150 core\n"
                                       "in vec4 pos;\n"
                                       "uniform float banner;\n"
                                       "out vec2 uv;\n"
                                       "out float color;\n"
                                       "void main(){\n"
                                       "\tgl_Position = vec4(vec2(pos.x,pos.y*(1-banner))*2-1,0,1);\n"
                                       "\tuv = vec2(mod(pos.z,2),pos.w);\n"
                                       "\tcolor = floor(pos.z/2);\n"
                                       "}\n";

// Colour 0 tints the glyph dark green, 1 inverts it and tints it orange, 2 tints it orange
// uninverted, and 3 gives a fully transparent fragment that blending leaves without effect.
const char* const grid_fragment_source = "#version 150 core\n"
                                         "in vec2 uv;\n"
                                         "in float color;\n"
                                         "uniform sampler2D texttex;\n"
                                         "out vec4 fragColor;\n"
                                         "void main(){\n"
                                         "\tif(color == 3) {\n"
                                         "\t\tfragColor = vec4(0);\n"
                                         "\t} else {\n"
                                         "\t\tfragColor = texture(texttex,uv);\n"
                                         "\t\tif(color == 1)\n"
                                         "\t\t\tfragColor.rgb = 1-fragColor.rgb;\n"
                                         "\t\tfragColor.rgb *= color == 0 ? vec3(0,.15,0) : vec3(1,.3,0);\n"
                                         "\t}\n"
                                         "}\n";

// Only the position shrinks with the banner; uv still runs over the whole texture.
const char* const feedback_vertex_source = "#version 150 core\n"
                                           "in vec2 pos;\n"
                                           "uniform float banner;\n"
                                           "out vec2 uv;\n"
                                           "void main(){\n"
                                           "\tgl_Position = vec4(vec2(pos.x,pos.y*(1-banner))*2-1,0,1);\n"
                                           "\tuv = pos;\n"
                                           "}\n";

// Per pixel, the brighter of the new grid and the old trail wins, by the sum of the channels; a
// tie goes to the grid. Orange (1,.3,0) sums to 1.3 and outlasts a dark green (0,.15,0) at first.
// A winning trail is turned in hue and darkened: .16 per frame where red exceeds green, otherwise
// .03, so green lingers longer. Alpha is 1 throughout, so blending replaces the target's old
// content.
const char* const feedback_fragment_source =
    "#version 150 core\n"
    "in vec2 uv;\n"
    "uniform sampler2D feedbacktex;\n"
    "uniform sampler2D maintex;\n"
    "out vec4 fragColor;\n"
    "vec3 hueshift(vec3 color, float shift) {\n"
    "\tvec3 P = vec3(.55735)*dot(vec3(.55735),color);\n"
    "\tvec3 U = color-P;\n"
    "\tvec3 V = cross(vec3(.55735),U);\n"
    "\tcolor = U*cos(shift*6.2832)+V*sin(shift*6.2832)+P;\n"
    "\treturn color;\n"
    "}\n"
    "void main(){\n"
    "\tvec3 main = texture(maintex,uv).rgb;\n"
    "\tvec3 feedback = texture(feedbacktex,uv).rgb;\n"
    "\tif((main.r+main.g+main.b) >= (feedback.r+feedback.g+feedback.b)) {\n"
    "\t\tfragColor = vec4(main,1);\n"
    "\t} else {\n"
    "\t\tfloat speed = feedback.r>feedback.g?.16:.03;\n"
    "\t\tfragColor = vec4(hueshift(feedback,speed*-.5)-speed,1);\n"
    "\t}\n"
    "}\n";

// Here the picture is shifted up as well as shrunk: with a banner of 0.1, y = 0 lands at 0.1 and y
// = 1 stays at 1, so the free strip is at the bottom.
const char* const final_vertex_source = "#version 150 core\n"
                                        "in vec2 pos;\n"
                                        "uniform float banner;\n"
                                        "out vec2 uv;\n"
                                        "void main(){\n"
                                        "\tgl_Position = vec4(vec2(pos.x,pos.y*(1-banner)+banner)*2-1,0,1);\n"
                                        "\tuv = pos;\n"
                                        "}\n";

const char* const final_fragment_source = "#version 150 core\n"
                                          "in vec2 uv;\n"
                                          "uniform sampler2D feedbacktex;\n"
                                          "out vec4 fragColor;\n"
                                          "void main(){\n"
                                          "\tfragColor = texture(feedbacktex,uv);\n"
                                          "}\n";


void bindtarget(juce::OpenGLFrameBuffer& buffer)
{
    // An invalid buffer has no name to bind; the target bound before then stays.
    if (buffer.isValid())
        glBindFramebuffer(GL_FRAMEBUFFER, buffer.getFrameBufferID());
}

// Draws the vertex buffer's unit square with a program whose attribute "pos" takes it.
void drawquad(const juce::OpenGLShaderProgram& program)
{
    // The linker chooses the location, and gives -1 when the program has no active "pos"; cast to
    // unsigned, that would be an invalid index.
    const GLint position = glGetAttribLocation(program.getProgramID(), "pos");
    if (position < 0)
        return;
    glEnableVertexAttribArray((GLuint) position);
    // The null pointer means offset 0 in the buffer bound to GL_ARRAY_BUFFER, so the caller must
    // bind the unit square first, and have the program in use.
    glVertexAttribPointer((GLuint) position, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glDisableVertexAttribArray((GLuint) position);
}
}

// The editor gets copies of the current program and of the parameter definitions; it follows
// the live values through its own listeners.
juce::AudioProcessorEditor* FernhollowAudioProcessor::createEditor()
{
    return new FernhollowAudioProcessorEditor(*this, paramcount, programs[activeprogram], params);
}

FernhollowAudioProcessorEditor::FernhollowAudioProcessorEditor(FernhollowAudioProcessor& p, int paramcount,
                                                               pluginpreset preset, pluginparams params)
    : juce::AudioProcessorEditor(p), framewright_gui(&p, this), audioprocessor(p)
{
    // Logical pixels: 24 cells of 8 each way. newOpenGLContextCreated sizes the frame buffers from
    // the same two values.
    width = 192;
    height = 192;
    default_ui_scale = 2.0f;
    scale_step = 1.0f;
    banner_enabled = true;
    scale_options_enabled = true;

    // There is room for four knobs.
    jassert(paramcount <= 4);
    // jassert does nothing in a release build, so the loop bound itself keeps to the knob array.
    for (int j = 0; j < juce::jmin(paramcount, 4); ++j)
    {
        const auto& d = params.defs[j];
        knobs[j].id = d.id;
        knobs[j].name = d.name;
        // Knobs hold positions in 0..1, the parameters plain values: 70 in a range of 20 to 220
        // becomes 0.25. The range must not be empty, or this divides by zero.
        knobs[j].value = (preset.values[j] - d.minimum) / (d.maximum - d.minimum);
        knobs[j].minimum = d.minimum;
        knobs[j].maximum = d.maximum;
        knobs[j].defaultvalue = (d.defaultvalue - d.minimum) / (d.maximum - d.minimum);
        ++knobcount;
        // stoplistening walks this list. It is complete before the first listener is added, so a
        // throw halfway through the registrations still removes each one made.
        parameter_ids.push_back(knobs[j].id);
        recalcknob(j);
    }
    try
    {
        // Listening starts once every knob is in place: a listener can be called on the audio
        // thread at once, and reads the knob records.
        for (int j = 0; j < knobcount; ++j)
            dsp->apvts->addParameterListener(knobs[j].id, this);

        grid = textgrid::initialgrid(FERNHOLLOW_WEB_LABEL);
        random.setSeedRandomly();
        {
            // Each editor draws its own landscape.
            juce::Random shuffler;
            shuffler.setSeedRandomly();
            noise.shuffle(shuffler);
        }
        calcvis();
        {
            // vertices is written under share_lock, because the render thread compares and copies
            // it under the same lock.
            std::lock_guard<std::mutex> lock(share_lock);
            textgrid::writecellpositions(vertices);
        }

        look_n_feel = &looknfeel;
        // Kept last, so that the grid, the noise and the vertices are filled before the framework
        // can show them.
        init_gui();
    }
    catch (...)
    {
        // No destructor runs for a constructor that throws (out of memory): the processor must
        // not keep listeners that point into this editor, nor a render thread drawing it.
        stoplistening();
        throw;
    }
}

FernhollowAudioProcessorEditor::~FernhollowAudioProcessorEditor()
{
    // Must happen in this body, while the members and overrides still exist: detaching the context
    // leads to openGLContextClosing, a virtual call that has to reach this class.
    stoplistening();
}

void FernhollowAudioProcessorEditor::stoplistening()
{
    for (const auto& id : parameter_ids)
        dsp->apvts->removeParameterListener(id, this);
    stopTimer();
    // Waits for the render thread to finish, and does nothing if the context was not attached.
    context.detach();
}

void FernhollowAudioProcessorEditor::paint(juce::Graphics&)
{
}

//==============================================================================
// Render thread

void FernhollowAudioProcessorEditor::newOpenGLContextCreated()
{
    // Runs again whenever the context is recreated, so each GL object is made anew here and the
    // flags describing their contents are reset.
    grid_shader = add_shader(grid_vertex_source, grid_fragment_source);
    feedback_shader = add_shader(feedback_vertex_source, feedback_fragment_source);
    final_shader = add_shader(final_vertex_source, final_fragment_source);
    add_texture(&text_atlas, BinaryData::text_png, BinaryData::text_pngSize, GL_NEAREST, GL_NEAREST, GL_CLAMP_TO_EDGE,
                GL_CLAMP_TO_EDGE);
    for (auto* buffer : { &feedback_buffer, &main_buffer, &feedback_other })
        add_frame_buffer(buffer, width, height, true, true, GL_LINEAR, GL_LINEAR, GL_CLAMP_TO_EDGE, GL_CLAMP_TO_EDGE);
    draw_init_gui();
    feedback_flip = false;
    glGenBuffers(1, &grid_buffer);
    // The new buffer name has no storage yet: the next frame must allocate it with glBufferData
    // and redraw the grid, even if the vertices are unchanged.
    grid_uploaded = false;
}

void FernhollowAudioProcessorEditor::renderOpenGL()
{
    draw_begin();
    bool changed;
    {
        // Compared rather than flagged, so that whoever writes the vertices needs to say nothing.
        std::lock_guard<std::mutex> lock(share_lock);
        // The lock covers just the comparison and the copy. The GL calls below read drawvertices,
        // which belongs to this thread, so a slow frame does not hold up the message thread.
        changed = std::memcmp(drawvertices, vertices, sizeof vertices) != 0;
        if (changed)
            std::memcpy(drawvertices, vertices, sizeof vertices);
    }
    const float banner = frame.banner_fraction;
    // The context's own target is not 0 on every platform, so the passes return to this name.
    const GLuint window = context.getFrameBufferID();

    glEnable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_LINE_SMOOTH);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);

    // Grid: every cell and knob glyph into the main buffer. Every fragment it draws is either
    // opaque or fully transparent, so drawing the same vertices again over their own picture
    // changes no pixel: the pass runs only when the vertices, the banner or the buffer changed
    // (about every other frame, as the visualiser moves every other tick).
    const bool upload = changed || ! grid_uploaded;
    // The vertex comparison alone would miss two cases: rebuilt frame buffers have lost their
    // picture, and the banner moves the grid through a uniform while the array stays the same. The
    // initial -1 values match neither.
    if (upload || grid_built != buffers_built || banner != grid_banner)
    {
        bindtarget(main_buffer);
        glBindBuffer(GL_ARRAY_BUFFER, grid_buffer);
        if (! grid_uploaded)
            glBufferData(GL_ARRAY_BUFFER, sizeof drawvertices, drawvertices, GL_DYNAMIC_DRAW);
        else if (changed)
            glBufferSubData(GL_ARRAY_BUFFER, 0, sizeof drawvertices, drawvertices);
        grid_uploaded = true;
        grid_built = buffers_built;
        grid_banner = banner;
        const GLint position = glGetAttribLocation(grid_shader->getProgramID(), "pos");
        grid_shader->use();
        glActiveTexture(GL_TEXTURE0);
        text_atlas.bind();
        glUniform1i(uniform_of(*grid_shader, "texttex"), 0);
        glUniform1f(uniform_of(*grid_shader, "banner"), banner);
        if (position >= 0)
        {
            glEnableVertexAttribArray((GLuint) position);
            // Four tightly packed floats per vertex, unlike drawquad's two; the array must hold
            // four times vertexcount.
            glVertexAttribPointer((GLuint) position, 4, GL_FLOAT, GL_FALSE, 0, nullptr);
            glDrawArrays(GL_TRIANGLES, 0, textgrid::vertexcount);
            glDisableVertexAttribArray((GLuint) position);
        }
        glBindFramebuffer(GL_FRAMEBUFFER, window);
    }

    // Feedback: the new grid merged into last frame's trails, written to the other buffer.
    auto& previous = feedback_flip ? feedback_other : feedback_buffer;
    // With the flip false, feedback_buffer is read and feedback_other written; the next frame
    // swaps them.
    auto& current = feedback_flip ? feedback_buffer : feedback_other;
    bindtarget(current);
    // The framework's buffer holds the unit square for good.
    glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer);
    // glUniform calls act on the program in use, so use() comes before them.
    feedback_shader->use();
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, previous.getTextureID());
    glUniform1i(uniform_of(*feedback_shader, "feedbacktex"), 0);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, main_buffer.getTextureID());
    glUniform1i(uniform_of(*feedback_shader, "maintex"), 1);
    glUniform1f(uniform_of(*feedback_shader, "banner"), banner);
    drawquad(*feedback_shader);
    // current must stop being the render target before the final pass samples it.
    glBindFramebuffer(GL_FRAMEBUFFER, window);
    // Back to unit 0, since the final pass binds its texture to the active unit and its sampler
    // reads unit 0.
    glActiveTexture(GL_TEXTURE0);
    // current was chosen before this flip, so the final pass still reads the trails just written.
    feedback_flip = ! feedback_flip;

    // Final: the trails into the window, above the banner strip.
    final_shader->use();
    glBindTexture(GL_TEXTURE_2D, current.getTextureID());
    glUniform1i(uniform_of(*final_shader, "feedbacktex"), 0);
    glUniform1f(uniform_of(*final_shader, "banner"), banner);
    drawquad(*final_shader);

    draw_end();
}

void FernhollowAudioProcessorEditor::openGLContextClosing()
{
    // Deleting needs the context still active, as it is during this callback. Zeroing the name
    // keeps a second closing from deleting it again.
    if (grid_buffer != 0)
        glDeleteBuffers(1, &grid_buffer);
    grid_buffer = 0;
    grid_uploaded = false;
    draw_close();
}

//==============================================================================
// Message thread

void FernhollowAudioProcessorEditor::timerCallback()
{
    // Done first, so that values left by other threads are taken over before this tick's frame is
    // requested.
    applypendingknobs();

    // The output level since the last tick drives the visualiser; no samples, no motion.
    if (audioprocessor.rmscount.load() >= 1)
    {
        const float sum = audioprocessor.rmsadd.exchange(0.0f);
        const int count = audioprocessor.rmscount.exchange(0);
        // The count was read again after the test above, so the division has its own guard. A sum
        // of 0.5 over a count of 2 gives sqrt(0.25) = 0.5.
        const float rms = count > 0 ? std::sqrt(sum / (float) count) : 0.0f;
        steady_time += 0.0008f;
        // The loud clock follows the level: an rms of 0.5 adds 0.02508, while silence adds
        // 0.00008, a tenth of the steady clock's step.
        loud_time += rms * 0.05f + 0.00008f;
        audio_idle = false;
    }
    else
    {
        audio_idle = true;
    }

    const int previous = vis_counter;
    vis_counter = previous + 1;
    // The counter alternates between 0 and 1: a tick that finds 0 just leaves 1, and the next
    // finds 1, resets it and recalculates. The visualiser thus moves every second tick.
    if (previous > 0)
    {
        vis_counter = 0;
        calcvis();
    }

    update_gui();
    context.triggerRepaint();
}
