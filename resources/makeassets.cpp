// fernhollow-makeassets: draws the editor's images from Debian's public-domain console fonts.
//
//   fernhollow-makeassets [<fontdir> [<outdir>]]     (defaults: /usr/share/consolefonts and .)
//
// Writes three PNGs into <outdir>:
//   text.png      128 x 128, 1-bit grey: 256 glyphs of 8 x 8 from Uni2-VGA8, 16 x 16 cells in
//                 code page 437 order (code c at column c % 16, row c / 16 from the top);
//                 codes 16 and 17 are filled half-discs, the rounded end caps of the editor's
//                 label boxes.
//   coolfont.png  128 x 256, 1-bit grey: the same layout in 8 x 16 glyphs from Uni2-VGA16.
//   banner.png    494 x 21, 8-bit indexed: two lines of scrolling notice text, one in the red
//                 channel and one in the green; blue is 0 in every palette entry. The editor
//                 scrolls it with a period of 426 columns; columns 426.. repeat columns 0..
//   icon.png      128 x 128, 8-bit indexed: the standalone app's desktop icon in the editor's
//                 look and its three colours: a field of dim green visualiser glyphs from
//                 Uni2-VGA8, and on it an orange knob with a black "F" from Uni2-VGA16.
//
// Each code maps to its code page 437 character, and the glyph drawn is the one a font's
// Unicode table lists for that character. The fonts lack a few of them: those are taken from
// a named second font of the same design, or drawn here, each listed below by code. Any
// other character a font lacks is an error, never a guess. The output depends only on the
// fonts: no time stamps, no text chunks, fixed compression settings, so the committed files
// can be checked by drawing them again.

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

struct Failure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// The Unicode character of each code page 437 code. Code 0 stays empty; codes 1..31 and 127
// are the graphic characters the code page shows in place of control codes.
// clang-format off
const char32_t cp437[256] = {
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, // 0x00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C, //
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8, // 0x10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC, //
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027, // 0x20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F, //
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, // 0x30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F, //
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, // 0x40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, //
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, // 0x50
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F, //
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, // 0x60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F, //
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, // 0x70
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302, //
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, //
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, //
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, //
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, //
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, //
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, //
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, //
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0, //
};
// clang-format on

// The banner's two notices, one per colour channel. Each is drawn once per 426-column period,
// which holds 53 glyphs of 8 columns; each ends in a separator so it reads on across the wrap.
const char* const redNotice = "Fernhollow spectral gate * Free software, GPL v3+ * ";
const char* const greenNotice = "Shift: fine * Dbl-click: reset * Right-click: menu * ";

constexpr int bannerWidth = 494;
constexpr int bannerHeight = 21;
constexpr int bannerPeriod = 426;

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(value));
    return text;
}

Bytes readGzipped(const std::string& path)
{
    // gzopen reads uncompressed files as they are, so an unpacked font works too.
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr)
        throw Failure("cannot open " + path);
    Bytes data;
    uint8_t chunk[16384];
    for (;;)
    {
        const int n = gzread(file, chunk, sizeof chunk);
        if (n < 0)
        {
            int code = 0;
            const std::string message = gzerror(file, &code);
            gzclose(file);
            throw Failure("cannot read " + path + ": " + message);
        }
        if (n == 0)
            break;
        data.insert(data.end(), chunk, chunk + n);
    }
    gzclose(file);
    return data;
}

// A console font: glyphs of width x height pixels, each row rowBytes bytes, leftmost pixel in
// the top bit; and the glyph each Unicode character is drawn with.
struct Font
{
    int width = 0;
    int height = 0;
    int rowBytes = 0;
    std::vector<Bytes> glyphs;
    std::map<char32_t, int> glyphOf;

    bool pixel(int glyph, int x, int y) const { return (glyphs[glyph][y * rowBytes + x / 8] >> (7 - x % 8)) & 1; }
};

uint32_t le16(const Bytes& b, size_t at)
{
    return b[at] | b[at + 1] << 8;
}

