#include <stdexcept>

#include "misbehaving.h"

const char kMisbehaviour[] = "throw";
void Misbehave() { throw std::runtime_error("test plug-in failure"); }
