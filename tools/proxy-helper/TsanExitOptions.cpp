// Linked into the proxy helper of the ThreadSanitizer tree only. The helper
// ends by _exit the moment it is told to (a shutdown, the end of its
// lifeline), and the service waits for exactly that; the sanitizer's default
// second of sleep at exit would make every such end late, and the service
// kill it instead. Options given in TSAN_OPTIONS still come first.
extern "C" const char* __tsan_default_options();

extern "C" const char* __tsan_default_options()
{
    return "atexit_sleep_ms=0";
}
