// What decides the editor's picture without a GL context: window and banner sizes, the
// UI-scale options fitted to a display, the debug text's layout and the text grid.

#include "cool_font.h"
#include "framewright_scale.h"
#include "textgrid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

TEST(Layout, WindowAndBannerAtEachScale)
{
    struct row
    {
        float s;
        bool banner;
        int width, height, bannerrows;
    };
    // The editor: 192 x 192 content, default UI scale 2, so the strip is 21 / 2 x s high.
    const row rows[] = {
        { 2.0f, true, 384, 405, 21 }, { 1.0f, true, 192, 202, 10 }, { 0.5f, true, 96, 101, 5 },
        { 3.0f, true, 576, 607, 31 }, { 1.5f, true, 288, 303, 15 }, { 2.0f, false, 384, 384, 0 },
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE(testing::Message() << "s " << r.s << " banner " << r.banner);
        const auto size = window_size_at(192, 192, r.s, r.banner, 2.0f);
        EXPECT_EQ(size.width, r.width);
        EXPECT_EQ(size.height, r.height);
        EXPECT_FLOAT_EQ(banner_fraction_at(r.s, size.height, r.banner, 2.0f), (float) r.bannerrows / (float) r.height);
    }
}

TEST(Layout, OnlyScalesAWindowCanUseCountAsStored)
{
    const double inf = std::numeric_limits<double>::infinity();
    const struct
    {
        double scale;
        bool usable;
    } rows[] = { { 2.0, true },  { 1.0, true },   { 0.25, true },          { 20.0, true },   { 1.0 / 32, true },
                 { 32.0, true }, { 0.0, false },  { -2.0, false },         { 0.001, false }, { 1e30, false },
                 { inf, false }, { -inf, false }, { std::nan(""), false }, { 32.5, false },  { 0.03, false } };
    for (const auto& row : rows)
        EXPECT_EQ(usable_ui_scale(row.scale), row.usable) << row.scale;
}

TEST(Layout, ScaleOptionsFitTheDisplay)
{
    struct row
    {
        float displaywidth, displayheight, renderscale;
        double stored;
        std::vector<float> options;
        size_t index;
    };
    const row rows[] = {
        // A full-HD display: the window (192 x 202 at scale 1) fits up to five times.
        { 1920, 1080, 1, 2.0, { 1, 2, 3, 4, 5 }, 1 },
        // Rendering scale 2: every option makes a whole number of physical pixels.
        { 1920, 1080, 2, 2.0, { 0.5f, 1, 1.5f, 2, 2.5f, 3.5f, 4.5f }, 3 },
        // The closest option is chosen; the stored scale itself stays as it is.
        { 1920, 1080, 2, 1.2, { 0.5f, 1, 1.5f, 2, 2.5f, 3.5f, 4.5f }, 1 },
        // A tie goes to the later option.
        { 1920, 1080, 1, 1.5, { 1, 2, 3, 4, 5 }, 1 },
        // The fit is strict: a display exactly as high as the window at scale 2 keeps scale 1.
        { 1920, 404, 1, 2.0, { 1 }, 0 },
        // Nothing fits: the smallest scale stays usable.
        { 100, 100, 1, 2.0, { 1 }, 0 },
        { 100, 100, 2, 2.0, { 0.5f }, 0 },
        // A huge display: the list ends after 16 options.
        { 100000, 100000, 1, 40.0, { 1, 2, 3, 4, 5, 7, 9, 11, 13, 16, 19, 22, 25, 28, 31, 34 }, 15 },
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE(testing::Message() << r.displaywidth << " x " << r.displayheight << " at " << r.renderscale
                                        << ", stored " << r.stored);
        scale_fit fit;
        fit.display_width = r.displaywidth;
        fit.display_height = r.displayheight;
        fit.width = 192;
        fit.height = 192;
        fit.banner = true;
        fit.default_ui_scale = 2.0f;
        fit.render_scale = r.renderscale;
        fit.scale_step = 1.0f;
        const auto choice = fit_scale_options(fit, r.stored);
        EXPECT_EQ(choice.options, r.options);
        EXPECT_EQ(choice.index, r.index);
    }
}

namespace
{
struct placed
{
    int col, line;
    char c;
    bool operator==(const placed& o) const { return col == o.col && line == o.line && c == o.c; }
};

std::vector<placed> layout(const std::string& text, float cw)
{
    std::vector<placed> glyphs;
    layout_text(text.c_str(), cw, [&](int col, int line, char c) { glyphs.push_back({ col, line, c }); });
    return glyphs;
}
}

TEST(Layout, DebugTextLinesWrapAndStackUpwards)
{
    const float cw = 8.0f / 384.0f; // 48 characters on a 384-pixel canvas
    const std::string full(48, 'x');

    struct row
    {
        std::string text;
        int lines;
    };
    const row rows[] = {
        { "", 1 },          // an empty text still has its (empty) last line
        { "abc", 1 },       //
        { "abc\n", 2 },     // a trailing newline ends an empty last line
        { "a\nb", 2 },      //
        { full, 2 },        // 48 characters fill a line; the wrap after them leaves an empty one
        { full + "y", 2 },  // the 49th starts the next
        { full + "\n", 3 }, // the wrap after the 48th, then the newline ends an empty line
        { std::string(19, '\n') + "9:05:07 hello", 20 },
    };
    for (const auto& r : rows)
        EXPECT_EQ(count_text_lines(r.text.c_str(), cw), r.lines) << '"' << r.text << '"';

    EXPECT_TRUE(layout("", cw).empty());
    EXPECT_EQ(layout("ab\nc", cw), (std::vector<placed>{ { 0, -2, 'a' }, { 1, -2, 'b' }, { 0, -1, 'c' } }));
    // A trailing newline lifts the text by one line.
    EXPECT_EQ(layout("c\n", cw), (std::vector<placed>{ { 0, -2, 'c' } }));

    const auto wrapped = layout(full + "y", cw);
    ASSERT_EQ(wrapped.size(), 49u);
    EXPECT_EQ(wrapped[47], (placed{ 47, -2, 'x' }));
    EXPECT_EQ(wrapped[48], (placed{ 0, -1, 'y' }));

    const auto blank = layout(full + "\n", cw);
    EXPECT_EQ(blank.back(), (placed{ 47, -3, 'x' }));

    // A fresh processor's log after one line: 19 empty lines above it, the line at the bottom.
    const auto log = layout(std::string(19, '\n') + "hi", cw);
    EXPECT_EQ(log, (std::vector<placed>{ { 0, -1, 'h' }, { 1, -1, 'i' } }));
}

