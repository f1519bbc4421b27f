#include <cstdlib>

#include "misbehaving.h"

const char kMisbehaviour[] = "abort";
void Misbehave() { std::abort(); }
