# SPDX-License-Identifier: Apache-2.0
"""The ctypes structures against the C compiler's layout of dlt645api.h.

The compiler's figures come from dlt645-layout, built for the target. In
the build's own Python the ctypes offsets are compared directly; for every
target (a cross build too, whose library this Python cannot load) the
declared C types are laid out by the C rules with the target's sizes and
alignments, so a field declared with a type of another width on that ABI
(unsigned long is 4 bytes on armhf, 8 on x86-64) is caught there.
"""

from __future__ import annotations

import ctypes
from typing import Dict, List, Tuple

import pytest

from dlt645 import _ffi

Layout = Dict[str, Tuple[int, int]]


def parse(lines: List[str]):
    types: Dict[str, Tuple[int, int]] = {}
    structs: Dict[str, Tuple[int, int]] = {}
    fields: Dict[str, Dict[str, Tuple[int, int]]] = {}
    for line in lines:
        kind, name, a, b = line.split()
        if kind == "type":
            types[name] = (int(a), int(b))
        elif kind == "struct":
            structs[name] = (int(a), int(b))
            fields[name] = {}
        else:
            struct, member = name.split(".")
            fields[struct][member] = (int(a), int(b))
    return types, structs, fields


# The C types the structures may be declared with, by their names in
# dlt645-layout's table.
C_TYPES = {
    ctypes.c_uint32: "c_uint32",
    ctypes.c_int: "c_int",
    ctypes.c_ulong: "c_ulong",
    ctypes.c_double: "c_double",
    ctypes.c_char: "c_char",
    ctypes.c_char_p: "c_char_p",
}


def size_align(t, types) -> Tuple[int, int]:
    if issubclass(t, ctypes.Array):
        size, align = size_align(t._type_, types)
        return size * t._length_, align
    assert t in C_TYPES, f"{t.__name__} is not one of the C types of the header"
    return types[C_TYPES[t]]


def model(struct, types) -> Tuple[int, Layout]:
    """Offsets and sizes of a ctypes structure's fields as C lays them out
    on the target."""
    offset, biggest, out = 0, 1, {}
    for name, t in struct._fields_:
        size, align = size_align(t, types)
        offset = (offset + align - 1) // align * align
        out[name] = (offset, size)
        offset += size
        biggest = max(biggest, align)
    return (offset + biggest - 1) // biggest * biggest, out


@pytest.mark.parametrize("c_name", sorted(_ffi.STRUCTS))
def test_declared_types_lay_out_as_the_compiler_does(layout_lines, c_name):
    types, structs, fields = parse(layout_lines)
    struct = _ffi.STRUCTS[c_name]
    size, layout = model(struct, types)
    assert list(layout) == list(fields[c_name]), "fields or their order differ"
    assert layout == fields[c_name]
    assert size == structs[c_name][0]


@pytest.mark.parametrize("c_name", sorted(_ffi.STRUCTS))
def test_ctypes_layout_is_the_compilers(layout_lines, native, c_name):
    if not native:
        pytest.skip("this Python's ctypes is not the target's")
    _, structs, fields = parse(layout_lines)
    struct = _ffi.STRUCTS[c_name]
    assert ctypes.sizeof(struct) == structs[c_name][0]
    assert ctypes.alignment(struct) == structs[c_name][1]
    got = {name: (getattr(struct, name).offset, getattr(struct, name).size)
           for name, _ in struct._fields_}
    assert got == fields[c_name]


# The bounds the package checks before a call, against the header's limits:
# a limit changed in C is changed here too, or this fails.
BOUNDS = [
    ("_TIMEOUT_MS", 1, "DLT645_MAX_TIMEOUT_MS"),
    ("_PAUSE_MS", 1, "DLT645_MAX_PAUSE_MS"),
    ("_RS485_DELAY_MS", 1, "DLT645_MAX_RS485_DELAY_MS"),
    ("_WAIT_PEER_MS", 1, "DLT645_MAX_WAIT_PEER_MS"),
    ("_RETRIES", 1, "DLT645_MAX_RETRIES"),
    ("_PREAMBLE", 1, "DLT645_MAX_PREAMBLE"),
    ("_PEER_TEXT_BYTES", None, "DLT645_MAX_PEER_TEXT"),
]


@pytest.mark.parametrize("name,index,macro", BOUNDS)
def test_bounds_are_the_headers_limits(name, index, macro):
    import pathlib
    import re

    import dlt645

    header = pathlib.Path(__file__).resolve().parents[2] / "include" / "dlt645api.h"
    limits = dict(re.findall(r"^#define (DLT645_\w+) (\d+)$", header.read_text(), re.M))
    bound = getattr(dlt645, name)
    assert (bound if index is None else bound[index]) == int(limits[macro])
