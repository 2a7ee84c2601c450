# SPDX-License-Identifier: Apache-2.0
"""wheel_check.py SOURCE_DIR VERSION: the package as pip users get it.

Builds the sdist and the wheel from a copy of the tree's files (so that
nothing is written into the source tree) with Debian's python3-build,
offline (--no-isolation: setuptools and wheel as installed), checks what
each holds, builds the wheel again from the unpacked sdist (an sdist that
lacks a file the build needs fails there), installs the wheel into a fresh
venv with pip and reads the simulator through the installed package, which
finds the build's libdlt645api.so.2 by its name on LD_LIBRARY_PATH as it
finds the installed one.

Not a pytest file: ctest runs it as the test python-wheel, with the
environment of the test python (DLT645_LIBRARY, DLT645_SIM,
DLT645_EMULATOR, DLT645_LAYOUT_ONLY). Exit status 77 (skipped) where a
Debian package it needs is missing.
"""

from __future__ import annotations

import email.parser
import glob
import os
import shlex
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile
from typing import Dict, List, Set

METER = "000000123456"
# Only to catch a hang: building, venv and pip take seconds.
HANG = 240

failures: List[str] = []


def check(ok: bool, what: str) -> None:
    if not ok:
        failures.append(what)
        print(f"FAIL: {what}", file=sys.stderr)


def skip_without_tools() -> None:
    needed = {
        "build": "python3-build",
        "setuptools": "python3-setuptools",
        "wheel": "python3-wheel",
        "venv": "python3-venv",
        "ensurepip": "python3-venv",
    }
    for module, package in needed.items():
        try:
            __import__(module)
        except ImportError:
            print(f"python-wheel skipped: {sys.executable} has no {module} "
                  f"(apt install {package})")
            sys.exit(77)


def run(cmd: List[str], **kw) -> subprocess.CompletedProcess:
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=HANG, **kw)
    if out.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed ({out.returncode}):\n{out.stdout}\n{out.stderr}")
    return out


def licence_files(root: str) -> List[str]:
    names: List[str] = []
    for pattern in ("LICEN[CS]E*", "NOTICE*"):
        names += [os.path.basename(p) for p in glob.glob(os.path.join(root, pattern))]
    return sorted(names)


def package_files(root: str) -> Set[str]:
    """The files the package is made of, as paths below python/."""
    files = set()
    base = os.path.join(root, "python")
    for dirpath, dirnames, filenames in os.walk(os.path.join(base, "dlt645")):
        dirnames[:] = [d for d in dirnames if d != "__pycache__"]
        for f in filenames:
            if f.endswith(".py") or f == "py.typed":
                files.add(os.path.relpath(os.path.join(dirpath, f), base))
    return files


def copy_tree(root: str, to: str) -> None:
    """What a checkout holds for the build: the package next to its tests
    and the C program of the tests, which stay out of what is shipped."""
    os.makedirs(to)
    for name in ["pyproject.toml", "README.md", *licence_files(root)]:
        shutil.copy(os.path.join(root, name), to)
    shutil.copytree(os.path.join(root, "python"), os.path.join(to, "python"),
                    ignore=shutil.ignore_patterns("__pycache__", "*.egg-info"))


def built(dist: str, suffix: str) -> str:
    found = glob.glob(os.path.join(dist, f"*{suffix}"))
    if len(found) != 1:
        sys.exit(f"expected one *{suffix} in {dist}, found {found}")
    return found[0]


def wheel_names(path: str) -> Set[str]:
    with zipfile.ZipFile(path) as z:
        return set(z.namelist())


def check_sdist(path: str, root: str, version: str) -> str:
    """The sdist's files; returns the folder it is unpacked in."""
    top = f"dlt645-{version}"
    with tarfile.open(path) as t:
        names = {m.name for m in t.getmembers() if m.isfile()}
        unpack = os.path.join(os.path.dirname(path), "unpacked")
        t.extractall(unpack)
    check(all(n.startswith(top + "/") for n in names), f"sdist: everything under {top}/")
    rel = {n[len(top) + 1:] for n in names}
    shipped = {n for n in rel if n.startswith("python/dlt645/")}
    check(shipped == {f"python/{f}" for f in package_files(root)},
          f"sdist: the package's files, no more: {sorted(shipped)}")
    wanted = {"pyproject.toml", "README.md", "PKG-INFO", *licence_files(root)}
    check(wanted <= rel, f"sdist: lacks {sorted(wanted - rel)}")
    extra = {n for n in rel - wanted - shipped
             if not n.startswith("python/dlt645.egg-info/") and n != "setup.cfg"}
    check(not extra, f"sdist: holds what is not shipped: {sorted(extra)}")
    return os.path.join(unpack, top)


