#pragma once

// Makes the editor's windows valid on any X server, with or without a window manager.
//
// JUCE 7 looks some window-manager atoms up without creating them (WM_PROTOCOLS, WM_STATE,
// _NET_WM_STATE, ...) and then names the result in window requests even when it is None. An X
// server where no window manager has run (a bare Xvfb, a minimal session, a headless render or
// validation machine) has none of them, answers BadAtom, and a host that keeps Xlib's default
// error handler exits on the spot. This creates them on JUCE's own display connection and has
// JUCE look them up again. Message thread, before the editor's first window; it does the work
// once per display connection and costs nothing after that. Does nothing without X11.
void make_window_atoms();
