// What the two parts of `grebe run` share: run.cpp checks the command line,
// the program and the files, prepares the environment and becomes the
// program; run_preload.cpp finds the libraries and the names under which
// the dynamic loader preloads them.
#ifndef GREBE_TOOL_RUN_HPP
#define GREBE_TOOL_RUN_HPP

#include <string>
#include <string_view>

namespace grebe::run {

// Exit statuses of grebe run itself, chosen as env(1) and the shells do, so
// that they are told apart from the program's own.
inline constexpr int kExitOwnFailure = 125; // output file, dump directory, libraries
inline constexpr int kExitCannotRun = 126;  // not a dynamically linked 32-bit x86 program
inline constexpr int kExitNotFound = 127;

// Prints the message (one line, "grebe run: " first) and returns `status`.
int fail(int status, std::string_view text);

// The loaded libgrebe, the helper beside it and the 64-bit stand-in
// (empty when there is none): absolute paths without links.
struct Libraries {
    std::string lib, helper, noop64;
};

// Fills `libs`; returns 0, or the exit status after the message.
int find_libraries(Libraries &libs);

// The value of LD_PRELOAD that names both libraries for the loader (before
// what the user had there); returns 0, or the exit status after the message.
int preload_entries(const Libraries &libs, std::string &out);

} // namespace grebe::run

#endif
