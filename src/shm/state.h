// The restart state file: outcome codes of the start-up step and the
// pieces of it that are tested on their own.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace grebe {

constexpr int32_t kStatusNone = 0;      // no earlier state
constexpr int32_t kStatusRestored = 1;  // earlier state restored
constexpr int32_t kStatusDamaged = 2;   // earlier state found damaged, discarded

// Permission bits of a new state file: only its owner reads or writes it
// (it holds every type's accounting of the service).
constexpr unsigned kStateFileMode = 0600;

// The folder of the state files: $GREBE_STATE_DIR when it is an absolute
// path (and the program is not set-user-ID), else /var/supvr.
const char *state_dir();

// Writes the state file's name for a service identifier and a realm (both
// at least 1) into buf; false when it does not fit.
bool state_file_path(int32_t uuid, int32_t realm, char *buf, size_t cap);

// Reads a supervisor variable as a whole decimal number of at least 1
// (digits only, at most 2147483647); false otherwise.
bool supervisor_number(const char *name, int32_t *out);

// Registers the handle records of the mapped file that are in use: a
// record is taken only when its slot field names its own position, its
// magic is the valid value, its library identifier has a table entry and
// its type counts fit the record.
// Returns the number of records registered.
uint32_t restore_registry();

}  // namespace grebe
