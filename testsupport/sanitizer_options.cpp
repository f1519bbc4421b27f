// Built into every program of a sanitizer build (see vistelle_sanitizer_options in
// cmake/Vistelle.cmake): defaults that ASAN_OPTIONS can still override.
//
// intercept_tls_get_addr=0: the leak checker of GCC 12 and clang 14 records each dynamically
// loaded library's thread-local block through its __tls_get_addr hook, and takes a block that
// starts 16 bytes past a page for one with an old glibc header, reading the allocator's own
// chunk header in front of it as the block's start and size. Since glibc 2.25 these blocks
// come from malloc, so that happens whenever the heap places one there (the libjpeg and
// archive codec blocks of the converter window's cases, depending on what was allocated
// before), and the checker then dies scanning that range at exit ("Tracer caught signal 11")
// after the program itself has passed. Without the hook the blocks are still found as heap
// blocks reached through glibc's own table of them, so what they point to does not read as a
// leak, and real leaks are still reported.
extern "C" __attribute__((weak)) const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
