// grebe run: where libgrebe.so and the helper libgrebe-run.so are, and the
// names under which LD_PRELOAD hands them to the dynamic loader of every
// program of the tree (links in the private folder /tmp/grebe-<euid>/preload).
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <grebe/registry.h>

#include "protocol.h"
#include "run.hpp"

namespace grebe::run {
namespace {

std::string_view base_name(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The name without its last part: "/a/b" -> "/a"; a name whose only slash
// comes first, or that has none, is kept.
std::string dir_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? path : path.substr(0, slash);
}

std::optional<std::string> real_path(const std::string &path) {
    char *resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out = resolved;
    free(resolved);
    return out;
}

std::optional<std::string> read_link(const std::string &path) {
    char text[PATH_MAX];
    ssize_t n = readlink(path.c_str(), text, sizeof text - 1);
    if (n < 0) return std::nullopt;
    return std::string(text, static_cast<size_t>(n));
}

std::string error_text() { return strerror(errno); }

// ld.so splits LD_PRELOAD at blanks and colons.
bool preloadable(std::string_view path) { return path.find_first_of(": \t\n") == std::string_view::npos; }

// FNV-1a, continued from `hash` over the bytes of `text`.
uint64_t fnv1a(uint64_t hash, std::string_view text) {
    for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ull;
    return hash;
}
constexpr uint64_t kFnvStart = 0xcbf29ce484222325ull;

// The 64-bit stand-in beside the helper (libgrebe-run64.so, an object that
// does nothing), or "" when there is none.
std::string find_noop64(const std::string &helper) {
    size_t slash = helper.rfind('/');
    if (slash == std::string::npos) return "";
    std::optional<std::string> noop64 = real_path(helper.substr(0, slash + 1) + "libgrebe-run64.so");
    if (!noop64 || access(noop64->c_str(), R_OK) != 0) return "";
    return *noop64;
}

// Makes `dir` a private directory of ours (created with mode 0700).
int own_dir(const std::string &dir) {
    const char *why = nullptr;
    if (grebe_run_private_dir(dir.c_str(), 1, &why) == 0) return 0;
    return fail(kExitOwnFailure, fmt::format("cannot use {} for preloading: {}", dir, why));
}

// /tmp/grebe-<euid>/preload, made private when missing; returns 0 or the
// exit status.
int preload_folder(std::string &dir) {
    dir = fmt::format("/tmp/grebe-{}", static_cast<unsigned>(geteuid()));
    if (int rc = own_dir(dir)) return rc;
    dir += "/preload";
    return own_dir(dir);
}

// Makes the folder `dir` (mode 0700) unless it is there.
int make_dir(const std::string &dir) {
    if (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return 0;
    return fail(kExitOwnFailure, fmt::format("cannot make {}: {}", dir, error_text()));
}

// Removes the links of `dir` whose libraries are gone, so that links to
// builds that were deleted do not pile up.
void forget_dangling_links(const std::string &dir) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string path = it->path().string();
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0 &&
            errno == ENOENT)
            unlink(path.c_str());
    }
}

// Makes `link` a symbolic link to `target`, replacing another one in one
// step (a run starting at the same time never finds it missing).
int put_link(const std::string &target, const std::string &link) {
    if (read_link(link) == target) return 0;
    const std::string tmp = fmt::format("{}.{}", link, static_cast<long>(getpid()));
    unlink(tmp.c_str());
    if (symlink(target.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), link.c_str()) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        return fail(kExitOwnFailure, fmt::format("cannot make the preload link {}: {}", link, strerror(err)));
    }
    return 0;
}