uint32_t le32(const Bytes& b, size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Notes a character for a glyph; the first glyph that lists a character keeps it.
void addMapping(Font& font, char32_t c, int glyph)
{
    font.glyphOf.emplace(c, glyph);
}

void readGlyphs(Font& font, const Bytes& data, size_t at, size_t count, size_t glyphBytes, const std::string& name)
{
    if (glyphBytes != static_cast<size_t>(font.rowBytes) * font.height)
        throw Failure(name + ": glyph size does not match its dimensions");
    if (at + count * glyphBytes > data.size())
        throw Failure(name + ": truncated glyph data");
    for (size_t g = 0; g < count; ++g)
        font.glyphs.emplace_back(data.begin() + at + g * glyphBytes, data.begin() + at + (g + 1) * glyphBytes);
}

// PSF1: a 4-byte header, 256 or 512 glyphs 8 pixels wide, then (when the mode says so) for
// each glyph little-endian 16-bit characters, 0xFFFE before combining sequences, 0xFFFF last.
Font readPsf1(const Bytes& data, const std::string& name)
{
    Font font;
    const int mode = data[2];
    font.width = 8;
    font.height = data[3];
    font.rowBytes = 1;
    const size_t count = (mode & 0x01) ? 512 : 256;
    readGlyphs(font, data, 4, count, font.height, name);
    if (! (mode & 0x06))
        throw Failure(name + ": the font has no Unicode table");

    size_t at = 4 + count * font.height;
    for (size_t g = 0; g < count; ++g)
    {
        bool inSequence = false;
        for (;;)
        {
            if (at + 2 > data.size())
                throw Failure(name + ": truncated Unicode table");
            const uint32_t value = le16(data, at);
            at += 2;
            if (value == 0xFFFF)
                break;
            if (value == 0xFFFE)
                inSequence = true;
            else if (! inSequence)
                addMapping(font, value, static_cast<int>(g));
        }
    }
    return font;
}

// One UTF-8 character from a PSF2 Unicode table.
char32_t decodeUtf8(const Bytes& data, size_t& at, const std::string& name)
{
    const uint8_t lead = data[at];
    int extra = 0;
    char32_t c = 0;
    if (lead < 0x80)
        c = lead;
    else if ((lead & 0xE0) == 0xC0)
        c = lead & 0x1F, extra = 1;
    else if ((lead & 0xF0) == 0xE0)
        c = lead & 0x0F, extra = 2;
    else if ((lead & 0xF8) == 0xF0)
        c = lead & 0x07, extra = 3;
    else
        throw Failure(name + ": bad UTF-8 in the Unicode table");
    if (at + 1 + extra > data.size())
        throw Failure(name + ": truncated Unicode table");
    for (int i = 1; i <= extra; ++i)
    {
        const uint8_t next = data[at + i];
        if ((next & 0xC0) != 0x80)
            throw Failure(name + ": bad UTF-8 in the Unicode table");
        c = c << 6 | (next & 0x3F);
    }
    at += 1 + extra;
    return c;
}

// PSF2: a 32-byte (or longer) little-endian header, the glyphs, then (when flagged) for each
// glyph UTF-8 characters, 0xFE before combining sequences, 0xFF last.
Font readPsf2(const Bytes& data, const std::string& name)
{
    if (data.size() < 32)
        throw Failure(name + ": truncated header");
    const uint32_t headerSize = le32(data, 8);
    const uint32_t flags = le32(data, 12);
    const uint32_t count = le32(data, 16);
    const uint32_t glyphBytes = le32(data, 20);
    Font font;
    font.height = static_cast<int>(le32(data, 24));
    font.width = static_cast<int>(le32(data, 28));
    if (headerSize < 32 || count == 0 || count > 65536 || font.width <= 0 || font.width > 64 || font.height <= 0 ||
        font.height > 64)
        throw Failure(name + ": implausible header");
    font.rowBytes = (font.width + 7) / 8;
    readGlyphs(font, data, headerSize, count, glyphBytes, name);
    if (! (flags & 0x01))
        throw Failure(name + ": the font has no Unicode table");

    size_t at = headerSize + static_cast<size_t>(count) * glyphBytes;
    for (uint32_t g = 0; g < count; ++g)
    {
        bool inSequence = false;
        for (;;)
        {
            if (at >= data.size())
                throw Failure(name + ": truncated Unicode table");
            if (data[at] == 0xFF)
            {
                ++at;
                break;
            }
            if (data[at] == 0xFE)
            {
                ++at;
                inSequence = true;
                continue;
            }
            const char32_t c = decodeUtf8(data, at, name);
            if (! inSequence)
                addMapping(font, c, static_cast<int>(g));
        }
    }
    return font;
}

Font readFont(const std::string& path)
{
    const Bytes data = readGzipped(path);
    if (data.size() >= 4 && data[0] == 0x36 && data[1] == 0x04)
        return readPsf1(data, path);
    if (data.size() >= 4 && data[0] == 0x72 && data[1] == 0xB5 && data[2] == 0x4A && data[3] == 0x86)
        return readPsf2(data, path);
    throw Failure(path + ": not a PSF font");
}

// A picture of 0/1 pixels (or small palette indices), row by row from the top.
struct Picture
{
    int width;
    int height;
    Bytes pixels;

    Picture(int w, int h) : width(w), height(h), pixels(static_cast<size_t>(w) * h, 0) {}
    uint8_t& at(int x, int y) { return pixels[static_cast<size_t>(y) * width + x]; }
};

// The fonts an atlas takes its glyphs from, the first that lists a character winning.
struct FontChain
{
    std::vector<std::pair<std::string, Font>> fonts;

    // The font and glyph for code page 437 code `code`, or null when no font has it.
    const Font* find(int code, int& glyph) const
    {
        for (const auto& [name, font] : fonts)
        {
            const auto found = font.glyphOf.find(cp437[code]);
            if (found != font.glyphOf.end())
            {
                glyph = found->second;
                return &font;
            }
        }
        return nullptr;
    }

    std::string names() const
    {
        std::string all;
        for (const auto& named : fonts)
            all += (all.empty() ? "" : ", ") + named.first;
        return all;
    }
};

FontChain loadFonts(const std::string& dir, const std::vector<std::string>& names, int width, int height)
{
    FontChain chain;
    for (const auto& name : names)
    {
        Font font = readFont(dir + "/" + name);
        if (font.width != width || font.height != height)
            throw Failure(name + ": expected " + std::to_string(width) + " x " + std::to_string(height) +
                          " glyphs, found " + std::to_string(font.width) + " x " + std::to_string(font.height));
        chain.fonts.emplace_back(name, std::move(font));
    }
    return chain;
}

void drawGlyph(Picture& picture, const Font& font, int glyph, int left, int top, uint8_t value)
{
    for (int y = 0; y < font.height; ++y)
        for (int x = 0; x < font.width; ++x)
            if (font.pixel(glyph, x, y))
                picture.at(left + x, top + y) |= value;
}

// A glyph the generator draws itself, one string per row, '#' lit.
using Drawing = std::vector<const char*>;

// Draws all codes but 0 from the fonts, except those in `own`, which the caller draws.
// Every other character must be in one of the fonts: all the missing ones are named.
Picture makeAtlas(const FontChain& chain, int cellWidth, int cellHeight, const std::vector<int>& own)
{
    Picture atlas(16 * cellWidth, 16 * cellHeight);
    std::string missing;
    for (int code = 1; code < 256; ++code)
    {
        if (std::find(own.begin(), own.end(), code) != own.end())
            continue;
        int glyph = 0;
        if (const Font* font = chain.find(code, glyph))
            drawGlyph(atlas, *font, glyph, code % 16 * cellWidth, code / 16 * cellHeight, 1);
        else
            missing += "\n  " + hex(cp437[code]) + " (code " + std::to_string(code) + ")";
    }
    if (! missing.empty())
        throw Failure("no glyph in " + chain.names() + " for:" + missing);
    return atlas;
}

void drawOwn(Picture& atlas, int code, int cellWidth, int cellHeight, const Drawing& rows, bool mirrored)
{
    if (static_cast<int>(rows.size()) != cellHeight)
        throw Failure("drawing for code " + std::to_string(code) + " has the wrong height");
    for (int y = 0; y < cellHeight; ++y)
    {
        if (static_cast<int>(std::strlen(rows[y])) != cellWidth)
            throw Failure("drawing for code " + std::to_string(code) + " has the wrong width");
        for (int x = 0; x < cellWidth; ++x)
            atlas.at(code % 16 * cellWidth + x, code / 16 * cellHeight + y) =
                rows[y][mirrored ? cellWidth - 1 - x : x] == '#';
    }
}

// Replaces cell `code` with a filled half-disc whose diameter is the cell height, its flat side
// on the left edge (pointing right) or on the right edge (pointing left). A pixel is lit when
// its centre lies inside the circle.
void drawHalfDisc(Picture& atlas, int code, int cellWidth, int cellHeight, bool flatOnLeft)
{
    const int left = code % 16 * cellWidth;
    const int top = code / 16 * cellHeight;
    const double radius = cellHeight / 2.0;
    const double centreX = flatOnLeft ? 0.0 : cellWidth;
    const double centreY = cellHeight / 2.0;
    for (int y = 0; y < cellHeight; ++y)
        for (int x = 0; x < cellWidth; ++x)
        {
            const double dx = x + 0.5 - centreX;
            const double dy = y + 0.5 - centreY;
            atlas.at(left + x, top + y) = dx * dx + dy * dy <= radius * radius ? 1 : 0;
        }
}

// Uni2-VGA8 has no glyph for these code page 437 characters, nor has any other 8 x 8 font in
// console-setup-linux; they are drawn here in the font's manner (two-pixel strokes, the last
// column and row mostly left for spacing).
// clang-format off
const std::vector<std::pair<int, Drawing>> ownSmallGlyphs = {
    { 158, { "####....", // U+20A7 peseta sign
             "##.##.#.", //
             "##.##.#.", //
             "####.###", //
             "##....#.", //
             "##....#.", //
             "##.....#", //
             "........" } },
    { 169, { "........", // U+2310 reversed not sign: the font's U+00AC turned round
             "........", //
             "........", //
             "#######.", //
             "##......", //
             "##......", //
             "........", //
             "........" } },
    { 236, { "........", // U+221E infinity
             "........", //
             ".###.##.", //
             "##.##.##", //
             ".##.###.", //
             "........", //
             "........", //
             "........" } },
    { 239, { "........", // U+2229 intersection
             ".#####..", //
             "##...##.", //
             "##...##.", //
             "##...##.", //
             "##...##.", //
             "##...##.", //
             "........" } },
    { 240, { "........", // U+2261 identical to
             "#######.", //
             "........", //
             "#######.", //
             "........", //
             "#######.", //
             "........", //
             "........" } },
};

// Neither 8 x 16 font has the pointers of codes 16 (U+25BA) and 17 (U+25C4), nor does any
// other VGA-design font in console-setup-linux: the one is drawn here, the other is its mirror
// image.
const Drawing tallPointer = {
    "........",
    "........",
    "#.......",
    "##......",
    "###.....",
    "####....",
    "#####...",
    "######..",
    "######..",
    "#####...",
    "####....",
    "###.....",
    "##......",
    "#.......",
    "........",
    "........",
};
// clang-format on

// text.png: Uni2-VGA8 alone, the end caps at 16 and 17 and the glyphs it lacks drawn here.
Picture makeText(const std::string& fontDir)
{
    const FontChain chain = loadFonts(fontDir, { "Uni2-VGA8.psf.gz" }, 8, 8);
    std::vector<int> own = { 16, 17 };
    for (const auto& drawing : ownSmallGlyphs)
        own.push_back(drawing.first);
    Picture atlas = makeAtlas(chain, 8, 8, own);
    drawHalfDisc(atlas, 16, 8, 8, true);
    drawHalfDisc(atlas, 17, 8, 8, false);
    for (const auto& [code, rows] : ownSmallGlyphs)
        drawOwn(atlas, code, 8, 8, rows, false);
    return atlas;
}

// coolfont.png: Uni2-VGA16; for the symbols it lacks (faces, suits, notes and others of codes
// 1..31, the house of 127, the dark shade and half blocks of 178 and 220..223) FullGreek-VGA16,
// a font of the same VGA design; the pointers of 16 and 17, which neither has, drawn here.
Picture makeCoolfont(const std::string& fontDir)
{
    const FontChain chain = loadFonts(fontDir, { "Uni2-VGA16.psf.gz", "FullGreek-VGA16.psf.gz" }, 8, 16);
    Picture atlas = makeAtlas(chain, 8, 16, { 16, 17 });
    drawOwn(atlas, 16, 8, 16, tallPointer, false);
    drawOwn(atlas, 17, 8, 16, tallPointer, true);
    return atlas;
}

// Draws one notice into one bit of the banner's pixels, once per period.
void drawNotice(Picture& banner, const FontChain& chain, const std::string& text, uint8_t bit)
{
    const int glyphsPerPeriod = bannerPeriod / 8;
    if (static_cast<int>(text.size()) > glyphsPerPeriod)
        throw Failure("the notice \"" + text + "\" is longer than " + std::to_string(glyphsPerPeriod) + " glyphs");
    // The period's spare columns split either side of the text; the glyphs sit mid-height.
    const int left = (bannerPeriod - glyphsPerPeriod * 8) / 2;
    const int top = (bannerHeight - 16) / 2;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const auto code = static_cast<unsigned char>(text[i]);
        int glyph = 0;
        const Font* font = code >= 0x20 && code <= 0x7E ? chain.find(code, glyph) : nullptr;
        if (font == nullptr)
            throw Failure("the notice \"" + text + "\" has a character that is not printable ASCII");
        drawGlyph(banner, *font, glyph, left + static_cast<int>(i) * 8, top, bit);
    }
}

