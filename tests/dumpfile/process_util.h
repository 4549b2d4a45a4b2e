// Starting a program with a chosen name, arguments and environment, and
// collecting its exit status and output.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char **environ;

namespace dumptest {

struct Result {
    int status = -1;  // exit status, or -1 when ended by a signal
    int signal = 0;
    std::string out, err;
};

// Reads from offset 0 with a position of its own: the descriptor shares its file offset with the
// child's copy, which stands at the end of what the child wrote. An error ends the loop like the
// end of the file.
inline std::string read_all(int fd) {
    std::string s;
    char buf[8192];
    ssize_t n;
    off_t pos = 0;
    while ((n = pread(fd, buf, sizeof buf, pos)) > 0) {
        s.append(buf, static_cast<size_t>(n));
        pos += n;
    }
    return s;
}

// Runs `path` with argv[0] = name in directory cwd (if given); env entries
// "K=V" are added, entries "K" removed.
inline Result run(const std::string &path, const std::string &name, const std::vector<std::string> &args,
                  const std::vector<std::string> &env = {}, const std::string &cwd = "") {
    std::vector<std::string> envs;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        bool drop = false;
        for (const std::string &x : env) {
            std::string key = x.substr(0, x.find('='));
            // The "=" is part of the comparison, so the key "PC" does not drop "PCMON_ENABLE=1".
            if (entry.compare(0, key.size() + 1, key + "=") == 0) drop = true;
        }
        if (!drop) envs.push_back(entry);
    }
    for (const std::string &x : env)
        if (x.find('=') != std::string::npos) envs.push_back(x);
    std::vector<char *> argv{const_cast<char *>(name.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    // Takes pointers into the strings of envs, so envs must be complete by now; a later push_back
    // could move them.
    for (std::string &e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Memory files instead of pipes: the child can write any amount without blocking, so the
    // parent may wait for its end first and read afterwards.
    int out = memfd_create("out", 0), err = memfd_create("err", 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out, 1);
        dup2(err, 2);
        // The child leaves with _exit, so the stdio buffers it inherited are not flushed a second
        // time. Status 126 means the directory could not be entered, 127 that the program could
        // not be started.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    Result r;
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
    r.out = read_all(out);
    r.err = read_all(err);
    close(out);
    close(err);
    return r;
}

inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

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

// Removes a directory tree of plain files (one level of subdirectories).
inline void remove_tree(const std::string &dir) {
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            // Without this the recursion would follow ".." out of the tree.
            if (n == "." || n == "..") continue;
            std::string p = dir + "/" + n;
            if (e->d_type == DT_DIR)
                remove_tree(p);
            else
                unlink(p.c_str());
        }
        closedir(d);
    }
    // Works only on an empty directory, hence after the loop.
    rmdir(dir.c_str());
}

}  // namespace dumptest