// The name under which `target` (an absolute path) is preloaded: itself
// when the loader can take it, else the library's own name in a link to
// its folder in the private directory /tmp/grebe-<euid>/preload, named
// after a hash of the folder's path so that every run of the same build
// uses the same link.  The link is to the folder, not to the file: the
// loader takes $ORIGIN (libgrebe.so's RUNPATH, where libpcmon.so is found)
// from the name it opened, and through the folder's link that is the real
// folder.  A library whose own name the loader cannot take gets a link to
// the file itself.  A link is made under a temporary name and moved into
// place, so that a run starting at the same time never finds it missing
// or half made.
int preload_name(const std::string &target, std::string &out) {
    if (preloadable(target)) {
        out = target;
        return 0;
    }
    std::string dir;
    if (int rc = preload_folder(dir)) return rc;
    std::string_view base = base_name(target);
    const size_t folder_len = target.size() - base.size(); // with its last slash
    const bool whole_folder = preloadable(base) && folder_len > 1 && folder_len - 1 < PATH_MAX;
    const std::string folder = whole_folder ? target.substr(0, folder_len - 1) : target;
    const std::string hash = fmt::format("{:016x}", fnv1a(kFnvStart, folder));
    std::string link_name;
    if (whole_folder) {
        link_name = fmt::format("{}/{}-dir", dir, hash);
        out = fmt::format("{}/{}", link_name, base);
        if (out.size() >= PATH_MAX)
            return fail(kExitOwnFailure, fmt::format("the preload name of {} is too long", target));
    } else {
        if (base.size() > 100 || !preloadable(base)) base = "lib.so";
        link_name = fmt::format("{}/{}-{}", dir, hash, base);
        out = link_name;
    }
    if (read_link(link_name) == folder) return 0;
    forget_dangling_links(dir);
    return put_link(folder, link_name);
}

// A folder /tmp/grebe-<euid>/preload/<hash> through which LD_PRELOAD names
// libgrebe and the helper with the dynamic loader's $LIB, the library
// folder of the loader's own word size ("lib/i386-linux-gnu" and
// "lib/x86_64-linux-gnu" on a multiarch system, "lib" and "lib64" on
// others):
//
//   L/lib/i386-linux-gnu -> the folder of libgrebe.so
//   H/lib/i386-linux-gnu -> the folder of the helper
//   L/lib/x86_64-linux-gnu, H/lib/x86_64-linux-gnu, L/lib64, H/lib64
//                        -> stand-in/, where both names are links to the
//                           64-bit object that does nothing
//   L/lib/NAME, H/lib/NAME -> the libraries themselves (a loader whose $LIB
//                           is "lib")
//
// So every program of the tree finds objects of its own class under the
// two names: a 32-bit one libgrebe and the helper, a 64-bit one (a shell,
// git) the stand-in, and neither loader complains about a library of the
// wrong class.  The folders are linked rather than the files, so that the
// libraries' $ORIGIN (the folder they were loaded from) finds what lies
// beside them.  The path has no blank or colon, which LD_PRELOAD cannot
// take, wherever the libraries are.
int preload_tree(const Libraries &libs, std::string &out) {
    std::string dir;
    if (int rc = preload_folder(dir)) return rc;
    uint64_t hash = kFnvStart; // over the layout and the three paths
    for (std::string_view part : {std::string_view("tree-2"), std::string_view(libs.lib),
                                  std::string_view(libs.helper), std::string_view(libs.noop64)})
        hash = fnv1a(hash, part) * 0x100000001b3ull; // the end of each name counts (a 0 byte)
    dir += fmt::format("/{:016x}", hash);
    if (int rc = make_dir(dir)) return rc;

    const std::string_view lib_name = base_name(libs.lib), helper_name = base_name(libs.helper);
    const std::string stand_in = dir + "/stand-in";
    if (int rc = make_dir(stand_in)) return rc;
    if (int rc = put_link(libs.noop64, fmt::format("{}/{}", stand_in, lib_name))) return rc;
    if (int rc = put_link(libs.noop64, fmt::format("{}/{}", stand_in, helper_name))) return rc;

    struct Side {
        const std::string &file;
        const char *name;
    };
    for (const Side &side : {Side{libs.lib, "L"}, Side{libs.helper, "H"}}) {
        const std::string top = fmt::format("{}/{}", dir, side.name);
        if (int rc = make_dir(top)) return rc;
        if (int rc = make_dir(top + "/lib")) return rc;
        if (int rc = put_link(dir_of(side.file), top + "/lib/i386-linux-gnu")) return rc;
        if (int rc = put_link(side.file, fmt::format("{}/lib/{}", top, base_name(side.file)))) return rc;
        if (int rc = put_link(stand_in, top + "/lib/x86_64-linux-gnu")) return rc;
        if (int rc = put_link(stand_in, top + "/lib64")) return rc;
    }
    out = fmt::format("{0}/L/$LIB/{1}:{0}/H/$LIB/{2}", dir, lib_name, helper_name);
    if (out.size() >= 2 * PATH_MAX + 64) return fail(kExitOwnFailure, fmt::format("{}: name too long", dir));
    if (!preloadable(lib_name) || !preloadable(helper_name))
        return fail(kExitOwnFailure,
                    fmt::format("{}, {}: names the loader cannot preload", lib_name, helper_name));
    return 0;
}

} // namespace