// banner.png: the notices in Uni2-VGA16, red in bit 0 and green in bit 1 of each pixel; the
// columns past the period repeat its first ones, so the picture is periodic as a whole.
Picture makeBanner(const std::string& fontDir)
{
    const FontChain chain = loadFonts(fontDir, { "Uni2-VGA16.psf.gz" }, 8, 16);
    Picture banner(bannerWidth, bannerHeight);
    drawNotice(banner, chain, redNotice, 1);
    drawNotice(banner, chain, greenNotice, 2);
    for (int y = 0; y < bannerHeight; ++y)
        for (int x = bannerPeriod; x < bannerWidth; ++x)
            banner.at(x, y) = banner.at(x - bannerPeriod, y);
    return banner;
}

// icon.png: 16 x 16 cells of 8 x 8 glyphs, sparse at the top and denser towards the bottom as
// the editor's visualiser field is, then the knob: a disc whose pixels are lit when their
// centre lies inside it, with the letter four times its size in the middle. Palette indices:
// 0 black, 1 the visualiser's green, 2 the editor's orange.
constexpr int iconSize = 128;

Picture makeIcon(const std::string& fontDir)
{
    const FontChain small = loadFonts(fontDir, { "Uni2-VGA8.psf.gz" }, 8, 8);
    const FontChain tall = loadFonts(fontDir, { "Uni2-VGA16.psf.gz" }, 8, 16);
    Picture icon(iconSize, iconSize);

    // From faint to full, the characters the visualiser draws its landscape with.
    const std::string ramp = " .,':;!|i[]$&%#W";
    uint32_t state = 0x2545F491u; // a fixed xorshift sequence: the same field every time
    for (int row = 0; row < iconSize / 8; ++row)
        for (int column = 0; column < iconSize / 8; ++column)
        {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            const int level = static_cast<int>(state % 16) * (row + 4) / 20;
            const auto code = static_cast<unsigned char>(ramp[static_cast<size_t>(std::min(level, 15))]);
            int glyph = 0;
            if (code == ' ')
                continue;
            const Font* font = small.find(code, glyph);
            if (font == nullptr)
                throw Failure("Uni2-VGA8 has no glyph for '" + std::string(1, static_cast<char>(code)) + "'");
            drawGlyph(icon, *font, glyph, column * 8, row * 8, 1);
        }

    const double centre = iconSize / 2.0;
    const double radius = 44.0;
    for (int y = 0; y < iconSize; ++y)
        for (int x = 0; x < iconSize; ++x)
        {
            const double dx = x + 0.5 - centre;
            const double dy = y + 0.5 - centre;
            if (dx * dx + dy * dy <= radius * radius)
                icon.at(x, y) = 2;
        }

    int glyph = 0;
    const Font* font = tall.find('F', glyph);
    if (font == nullptr)
        throw Failure("Uni2-VGA16 has no glyph for 'F'");
    constexpr int zoom = 4;
    const int left = iconSize / 2 - font->width * zoom / 2;
    const int top = iconSize / 2 - font->height * zoom / 2;
    for (int y = 0; y < font->height * zoom; ++y)
        for (int x = 0; x < font->width * zoom; ++x)
            if (font->pixel(glyph, x / zoom, y / zoom))
                icon.at(left + x, top + y) = 0;
    return icon;
}

