/* The live statistics socket and the helper thread that serves it
 * (server.c): a Unix socket private to the user, one client at a time,
 * each served in full before one deadline.  The socket's state is kept
 * there; start.c, exit.c, fork.c and ends.c (ends.h) use it through
 * these calls. */
#ifndef GREBE_RUN_SERVER_H
#define GREBE_RUN_SERVER_H

/* Opens this process's socket in the socket folder of the settings (when
 * one is set) and starts the helper thread; without a thread there is no
 * socket either. */
void server_open(void);

/* Whether this process listens on a socket file. */
int server_has_socket(void);

/* Whether the helper thread ran at some time in this process. */
int server_thread_started(void);

/* At exit: the socket file goes (no new clients), the helper thread ends
 * (a client being served is cut off), and the descriptors are closed. */
void server_stop(void);

/* In a forked child: forgets the parent's socket and thread, closing only
 * what is still ours (the numbers may be the program's now). */
void server_forget_in_child(void);

#endif
