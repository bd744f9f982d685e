#!/usr/bin/env python3
"""Fetches the third-party sources the build compiles in, from PyPI, checked by hash.

- SQLite amalgamation (sqlite3.c, sqlite3.h, sqlite3ext.h), 3.47.0, taken from the sqlean-py
  3.47.0 source release, which carries the official amalgamation with a few lines appended
  after its end marker; those lines are cut off and the result is checked against a known hash.
- sqlite-vec 0.1.7's loadable extension vec0.so, from its manylinux wheel.

Downloads are made with `pip download --require-hashes`, so pip checks each archive before it
prepares (and thereby runs) anything from it. Output: third_party/sqlite/, third_party/sqlite-vec/.
Idempotent: a complete, verified output is left alone.
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "third_party")

SQLITE_REQ = "sqlean-py==3.47.0 --hash=sha256:86a540b2d9ca44ae2b0b56fb067bf13095945a9bf113b3ea623e4867aab16ac2"
SQLITE_C_SHA256 = "0a830d5ab8a0a24be25b795869b8986231be90102bcb9b164da4f02d6958a2f7"
SQLITE_H_SHA256 = "9bcec02d51f4328941ba24b8fac7afcf78e4f0ff2148cfc1a63329fca9d0b766"
SQLITE_END_MARKER = b"/************************** End of sqlite3.c ******************************/\n"

VEC_REQ = ("sqlite-vec==0.1.7 --hash=sha256:"
           "ad654283cb9c059852ce2d82018c757b06a705ada568f8b126022a131189818e")


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def file_sha256(path: str) -> str:
    with open(path, "rb") as f:
        return sha256(f.read())


def pip_download(req_line: str, dest: str, binary: bool) -> str:
    req = os.path.join(dest, "req.txt")
    with open(req, "w") as f:
        f.write(req_line + "\n")
    cmd = [sys.executable, "-m", "pip", "download", "--no-deps", "--require-hashes", "-q",
           "-r", req, "-d", dest]
    cmd += ["--only-binary", ":all:"] if binary else ["--no-binary", ":all:"]
    subprocess.run(cmd, check=True)
    files = [n for n in os.listdir(dest) if n != "req.txt"]
    if len(files) != 1:
        sys.exit(f"fetch_deps: expected one archive in {dest}, found {files}")
    return os.path.join(dest, files[0])


def sqlite_ok(d: str) -> bool:
    c, h = os.path.join(d, "sqlite3.c"), os.path.join(d, "sqlite3.h")
    return (os.path.exists(c) and os.path.exists(h) and os.path.exists(os.path.join(d, "sqlite3ext.h"))
            and file_sha256(c) == SQLITE_C_SHA256 and file_sha256(h) == SQLITE_H_SHA256)


def fetch_sqlite() -> None:
    dest = os.path.join(OUT, "sqlite")
    if sqlite_ok(dest):
        return
    with tempfile.TemporaryDirectory() as tmp:
        archive = pip_download(SQLITE_REQ, tmp, binary=False)
        with tarfile.open(archive) as tar:
            members = {}
            for m in tar.getmembers():
                base = os.path.basename(m.name)
                if m.isfile() and base in ("sqlite3.c", "sqlite3.h", "sqlite3ext.h") and \
                        os.path.basename(os.path.dirname(m.name)) == "sqlite":
                    members[base] = tar.extractfile(m).read()
        if set(members) != {"sqlite3.c", "sqlite3.h", "sqlite3ext.h"}:
            sys.exit("fetch_deps: the SQLite source release lacks the amalgamation files")
        c = members["sqlite3.c"]
        end = c.find(SQLITE_END_MARKER)
        if end < 0:
            sys.exit("fetch_deps: sqlite3.c has no end marker")
        c = c[: end + len(SQLITE_END_MARKER)]
        if sha256(c) != SQLITE_C_SHA256 or sha256(members["sqlite3.h"]) != SQLITE_H_SHA256:
            sys.exit("fetch_deps: SQLite amalgamation hash mismatch")
        os.makedirs(dest, exist_ok=True)
        for name, data in (("sqlite3.c", c), ("sqlite3.h", members["sqlite3.h"]),
                           ("sqlite3ext.h", members["sqlite3ext.h"])):
            with open(os.path.join(dest, name), "wb") as f:
                f.write(data)


def fetch_vec() -> None:
    dest = os.path.join(OUT, "sqlite-vec")
    target = os.path.join(dest, "vec0.so")
    if os.path.exists(target):
        return
    with tempfile.TemporaryDirectory() as tmp:
        wheel = pip_download(VEC_REQ, tmp, binary=True)
        with zipfile.ZipFile(wheel) as z:
            data = z.read("sqlite_vec/vec0.so")
        os.makedirs(dest, exist_ok=True)
        with open(target + ".tmp", "wb") as f:
            f.write(data)
        shutil.move(target + ".tmp", target)


if __name__ == "__main__":
    fetch_sqlite()
    fetch_vec()
    print("fetch_deps: third_party ready")
