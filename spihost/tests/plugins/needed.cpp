// A library of its own that the "needs" test plug-in is linked with.
extern "C" __attribute__((visibility("default"))) const char* SpitestNeededText() { return "needed library"; }
