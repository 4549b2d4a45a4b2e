#!/usr/bin/env python3
"""Runs the shell examples of README.md that are marked for it, as written,
in a scratch folder, and compares the shape of their output with the text
the README shows.

    readme_test.py README BUILD_DIR [NAME...]

A marked example is a fenced block after a line `<!-- example: NAME -->`
(options may follow the name: `retry`).  In the block, a line starting with
`$ ` is a command, the lines right after it that start with four blanks
continue it, and the other lines are what it prints.  The scratch folder
has `build` as a link to BUILD_DIR, so that `build/tools/grebe/grebe`
works as in a checkout.

A command that ends with `&` runs in the background (its output is not
compared); `$!` in a later command is its process ID.  The output of a
command matches when the README's lines occur in it in order, each
compared by shape: NUL bytes left out, every number stands for any number,
blanks of any width are alike, `...` in a line stands for any text, and
a line `...` for lines left out.
Lines of the output that the README leaves out are allowed.  In a block
marked `retry`, a command whose output does not match yet is run again
(for at most 20 seconds): a program started in the background needs a
moment before it answers.  A block marked `continues` runs in the folder
of the block before it.  A block marked `script` runs in one shell as a
whole (its `$!` and `wait` are the shell's own), and the lines it shows
are looked for in everything the block printed.

Blocks whose name is not of this form (the install test's examples) are
not run here.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

MARK = re.compile(r"^ *<!-- example: (\S+)((?: \S+)*) -->$")


def blocks(readme):
    lines = open(readme, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        m = MARK.match(lines[i])
        if not m:
            i += 1
            continue
        name, opts = m.group(1), m.group(2).split()
        i += 1
        while i < len(lines) and not lines[i].lstrip().startswith("```"):
            i += 1
        # A block inside a list item is indented as a whole.
        indent = len(lines[i]) - len(lines[i].lstrip()) if i < len(lines) else 0
        i += 1
        body = []
        while i < len(lines) and not lines[i].lstrip().startswith("```"):
            body.append(lines[i][indent:] if lines[i][:indent].strip() == "" else lines[i])
            i += 1
        yield name, opts, body


def steps(body):
    """The (command, expected lines) of a transcript block."""
    out = []
    for line in body:
        if line.startswith("$ "):
            out.append([line[2:], []])
        elif out and line.startswith("    ") and not out[-1][1]:
            out[-1][0] += "\n" + line[4:]
        elif out:
            out[-1][1].append(line)
    return out


def shape(line):
    line = line.replace("\0", "")
    line = re.sub(r"[+-]?[0-9]+", "0", line)
    return " ".join(line.split())


def line_matches(want, got):
    parts = [re.escape(p) for p in shape(want).split("...")]
    return re.fullmatch(".*".join(parts), shape(got)) is not None


def matches(expected, output):
    """Whether the expected lines occur in the output in order; returns the
    first expected line that was not found, or None."""
    got = output.split("\n")
    at = 0
    for want in expected:
        # A line of its own `...` marks lines left out, which any line
        # may be anyway.
        if not shape(want) or shape(want) == "...":
            continue
        while at < len(got) and not line_matches(want, got[at]):
            at += 1
        if at == len(got):
            return want
        at += 1
    return None


def run_block(name, opts, body, build, scratch):
    background = []
    failures = []
    try:
        env = dict(os.environ)
        # Only this example's programs answer `grebe stats`.
        env["GREBE_SOCKET_DIR"] = os.path.join(scratch, "sockets")
        env["TMPDIR"] = scratch
        env.pop("PCMON_ENABLE", None)
        last_pid = ""
        todo = steps(body)
        if "script" in opts:
            # One shell runs the whole block, as a user typing it would;
            # the lines the README shows are looked for in all it printed.
            todo = [("\n".join(c for c, _ in todo), [l for _, e in todo for l in e])]
        for cmd, expected in todo:
            text = cmd if "script" in opts else cmd.replace("$!", last_pid)
            if text.rstrip().endswith("&") and "script" not in opts:
                log = open(os.path.join(scratch, "background.%d.log" % len(background)), "wb")
                p = subprocess.Popen(["bash", "-c", "exec " + text.rstrip()[:-1]], cwd=scratch,
                                     env=env, stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
                background.append(p)
                last_pid = str(p.pid)
                continue
            deadline = time.monotonic() + (20 if "retry" in opts else 0)
            while True:
                r = subprocess.run(["bash", "-c", text], cwd=scratch, env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, timeout=120)
                output = r.stdout.decode("utf-8", "replace")
                missing = matches(expected, output)
                if missing is None or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            if missing is not None:
                failures.append("%s: $ %s\n  expected a line like: %s\n  the output was:\n%s" %
                                (name, cmd.split("\n")[0], missing,
                                 "\n".join("    | " + l for l in output.split("\n"))))
                break
    finally:
        for p in background:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()
    return failures


def main():
    readme, build = sys.argv[1], os.path.realpath(sys.argv[2])
    for program in ("lua5.4", "busybox"):
        if not shutil.which(program):
            print("skipped: the examples run %s, which is not installed (scripts/setup.sh test)" % program)
            return 77
    only = set(sys.argv[3:])
    failures = []
    ran = 0
    scratch = None
    for name, opts, body in blocks(readme):
        if not any(l.startswith("$ ") for l in body):
            continue  # not a transcript: the install test builds these
        if only and name not in only:
            continue
        ran += 1
        # A block marked `continues` runs in the folder of the one before
        # it (the README's text goes on with the files made there).
        if "continues" not in opts or scratch is None:
            if scratch:
                shutil.rmtree(scratch, ignore_errors=True)
            scratch = tempfile.mkdtemp(prefix="grebe-readme-")
            os.symlink(build, os.path.join(scratch, "build"))
        got = run_block(name, opts, body, build, scratch)
        print("%s: %s" % (name, "FAILED" if got else "ok"))
        failures += got
    if scratch:
        shutil.rmtree(scratch, ignore_errors=True)
    for f in failures:
        print(f)
    if not ran:
        print("no example ran")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
