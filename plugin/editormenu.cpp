// The right-click menu: the current program as preset text to and from the clipboard, and the
// UI scale. Items whose text begins with an apostrophe are drawn by LookNFeel without it.

#include "editor.h"

#include <cmath>

namespace
{
enum menuresult
{
    copypreset = 1,
    pastepreset = 2,
    firstscale = 21,
};
}

juce::PopupMenu FernhollowAudioProcessorEditor::makemenu()
{
    juce::PopupMenu scales;
    {
        std::lock_guard<std::mutex> lock(share_lock);
        menuscales = scale_options;
        for (size_t i = 0; i < scale_options.size(); ++i)
            scales.addItem(firstscale + (int) i, juce::String(std::roundf(scale_options[i] * 100.0f), 0) + "%", true,
                           i == scale_index);
    }

    juce::PopupMenu menu;
    menu.setLookAndFeel(&looknfeel);
    menu.addItem(copypreset, "'Copy preset", true, false);
    const auto clipboard = juce::SystemClipboard::getTextFromClipboard();
    menu.addItem(pastepreset, "'Paste preset", audioprocessor.is_valid_preset_string(clipboard, ','), false);
    menu.addSeparator();
    menu.addSubMenu("'Scale", scales, true);
    return menu;
}

void FernhollowAudioProcessorEditor::showmenu()
{
    // At the pointer. Attached to the editor, the menu closes when the host closes the editor
    // (it draws with the editor's look); a choice that still arrives after that goes nowhere.
    juce::Component::SafePointer<FernhollowAudioProcessorEditor> editor(this);
    const auto options = juce::PopupMenu::Options().withTargetComponent(this).withMousePosition();
    makemenu().showMenuAsync(options, [editor](int result) {
        if (auto* e = editor.getComponent())
            e->menuchosen(result);
    });
}

void FernhollowAudioProcessorEditor::menuchosen(int result)
{
    if (result == copypreset)
    {
        juce::SystemClipboard::copyTextToClipboard(audioprocessor.get_preset(audioprocessor.activeprogram, ','));
    }
    else if (result == pastepreset)
    {
        // Read again: the clipboard may have changed while the menu was open.
        audioprocessor.set_preset(juce::SystemClipboard::getTextFromClipboard(), audioprocessor.activeprogram, ',',
                                  false);
    }
    else if (result >= firstscale && (size_t) (result - firstscale) < menuscales.size())
    {
        // The scale the item showed, which the options may have moved since. Stored in the
        // settings file; the window follows at the next timer tick.
        choose_scale_of(menuscales[(size_t) (result - firstscale)]);
    }
}
