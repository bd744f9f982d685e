import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def run_python():
    """Runs a Python snippet in a fresh interpreter and returns its stdout.

    Anything process-wide (the logging bridge, the row-id counter, a second import) is checked in a
    fresh process, so that the order in which tests run cannot change what they see.
    """

    def run(code, expect_success=True):
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            timeout=120,
        )
        if expect_success:
            assert proc.returncode == 0, proc.stderr
        return proc

    return run
