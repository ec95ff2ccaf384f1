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

#if defined(__x86_64__) && defined(__ELF__)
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
#endif