// The loaded libgrebe (this tool links it) and the helper beside it: in the
// build tree the helper is tools/preload/libgrebe-run.so next to this
// program's folder, once installed it is <libdir>/grebe/libgrebe-run.so.
int find_libraries(Libraries &libs) {
    Dl_info info;
    std::optional<std::string> lib;
    if (dladdr(reinterpret_cast<void *>(&lib_init_done), &info) && info.dli_fname)
        lib = real_path(info.dli_fname);
    if (!lib) return fail(kExitOwnFailure, "cannot locate libgrebe.so");
    libs.lib = *lib;

    const char *given = getenv("GREBE_RUN_HELPER");
    if (given && *given) {
        std::optional<std::string> helper = real_path(given);
        if (!helper) return fail(kExitOwnFailure, fmt::format("GREBE_RUN_HELPER={}: {}", given, error_text()));
        libs.helper = *helper;
        libs.noop64 = find_noop64(libs.helper);
        return 0;
    }
    std::optional<std::string> self = read_link("/proc/self/exe");
    const std::string libdir = libs.lib.substr(0, libs.lib.rfind('/'));
    const std::string candidates[] = {
        self ? self->substr(0, self->rfind('/')) + "/../preload/libgrebe-run.so" : "",
        libdir + "/grebe/libgrebe-run.so",
    };
    for (const std::string &candidate : candidates) {
        if (candidate.empty()) continue;
        std::optional<std::string> helper = real_path(candidate);
        if (helper && access(helper->c_str(), R_OK) == 0) {
            libs.helper = *helper;
            libs.noop64 = find_noop64(libs.helper);
            return 0;
        }
    }
    return fail(kExitOwnFailure, fmt::format("cannot find the helper libgrebe-run.so (looked in {}/grebe; "
                                             "GREBE_RUN_HELPER names it)",
                                             libdir));
}

int preload_entries(const Libraries &libs, std::string &out) {
    // Without the folder (a build without a 64-bit compiler, or a
    // /tmp/grebe-<uid> that is not ours, when the libraries need no link)
    // the libraries are named as they are: a 64-bit program of the tree
    // gets the loader's message about libraries of the wrong class, and
    // runs on.
    bool plain = libs.noop64.empty();
    if (!plain) {
        int rc = preload_tree(libs, out);
        if (rc && preloadable(libs.lib) && preloadable(libs.helper)) {
            fputs("grebe run: 64-bit programs started by the program will get the "
                  "loader's message about 32-bit libraries\n",
                  stderr);
            plain = true;
        } else if (rc) {
            return rc;
        }
    }
    if (plain) {
        std::string lib, helper;
        if (int rc = preload_name(libs.lib, lib)) return rc;
        if (int rc = preload_name(libs.helper, helper)) return rc;
        out = lib + ":" + helper;
    }
    return 0;
}

} // namespace grebe::run
