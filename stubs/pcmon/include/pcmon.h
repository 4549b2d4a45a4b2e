/* Traceback library interface (stand-in).  All values are 32-bit. */
#ifndef PCMON_H
#define PCMON_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*pcmon_print_fn)(const char *text);

void pcmon_traceback_init(void);
void *malloc_pc(uint32_t size, uint32_t caller);
void free_pc(void *ptr, uint32_t caller);
void *calloc_pc(uint32_t count, uint32_t size, uint32_t caller);
void *realloc_pc(void *ptr, uint32_t size, uint32_t caller);
void *valloc_qv_pc(uint32_t size, uint32_t caller);
void *memalign_qv_pc(uint32_t alignment, uint32_t size, uint32_t caller);
int posix_memalign_qv(void **result, uint32_t alignment, uint32_t size);
void pcmon_get_allocs(int mode, FILE *stream, pcmon_print_fn print);
void pcmon_get_trcbk_cnt(FILE *stream, pcmon_print_fn print);
void pcmon_set_tb_req_count(int count);

/* Usable size of a block this library handed out (for malloc_usable_size
 * on the traceback backend); 0 for null. */
uint32_t pcmon_usable_size(void *ptr);

#ifdef __cplusplus
}
#endif

#endif
