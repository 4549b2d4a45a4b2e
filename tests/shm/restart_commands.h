// The command language of the restart tests: what restart_test.cpp asks
// the service program (helper.cpp) to do, and how the service answers.
// Both include this file; the words below are the only spelling of each
// command and argument.
//
// A run is one command line:
//
//   service-program COMMAND ARGUMENT...
//
// argv[0] chooses the backend as for any program (a name holding "pyx"
// selects the tracking backend); the environment gives the supervisor's
// variables (SUPVR_SERVICE_UUID, SUPVR_REALM_ID), the state folder
// (GREBE_STATE_DIR) and the heap folder (SHHEAP_DIR).  The commands:
//
//   report [noreg]               print the state; unless noreg, register
//                                twice and print again
//   service BLOCKS END USERLIB   register, allocate, write the surviving
//                                blocks to BLOCKS, print, end by END
//   release BLOCKS [USERLIB]     print, register again, release the blocks
//                                of BLOCKS, print again
//   die-in-lock OP [USERLIB]     register, allocate, print, then die holding
//                                the lock after a whole operation OP inside
//                                it
//   hold N [PEEK|closeall]       register, keep N blocks of 40 bytes, print,
//                                (with PEEK: open the file PEEK, read and
//                                close it; closeall: close descriptors 3 and
//                                up), print "ready", wait to be killed
//   churn N                      register, allocate and release N blocks of
//                                type 1 (keeping none), keep 3 of type 0,
//                                print and exit
//   fork ROUNDS                  register, fork eight times while another
//                                thread allocates and releases (type 2);
//                                parent (type 0) and child (type 1) both
//                                allocate and release ROUNDS times; the
//                                children release all, the first prints;
//                                the parent keeps 5 blocks and prints
//   two PHASE BLOCKS LIBA LIBB   two copies of the user library: in PHASE
//                                first keep 2 blocks of 24 bytes from LIBA
//                                and 3 of 32 from LIBB, write them to
//                                BLOCKS and print; in PHASE again print,
//                                add a block of 8 from LIBA and one of 16
//                                from LIBB, print, release all, print
//   split                        (built with the split library) print the
//                                types of its two pieces, register, keep a
//                                block from each piece, print again
//   fork-tight                   register, fork a child with little address
//                                space left (no room for a copy of the
//                                state), print its pid and "ready", wait
//   busy INTENT USERLIB SEED     check the state against the blocks in the
//                                heap, release them, print "ready", then
//                                allocate and release until killed
//   spawn-child                  start /bin/sleep with posix_spawn (its
//                                standard descriptors on /dev/null), print
//                                its pid, exit
//
//   END   := exit | abort | kill
//   OP    := alloc | free | resize | register | register-alloc | remove
//          | reregister | reset | setup | setup-alloc
//   PHASE := first | again
//   BLOCKS, PEEK, INTENT: paths of files; USERLIB, LIBA, LIBB: paths of
//   the user library (copies); N, ROUNDS, SEED: decimal numbers.
//
// An unknown command, or a known one with the wrong number of arguments,
// ends the run with status 2 and does nothing.
//
// The answer, on standard output, is lines of words:
//
//   line  := TAG (" " KEY "=" VALUE)*
//
// The first output line is empty (it ends a message start-up may have left
// without a line end).  Tags the tests read: state, hdl, type, lib,
// listing-begin, listing-end, reg, again, user, own, heap, libs, split,
// check, cut, forked, spawned, error; a line "ready" alone says the
// service is waiting to be killed.
#pragma once

namespace restart_cmd {

// Commands.
constexpr const char kReport[] = "report";
constexpr const char kService[] = "service";
constexpr const char kRelease[] = "release";
constexpr const char kDieInLock[] = "die-in-lock";
constexpr const char kHold[] = "hold";
constexpr const char kChurn[] = "churn";
constexpr const char kFork[] = "fork";
constexpr const char kTwo[] = "two";
constexpr const char kSplit[] = "split";
constexpr const char kForkTight[] = "fork-tight";
constexpr const char kBusy[] = "busy";
constexpr const char kSpawnChild[] = "spawn-child";

// report's option.
constexpr const char kNoReg[] = "noreg";

// END of service.
constexpr const char kEndExit[] = "exit";
constexpr const char kEndAbort[] = "abort";
constexpr const char kEndKill[] = "kill";

// OP of die-in-lock.
constexpr const char kOpAlloc[] = "alloc";
constexpr const char kOpFree[] = "free";
constexpr const char kOpResize[] = "resize";
constexpr const char kOpRegister[] = "register";
constexpr const char kOpRegisterAlloc[] = "register-alloc";
constexpr const char kOpRemove[] = "remove";
constexpr const char kOpReregister[] = "reregister";
constexpr const char kOpReset[] = "reset";
constexpr const char kOpSetup[] = "setup";
constexpr const char kOpSetupAlloc[] = "setup-alloc";

// PHASE of two.
constexpr const char kPhaseFirst[] = "first";
constexpr const char kPhaseAgain[] = "again";

// hold's second argument when it is no file to peek at.
constexpr const char kCloseAll[] = "closeall";

// The line a service prints when it waits to be killed.
constexpr const char kReady[] = "ready";

}  // namespace restart_cmd
