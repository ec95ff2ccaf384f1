// The visualiser: every dim-green cell of the screen shows an ASCII-art picture of a swirling
// noise field while audio flows, and slowly fills with random characters when it stops.

#include "editor.h"
#include "visfield.h"

#include <cmath>

void FernhollowAudioProcessorEditor::calcvis()
{
    if (audio_idle)
    {
        auto next = [this] { return juce::jmin(random.nextFloat(), 0.9999999f); };
        const int d = (int) std::floor(next() * (float) textgrid::cells);
        if (grid.colours[d] == textgrid::visualiser)
        {
            const float r = next();
            grid.chars[d] = r > 0.75f ? (uint8_t) 32 : (uint8_t) (32 + (int) std::floor(next() * 95.0f));
        }
    }
    else
    {
        // The threshold knob sets how many samples light up: -1.25 at 0, +1.25 at 1.
        const float bias = (knobs[0].value - 0.5f) * 2.5f;
        visfield::kernels::best().draw(noise, grid, bias, loud_time, steady_time);
    }

    std::lock_guard<std::mutex> lock(share_lock);
    textgrid::writecelltexcoords(vertices, grid);
}
