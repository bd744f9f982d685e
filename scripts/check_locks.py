#!/usr/bin/env python3
"""Runs Clang's lock checker (-Wthread-safety) over every source file of src/ that can see a lock
annotation, with the flags of an existing build tree's compile_commands.json, syntax only (nothing
is compiled or linked).

    scripts/check_locks.py [--build-dir build/wheel] [-j N]

The lock rules are the TARNEL_GUARDED_BY / TARNEL_REQUIRES / ... annotations of
src/base/thread_annotations.h, on base::Mutex (src/base/mutex.h); a std lock type anywhere else in
src/ fails the check, since the checker cannot see what it guards. Without a clang++ on the PATH
the Clang pass is skipped with a printed line; CLANGXX names a compiler to use instead of the
first one found.

The checker only reports on code that names an annotated lock, function or member, so a file whose
includes (followed through src/, every #include "..." counted whatever #if it sits under) reach
no header that spells out one of Clang's lock attributes has nothing it could report: such files
are left out, which spares about a third of the run. A unity batch of the tree is checked as one
command, as it compiles, which reads the headers its files share once. Every source file of src/
must be in some command of the tree, so that a file the tree does not compile is not left out of
the check unseen.
"""
import argparse
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# The default clang++ first, then Debian's versions; each parses our C++20 with libstdc++ 12.
CANDIDATES = ["clang++", "clang++-19", "clang++-16", "clang++-15", "clang++-14"]
CHECK_FLAGS = ["-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety"]
# A read of a guarded member without its mutex: the check must reject it, or it is not running
# (annotations expanding to nothing, flags lost) and a clean pass would mean nothing.
CANARY = """#include "base/mutex.h"
struct Canary {
  tarnel::base::Mutex mu;
  int value TARNEL_GUARDED_BY(mu) = 0;
  int read() { return value; }
};
"""


def find_clang():
    named = os.environ.get("CLANGXX")
    if named:
        return shutil.which(named)
    for name in CANDIDATES:
        path = shutil.which(name)
        if path:
            return path
    return None


