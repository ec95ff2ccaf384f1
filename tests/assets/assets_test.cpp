// The editor's images in resources/, read back with libpng: their formats, a few glyphs whose
// exact pixels pin the code page layout, the end caps, the banner's two channels; and the
// generator run on PSF2 copies of the fonts, and on a font that lacks a character.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;
using Rows = std::vector<std::string>;

const std::string assetsDir = FERNHOLLOW_ASSETS_DIR;
const std::string fontsDir = FERNHOLLOW_CONSOLE_FONTS;
const std::string scratchDir = FERNHOLLOW_ASSETS_SCRATCH;

// One decoded PNG: its header, palette and chunks of note, and one byte a pixel (the grey
// level as stored, 0 or 1 for 1-bit images, or the palette index).
struct Png
{
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int colourType = -1;
    int bitDepth = 0;
    bool transparency = false;
    bool timeStamp = false;
    int textChunks = 0;
    std::vector<png_color> palette;
    Bytes pixels;

    uint8_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// libpng reports errors by longjmp to here; the objects it could skip live in the caller.
bool decode(FILE* file, Png& png, std::vector<png_bytep>& rows)
{
    png_structp reader = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = reader ? png_create_info_struct(reader) : nullptr;
    if (info == nullptr)
    {
        png_destroy_read_struct(&reader, nullptr, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(reader)))
    {
        png_destroy_read_struct(&reader, &info, nullptr);
        return false;
    }
    png_init_io(reader, file);
    png_read_info(reader, info);
    png.width = png_get_image_width(reader, info);
    png.height = png_get_image_height(reader, info);
    png.colourType = png_get_color_type(reader, info);
    png.bitDepth = png_get_bit_depth(reader, info);
    png.transparency = png_get_valid(reader, info, PNG_INFO_tRNS) != 0;
    png_colorp palette = nullptr;
    int entries = 0;
    if (png_get_PLTE(reader, info, &palette, &entries))
        png.palette.assign(palette, palette + entries);
    // One byte a pixel, the value as stored: 1-bit grey unpacked to 0 and 1, not scaled.
    if (png.bitDepth < 8)
        png_set_packing(reader);
    png_read_update_info(reader, info);
    if (png_get_rowbytes(reader, info) != png.width || png.width * png.height > 1 << 22)
        png_error(reader, "unexpected row size");
    png.pixels.resize(static_cast<size_t>(png.width) * png.height);
    rows.resize(png.height);
    for (png_uint_32 y = 0; y < png.height; ++y)
        rows[y] = &png.pixels[static_cast<size_t>(y) * png.width];
    png_read_image(reader, rows.data());
    png_read_end(reader, info);
    png.timeStamp = png_get_valid(reader, info, PNG_INFO_tIME) != 0;
    png.textChunks = png_get_text(reader, info, nullptr, nullptr);
    png_destroy_read_struct(&reader, &info, nullptr);
    return true;
}

Png readPng(const std::string& path)
{
    Png png;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
    {
        ADD_FAILURE() << "cannot open " << path;
        return png;
    }
    std::vector<png_bytep> rows;
    const bool decoded = decode(file, png, rows);
    std::fclose(file);
    if (! decoded)
    {
        ADD_FAILURE() << "libpng cannot decode " << path;
        return Png{};
    }
    return png;
}

const Png& textAtlas()
{
    static const Png png = readPng(assetsDir + "/text.png");
    return png;
}

const Png& coolfontAtlas()
{
    static const Png png = readPng(assetsDir + "/coolfont.png");
    return png;
}

const Png& banner()
{
    static const Png png = readPng(assetsDir + "/banner.png");
    return png;
}

const Png& icon()
{
    static const Png png = readPng(assetsDir + "/icon.png");
    return png;
}

// The cell of `code` in an atlas of 16 x 16 cells, '#' for lit pixels.
Rows cell(const Png& atlas, int code)
{
    const int width = static_cast<int>(atlas.width) / 16;
    const int height = static_cast<int>(atlas.height) / 16;
    Rows rows(height, std::string(width, '.'));
    if (atlas.pixels.empty())
        return rows;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (atlas.at(code % 16 * width + x, code / 16 * height + y))
                rows[y][x] = '#';
    return rows;
}

bool blank(const Rows& rows)
{
    for (const auto& row : rows)
        if (row.find('#') != std::string::npos)
            return false;
    return true;
}

Rows mirrored(Rows rows)
{
    for (auto& row : rows)
        row.assign(row.rbegin(), row.rend());
    return rows;
}

struct Atlas
{
    const char* name;
    const Png& (*png)();
};

const Atlas atlases[] = { { "text.png", textAtlas }, { "coolfont.png", coolfontAtlas } };

TEST(AssetFormat, EachImageHasItsSizeAndPixelFormat)
{
    struct Case
    {
        const char* name;
        const Png& (*png)();
        png_uint_32 width, height;
        int colourType, bitDepth;
    };
    const Case cases[] = {
        { "text.png", textAtlas, 128, 128, PNG_COLOR_TYPE_GRAY, 1 },
        { "coolfont.png", coolfontAtlas, 128, 256, PNG_COLOR_TYPE_GRAY, 1 },
        { "banner.png", banner, 494, 21, PNG_COLOR_TYPE_PALETTE, 8 },
        { "icon.png", icon, 128, 128, PNG_COLOR_TYPE_PALETTE, 8 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Png& png = c.png();
        EXPECT_EQ(png.width, c.width);
        EXPECT_EQ(png.height, c.height);
        EXPECT_EQ(png.colourType, c.colourType);
        EXPECT_EQ(png.bitDepth, c.bitDepth);
        EXPECT_FALSE(png.transparency);
        EXPECT_EQ(png.palette.empty(), c.colourType != PNG_COLOR_TYPE_PALETTE);
        // Nothing that would change from one run of the generator to the next.
        EXPECT_FALSE(png.timeStamp);
        EXPECT_EQ(png.textChunks, 0);
    }
}

TEST(AssetFormat, BannerPaletteHoldsOneBitOfRedAndOfGreenAndNoBlue)
{
    const Png& png = banner();
    ASSERT_FALSE(png.palette.empty());
    for (const auto& entry : png.palette)
    {
        EXPECT_EQ(entry.blue, 0);
        EXPECT_TRUE(entry.red == 0 || entry.red == 255) << int(entry.red);
        EXPECT_TRUE(entry.green == 0 || entry.green == 255) << int(entry.green);
    }
    for (const uint8_t index : png.pixels)
        ASSERT_LT(index, png.palette.size());
}

// The desktop icon: the editor's three colours only; an orange knob of radius 44 in the middle
// with the tall font's "F" four times its size in black, on a field of green glyphs.
TEST(Icon, IsAnOrangeKnobWithTheTallFontsFOnGreenGlyphs)
{
    const Png& png = icon();
    ASSERT_EQ(png.width, 128u);
    ASSERT_EQ(png.height, 128u);
    ASSERT_EQ(png.palette.size(), 3u);
    const int black = 0, green = 1, orange = 2;
    EXPECT_EQ(std::make_tuple(png.palette[0].red, png.palette[0].green, png.palette[0].blue), std::make_tuple(0, 0, 0));
    EXPECT_EQ(std::make_tuple(png.palette[1].red, png.palette[1].green, png.palette[1].blue), std::make_tuple(0, 38, 0));
    EXPECT_EQ(std::make_tuple(png.palette[2].red, png.palette[2].green, png.palette[2].blue),
              std::make_tuple(255, 76, 0));

    const Rows letter = cell(coolfontAtlas(), 'F');
    ASSERT_FALSE(blank(letter));
    int greens = 0;
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x)
        {
            const double dx = x + 0.5 - 64.0, dy = y + 0.5 - 64.0;
            const int pixel = png.at(x, y);
            ASSERT_LE(pixel, orange);
            if (dx * dx + dy * dy > 44.0 * 44.0)
            {
                ASSERT_NE(pixel, orange) << x << "," << y << " is outside the knob";
                greens += pixel == green;
                continue;
            }
            const bool inletter = x >= 48 && x < 80 && y >= 32 && y < 96 && letter[(y - 32) / 4][(x - 48) / 4] == '#';
            ASSERT_EQ(pixel, inletter ? black : orange) << x << "," << y;
        }
    // Sparse at the top, denser at the bottom, as the visualiser's field.
    int top = 0, bottom = 0;
    for (int x = 0; x < 128; ++x)
        for (int y = 0; y < 16; ++y)
        {
            top += png.at(x, y) == green;
            bottom += png.at(x, 127 - y) == green;
        }
    EXPECT_GT(greens, 1000);
    EXPECT_GT(bottom, 2 * top);
}

// 'A' as each font draws it, in the cell of code 0x41. A wrong code page mapping, a grid off
// by a cell or a pixel, or rows stored bottom up would each move or change it.
TEST(Atlases, LetterAIsInCell0x41)
{
    const Rows small = {
        "..###...", //
        ".##.##..", //
        "##...##.", //
        "#######.", //
        "##...##.", //
        "##...##.", //
        "##...##.", //
        "........", //
    };
    const Rows tall = {
        "........", "........", "...#....", "..###...", ".##.##..", "##...##.", "##...##.", "#######.",
        "##...##.", "##...##.", "##...##.", "##...##.", "........", "........", "........", "........",
    };
    EXPECT_EQ(cell(textAtlas(), 0x41), small);
    EXPECT_EQ(cell(coolfontAtlas(), 0x41), tall);
}

// Every code has a glyph but code 0 and the two spaces (0x20 and 0xFF, no-break space): a
// character that went missing would leave its cell empty.
TEST(Atlases, OnlyCodeZeroAndTheSpacesAreBlank)
{
    for (const auto& atlas : atlases)
    {
        SCOPED_TRACE(atlas.name);
        std::set<int> blanks;
        for (int code = 0; code < 256; ++code)
            if (blank(cell(atlas.png(), code)))
                blanks.insert(code);
        EXPECT_EQ(blanks, (std::set<int>{ 0, 0x20, 0xFF }));
    }
}

TEST(Atlases, Code14IsItsOwnGlyphNotCode13s)
{
    for (const auto& atlas : atlases)
    {
        SCOPED_TRACE(atlas.name);
        const Rows beamed = cell(atlas.png(), 14);
        EXPECT_FALSE(blank(beamed));
        EXPECT_NE(beamed, cell(atlas.png(), 13));
    }
}

// The label boxes' end caps: a half-disc of radius 4 on the cell's left edge, lit where a
// pixel's centre is inside the circle, and its mirror image on the right edge.
TEST(TextAtlas, Codes16And17AreMirroredHalfDiscs)
{
    const Rows rightward = {
        "##......", //
        "###.....", //
        "####....", //
        "####....", //
        "####....", //
        "####....", //
        "###.....", //
        "##......", //
    };
    EXPECT_EQ(cell(textAtlas(), 16), rightward);
    EXPECT_EQ(cell(textAtlas(), 17), mirrored(rightward));
}

// The tall font's pointers: 16 points right (its flat side the tallest column, on the left),
// 17 is its mirror image.
TEST(CoolfontAtlas, Codes16And17AreMirroredPointers)
{
    const Rows right = cell(coolfontAtlas(), 16);
    ASSERT_EQ(right.size(), 16u);
    std::vector<int> heights(8);
    for (const auto& row : right)
        for (int x = 0; x < 8; ++x)
            heights[x] += row[x] == '#';
    EXPECT_GT(heights[0], 8);
    for (int x = 1; x < 8; ++x)
        EXPECT_TRUE(heights[x] < heights[x - 1] || heights[x] == 0) << "column " << x;
    EXPECT_EQ(cell(coolfontAtlas(), 17), mirrored(right));
}

// One channel of the banner (bit 1 for red, 2 for green), lit pixels as true.
std::vector<std::vector<bool>> channel(const Png& png, bool green)
{
    std::vector<std::vector<bool>> lit(png.height, std::vector<bool>(png.width));
    for (png_uint_32 y = 0; y < png.height; ++y)
        for (png_uint_32 x = 0; x < png.width; ++x)
        {
            const png_color& entry = png.palette.at(png.at(x, y));
            lit[y][x] = (green ? entry.green : entry.red) != 0;
        }
    return lit;
}

// Reads a channel's period back as text: each 8 x 16 cell from column 1, row 2 must be the
// coolfont glyph of a printable ASCII character, and nothing may be lit outside the cells.
std::string readNotice(const std::vector<std::vector<bool>>& lit)
{
    std::string text;
    for (int i = 0; i < 53; ++i)
    {
        Rows seen(16, std::string(8, '.'));
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 8; ++x)
                if (lit[2 + y][1 + 8 * i + x])
                    seen[y][x] = '#';
        char found = '?';
        for (int code = 0x20; code < 0x7F && found == '?'; ++code)
            if (cell(coolfontAtlas(), code) == seen)
                found = static_cast<char>(code);
        text += found;
    }
    for (size_t y = 0; y < lit.size(); ++y)
        for (int x : { 0, 425 })
            EXPECT_FALSE(lit[y][x]) << "column " << x << " row " << y;
    for (int y : { 0, 1, 18, 19, 20 })
        for (int x = 0; x < 426; ++x)
            EXPECT_FALSE(lit[y][x]) << "column " << x << " row " << y;
    return text;
}

