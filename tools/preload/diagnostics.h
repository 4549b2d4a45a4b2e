/* The diagnostic section of a live --debug request (diagnostics.c): the
 * section the library appends to a listing when grebe_extended_debug is
 * set, line for line, with the echo of each tree entry that the library
 * writes to the program's standard output sent to the client instead.
 * Setting the flag for a request would also change what the program's own
 * listings show meanwhile.  Entries are copied under grebe_lock and sent
 * after it is released: the setup of the types replaces the trees under
 * the lock, and no send may hold up the program's heap calls. */
#ifndef GREBE_RUN_DIAGNOSTICS_H
#define GREBE_RUN_DIAGNOSTICS_H

/* Sends the section on `fd`.  Only the helper thread sends one. */
void send_diagnostics(int fd);

#endif
