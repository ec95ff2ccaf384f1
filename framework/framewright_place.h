#pragma once

// Where an engine's per-block code lands. The code it runs for every block (its loops over
// samples and bins, its frame step and the calls into the transforms) goes in sections that
// the linker gathers, sorted by name, at the start of each binary's code, behind a spacer
// that starts a page (fftwplace.c). That code then keeps its place within its pages, and so
// its cache sets, whatever else in the binary grows or shrinks, as FFTW keeps its own; part
// orders the pieces. Part "5", the gates over the bins, starts a page of its own behind a
// spacer of part "4", so that nothing before it moves it; part "7", a boundary's own per-block
// code, likewise behind a spacer of part "6".
#if defined(__x86_64__) && defined(__ELF__)
#define FRAMEWRIGHT_ENGINE_CODE(part) __attribute__((section(".text.sorted.framewright_engine_" part)))
#else
#define FRAMEWRIGHT_ENGINE_CODE(part)
#endif
