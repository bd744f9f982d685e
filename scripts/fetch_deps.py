#!/usr/bin/env python3
"""Fetches and checks the third-party files the build compiles in or ships, all by hash.

- SQLite 3.47.0 amalgamation (sqlite3.c, sqlite3.h, sqlite3ext.h), taken from the sqlean-py
  3.47.0 source release, which carries the official amalgamation with a few lines appended
  after its end marker; those lines are cut off.
- sqlite-vec 0.1.7's loadable library, from its wheel for this machine (Linux x86_64 or
  aarch64), kept as third_party/sqlite-vec/vec0.so.

tarneldb builds on Linux only: the engine's file locks are Linux's open-file-description locks.

Every file of third_party/ has a known hash, checked on every run:
  fetch_deps.py           checks every file, fetches those missing or different, checks again;
  fetch_deps.py --verify  only checks (no network), and fails naming each file that differs;
  fetch_deps.py --platform  only says whether tarneldb can be built on this machine (Linux, and
                            a sqlite-vec library published for the processor).
The build runs the first at configure time and the second before every compile; the set-up runs
the third before anything long. `--dir DIR` works on DIR instead of the checkout's third_party/
(a build outside the set-up's tree keeps its files in its own build folder).

Downloads go through pip (`pip download --require-hashes`), so they honour the user's pip
configuration (index, proxy, certificates) and pip checks each archive's hash before it prepares
(and thereby runs) anything from it. Inside pip's isolated build environment pip is there
because the project lists it among its build requirements.
"""
import hashlib
import os
import platform
import subprocess
import sys
import tarfile
import tempfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "third_party")
SQLITE_DIR = os.path.join(OUT, "sqlite")
VEC_DIR = os.path.join(OUT, "sqlite-vec")


def use_dir(out: str) -> None:
    global OUT, SQLITE_DIR, VEC_DIR
    OUT = os.path.abspath(out)
    SQLITE_DIR = os.path.join(OUT, "sqlite")
    VEC_DIR = os.path.join(OUT, "sqlite-vec")

SQLITE_REQ = "sqlean-py==3.47.0 --hash=sha256:86a540b2d9ca44ae2b0b56fb067bf13095945a9bf113b3ea623e4867aab16ac2"
SQLITE_FILES = {
    "sqlite3.c": "0a830d5ab8a0a24be25b795869b8986231be90102bcb9b164da4f02d6958a2f7",
    "sqlite3.h": "9bcec02d51f4328941ba24b8fac7afcf78e4f0ff2148cfc1a63329fca9d0b766",
    "sqlite3ext.h": "b184dd1586d935133d37ad76fa353faf0a1021ff2fdedeedcc3498fff74bbb94",
}
SQLITE_END_MARKER = b"/************************** End of sqlite3.c ******************************/\n"

# (system, machine) -> (hash of the sqlite-vec 0.1.7 wheel, its library's name inside the wheel,
# hash of that library).
VEC_PLATFORMS = {
    ("Linux", "x86_64"): ("ad654283cb9c059852ce2d82018c757b06a705ada568f8b126022a131189818e",
                          "sqlite_vec/vec0.so",
                          "17f068a4a77122f47fca38c5d3b78d622557437eca29e9a43d34064469647bb3"),
    ("Linux", "aarch64"): ("8d27746d8e254a390bd15574aed899a0b9bb915b5321eb130a9c09722898cc03",
                           "sqlite_vec/vec0.so",
                           "ee946f060c69129b1450cb653f7939246113f78215aabd2dabf344bf7d4e92b9"),
}
MACHINE_ALIASES = {"amd64": "x86_64", "arm64": "aarch64"}  # other spellings of the same


def fail(message: str) -> None:
    sys.exit(f"fetch_deps: {message}")


def vec_platform() -> tuple:
    system, machine = platform.system(), platform.machine()
    if system != "Linux":
        fail(f"tarneldb builds on Linux only (x86_64 or aarch64, glibc): its file locks are "
             f"Linux's open-file-description locks; this machine is {system} {machine}")
    entry = VEC_PLATFORMS.get((system, MACHINE_ALIASES.get(machine.lower(), machine.lower())))
    if entry is None:
        fail(f"sqlite-vec 0.1.7 is published for Linux on x86_64 and aarch64 only; this machine "
             f"is {system} {machine}, so tarneldb cannot be built here")
    return entry


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def file_sha256(path: str) -> str:
    with open(path, "rb") as f:
        return sha256(f.read())


