/* libgrebe: the shared-memory registry and the restart state file. */
#ifndef GREBE_SHM_H
#define GREBE_SHM_H

#include <stdint.h>

#include <grebe/types.h>

GREBE_BEGIN_DECLS

extern grebe_registry grebe_sm_main_hdl;
extern uint8_t grebe_sm_buf_for_default_handle[GREBE_HDL_SIZE(5)];
extern uint32_t lib_sm_init_done;
extern grebe_bitset2048 grebe_sm_free_libtype_bitset;

/* Start of the mapped state file (its marker word), null when none. */
extern void *grebe_sm_state_hdr;
extern int32_t grebe_sm_status;
extern int8_t sm_restartable;

grebe_hdl *grebe_sm_init_with_hdl(const char *name, uint32_t libid, const char **type_names,
                                  uint32_t ntypes, uint32_t max_types, grebe_hdl *hdl);
grebe_hdl *grebe_sm_int_init(const char *name, uint32_t libid, const char **type_names,
                             uint32_t ntypes);
void grebe_sm_int_uninit(uint32_t libid);
uint32_t grebe_sm_int_sizeof(uint32_t n);
int32_t grebe_get_sm_status(void);

int grebe_sm_is_restartable(void);
int8_t grebe_sm_init_non_grebe_user_info(void);
void grebe_sm_restore_non_grebe_user_info(void);
int grebe_reset_sm_stats(uint32_t libid);

GREBE_END_DECLS

#endif