// PNG encoding into memory, with settings fixed so the same pictures give the same bytes.
enum class Format
{
    grey1,     // colour type 0, 1 bit: pixel values 0 and 1 are black and white
    redGreen8, // colour type 3, 8 bits: bit 0 of a pixel lights red, bit 1 green
    editor8,   // colour type 3, 8 bits: black, the visualiser's green, the editor's orange
};

void appendBytes(png_structp png, png_bytep data, png_size_t size)
{
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}

void noFlush(png_structp)
{
}

void pngWarning(png_structp, png_const_charp)
{
}

// The libpng calls, on rows already packed. libpng reports errors by longjmp to here, so this
// holds no objects that need destroying.
bool writePng(png_structp png, png_infop info, Bytes* out, int width, int height, Format format, png_bytep* rows)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_write_fn(png, out, appendBytes, noFlush);
    png_set_compression_level(png, 9);
    png_set_compression_mem_level(png, 8);
    png_set_compression_window_bits(png, 15);
    png_set_compression_strategy(png, Z_DEFAULT_STRATEGY);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);

    const bool grey = format == Format::grey1;
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), grey ? 1 : 8,
                 grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    if (! grey)
    {
        if (format == Format::editor8)
        {
            // The colours the editor's shader gives a glyph: vec3(0, .15, 0) and vec3(1, .3, 0).
            png_color palette[3] = { { 0, 0, 0 }, { 0, 38, 0 }, { 255, 76, 0 } };
            png_set_PLTE(png, info, palette, 3);
        }
        else
        {
            png_color palette[4] = { { 0, 0, 0 }, { 255, 0, 0 }, { 0, 255, 0 }, { 255, 255, 0 } };
            png_set_PLTE(png, info, palette, 4);
        }
    }
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

