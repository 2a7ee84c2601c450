# SPDX-License-Identifier: Apache-2.0
"""Fixtures: the simulator (dlt645-sim of the build, on a TCP port of
127.0.0.1 it picks itself) and the programs of the build, named by the
environment that ctest sets (python/CMakeLists.txt):

  DLT645_LIBRARY   the library to load
  DLT645_SIM       dlt645-sim
  DLT645_LAYOUT    dlt645-layout
  DLT645_EMULATOR  what runs the build's programs (qemu-arm ...), or empty
  DLT645_LAYOUT_ONLY  1 where this Python cannot load the build's library
                   (a cross or sanitizer build): only the layout is checked
"""

from __future__ import annotations

import os
import shlex
import subprocess
import sys
from typing import Callable, Iterator, List

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))


def _program(var: str) -> List[str]:
    path = os.environ.get(var)
    if not path:
        pytest.skip(f"{var} is not set")
    return shlex.split(os.environ.get("DLT645_EMULATOR", "")) + [path]


def _native() -> bool:
    return os.environ.get("DLT645_LAYOUT_ONLY", "0") != "1"


@pytest.fixture
def native() -> bool:
    """Whether the build's library runs in this Python (not a cross build)."""
    return _native()


@pytest.fixture
def layout_lines() -> List[str]:
    out = subprocess.run(
        _program("DLT645_LAYOUT"), check=True, capture_output=True, text=True, timeout=60
    )
    return out.stdout.splitlines()


@pytest.fixture
def sim() -> Iterator[Callable[..., str]]:
    """sim(*args) starts dlt645-sim with these arguments on a free port of
    127.0.0.1 (or dialling the one of --connect) and returns the device it
    prints (tcp://127.0.0.1:PORT); every one is stopped after the test."""
    if not _native():
        pytest.skip("the build's library does not run in this Python")
    started: List[subprocess.Popen] = []

    def start(*args: str) -> str:
        # A DTU (--connect) dials the address it is given instead.
        where = [] if "--connect" in args else ["--listen", "127.0.0.1:0"]
        cmd = _program("DLT645_SIM") + where + ["--quiet", *args]
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        started.append(p)
        line = p.stdout.readline().strip() if p.stdout else ""
        if not line.startswith(("tcp://127.0.0.1:", "listen://127.0.0.1:")):
            p.kill()
            _, err = p.communicate(timeout=30)
            raise RuntimeError(f"dlt645-sim {' '.join(args)}: {line!r} {err}")
        return line

    yield start
    for p in started:
        p.terminate()
    for p in started:
        try:
            p.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
