// Leaks that LeakSanitizer finds inside the system's font and desktop-bus libraries, which Qt
// keeps for the life of the process; ours are still reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
