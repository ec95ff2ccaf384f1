#pragma once

#include <clap/ext/gui.h>
#include <clap/host.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <memory>

namespace fernhollowclap
{
// A size in the host's pixels.
struct hostsize
{
    uint32_t width = 0;
    uint32_t height = 0;

    bool operator==(const hostsize& other) const noexcept { return width == other.width && height == other.height; }
    bool operator!=(const hostsize& other) const noexcept { return ! (*this == other); }
};

// The editor of one instance, embedded in a window of the host (X11). It is made by the
// processor and deleted with this object, on the main thread. When the editor changes its own
// size (a new UI scale picked inside it) or the display's scale changes under it, the host is
// asked to follow with request_resize.
class editorwindow : private juce::ComponentListener, private juce::ComponentPeer::ScaleFactorListener
{
public:
    // host may be nullptr: a host without the gui extension is asked nothing.
    editorwindow(std::unique_ptr<juce::AudioProcessorEditor> editor, const clap_host_t* host,
                 const clap_host_gui_t* hostgui);
    ~editorwindow() override;

    // The editor's size in the host's pixels: JUCE's logical size times the scale of the
    // display the editor is on (or the main display before it is on one).
    hostsize size() const;

    // Embeds the editor in the host's X11 window, as a child of it.
    bool setparent(unsigned long x11window);
    bool hasparent() const noexcept { return parent != 0; }
    void setvisible(bool visible);

    juce::AudioProcessorEditor& component() noexcept { return *editor; }

private:
    void componentMovedOrResized(juce::Component&, bool moved, bool resized) override;
    void nativeScaleFactorChanged(double) override;
    void tellhost();
    void watchpeer(juce::ComponentPeer* peer);

    std::unique_ptr<juce::AudioProcessorEditor> editor;
    const clap_host_t* host;
    const clap_host_gui_t* hostgui;
    unsigned long parent = 0;
    // The peer whose scale is watched; checked for life before it is let go.
    juce::ComponentPeer* watched = nullptr;
    // The size the host last learnt of, so that moves and repeated layouts ask nothing.
    hostsize known;

    JUCE_DECLARE_NON_COPYABLE(editorwindow)
};
}