def check_wheel(path: str, root: str, version: str) -> None:
    check(os.path.basename(path) == f"dlt645-{version}-py3-none-any.whl",
          f"wheel: pure Python, version {version}: {os.path.basename(path)}")
    names = wheel_names(path)
    info = f"dlt645-{version}.dist-info/"
    check({n for n in names if not n.startswith(info)} == package_files(root),
          f"wheel: the package's files, no more: {sorted(names)}")
    for licence in licence_files(root):
        check(info + licence in names, f"wheel: lacks {licence}")
    if info + "METADATA" not in names:
        check(False, f"wheel: no {info}METADATA (another version?)")
        return
    with zipfile.ZipFile(path) as z:
        meta = email.parser.Parser().parsestr(z.read(info + "METADATA").decode())
    fields: Dict[str, str] = {
        "Name": "dlt645",
        "Version": version,
        "License": "Apache-2.0",
        "Requires-Python": ">=3.7",
        "Description-Content-Type": "text/markdown",
    }
    for field, value in fields.items():
        check(meta.get(field) == value, f"wheel: {field} is {meta.get(field)!r}, not {value!r}")
    check("License :: OSI Approved :: Apache Software License" in meta.get_all("Classifier", []),
          "wheel: no licence classifier")
    check(not meta.get_all("Requires-Dist"), "wheel: depends on another distribution")


def start_sim(*args: str) -> "tuple[subprocess.Popen, str]":
    cmd = shlex.split(os.environ.get("DLT645_EMULATOR", "")) + [
        os.environ["DLT645_SIM"], "--listen", "127.0.0.1:0", "--quiet", *args]
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    device = p.stdout.readline().strip() if p.stdout else ""
    if not device.startswith("tcp://127.0.0.1:"):
        p.kill()
        _, err = p.communicate(timeout=HANG)
        sys.exit(f"dlt645-sim: {device!r} {err}")
    return p, device


READ = """
import importlib.metadata, sys, dlt645
with dlt645.open(sys.argv[1]) as line:
    v = line.read(sys.argv[2], "voltage-a")
print(dlt645.__file__)
print(importlib.metadata.version("dlt645"), v.name, v.value, v.unit)
"""


def check_installed(wheel: str, work: str, version: str) -> None:
    venv = os.path.join(work, "venv")
    run([sys.executable, "-m", "venv", venv])
    py = os.path.join(venv, "bin", "python")
    run([py, "-m", "pip", "install", "--no-index", "--no-deps", "--no-cache-dir",
         "--disable-pip-version-check", "--quiet", wheel])
    library = os.environ["DLT645_LIBRARY"]
    env = {k: v for k, v in os.environ.items() if k not in ("DLT645_LIBRARY", "PYTHONPATH")}
    env["LD_LIBRARY_PATH"] = os.pathsep.join(
        [os.path.dirname(library)] + [p for p in [os.environ.get("LD_LIBRARY_PATH")] if p])
    sim, device = start_sim("-a", METER, "--set", "voltage-a=231.4")
    try:
        # From an empty folder: the venv's package, not the source's.
        out = run([py, "-c", READ, device, METER], cwd=work, env=env).stdout.splitlines()
    finally:
        sim.terminate()
        sim.communicate(timeout=HANG)
    site = os.path.realpath(venv)
    check(len(out) == 2 and os.path.realpath(out[0]).startswith(site + os.sep),
          f"venv: the package is not the installed one: {out}")
    check(out[-1:] == [f"{version} voltage-a 231.4 V"], f"venv: read {out[-1:]}")


def main() -> None:
    root, version = sys.argv[1], sys.argv[2]
    skip_without_tools()
    work = tempfile.mkdtemp(prefix="dlt645-wheel-")
    try:
        src = os.path.join(work, "src")
        copy_tree(root, src)
        dist = os.path.join(work, "dist")
        run([sys.executable, "-m", "build", "--no-isolation", "--sdist", "--wheel",
             "--outdir", dist, src])
        sdist, wheel = built(dist, ".tar.gz"), built(dist, ".whl")
        unpacked = check_sdist(sdist, root, version)
        check_wheel(wheel, root, version)
        again = os.path.join(work, "again")
        run([sys.executable, "-m", "build", "--no-isolation", "--wheel",
             "--outdir", again, unpacked])
        check(wheel_names(built(again, ".whl")) == wheel_names(wheel),
              "the wheel built from the sdist differs from the tree's")
        if os.environ.get("DLT645_LAYOUT_ONLY", "0") == "1" or not os.environ.get("DLT645_SIM"):
            print("python-wheel: the build's library or simulator does not run here: "
                  "built and checked, not installed")
        else:
            check_installed(wheel, work, version)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        sys.exit(f"{len(failures)} failed")
    print("python-wheel: sdist and wheel built, checked, installed and read")


if __name__ == "__main__":
    main()
