// The static archive used by in-process tests cannot define _init (the
// program's own start files do); a constructor starts the library instead.
#include "entry/start.h"

__attribute__((constructor(101))) static void grebe_static_start() { grebe::start(); }
