// Whole-process test support for the machine-readable statistics, the
// timeline, the chart and the exporter: child processes with captured
// output, temporary directories, files, loopback HTTP.
#ifndef GREBE_TESTS_LIVE_SUPPORT_H
#define GREBE_TESTS_LIVE_SUPPORT_H

#include <sys/types.h>

#include "../common/harness.h"

#include <string>
#include <utility>
#include <vector>

namespace live {

using Result = harness::Result;
using Child = harness::Child;

using Env = std::vector<std::pair<std::string, std::string>>;

// Starts a program found as a shell finds it, with `env` set.
Child spawn(const std::vector<std::string> &args, const Env &env = {});
// Closes standard input, reads output and error to their end, waits.
Result finish(Child c);
Result run(const std::vector<std::string> &args, const Env &env = {});
// The child's standard output up to and including the next line end.
using harness::read_line;
// Ends a child that has not ended (SIGKILL) and reaps it.
void kill_child(Child &c);

class TempDir : public harness::ScratchDir {
  public:
    explicit TempDir(const char *tag = "grebe-live-test") : ScratchDir(tag) {}
};

using harness::read_file;
void write_file(const std::string &path, const std::string &text);
std::vector<std::string> lines_of(const std::string &text);
std::string hex(const std::string &bytes);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();
// GET `path` from 127.0.0.1:port (HTTP/1.0); the whole answer, or "" when
// nothing answered.  `raw` is sent as it is instead when not empty.
std::string http(int port, const std::string &path, const std::string &raw = "");

}  // namespace live

#endif
