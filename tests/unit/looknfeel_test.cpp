// The menu look: which font it takes, how large its items are, and what it draws.

#include "looknfeel.h"

#include <gtest/gtest.h>

TEST(LookNFeel, FontIsTheFirstPreferredFamilyInstalled)
{
    struct row
    {
        juce::StringArray installed;
        const char* chosen;
    };
    const row rows[] = {
        { { "Menlo", "DejaVu Sans Mono", "Consolas" }, "Consolas" }, // the list's order decides
        { { "Arial", "Menlo", "Liberation Mono" }, "Menlo" },        //
        { { "Liberation Mono", "Zapfino" }, "Liberation Mono" },     //
        { { "menlo", "consolas", "DejaVu Sans" }, "None" },          // case matters, names match whole
        { {}, "None" },
    };
    for (const auto& r : rows)
        EXPECT_EQ(LookNFeel::choosefont(r.installed), juce::String(r.chosen)) << r.installed.joinIntoString(",");

    // This machine installs DejaVu Sans Mono for the menus.
    LookNFeel look;
    EXPECT_NE(look.fontname, "None");
    EXPECT_TRUE(juce::Font::findAllTypefaceNames().contains(look.fontname));
}

TEST(LookNFeel, IdealSizesFollowTheScale)
{
    LookNFeel look;
    look.scale = 2.0f;
    const auto font = look.getPopupMenuFont();
    EXPECT_FLOAT_EQ(font.getHeight(), 24.0f);
    // The chosen family's bold face; without a preferred family, JUCE's default face in bold.
    ASSERT_NE(look.fontname, "None"); // this machine installs DejaVu Sans Mono for the menus
    EXPECT_EQ(font.getTypefaceName(), look.fontname);
    EXPECT_EQ(font.getTypefaceStyle(), "Bold");
    {
        LookNFeel fallback;
        fallback.scale = 2.0f;
        fallback.fontname = "None";
        const auto plain = fallback.getPopupMenuFont();
        EXPECT_EQ(plain.getTypefaceName(), juce::Font::getDefaultSansSerifFontName());
        EXPECT_TRUE(plain.isBold());
        EXPECT_FLOAT_EQ(plain.getHeight(), 24.0f);
    }

    int w = 0, h = 0;
    // A marked item: its text without the apostrophe, plus 2 x 31 - 10.
    look.getIdealPopupMenuItemSize("'Copy preset", false, 0, w, h);
    EXPECT_EQ(w, (int) std::ceil(font.getStringWidthFloat("Copy preset")) + 52);
    EXPECT_EQ(h, 31);
    // An unmarked item keeps the tick column: plus one line height.
    look.getIdealPopupMenuItemSize("200%", false, 0, w, h);
    EXPECT_EQ(w, (int) std::ceil(font.getStringWidthFloat("200%")) + 31);
    EXPECT_EQ(h, 31);
    look.getIdealPopupMenuItemSize({}, true, 0, w, h);
    EXPECT_EQ(w, 100);
    EXPECT_EQ(h, 2);
    // A standard item height limits the font to that height / 1.3.
    look.getIdealPopupMenuItemSize("200%", false, 13, w, h);
    EXPECT_EQ(h, 13);
    EXPECT_EQ(look.getPopupMenuBorderSize(), 2);
}

namespace
{
juce::Colour at(const juce::Image& image, int x, int y)
{
    return image.getPixelAt(x, y);
}
}

TEST(LookNFeel, DrawsPanelItemsAndTicks)
{
    LookNFeel look;
    look.scale = 2.0f;
    const juce::Colour orange(0xffff4c00), black(0xff000000);

    juce::Image panel(juce::Image::ARGB, 60, 40, true);
    {
        juce::Graphics g(panel);
        look.drawPopupMenuBackground(g, 60, 40);
    }
    EXPECT_EQ(at(panel, 0, 0), orange);
    EXPECT_EQ(at(panel, 1, 20), orange); // a border 2 pixels wide
    EXPECT_EQ(at(panel, 2, 20), black);
    EXPECT_EQ(at(panel, 58, 38), orange);

    // A ticked scale option: an orange dot in the tick column; highlighted, a black dot on an
    // orange bar.
    auto item = [&](bool highlighted, bool ticked, bool separator) {
        juce::Image image(juce::Image::ARGB, 120, 31, true);
        juce::Graphics g(image);
        g.fillAll(black);
        look.drawPopupMenuItem(g, { 0, 0, 120, 31 }, separator, true, highlighted, ticked, false, "200%", {}, nullptr,
                               nullptr);
        return image;
    };
    const auto ticked = item(false, true, false);
    EXPECT_EQ(at(ticked, 15, 15), orange);
    EXPECT_EQ(at(ticked, 2, 2), black);
    const auto highlighted = item(true, true, false);
    EXPECT_EQ(at(highlighted, 15, 15), black);
    EXPECT_EQ(at(highlighted, 2, 2), orange);
    const auto unticked = item(false, false, false);
    EXPECT_EQ(at(unticked, 15, 15), black);
    const auto separator = item(false, false, true);
    EXPECT_EQ(at(separator, 60, 15), orange);

    // A disabled marked item shows no highlight under the pointer.
    juce::Image disabled(juce::Image::ARGB, 120, 31, true);
    {
        juce::Graphics g(disabled);
        g.fillAll(black);
        look.drawPopupMenuItem(g, { 0, 0, 120, 31 }, false, false, true, false, false, "'Paste preset", {}, nullptr,
                               nullptr);
    }
    EXPECT_EQ(at(disabled, 2, 2), black);
    int lit = 0;
    for (int y = 0; y < 31; ++y)
        for (int x = 0; x < 120; ++x)
            lit += at(disabled, x, y).getRed() > 128 ? 1 : 0;
    EXPECT_GT(lit, 40); // its text is drawn, in orange like an enabled one
}

TEST(LookNFeel, DisabledMarkedItemsAreSlanted)
{
    LookNFeel look;
    look.scale = 2.0f;
    auto draw = [&](bool active, const char* text) {
        juce::Image image(juce::Image::RGB, 200, 31, true);
        juce::Graphics g(image);
        g.fillAll(juce::Colours::black);
        look.drawPopupMenuItem(g, { 0, 0, 200, 31 }, false, active, false, false, false, text, {}, nullptr, nullptr);
        return image;
    };
    auto same = [](const juce::Image& a, const juce::Image& b) {
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (a.getPixelAt(x, y) != b.getPixelAt(x, y))
                    return false;
        return true;
    };
    // The same text, enabled and disabled: slanted only when marked and disabled.
    EXPECT_FALSE(same(draw(true, "'Paste preset"), draw(false, "'Paste preset")));
    EXPECT_TRUE(same(draw(true, "200%"), draw(false, "200%")));
}
