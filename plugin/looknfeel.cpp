/*
 * Measures and paints popup menus in two colours, with sizes multiplied by the current scale on
 * each call. The constructor picks the font family once, and getPopupMenuFont() builds the font
 * from it for both measuring and drawing. getIdealPopupMenuItemSize() and drawPopupMenuItem()
 * share the apostrophe rule and depend on each other's margins, so a change to the spacing in one
 * needs a matching change in the other.
 */
#include "looknfeel.h"

#include <cmath>
#include <optional>

namespace
{
const char* const preferredfonts =
    "Consolas|Noto Mono|DejaVu Sans Mono|Menlo|Andale Mono|SF Mono|Lucida Console|Liberation Mono";

bool ismarked(const juce::String& text)
{
    return text.startsWithChar('\'');
}

// The slanted face of a font's family, if it has one. Families name it "Italic" or "Oblique"
// (DejaVu Sans Mono: "Bold Oblique"); JUCE asks only for "Italic" and draws upright when
// there is none, and some families (Noto Mono) have no slanted face at all.
std::optional<juce::Font> slantedface(const juce::Font& font)
{
    // The resolved typeface is asked first because a default font's own name can be a placeholder
    // rather than a real family.
    const auto family = font.getTypefacePtr() != nullptr ? font.getTypefacePtr()->getName() : font.getTypefaceName();
    for (const auto& style : juce::Font::findAllTypefaceStyles(family))
    {
        const bool slant = style.containsIgnoreCase("italic") || style.containsIgnoreCase("oblique");
        // The weight has to match too: a bold font takes "Bold Oblique" and passes over plain
        // "Oblique".
        if (slant && style.containsIgnoreCase("bold") == font.isBold())
            return juce::Font(family, style, font.getHeight());
    }
    return std::nullopt;
}
}

LookNFeel::LookNFeel()
{
    // drawPopupMenuBackground() paints the panel from fg and bg and does not read this colour.
    setColour(juce::PopupMenu::backgroundColourId, juce::Colour(0x00000000));
    fontname = choosefont(juce::Font::findAllTypefaceNames());
}

LookNFeel::~LookNFeel() = default;

juce::String LookNFeel::choosefont(const juce::StringArray& installed)
{
    // The loop runs over the preferred names, so their order decides: with both Menlo and Consolas
    // installed, Consolas is taken.
    for (const auto& name : juce::StringArray::fromTokens(preferredfonts, "|", ""))
        if (installed.contains(name, false))
            return name;
    return "None";
}

void LookNFeel::drawPopupMenuBackground(juce::Graphics& g, int width, int height)
{
    g.setColour(fg);
    g.fillRect(0, 0, width, height);
    g.setColour(bg);
    // The inset leaves a rim of the first fill, scale pixels wide on each side, as the frame.
    g.fillRect(juce::Rectangle<float>(scale, scale, (float) width - 2.0f * scale, (float) height - 2.0f * scale));
}

int LookNFeel::getPopupMenuBorderSize()
{
    return (int) std::floor(scale);
}

juce::Font LookNFeel::getPopupMenuFont()
{
    // "None" is choosefont()'s marker for no match, not a family name, so it must not reach the
    // named constructor below.
    if (fontname == "None")
        return juce::Font(12.0f * scale, juce::Font::bold);
    return juce::Font(fontname, "Bold", 12.0f * scale);
}

void LookNFeel::getIdealPopupMenuItemSize(const juce::String& text, bool isSeparator, int standardMenuItemHeight,
                                          int& idealWidth, int& idealHeight)
{
    if (isSeparator)
    {
        idealWidth = (int) (50.0f * scale);
        idealHeight = (int) std::floor(scale);
        return;
    }

    auto font = getPopupMenuFont();
    // A standard height of zero or less sets no limit; 26 would cap the font at 20, leaving room
    // for the 1.3 line spacing used below.
    if (standardMenuItemHeight > 0 && font.getHeight() > (float) standardMenuItemHeight / 1.3f)
        font.setHeight((float) standardMenuItemHeight / 1.3f);

    const bool marked = ismarked(text);
    const auto shown = (marked ? text.substring(1) : text).trim();
    const int lineheight = (int) std::floor((double) font.getHeight() * 1.3);

    const auto lines = juce::StringArray::fromLines(shown);
    int widest = 0;
    for (const auto& line : lines)
        widest = juce::jmax(widest, (int) std::ceil(font.getStringWidthFloat(line)));

    // With a 12-pixel font lineheight is 15. A plain item gets widest + 15, and drawing takes a
    // margin of one item height, also 15 for a single line, so the text keeps its full width. A
    // marked item at scale 1 gets widest + 25 and a margin of 5, which leaves 20 to spare.
    idealWidth = marked ? (int) ((float) widest + 2.0f * (float) lineheight - 5.0f * scale) : widest + lineheight;
    // The extra 0.3 of a line is shared by the whole item: two lines at 12 pixels give 27.
    idealHeight = (int) std::floor(((double) lines.size() + 0.3) * (double) font.getHeight());
}

