// The shared library's load-time entry: the dynamic loader runs _init once
// when it maps libgrebe.so (the library is linked without the C runtime's
// start files, so this is the DT_INIT function).
#include "common/api.h"
#include "entry/start.h"

GREBE_API void _init(void) { grebe::start(); }

// The start files normally provide the handle that identifies this object
// to pthread_atfork and __cxa_atexit; without them it is ours to define.
extern "C" GREBE_HIDDEN void *__dso_handle;
GREBE_HIDDEN void *__dso_handle = &__dso_handle;
