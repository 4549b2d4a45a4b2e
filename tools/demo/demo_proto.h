/* What the demo's supervisor (grebe-demo) and its service (grebe-pyx-demo)
 * agree on. */
#ifndef GREBE_DEMO_PROTO_H
#define GREBE_DEMO_PROTO_H

/* The service's file name: "pyx" in its short name selects libgrebe's
 * tracking backend. */
#define DEMO_SERVICE_NAME "grebe-pyx-demo"

/* Where libgrebe keeps the state files of restartable services. */
#define DEMO_STATE_DIR "/var/supvr"

/* Arguments of the service. */
#define DEMO_ARG_SCRIPTED "--scripted"   /* first start of the scripted session */
#define DEMO_ARG_RESTARTED "--restarted" /* its restart */
#define DEMO_ARG_INTERACTIVE "--interactive"
#define DEMO_ARG_SESSION "--session"   /* followed by the session directory */
#define DEMO_ARG_NO_STATE "--no-state" /* the state directory cannot be used */

/* Exit status by which the service asks its supervisor for a restart. */
#define DEMO_EXIT_RESTART 75

#endif