Bytes encodePng(const Picture& picture, Format format)
{
    // Pack the rows first: eight pixels a byte, leftmost in the top bit, for 1-bit grey;
    // one palette index a byte otherwise.
    const bool grey = format == Format::grey1;
    const size_t rowBytes = grey ? (static_cast<size_t>(picture.width) + 7) / 8 : picture.width;
    Bytes packed(rowBytes * picture.height, 0);
    std::vector<png_bytep> rows(picture.height);
    for (int y = 0; y < picture.height; ++y)
    {
        uint8_t* row = &packed[y * rowBytes];
        rows[y] = row;
        for (int x = 0; x < picture.width; ++x)
        {
            const uint8_t value = picture.pixels[static_cast<size_t>(y) * picture.width + x];
            if (! grey)
                row[x] = value;
            else if (value)
                row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
    }

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, pngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    Bytes out;
    const bool written =
        info != nullptr && writePng(png, info, &out, picture.width, picture.height, format, rows.data());
    png_destroy_write_struct(&png, &info);
    if (! written)
        throw Failure("libpng could not encode an image");
    return out;
}

void writeFile(const std::string& path, const Bytes& bytes)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        throw Failure("cannot write " + path);
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (std::fclose(file) != 0 || ! written)
        throw Failure("cannot write " + path);
}

}