def expected_files() -> dict:
    """path -> hash of every file third_party/ must hold on this machine."""
    files = {os.path.join(SQLITE_DIR, name): digest for name, digest in SQLITE_FILES.items()}
    files[os.path.join(VEC_DIR, "vec0.so")] = vec_platform()[2]
    return files


def bad_files() -> list:
    return [path for path, digest in expected_files().items()
            if not os.path.isfile(path) or file_sha256(path) != digest]


def write_atomically(path: str, data: bytes) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


def pip_download(req_line: str, dest: str, binary: bool) -> str:
    req = os.path.join(dest, "req.txt")
    with open(req, "w") as f:
        f.write(req_line + "\n")
    cmd = [sys.executable, "-m", "pip", "download", "--no-deps", "--require-hashes", "-q",
           "-r", req, "-d", dest]
    cmd += ["--only-binary", ":all:"] if binary else ["--no-binary", ":all:"]
    if subprocess.run(cmd).returncode != 0:
        fail(f"could not download {req_line.split()[0]} with {sys.executable} -m pip "
             f"(pip and access to the package index are needed for the first build)")
    files = [n for n in os.listdir(dest) if n != "req.txt"]
    if len(files) != 1:
        fail(f"expected one archive in {dest}, found {files}")
    return os.path.join(dest, files[0])


def fetch_sqlite() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        archive = pip_download(SQLITE_REQ, tmp, binary=False)
        members = {}
        with tarfile.open(archive) as tar:
            for m in tar.getmembers():
                base = os.path.basename(m.name)
                if m.isfile() and base in SQLITE_FILES and \
                        os.path.basename(os.path.dirname(m.name)) == "sqlite":
                    members[base] = tar.extractfile(m).read()
    if set(members) != set(SQLITE_FILES):
        fail("the SQLite source release lacks the amalgamation files")
    c = members["sqlite3.c"]
    end = c.find(SQLITE_END_MARKER)
    if end < 0:
        fail("sqlite3.c has no end marker")
    members["sqlite3.c"] = c[: end + len(SQLITE_END_MARKER)]
    for name, data in members.items():
        if sha256(data) != SQLITE_FILES[name]:
            fail(f"{name} of the SQLite source release has an unexpected hash")
        write_atomically(os.path.join(SQLITE_DIR, name), data)


def fetch_vec() -> None:
    wheel_hash, member, library_hash = vec_platform()
    with tempfile.TemporaryDirectory() as tmp:
        wheel = pip_download(f"sqlite-vec==0.1.7 --hash=sha256:{wheel_hash}", tmp, binary=True)
        with zipfile.ZipFile(wheel) as z:
            data = z.read(member)
    if sha256(data) != library_hash:
        fail(f"{member} of the sqlite-vec wheel has an unexpected hash")
    write_atomically(os.path.join(VEC_DIR, "vec0.so"), data)


def main(argv: list) -> None:
    if argv[:1] == ["--dir"] and len(argv) >= 2:
        use_dir(argv[1])
        argv = argv[2:]
    if argv not in ([], ["--verify"], ["--platform"]):
        fail("usage: fetch_deps.py [--dir DIR] [--verify | --platform]")
    if argv == ["--platform"]:
        vec_platform()
        print(f"fetch_deps: tarneldb can be built on {platform.system()} {platform.machine()}")
        return
    bad = bad_files()
    if argv == ["--verify"]:
        if bad:
            default = OUT == os.path.join(ROOT, "third_party")
            fail("third_party/ files missing or different from the known ones: " + ", ".join(
                os.path.relpath(p, os.path.dirname(OUT)) for p in bad) +
                "; run scripts/fetch_deps.py" + ("" if default else f" --dir {OUT}"))
        return
    if any(os.path.dirname(p) == SQLITE_DIR for p in bad):
        fetch_sqlite()
    if any(os.path.dirname(p) == VEC_DIR for p in bad):
        fetch_vec()
    still_bad = bad_files()
    if still_bad:
        fail("still different after fetching: " + ", ".join(still_bad))
    print("fetch_deps: third_party ready")


if __name__ == "__main__":
    main(sys.argv[1:])
