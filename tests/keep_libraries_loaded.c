/* Preloaded into sanitizer test runs only. Libraries that a process unloads
 * before it exits (the OpenGL driver is unloaded when the X connection
 * closes) leave LeakSanitizer with addresses it cannot name, so their leaks
 * could be neither attributed nor suppressed. Keeping every library loaded
 * lets each report name the library it came from. */
int dlclose(void *handle) {
    (void)handle;
    return 0;
}
