/* libgrebe: library registration, type names, validation and snapshots. */
#ifndef GREBE_REGISTRY_H
#define GREBE_REGISTRY_H

#include <stdint.h>

#include <grebe/types.h>

GREBE_BEGIN_DECLS

/* The private (process-heap) registry and its built-in handle. */
extern grebe_registry grebe_main_hdl;
extern const char *defaulttype[5];
extern uint8_t grebe_buf_for_default_handle[GREBE_HDL_SIZE(5)];
extern uint32_t lib_init_done;
extern grebe_bitset2048 grebe_free_libtype_bitset;

grebe_hdl *grebe_int_init_with_hdl(const char *name, uint32_t libid, const char **type_names,
                                   uint32_t ntypes, uint32_t max_types, grebe_hdl *hdl);
grebe_hdl *grebe_global_init(uint32_t is_sm);
grebe_hdl *grebe_int_init(const char *name, uint32_t libid, const char **type_names,
                          uint32_t ntypes);

/* Naming, validation, removal and the report snapshot. */
extern grebe_hdl *dump_hdl;
extern uint32_t dump_hdl_size;

int grebe_int_add_memtypename(uint32_t libid, const char *name, uint32_t type);
int grebe_validate_uuid(void *ptr, uint32_t libid);
int grebe_validate_uuid_and_type(void *ptr, uint32_t libid, uint32_t type);
void grebe_int_uninit(uint32_t libid);
grebe_hdl *grebe_get_safe_hdl_for_libid(uint32_t slot, uint32_t is_sm);

GREBE_END_DECLS

#endif
