// The visualiser: every dim-green cell of the screen shows an ASCII-art picture of a swirling
// noise field while audio flows, and slowly fills with random characters when it stops.

#include "editor.h"
#include "vistables.h"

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
        for (int i = 0; i < textgrid::rows; ++i)
        {
            for (int j = 0; j < textgrid::columns; ++j)
            {
                const int cell = textgrid::columns * i + j;
                if (grid.colours[cell] != textgrid::visualiser)
                    continue;
                int pattern = 0;
                for (int k = 0; k < 8; ++k)
                {
                    const float x = ((float) j + 0.25f * (float) (k % 4)) / 24.0f;
                    const float y = ((float) i + 0.25f * (float) (k % 2) + 0.5f * (float) (k / 4)) / 24.0f;
                    // Two slow layers warp the coordinates of the third.
                    const float warpx = noise.noise(-0.15f * x, -0.15f * y, loud_time);
                    const float warpy = noise.noise(-0.15f * y, -0.15f * x, loud_time);
                    const float field = noise.noise(5.0f * warpx + 0.2f * x, 0.2f * y + 5.0f * warpy, steady_time);
                    if ((float) thresholds[8 * cell + k] / 256.0f + bias + field + 0.5f > 1.0f)
                        pattern |= 1 << k;
                }
                grid.chars[cell] = glyph_map[pattern];
            }
        }
    }

    std::lock_guard<std::mutex> lock(share_lock);
    textgrid::writecelltexcoords(vertices, grid);
}
