// The writer of one dump record and the pieces of the file name, for the
// all-handles dump and for the tests.
#pragma once

#include <stdint.h>
#include <time.h>

#include <grebe/dumpfile.h>

namespace grebe {

// Where the writer takes the current time from; tests put a fixed clock
// here so that file names do not depend on the moment they run.
using DumpClock = time_t (*)(time_t *);
extern DumpClock dump_clock;

// Formats the full file name of a dump of `slot` taken at `when` (local
// time) into `name`, cut to GREBE_DUMP_NAME_MAX - 1 characters.
void format_dump_name(char (&name)[GREBE_DUMP_NAME_MAX], const char *path, uint8_t module,
                      uint16_t realm, const char *app_name, uint32_t slot, time_t when);

}  // namespace grebe

// Appends one record (byte-order word, then the handle image `hdl`) to the
// file of `slot`.  Returns 0, -1 for a missing argument, a file found that
// is not a regular file of this user with one name, or a short write (the
// file is then cut back to its length before), or the errno of a failed
// open.
extern "C" int grebe_dump_memstats_to_file(const char *path, const grebe_hdl *hdl, uint16_t realm,
                                           uint8_t module, const char *app_name, uint32_t slot,
                                           uint32_t marker);