def clang_command(clang, entry):
    """The entry's compile command for clang: same defines, include paths and language flags;
    no output file, and none of the build's warning flags (they are GCC's choice; the check
    makes only the lock warnings errors)."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out = [clang]
    skip = False
    for arg in args[1:]:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if arg in ("-c", "-MD", "-MMD") or arg.startswith("-W"):
            continue
        out.append(arg)
    return out[:1] + CHECK_FLAGS + out[1:]


# The std lock types carry no annotations, so a member guarded by one escapes the check; only
# base/mutex.h, which wraps them, may use them.
UNCHECKED_LOCK = re.compile(
    r"\bstd::(mutex|recursive_mutex|timed_mutex|shared_mutex|condition_variable(_any)?|"
    r"lock_guard|unique_lock|scoped_lock|shared_lock)\b")
WRAPPER = Path("src/base/mutex.h")


def unchecked_locks():
    """Lines of src/ (comments aside) that use a std lock type instead of base::Mutex."""
    found = []
    for path in sorted((ROOT / "src").rglob("*")):
        rel = path.relative_to(ROOT)
        if path.suffix not in (".h", ".cpp") or rel == WRAPPER:
            continue
        for number, line in enumerate(path.read_text().splitlines(), 1):
            if UNCHECKED_LOCK.search(line.split("//", 1)[0]):
                found.append(f"{rel}:{number}: {line.strip()}")
    return found


# Clang's thread-safety attributes. A header that spells one out (src/base/thread_annotations.h,
# through its TARNEL_* macros) makes every file that includes it, directly or not, one to check.
LOCK_ATTRIBUTE = re.compile(
    r"\b(capability|scoped_lockable|(pt_)?guarded_by|requires(_shared)?_capability|locks_excluded|"
    r"(try_)?acquire(_shared)?_capability|release(_shared|_generic)?_capability|"
    r"assert(_shared)?_capability|lock_returned|acquired_(before|after)|"
    r"no_thread_safety_analysis)\b")
QUOTED_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def sees_lock_rules(paths):
    """For each file of src/ (absolute paths), whether it or a header it includes through src/
    spells out a lock attribute. An include found neither beside the file nor under src/ is a
    third-party header (SQLite's), which holds none."""
    src = ROOT / "src"
    parsed = {}

    def read(path):
        if path not in parsed:
            text = path.read_text()
            names = QUOTED_INCLUDE.findall(text)
            found = [c.resolve() for n in names
                     for c in [path.parent / n if (path.parent / n).is_file() else src / n]
                     if c.is_file()]
            parsed[path] = (bool(LOCK_ATTRIBUTE.search(text)), found)
        return parsed[path]

    def reaches(path):
        seen, todo = {path}, [path]
        while todo:
            spelled, included = read(todo.pop())
            if spelled:
                return True
            todo.extend(p for p in included if p not in seen)
            seen.update(included)
        return False

    return {path: reaches(path) for path in paths}


# Standard headers that nearly every file includes. Clang reads them once per set of flags, into a
# precompiled header that each file's check then loads, which spares about a third of each check;
# the checker sees the same declarations either way (libstdc++ carries no lock attributes).
COMMON_HEADERS = ["algorithm", "atomic", "chrono", "cstdint", "functional", "map", "memory",
                  "optional", "set", "span", "string", "string_view", "unordered_map", "utility",
                  "variant", "vector"]


def without_file(command, entry):
    return [a for a in command if a != entry["file"]]


def precompile(clang, entries, folder):
    """A precompiled header of COMMON_HEADERS for each set of flags that several entries share:
    {(directory, flags): path}. A set whose header does not build goes without."""
    groups = {}
    for entry in entries:
        key = (entry["directory"], tuple(without_file(clang_command(clang, entry), entry)))
        groups.setdefault(key, []).append(entry)
    source = Path(folder) / "common.h"
    source.write_text("".join(f"#include <{name}>\n" for name in COMMON_HEADERS))
    headers = {}
    for number, (key, members) in enumerate(groups.items()):
        if len(members) < 4:
            continue
        directory, flags = key
        out = Path(folder) / f"common{number}.pch"
        command = [a for a in flags if a != "-fsyntax-only"] + ["-x", "c++-header", str(source),
                                                               "-o", str(out)]
        if subprocess.run(command, cwd=directory, capture_output=True).returncode == 0:
            headers[key] = str(out)
    return headers


def checker_is_live(clang, entry):
    command = without_file(clang_command(clang, entry), entry) + ["-x", "c++", "-"]
    run = subprocess.run(command, cwd=entry["directory"], input=CANARY, capture_output=True,
                         text=True)
    return run.returncode != 0 and "requires holding mutex 'mu'" in run.stderr


# A unity batch of the build (CMakeFiles/<target>.dir/Unity/unity_<n>_cxx.cxx) compiles the
# sources it includes, by paths relative to itself, to the source folder, or absolute.
UNITY_SOURCE = re.compile(r"/CMakeFiles/[^/]+\.dir/Unity/unity_[^/]*\.cxx$")


def sources_of(entry):
    """The files of the checkout that an entry of compile_commands.json compiles: its own file,
    or each file a unity batch includes."""
    path = Path(entry["directory"], entry["file"]).resolve()
    if not UNITY_SOURCE.search(str(path)):
        return [path]
    found = []
    for name in QUOTED_INCLUDE.findall(path.read_text()):
        for candidate in (path.parent / name, ROOT / name):
            if candidate.is_file():
                found.append(candidate.resolve())
                break
        else:
            raise SystemExit(f"check_locks: {path} includes {name}, which is not found")
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=str(ROOT / "build" / "wheel"))
    parser.add_argument("-j", type=int, default=len(os.sched_getaffinity(0)))
    opts = parser.parse_args()

    found = unchecked_locks()
    if found:
        print("check_locks: use base::Mutex, MutexLock and CondVar (src/base/mutex.h), whose "
              "holds the lock check can follow, instead of:", file=sys.stderr)
        for line in found:
            print(f"  {line}", file=sys.stderr)
        return 1

    clang = find_clang()
    if clang is None:
        print("check_locks: no clang++ found; lock annotations not checked")
        return 0
    db = Path(opts.build_dir) / "compile_commands.json"
    if not db.is_file():
        print(f"check_locks: {db} is missing; configure the build first", file=sys.stderr)
        return 2
    src = ROOT / "src"
    entries = []
    for entry in json.loads(db.read_text()):
        entry["sources"] = sources_of(entry)
        if all(p.is_relative_to(src) for p in entry["sources"]):
            entries.append(entry)
    checked = {p for e in entries for p in e["sources"]}
    missing = sorted(p.relative_to(ROOT) for p in src.rglob("*.cpp") if p.resolve() not in checked)
    if missing:
        print(f"check_locks: {db} has no compile command for {', '.join(map(str, missing))}; "
              "build that tree again, with every library and the module", file=sys.stderr)
        return 2

    seeing = sees_lock_rules(checked)
    left_out = sum(1 for p in checked if not seeing[p])
    # The largest commands first, so that the last ones to finish are short.
    entries = sorted((e for e in entries if any(seeing[p] for p in e["sources"])),
                     key=lambda e: -sum(p.stat().st_size for p in e["sources"]))
    if not entries:
        print("check_locks: no file of src/ includes a lock annotation", file=sys.stderr)
        return 2

    if not checker_is_live(clang, entries[0]):
        print(f"check_locks: {os.path.basename(clang)} accepts a guarded member read without its "
              "mutex; the lock check is not running", file=sys.stderr)
        return 1

    start = time.monotonic()
    failed = 0
    with tempfile.TemporaryDirectory(prefix="check_locks.") as folder:
        headers = precompile(clang, entries, folder)

        def check(entry):
            command = clang_command(clang, entry)
            header = headers.get((entry["directory"], tuple(without_file(command, entry))))
            if header:
                command = command[:1] + ["-include-pch", header] + command[1:]
            run = subprocess.run(command, cwd=entry["directory"], capture_output=True, text=True)
            return entry["sources"], run.returncode, run.stderr

        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, opts.j)) as pool:
            for sources, rc, err in pool.map(check, entries):
                if rc != 0:
                    failed += 1
                    names = ", ".join(str(p.relative_to(ROOT)) for p in sources)
                    print(f"check_locks: {names}", file=sys.stderr)
                    sys.stderr.write(err)
    seconds = time.monotonic() - start
    files = sum(len(e["sources"]) for e in entries)
    print(f"check_locks: {files} files in {len(entries)} commands with "
          f"{os.path.basename(clang)} in {seconds:.0f} s, {failed} failed ({left_out} include no "
          "lock annotation)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
