/* Where FFTW's code lands in each of our binaries.
 *
 * FFTW is linked in from Debian's static library after everything of ours, so every change to
 * our code used to move all of FFTW to a new offset within its pages, and on the processors
 * here the speed of its transforms depends on that offset. Mostly it is the forward
 * transform's last SSE2 pass (hc2cfdftv_2). Measured through a CLAP host, with the same plans
 * and nothing else changed, the engine took 2505 to 3643 ns per block of 512 stereo frames
 * from one build to the next.
 *
 * This section is linked directly before FFTW (fernhollow_fftw in CMakeLists.txt). It starts a
 * page and is 32 bytes long, so FFTW starts 32 bytes into a page in every binary and build,
 * whatever comes before it. Of the four offsets tried (0, 16, 32, 48), 32 ran fastest: 2659 to
 * 2791 ns per block, against 3407 to 3436 at 16. Our own code moving in front of it no longer
 * changes that. */

/* The engine's per-block code gets a place of its own the same way (framewright_place.h): its
 * sections are gathered at the start of the binary's code behind the second spacer below,
 * which starts a page and is 512 bytes long, so the engine starts 512 bytes into a page in
 * every binary. With FFTW's place fixed, where the engine's code lay still moved the figure:
 * through the CLAP host, on the same plans, the engine over the transforms alone took 1.329,
 * 1.312, 1.391, 1.335, 1.331 and 1.313 with the engine at 16, 512, 1024, 2048, 3072 and 3584
 * bytes into a page (medians of four interleaved runs), and 1.370 where the compiler and
 * linker had put it (of five). The excess sat in the same SSE2 pass of FFTW's as above. */

/* The gates over the bins (their own part of the engine's sections) start 1024 bytes into a
 * page of their own, behind the third spacer, so that the frame code and the loops before them
 * can grow without moving them. The same pass of FFTW's runs at a speed that depends on where
 * the gates lie: through the CLAP host, on the same plans, the engine over the transforms took
 * 1.278 and 1.276 with the AVX-512 gate at 0xfd0 and 0x050 into a page, where the code before
 * it had put it, 1.313 at 0xdc0, and 1.225 to 1.251 at seven other places from 0x010 to 0x9c0
 * (medians of four interleaved runs); behind this spacer it sits at 0x9c0, where twelve runs
 * gave 1.231. Other builds on other processors may prefer other places; this one keeps the
 * place measured here from moving by accident. */

/* The CLAP boundary's per-block code (the process call and what it calls for each block)
 * starts 512 bytes into a page of its own, behind the fourth spacer, so that the rest of that
 * boundary and of the binary can change without moving it. Where it lay moved the figure as
 * much as the gates did: with the same plans, the engine over the transforms took from 1.254
 * to 1.325 with that code 0, 0x200, ... 0xe00 bytes into a page (medians of four interleaved
 * runs). At 0x200 it runs as fast as where the linker had put it, within the runs' spread in
 * three sittings; the spacer keeps it there. The other formats have no code there; for them
 * the spacer is a page of padding. */

#if defined(__x86_64__) && defined(__ELF__)
__asm__(".pushsection .text.sorted.framewright_engine_0,\"ax\",@progbits\n"
        ".globl fernhollow_engineplace\n"
        ".hidden fernhollow_engineplace\n"
        ".p2align 12\n"
        "fernhollow_engineplace:\n"
        ".skip 512, 0xcc\n"
        ".popsection\n");
__asm__(".pushsection .text.sorted.framewright_engine_4,\"ax\",@progbits\n"
        ".globl fernhollow_gateplace\n"
        ".hidden fernhollow_gateplace\n"
        ".p2align 12\n"
        "fernhollow_gateplace:\n"
        ".skip 1024, 0xcc\n"
        ".popsection\n");
__asm__(".pushsection .text.sorted.framewright_engine_6,\"ax\",@progbits\n"
        ".globl fernhollow_boundaryplace\n"
        ".hidden fernhollow_boundaryplace\n"
        ".p2align 12\n"
        "fernhollow_boundaryplace:\n"
        ".skip 512, 0xcc\n"
        ".popsection\n");
__asm__(".pushsection .text.fernhollow_fftwplace,\"ax\",@progbits\n"
        ".globl fernhollow_fftwplace\n"
        ".hidden fernhollow_fftwplace\n"
        ".p2align 12\n"
        "fernhollow_fftwplace:\n"
        ".skip 32, 0xcc\n"
        ".popsection\n");
#else
/* Elsewhere only the symbol the link asks for. */
__attribute__((visibility("hidden"))) const char fernhollow_fftwplace = 0;
__attribute__((visibility("hidden"))) const char fernhollow_engineplace = 0;
__attribute__((visibility("hidden"))) const char fernhollow_gateplace = 0;
__attribute__((visibility("hidden"))) const char fernhollow_boundaryplace = 0;
#endif