TEST(Banner, EachChannelIsALineOfTextInTheTallFont)
{
    const Png& png = banner();
    ASSERT_EQ(png.width, 494u);
    ASSERT_EQ(png.height, 21u);
    const std::string red = readNotice(channel(png, false));
    const std::string green = readNotice(channel(png, true));
    EXPECT_EQ(red.find('?'), std::string::npos) << red;
    EXPECT_EQ(green.find('?'), std::string::npos) << green;
    EXPECT_NE(red.find("Fernhollow"), std::string::npos) << red;
    EXPECT_NE(red.find("GPL"), std::string::npos) << red;
    EXPECT_NE(green, red);
    EXPECT_GT(green.find_last_not_of(' '), 10u) << green;
}

TEST(Banner, RepeatsWithAPeriodOf426Columns)
{
    const Png& png = banner();
    ASSERT_EQ(png.width, 494u);
    for (png_uint_32 y = 0; y < png.height; ++y)
        for (int x = 0; x < 68; ++x)
            ASSERT_EQ(png.at(x, y), png.at(x + 426, y)) << "column " << x << " row " << y;
}

// The generator, run as a program.

Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

std::string freshDir(const std::string& name)
{
    const std::string dir = scratchDir + "/" + name;
    std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str());
    return dir;
}

// Runs the generator; returns its exit status and leaves its error output in `errors`.
int runGenerator(const std::string& fontDir, const std::string& outDir, std::string& errors)
{
    const std::string log = outDir + "/stderr.txt";
    const int status =
        std::system(("'" FERNHOLLOW_MAKEASSETS "' '" + fontDir + "' '" + outDir + "' 2>'" + log + "'").c_str());
    const Bytes text = readFile(log);
    errors.assign(text.begin(), text.end());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void appendUtf8(Bytes& out, uint32_t c)
{
    if (c < 0x80)
        out.push_back(static_cast<uint8_t>(c));
    else if (c < 0x800)
        out.insert(out.end(), { static_cast<uint8_t>(0xC0 | c >> 6), static_cast<uint8_t>(0x80 | (c & 0x3F)) });
    else
        out.insert(out.end(), { static_cast<uint8_t>(0xE0 | c >> 12), static_cast<uint8_t>(0x80 | (c >> 6 & 0x3F)),
                                static_cast<uint8_t>(0x80 | (c & 0x3F)) });
}

// Rewrites a PSF1 font with a Unicode table as PSF2 (same glyphs, the table in UTF-8, combining
// sequences kept), leaving out character `drop` if given.
void writePsf2Copy(const std::string& from, const std::string& to, uint32_t drop = 0)
{
    gzFile in = gzopen(from.c_str(), "rb");
    ASSERT_NE(in, nullptr) << from;
    Bytes psf1;
    uint8_t chunk[4096];
    for (int n; (n = gzread(in, chunk, sizeof chunk)) > 0;)
        psf1.insert(psf1.end(), chunk, chunk + n);
    gzclose(in);
    ASSERT_GE(psf1.size(), 4u);
    ASSERT_EQ(psf1[0], 0x36);
    ASSERT_EQ(psf1[1], 0x04);
    ASSERT_TRUE(psf1[2] & 0x02) << from << " has no Unicode table";
    const uint32_t count = (psf1[2] & 0x01) ? 512 : 256;
    const uint32_t height = psf1[3];

    Bytes psf2 = { 0x72, 0xB5, 0x4A, 0x86 };
    for (const uint32_t field : { 0u, 32u, 1u, count, height, height, 8u })
        for (int shift = 0; shift < 32; shift += 8)
            psf2.push_back(static_cast<uint8_t>(field >> shift));
    const size_t tableAt = 4 + static_cast<size_t>(count) * height;
    ASSERT_LE(tableAt, psf1.size());
    psf2.insert(psf2.end(), psf1.begin() + 4, psf1.begin() + static_cast<std::ptrdiff_t>(tableAt));
    for (size_t at = tableAt; at + 1 < psf1.size(); at += 2)
    {
        const uint32_t value = psf1[at] | psf1[at + 1] << 8;
        if (value == 0xFFFF)
            psf2.push_back(0xFF);
        else if (value == 0xFFFE)
            psf2.push_back(0xFE);
        else if (value != drop)
            appendUtf8(psf2, value);
    }

    gzFile out = gzopen(to.c_str(), "wb9");
    ASSERT_NE(out, nullptr) << to;
    EXPECT_EQ(gzwrite(out, psf2.data(), static_cast<unsigned>(psf2.size())), static_cast<int>(psf2.size()));
    EXPECT_EQ(gzclose(out), Z_OK);
}

const char* const fontNames[] = { "Uni2-VGA8.psf.gz", "Uni2-VGA16.psf.gz", "FullGreek-VGA16.psf.gz" };
const char* const imageNames[] = { "text.png", "coolfont.png", "banner.png", "icon.png" };

TEST(Generator, DrawsTheSameImagesFromPsf2CopiesOfTheFonts)
{
    const std::string fonts = freshDir("psf2-fonts");
    const std::string out = freshDir("psf2-out");
    for (const char* name : fontNames)
        writePsf2Copy(fontsDir + "/" + name, fonts + "/" + name);
    std::string errors;
    ASSERT_EQ(runGenerator(fonts, out, errors), 0) << errors;
    for (const char* name : imageNames)
    {
        SCOPED_TRACE(name);
        const Bytes drawn = readFile(out + "/" + name);
        EXPECT_FALSE(drawn.empty());
        EXPECT_TRUE(drawn == readFile(assetsDir + "/" + name));
    }
}

TEST(Generator, FailsNamingACharacterTheFontLacksAndWritesNothing)
{
    const std::string fonts = freshDir("lacking-fonts");
    const std::string out = freshDir("lacking-out");
    // U+00C7, code 0x80: without it the small font cannot fill its atlas.
    writePsf2Copy(fontsDir + "/Uni2-VGA8.psf.gz", fonts + "/Uni2-VGA8.psf.gz", 0x00C7);
    for (const char* name : { "Uni2-VGA16.psf.gz", "FullGreek-VGA16.psf.gz" })
        writePsf2Copy(fontsDir + "/" + name, fonts + "/" + name);
    std::string errors;
    EXPECT_NE(runGenerator(fonts, out, errors), 0);
    EXPECT_NE(errors.find("U+00C7"), std::string::npos) << errors;
    for (const char* name : imageNames)
        EXPECT_FALSE(exists(out + "/" + name)) << name;
}

}
