#pragma once

// Frees the GL visual that JUCE's last GL context asked GLX for and did not free (see the
// .cpp). Message thread, once no GL context of ours is being made. Does nothing without X11.
void release_window_visual();
