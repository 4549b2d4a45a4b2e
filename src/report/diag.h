// The diagnostic section that the host commands append when
// grebe_extended_debug is set, one function per sink.
#pragma once

#include <stdint.h>

namespace grebe {

void print_diagnostics_fd(int fd);
void print_diagnostics_cli(void *ctx, uint32_t is_sm);
void print_diagnostics_cmd(void *ctx);

}  // namespace grebe
