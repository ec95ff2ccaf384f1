#pragma once

#include "framewright_gui.h"

// The popup-menu look of the editor, matching its character screen: a black panel in an
// orange border, orange bold monospaced text, orange highlight bars, dots for ticks, sizes
// following the UI scale. A text that begins with an apostrophe is a marked item: drawn
// without the apostrophe, with a narrow margin instead of the tick column, and in italics
// while disabled.
class LookNFeel : public framewright_look_n_feel
{
public:
    LookNFeel();
    ~LookNFeel() override;

    void drawPopupMenuBackground(juce::Graphics& g, int width, int height) override;
    void drawPopupMenuItem(juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator, bool isActive,
                           bool isHighlighted, bool isTicked, bool hasSubMenu, const juce::String& text,
                           const juce::String& shortcutKeyText, const juce::Drawable* icon,
                           const juce::Colour* textColour) override;
    juce::Font getPopupMenuFont() override;
    void getIdealPopupMenuItemSize(const juce::String& text, bool isSeparator, int standardMenuItemHeight,
                                   int& idealWidth, int& idealHeight) override;
    int getPopupMenuBorderSize() override;

    // The first family of the preferred list that is installed under exactly that name, or
    // "None" for JUCE's default typeface.
    static juce::String choosefont(const juce::StringArray& installed);

    juce::Colour fg{ 0xffff4c00 };
    juce::String fontname;
};
