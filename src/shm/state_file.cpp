// The restart state file.  Processes that do not opt in use no file.
#include <grebe/shm.h>

#include "common/api.h"

GREBE_DATA int8_t sm_restartable = -1;

GREBE_API int grebe_sm_is_restartable(void) { return 0; }

GREBE_API int8_t grebe_sm_init_non_grebe_user_info(void) { return 0; }

GREBE_API void grebe_sm_restore_non_grebe_user_info(void) {}

GREBE_API int grebe_reset_sm_stats(uint32_t) { return 0; }