int main(int argc, char** argv)
{
    if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0))
    {
        std::printf("usage: fernhollow-makeassets [<fontdir> [<outdir>]]\n"
                    "  draws text.png, coolfont.png, banner.png and icon.png into <outdir> (default .)\n"
                    "  from Uni2-VGA8, Uni2-VGA16 and FullGreek-VGA16 (.psf.gz) in <fontdir>\n"
                    "  (default /usr/share/consolefonts)\n");
        return 0;
    }
    if (argc > 3 || (argc > 1 && argv[1][0] == '-'))
    {
        std::fprintf(stderr, "fernhollow-makeassets: unexpected argument '%s' (see --help)\n",
                     argv[argc > 3 ? 3 : 1]);
        return 2;
    }
    const std::string fontDir = argc > 1 ? argv[1] : "/usr/share/consolefonts";
    const std::string outDir = argc > 2 ? argv[2] : ".";

    try
    {
        const Picture text = makeText(fontDir);
        const Picture coolfont = makeCoolfont(fontDir);
        const Picture banner = makeBanner(fontDir);
        const Picture icon = makeIcon(fontDir);

        // Encode them all before writing any, so a failure leaves the old files alone.
        const Bytes textPng = encodePng(text, Format::grey1);
        const Bytes coolfontPng = encodePng(coolfont, Format::grey1);
        const Bytes bannerPng = encodePng(banner, Format::redGreen8);
        const Bytes iconPng = encodePng(icon, Format::editor8);
        writeFile(outDir + "/text.png", textPng);
        writeFile(outDir + "/coolfont.png", coolfontPng);
        writeFile(outDir + "/banner.png", bannerPng);
        writeFile(outDir + "/icon.png", iconPng);
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "fernhollow-makeassets: %s\n", error.what());
        return 1;
    }
    return 0;
}