void LookNFeel::drawPopupMenuItem(juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator,
                                  bool isActive, bool isHighlighted, bool isTicked, bool hasSubMenu,
                                  const juce::String& text, const juce::String& shortcutKeyText,
                                  const juce::Drawable* icon, const juce::Colour* textColour)
{
    if (isSeparator)
    {
        g.setColour(fg);
        g.fillRect(area);
        return;
    }

    const bool marked = ismarked(text);
    const int x = area.getX(), y = area.getY(), w = area.getWidth(), h = area.getHeight();
    auto colour = fg;
    // A disabled item gets no highlight bar, even under the mouse.
    if (isActive && isHighlighted)
    {
        g.setColour(fg);
        g.fillRect(area);
        colour = bg;
    }
    // Applied last, so a colour passed in wins over fg and also over the bg chosen for a
    // highlighted item.
    if (textColour != nullptr)
        colour = *textColour;
    g.setColour(colour);

    // Capping the margin at w keeps the text area's width from going negative in a very narrow
    // item.
    const int margin = juce::jmin(marked ? (int) (5.0f * scale) : h, w);
    const juce::Rectangle<int> textarea(x + margin, y, w - margin, h);

    auto font = getPopupMenuFont();
    // Italics, from the family's slanted face or else by leaning the upright one.
    bool lean = false;
    if (! isActive && marked)
    {
        if (auto face = slantedface(font))
            font = *face;
        else
            lean = true;
    }
    // Done after the face is chosen, so it limits the slanted one as well. An item 15 pixels high
    // brings a 12-pixel font down to about 10.3, narrower than the width it was measured for.
    if (font.getHeight() > (float) h / 1.45f)
        font.setHeight((float) h / 1.45f);
    g.setFont(font);

    // The tick column: a square as high as the item, centred on the margin.
    const juce::Rectangle<float> square((float) x + (float) margin / 2.0f - (float) h / 2.0f, (float) y, (float) h,
                                        (float) h);
    // An icon takes the place of the tick, so a ticked item with an icon shows only the icon;
    // small icons are not enlarged.
    if (icon != nullptr)
    {
        icon->drawWithin(g, square.reduced(2.0f),
                         juce::RectanglePlacement::centred | juce::RectanglePlacement::onlyReduceInSize, 1.0f);
    }
    else if (isTicked)
    {
        const float hh = (float) h;
        // 0.3 on either side of 0.4 centres the dot in the square.
        g.fillEllipse(square.getX() + 0.3f * hh, (float) y + 0.3f * hh, 0.4f * hh, 0.4f * hh);
    }

    if (hasSubMenu)
    {
        // For h = 20 the triangle is 7 high and its middle lies 10 pixels from the right edge,
        // pointing right.
        const float a = 0.35f * (float) h;
        const float xc = (float) x + (float) w - 0.5f * (float) h;
        const float yc = (float) (y + h / 2);
        juce::Path arrow;
        arrow.addTriangle(xc - 0.35f * a, yc - 0.5f * a, xc + 0.35f * a, yc, xc - 0.35f * a, yc + 0.5f * a);
        g.fillPath(arrow);
    }

    {
        // The saved state ends with this block, so the lean does not carry over to the shortcut
        // text.
        juce::Graphics::ScopedSaveState state(g);
        if (lean)
        {
            // x' = x + 0.2 (yc - y): the top leans right about the item's middle row.
            const float yc = (float) y + 0.5f * (float) h;
            // For h = 20 the top edge moves 2 pixels right, the bottom edge 2 left, and the middle
            // stays in place.
            g.addTransform(juce::AffineTransform::shear(-0.2f, 0.0f).translated(0.2f * yc, 0.0f));
        }
        g.drawFittedText(marked ? text.substring(1) : text, textarea, juce::Justification::centredLeft, 1);
    }

    if (shortcutKeyText.isNotEmpty())
    {
        // Copied from the font after its height limit, so the shortcut stays at three quarters of
        // the item text's size.
        auto small = font;
        small.setHeight(font.getHeight() * 0.75f);
        small.setHorizontalScale(0.95f);
        g.setFont(small);
        g.drawText(shortcutKeyText, textarea.toFloat(), juce::Justification::centredRight, true);
    }
}
