// Starting a program with a chosen name, arguments and environment, and
// collecting its exit status and output.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../common/harness.h"

namespace dumptest {

struct Result {
    int status = -1;  // exit status, or -1 when ended by a signal
    int signal = 0;
    std::string out, err;
};

// Runs `path` with argv[0] = name in directory cwd (if given); env entries
// "K=V" are added, entries "K" removed.
inline Result run(const std::string &path, const std::string &name, const std::vector<std::string> &args,
                  const std::vector<std::string> &env = {}, const std::string &cwd = "") {
    harness::Options o;
    o.program = path;
    o.args = {name};
    o.args.insert(o.args.end(), args.begin(), args.end());
    for (const std::string &x : env) {
        size_t eq = x.find('=');
        if (eq == std::string::npos)
            o.env.emplace_back(x, std::nullopt);
        else
            o.env.emplace_back(x.substr(0, eq), x.substr(eq + 1));
    }
    o.cwd = cwd;
    harness::Result h = harness::run(o);
    Result r;
    r.status = h.exit_code();
    r.signal = h.signal();
    r.out = std::move(h.out);
    r.err = std::move(h.err);
    return r;
}

using harness::read_file;

// The temporary stream is closed at the end of the statement, so a program started next sees the
// whole file.
inline void spit(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary) << data;
}

// A line end closes a line and does not open another: "a\n\nb\n" gives "a", "" and "b". A last
// line without a line end is kept.
inline std::vector<std::string> lines_of(const std::string &s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < s.size()) {
        size_t nl = s.find('\n', at);
        if (nl == std::string::npos) nl = s.size();
        out.push_back(s.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// Regular files of a directory, sorted.
inline std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_type == DT_REG) out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace dumptest
