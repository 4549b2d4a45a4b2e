/* What ends.c (exec and _exit) asks of the helper's socket (server.c). */
#ifndef GREBE_RUN_ENDS_H
#define GREBE_RUN_ENDS_H

/* Removes this process's socket file, if it has one. */
void helper_socket_leaving(void);

/* After a failed exec: listens under the socket's name again. */
void helper_socket_back(void);

#endif
