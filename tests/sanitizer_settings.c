/* Built into the program and the in-process tests when they are built with a
 * sanitizer for the test runs: the sanitizers' settings, so that every run
 * has them however it was started (the tests start the program as another
 * user, with an environment of their own), and a dlclose that keeps every
 * library loaded. Settings in the environment still come first.
 *
 * Libraries that a process unloads before it exits (the OpenGL driver goes
 * when the X connection closes) would leave LeakSanitizer with addresses it
 * cannot name, so their leaks could be neither attributed nor suppressed;
 * kept loaded, each report names the library it came from. The executable's
 * dlclose is exported (see CMakeLists.txt), so it is the one every library
 * calls. */

int dlclose(void *handle) {
    (void)handle;
    return 0;
}

#if defined(__SANITIZE_ADDRESS__)
/* Some tests preload a library of their own (tests/fs_shim.c) ahead of the
 * runtime, which is linked in: that order is meant.
 * __tls_get_addr is not intercepted: this toolchain's LeakSanitizer otherwise
 * records dynamic TLS ranges of the drivers' libraries that it cannot read
 * back, and on a busy machine its thread-stopping tracer crashed on one at
 * exit ("DTLS 10 at 0x4fc-0x18000015fe", then "Tracer caught signal 11"),
 * which is no finding. */
const char *__asan_default_options(void) { return "detect_leaks=1:intercept_tls_get_addr=0:verify_asan_link_order=0"; }
const char *__ubsan_default_options(void) { return "print_stacktrace=1:halt_on_error=1"; }
#endif

#if defined(__SANITIZE_THREAD__)
/* Thread leaks are not reported: a second close signal ends the process from
 * its handler on purpose, without joining the threads; every other way out
 * joins them. */
const char *__tsan_default_options(void) {
    return "halt_on_error=1:exitcode=66:second_deadlock_stack=1:report_thread_leaks=0";
}

/* Mesa's software renderer (llvmpipe, in gallium's DRI driver), the GL
 * libraries (libGL, GLX, the dispatch) and the locks they share with Xlib on
 * their own threads are not instrumented; what is reported inside them is not
 * ours. Named by library only: nothing of the project's own code is
 * suppressed here.
 * The driver's own calls (its copies of textures and frames, its threads'
 * locks) are not watched at all: every race with a driver frame in it is
 * suppressed anyway, and watching them cost a third of each start's CPU time
 * (shadow memory for every buffer the driver copies, and reading the C
 * library's debug information to name the frames of races that were then
 * suppressed). The driver only: the GL and X libraries take locks in one
 * library and release them in another, which, half ignored, would read as
 * unlocks of unlocked mutexes. */
const char *__tsan_default_suppressions(void) {
    return "called_from_lib:swrast_dri.so\n"
           "race:swrast_dri.so\n"
           "race:kms_swrast_dri.so\n"
           "race:libgallium\n"
           "race:libGLX_mesa.so\n"
           "race:libGLX.so\n"
           "race:libGLdispatch.so\n"
           "race:libglapi.so\n"
           "race:libGL.so\n"
           "race:libLLVM\n"
           "deadlock:swrast_dri.so\n"
           "deadlock:libGLX_mesa.so\n"
           "deadlock:libGLX.so\n"
           "mutex:libGLX_mesa.so\n"
           "mutex:libGLX.so\n";
}
#endif