TEST(TextGrid, InitialScreen)
{
    const auto g = textgrid::initialgrid("quillmoss.example");
    struct cell
    {
        int k;
        uint8_t ch, colour;
    };
    const cell cells[] = {
        { 0, 14, 1 },                                      // the notes sign opens the label
        { 1, ' ', 1 },                                     // a space on orange: a solid orange cell
        { 2, 'F', 1 },   { 11, 'W', 1 },  { 12, 16, 2 },   // the half-disc closing the label
        { 13, 0, 0 },                                      // every dash is a visualiser cell
        { 242, 'T', 2 },                                   // "Threshold" on row 10
        { 254, 'R', 2 },                                   // "Release"
        { 482, 'T', 2 },                                   // "Transients" on row 20
        { 494, 'T', 2 },                                   // "The rest"
        { 497, ' ', 2 },                                   //
        { 552, 0, 0 },                                     // row 23, column 0
        { 553, 17, 2 },                                    // the half-disc opening the address label
        { 554, 'q', 1 }, { 570, 'e', 1 }, { 571, ' ', 1 }, // the rest of the label is orange
        { 575, ' ', 1 },
    };
    for (const auto& c : cells)
    {
        EXPECT_EQ(g.chars[c.k], c.ch) << "cell " << c.k;
        EXPECT_EQ(g.colours[c.k], c.colour) << "cell " << c.k;
    }

    int visualiser = 0;
    for (auto colour : g.colours)
        visualiser += colour == textgrid::visualiser ? 1 : 0;
    // Not visualiser cells: the label (13), the captions (16 + 18) and the address row (23).
    EXPECT_EQ(visualiser, 576 - 13 - 16 - 18 - 23);

    // An address longer than its 22 cells is cut; its dashes stay part of the label.
    const auto longer = textgrid::initialgrid("a-very-long-web-address.example");
    EXPECT_EQ(longer.chars[575], 's');
    EXPECT_EQ(longer.chars[555], '-');
    EXPECT_EQ(longer.colours[555], textgrid::inverted);
}

TEST(TextGrid, VerticesPlaceCellsAndGlyphs)
{
    std::vector<float> v(textgrid::floatcount, -1.0f);
    textgrid::grid g;
    g.chars[25] = 'A';
    g.colours[25] = textgrid::orange;
    textgrid::writecellpositions(v.data());
    textgrid::writecelltexcoords(v.data(), g);

    // Cell 25 is row 1, column 1; 'A' (65) is atlas column 1, row 4.
    const float* cell = v.data() + 25 * 6 * 4;
    const float expected[6][4] = {
        { 1 / 24.f, (float) (1 - 1 / 24.), 4 + 1 / 16.f, 0.75f },
        { 2 / 24.f, (float) (1 - 1 / 24.), 4 + 2 / 16.f, 0.75f },
        { 1 / 24.f, (float) (1 - 2 / 24.), 4 + 1 / 16.f, 0.6875f },
        { 2 / 24.f, (float) (1 - 1 / 24.), 4 + 2 / 16.f, 0.75f },
        { 1 / 24.f, (float) (1 - 2 / 24.), 4 + 1 / 16.f, 0.6875f },
        { 2 / 24.f, (float) (1 - 2 / 24.), 4 + 2 / 16.f, 0.6875f },
    };
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_FLOAT_EQ(cell[i * 4 + j], expected[i][j]) << "vertex " << i << " component " << j;

    // The last cell reaches the bottom-right corner; the knob quads are not touched.
    const float* last = v.data() + 575 * 6 * 4;
    EXPECT_FLOAT_EQ(last[5 * 4 + 0], 1.0f);
    EXPECT_FLOAT_EQ(last[5 * 4 + 1], 0.0f);
    EXPECT_EQ(v[textgrid::cells * 6 * 4], -1.0f);

    // A knob glyph at fractional cell coordinates, invisible colour 3: z carries 2 x 3 + u.
    textgrid::writequad(v.data(), 576 + 7, 5.5f, 3.25f, 255, textgrid::invisible);
    const float* glyph = v.data() + (576 + 7) * 6 * 4;
    EXPECT_FLOAT_EQ(glyph[0], 5.5f / 24);
    EXPECT_FLOAT_EQ(glyph[1], 1 - 3.25f / 24);
    EXPECT_FLOAT_EQ(glyph[5 * 4 + 0], 6.5f / 24);
    EXPECT_FLOAT_EQ(glyph[5 * 4 + 1], 1 - 4.25f / 24);
    EXPECT_FLOAT_EQ(glyph[2], 6 + 15 / 16.f);
    EXPECT_FLOAT_EQ(glyph[1 * 4 + 2], 7.0f); // u = 1 stays in colour 3: floor(7 / 2) = 3
    EXPECT_FLOAT_EQ(glyph[5 * 4 + 3], 0.0f);
    EXPECT_EQ(textgrid::vertexcount, 3576);
}
