#include <unistd.h>

#include "misbehaving.h"

// Ends the whole process at once, as a plug-in that crashes beyond any guard would.
const char kMisbehaviour[] = "exit";
void Misbehave() { _exit(3); }
