/* Preloaded into the programs of the sanitizer suites: keeps Mesa's software rasteriser
 * loaded for the life of the process. Mesa allocates its driver's configuration strings when
 * a display first uses the driver and never frees them, relying on the process ending; when
 * the last display closes it unloads the driver, and what the driver still pointed at becomes
 * unreachable memory that LeakSanitizer reports (and cannot even name, the code being gone).
 * Kept loaded, as in a host that keeps a GL window open, that memory stays reachable. Nothing
 * of the plug-in or of the test programs is changed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>

__attribute__((constructor)) static void keepgl(void)
{
    /* Only in the instrumented programs: the preload reaches every program the tests start
     * (the X server, the shell, xdotool), which are none of LeakSanitizer's business. */
    if (dlsym(RTLD_DEFAULT, "__asan_init") != NULL)
        dlopen(FERNHOLLOW_GL_DRIVER, RTLD_NOW | RTLD_NODELETE);
}
