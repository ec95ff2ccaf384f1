// The knobs: following their parameters, drawing their glyphs, and turning them with the pointer.

#include "editor.h"
#include "knobs.h"

//==============================================================================
// Following the parameters

void FernhollowAudioProcessorEditor::parameterChanged(const juce::String& parameterID, float newValue)
{
    // Any thread: automation arrives on the audio thread, a state load on whichever thread the
    // host loads from. Only the value is left here (latest wins); the knob changes on the
    // message thread, at once when this is it, else at the next timer tick.
    for (int i = 0; i < knobcount; ++i)
    {
        if (knobs[i].id == parameterID)
        {
            pendingvalue[i].store(newValue);
            pendingknob[i].store(true);
        }
    }
    if (auto* mm = juce::MessageManager::getInstanceWithoutCreating(); mm != nullptr && mm->isThisTheMessageThread())
        applypendingknobs();
}

void FernhollowAudioProcessorEditor::applypendingknobs()
{
    for (int i = 0; i < knobcount; ++i)
    {
        if (! pendingknob[i].exchange(false))
            continue;
        auto& k = knobs[i];
        k.value = (pendingvalue[i].load() - k.minimum) / (k.maximum - k.minimum);
        recalcknob(i);
    }
}

void FernhollowAudioProcessorEditor::recalcknob(int b)
{
    const auto slots = knobs::place(b, knobs[b].value);
    std::lock_guard<std::mutex> lock(share_lock);
    for (int i = 0; i < knobs::glyphs; ++i)
    {
        const auto& g = slots[(size_t) i];
        textgrid::writequad(vertices, textgrid::cells + knobs::glyphs * b + i, g.x, g.y, g.c, g.colour);
    }
}

void FernhollowAudioProcessorEditor::flushundo()
{
    // The parameter state records changes in the undo manager from a timer, later; copying
    // the state records them now, so that they land in the step being named and closed.
    audioprocessor.parameterstate.copyState();
}

bool FernhollowAudioProcessorEditor::isready()
{
    std::lock_guard<std::mutex> lock(share_lock);
    return render_scale >= 0.0f;
}

int FernhollowAudioProcessorEditor::knobat(int x, int y)
{
    float s;
    {
        std::lock_guard<std::mutex> lock(share_lock);
        s = scale_options[scale_index];
    }
    return knobs::hit(knobcount, (float) x, (float) y, s);
}

//==============================================================================
// Pointer

namespace
{
bool fine(const juce::MouseEvent& e)
{
    return e.mods.isShiftDown() || e.mods.isAltDown();
}

// How far a drag may take the value past either end before the pointer starts to count again.
constexpr float overshoot = 0.1f;
constexpr float normalrate = 0.005f; // 200 pixels for the whole range
constexpr float finerate = 0.0005f;  // 2000 pixels
}

void FernhollowAudioProcessorEditor::mouseMove(const juce::MouseEvent& e)
{
    hoverknob = isready() ? knobat(e.x, e.y) : -1;
}

void FernhollowAudioProcessorEditor::mouseExit(const juce::MouseEvent&)
{
    hoverknob = -1;
}

void FernhollowAudioProcessorEditor::mouseDown(const juce::MouseEvent& e)
{
    if (! isready())
        return;

    if (e.mods.isRightButtonDown())
    {
        hoverknob = knobat(e.x, e.y);
        dragknob = -1;
        showmenu();
        return;
    }

    dragknob = hoverknob;
    if (dragknob == -1)
        return;
    dragstart = knobs[dragknob].value;
    dragoffset = 0.0f;
    flushundo();
    audioprocessor.undo_manager.beginNewTransaction();
    if (auto* parameter = audioprocessor.parameterstate.getParameter(knobs[dragknob].id))
        parameter->beginChangeGesture();
    audioprocessor.glidetouched[dragknob] = true;
    dragorigin = e.getScreenPosition();
    e.source.enableUnboundedMouseMovement(true);
}

void FernhollowAudioProcessorEditor::mouseDrag(const juce::MouseEvent& e)
{
    if (dragknob == -1)
        return;

    // Up and right raise the value, down and left lower it; a diagonal counts both ways.
    const auto d = (float) (e.getDistanceFromDragStartY() - e.getDistanceFromDragStartX());
    const bool m = fine(e);
    float rate = normalrate;
    if (finedrag && m)
    {
        rate = finerate;
    }
    else if (finedrag)
    {
        // Switching rates mid-drag moves the start so the value carries on from where it is.
        finedrag = false;
        dragstart += d * (normalrate - finerate);
    }
    else if (m)
    {
        finedrag = true;
        dragstart -= d * (normalrate - finerate);
        rate = finerate;
    }

    // The overshoot is worked out on the unclamped value; hosts are only ever told values in
    // the range the parameter declares.
    const float v = dragstart - d * rate;
    if (auto* parameter = audioprocessor.parameterstate.getParameter(knobs[dragknob].id))
        parameter->setValueNotifyingHost(juce::jlimit(0.0f, 1.0f, v - dragoffset));
    dragoffset = juce::jmax(v - (1.0f + overshoot), juce::jmin(dragoffset, v + overshoot));
}

void FernhollowAudioProcessorEditor::mouseUp(const juce::MouseEvent& e)
{
    if (! isready())
        return;

    if (dragknob < 0)
    {
        hoverknob = knobat(e.x, e.y);
        return;
    }

    const auto& k = knobs[dragknob];
    flushundo();
    audioprocessor.undo_manager.setCurrentTransactionName((k.value - dragstart >= 0.0f ? "Increased " : "Decreased ") +
                                                          k.name);
    if (auto* parameter = audioprocessor.parameterstate.getParameter(k.id))
        parameter->endChangeGesture();
    audioprocessor.undo_manager.beginNewTransaction();
    e.source.enableUnboundedMouseMovement(false);
    // The pointer comes back where the press was, however far the drag went.
    juce::Desktop::setMousePosition(dragorigin);
    dragknob = -1;
}

void FernhollowAudioProcessorEditor::mouseDoubleClick(const juce::MouseEvent&)
{
    if (hoverknob == -1)
        return;
    const auto& k = knobs[hoverknob];
    audioprocessor.undo_manager.setCurrentTransactionName("Reset " + k.name);
    if (auto* parameter = audioprocessor.parameterstate.getParameter(k.id))
        parameter->setValueNotifyingHost(k.defaultvalue);
    flushundo();
    audioprocessor.undo_manager.beginNewTransaction();
}

void FernhollowAudioProcessorEditor::mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    if (hoverknob == -1)
        return;
    const float v = knobs[hoverknob].value + wheel.deltaY * (fine(e) ? 0.03f : 0.2f);
    if (auto* parameter = audioprocessor.parameterstate.getParameter(knobs[hoverknob].id))
        parameter->setValueNotifyingHost(juce::jlimit(0.0f, 1.0f, v));
}
