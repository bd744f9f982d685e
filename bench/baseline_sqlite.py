"""The baselines' SQLite: a shared libsqlite3 built from the very amalgamation the engine compiles
in, with the engine's compile options, loaded by the baseline processes in place of the system's
library (LD_LIBRARY_PATH wins over the sqlite3 module's RUNPATH). The baseline then runs the same
SQLite version, planner and FTS5 as the engine, and each benchmark prints both versions.

The library is built once into build/baseline-sqlite/ and rebuilt when sqlite3.c is newer.
"""

import os
import re
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SOURCE = ROOT / "third_party" / "sqlite"
# The same options as the engine's own SQLite (CMakeLists.txt, target tarnel_sqlite).
DEFINES = ["-DSQLITE_ENABLE_FTS5", "-DSQLITE_THREADSAFE=1", "-DSQLITE_DEFAULT_WAL_SYNCHRONOUS=1",
           "-DSQLITE_MALLOC_SOFT_LIMIT=0"]


def engine_sqlite_version():
    """The version of the amalgamation the engine is built from."""
    text = (SOURCE / "sqlite3.h").read_text(errors="replace")
    return re.search(r'#define SQLITE_VERSION\s+"([^"]+)"', text).group(1)


def library_dir():
    """The directory holding libsqlite3.so.0 built from the engine's amalgamation."""
    out_dir = ROOT / "build" / "baseline-sqlite"
    lib = out_dir / "libsqlite3.so.0"
    source = SOURCE / "sqlite3.c"
    if not lib.exists() or lib.stat().st_mtime < source.stat().st_mtime:
        out_dir.mkdir(parents=True, exist_ok=True)
        print(f"building {lib} from {source} (once)", flush=True)
        tmp = out_dir / "libsqlite3.so.0.tmp"
        subprocess.run(["cc", "-O2", "-w", "-fPIC", "-shared", *DEFINES, "-Wl,-soname,libsqlite3.so.0",
                        "-o", str(tmp), str(source), "-lm", "-ldl", "-lpthread"], check=True)
        tmp.replace(lib)
    return str(out_dir)


def baseline_env():
    """The environment of a baseline process: our libsqlite3 found first."""
    env = dict(os.environ)
    old = env.get("LD_LIBRARY_PATH")
    env["LD_LIBRARY_PATH"] = library_dir() + (":" + old if old else "")
    return env


def check_versions(baseline_version):
    """Prints both versions; refuses a baseline that does not run the engine's SQLite."""
    engine = engine_sqlite_version()
    print(f"SQLite: engine {engine}, baseline {baseline_version}")
    if baseline_version != engine:
        raise SystemExit(f"baseline runs SQLite {baseline_version}, not the engine's {engine}")
