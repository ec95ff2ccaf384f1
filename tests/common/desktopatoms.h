#pragma once

// A bare X server (Xvfb) has no window manager, and so none of the atoms one creates on a
// desktop. JUCE looks some of them up without creating them; on a bare server the lookups
// give None and JUCE's window requests with None fail (BadAtom ends the process). Called
// before JUCE opens its connection, this makes the server look like a desktop. The connection
// it makes stays open until the process ends: a server that loses its last client resets and
// forgets its atoms.
void makedesktopatoms();
