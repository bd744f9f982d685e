"""The build stops at once, saying why, on a system it cannot build for: tarneldb builds on Linux
only (its file locks are Linux's open-file-description locks), on the processors for which
sqlite-vec publishes its library."""

import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture
def fetch_deps():
    location = importlib.util.spec_from_file_location("fetch_deps", ROOT / "scripts" / "fetch_deps.py")
    module = importlib.util.module_from_spec(location)
    location.loader.exec_module(module)
    return module


@pytest.mark.parametrize("system, machine, refusal", [
    ("Darwin", "arm64", "tarneldb builds on Linux only"),
    ("Darwin", "x86_64", "tarneldb builds on Linux only"),
    ("Windows", "AMD64", "tarneldb builds on Linux only"),
    ("FreeBSD", "amd64", "tarneldb builds on Linux only"),
    ("Linux", "riscv64", "sqlite-vec 0.1.7 is published for Linux on x86_64 and aarch64 only"),
    ("Linux", "x86_64", None),
    ("Linux", "aarch64", None),
    ("Linux", "arm64", None),
])
def test_the_platform_check_refuses_every_system_but_linux(fetch_deps, monkeypatch, system,
                                                          machine, refusal):
    monkeypatch.setattr(fetch_deps.platform, "system", lambda: system)
    monkeypatch.setattr(fetch_deps.platform, "machine", lambda: machine)
    if refusal is None:
        assert fetch_deps.vec_platform()[1] == "sqlite_vec/vec0.so"
        return
    with pytest.raises(SystemExit) as stopped:
        fetch_deps.vec_platform()
    assert str(stopped.value).startswith("fetch_deps: " + refusal), stopped.value
    assert f"this machine is {system} {machine}" in str(stopped.value)


def test_cmake_stops_a_build_for_another_system_before_it_looks_for_a_compiler(tmp_path):
    cmake = shutil.which("cmake", path=os.path.dirname(sys.executable)) or shutil.which("cmake")
    if cmake is None:
        pytest.skip("no cmake")
    proc = subprocess.run([cmake, "-S", str(ROOT), "-B", str(tmp_path / "build"),
                           "-DCMAKE_SYSTEM_NAME=Darwin"],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode != 0
    assert "tarneldb builds on Linux only" in proc.stderr, proc.stderr
    assert "This build is for Darwin." in " ".join(proc.stderr.split())
    assert "compiler identification" not in proc.stdout + proc.stderr
