# SPDX-License-Identifier: Apache-2.0
"""The C interface of libdlt645api.so.2 as ctypes sees it.

Every structure declares its fields with the C types of include/dlt645api.h,
so that ctypes lays it out as the C compiler does on each ABI (the tests
compare the layout with the compiler's). Importing this module does not
load the library; :func:`lib` does, once.
"""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Optional

__all__ = [
    "ValueStruct",
    "ItemStruct",
    "ClockStruct",
    "PeerInfoStruct",
    "TRACE_FN",
    "SCAN_FN",
    "LIBRARY_NAME",
    "lib",
    "STRUCTS",
]

#: The loader's name of the library (its SONAME).
LIBRARY_NAME = "libdlt645api.so.2"

#: Reserved words at the end of each structure (DLT645API_RESERVED).
RESERVED = 8


class ValueStruct(ctypes.Structure):
    """``dlt645_value``."""

    _fields_ = [
        ("di", ctypes.c_uint32),
        ("name", ctypes.c_char_p),
        ("unit", ctypes.c_char_p),
        ("decimals", ctypes.c_int),
        ("kind", ctypes.c_int),
        ("number", ctypes.c_double),
        ("text", ctypes.c_char * 32),
        ("error", ctypes.c_int),
        ("meter_error", ctypes.c_int),
        ("sys_errno", ctypes.c_int),
        ("reserved", ctypes.c_uint32 * RESERVED),
    ]


class ItemStruct(ctypes.Structure):
    """``dlt645_item``."""

    _fields_ = [
        ("di", ctypes.c_uint32),
        ("name", ctypes.c_char_p),
        ("format", ctypes.c_char_p),
        ("unit", ctypes.c_char_p),
        ("bytes", ctypes.c_int),
        ("decimals", ctypes.c_int),
        ("is_signed", ctypes.c_int),
        ("kind", ctypes.c_int),
        ("reserved", ctypes.c_uint32 * RESERVED),
    ]


class ClockStruct(ctypes.Structure):
    """``dlt645_clock``."""

    _fields_ = [
        ("year", ctypes.c_int),
        ("month", ctypes.c_int),
        ("day", ctypes.c_int),
        ("weekday", ctypes.c_int),
        ("hour", ctypes.c_int),
        ("minute", ctypes.c_int),
        ("second", ctypes.c_int),
        ("read_at", ctypes.c_double),
        ("reserved", ctypes.c_uint32 * RESERVED),
    ]


class PeerInfoStruct(ctypes.Structure):
    """``dlt645_peer_info``."""

    _fields_ = [
        ("connected", ctypes.c_int),
        ("peer", ctypes.c_char * 64),
        ("since", ctypes.c_double),
        ("accepted", ctypes.c_ulong),
        ("refused", ctypes.c_ulong),
        ("refused_peer", ctypes.c_char * 64),
        ("not_allowed", ctypes.c_uint32),
        ("held_off", ctypes.c_uint32),
        ("takeovers", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32 * (RESERVED - 3)),
    ]


#: The structures by their C names, for the layout check.
STRUCTS = {
    "dlt645_value": ValueStruct,
    "dlt645_item": ItemStruct,
    "dlt645_clock": ClockStruct,
    "dlt645_peer_info": PeerInfoStruct,
}

TRACE_FN = ctypes.CFUNCTYPE(
    None, ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_ubyte), ctypes.c_size_t
)
SCAN_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p)

_c = ctypes
_ctx = _c.c_void_p
_int = _c.c_int
_str = _c.c_char_p

# name: (result, arguments)
_SIGNATURES = {
    "dlt645_strerror": (_str, [_int]),
    "dlt645_error_name": (_str, [_int]),
    "dlt645_meter_error_text": (_str, [_int]),
    "dlt645_describe": (_c.c_char_p, [_int, _int, _int, _c.c_char_p, _c.c_size_t]),
    "dlt645_edition_dictionary_size": (_c.c_size_t, [_int]),
    "dlt645_edition_dictionary_item": (_int, [_int, _c.c_size_t, _c.POINTER(ItemStruct)]),
    "dlt645_edition_lookup": (_int, [_int, _str, _c.POINTER(ItemStruct)]),
    "dlt645_edition_is_block": (_int, [_int, _c.c_uint32]),
    "dlt645_new": (_ctx, [_str]),
    "dlt645_free": (None, [_ctx]),
    "dlt645_set_baud": (_int, [_ctx, _int]),
    "dlt645_set_parity": (_int, [_ctx, _c.c_char]),
    "dlt645_set_rs485": (_int, [_ctx, _int, _int, _int]),
    "dlt645_set_timeouts": (_int, [_ctx, _int, _int, _int]),
    "dlt645_set_connect_timeout": (_int, [_ctx, _int]),
    "dlt645_set_preamble": (_int, [_ctx, _int]),
    "dlt645_set_trace": (_int, [_ctx, TRACE_FN, _c.c_void_p]),
    "dlt645_connect": (_int, [_ctx]),
    "dlt645_close": (_int, [_ctx]),
    "dlt645_is_connected": (_int, [_ctx]),
    "dlt645_errno": (_int, [_ctx]),
    "dlt645_meter_error": (_int, [_ctx]),
    "dlt645_read": (_int, [_ctx, _str, _c.c_uint32, _c.POINTER(ValueStruct), _c.c_size_t]),
    "dlt645_read_list": (
        _int,
        [_ctx, _str, _c.POINTER(_c.c_uint32), _c.c_size_t, _c.POINTER(ValueStruct)],
    ),
    "dlt645_read_address": (_int, [_ctx, _c.c_char_p, _c.c_size_t]),
    "dlt645_check_address": (_int, [_str]),
    "dlt645_scan": (_int, [_ctx, SCAN_FN, _c.c_void_p]),
    "dlt645_set_edition": (_int, [_ctx, _int]),
    "dlt645_get_edition": (_int, [_ctx]),
    "dlt645_set_pause": (_int, [_ctx, _int]),
    "dlt645_get_pause": (_int, [_ctx]),
    "dlt645_set_retries": (_int, [_ctx, _int]),
    "dlt645_get_retries": (_int, [_ctx]),
    "dlt645_read_clock": (_int, [_ctx, _str, _c.POINTER(ClockStruct)]),
    "dlt645_set_registration": (_int, [_ctx, _str]),
    "dlt645_set_heartbeat": (_int, [_ctx, _str]),
    "dlt645_wait_peer": (_int, [_ctx, _int]),
    "dlt645_peer": (_int, [_ctx, _c.POINTER(PeerInfoStruct)]),
    "dlt645_exchanges": (_c.c_uint64, [_ctx]),
    "dlt645_version": (_str, []),
    "dlt645_get_baud": (_int, [_ctx]),
    "dlt645_get_parity": (_c.c_char, [_ctx]),
    "dlt645_get_rs485": (_int, [_ctx, _c.POINTER(_int), _c.POINTER(_int)]),
    "dlt645_get_timeouts": (
        None,
        [_ctx, _c.POINTER(_int), _c.POINTER(_int), _c.POINTER(_int)],
    ),
    "dlt645_get_connect_timeout": (_int, [_ctx]),
    "dlt645_get_preamble": (_int, [_ctx]),
    "dlt645_get_registration": (_str, [_ctx]),
    "dlt645_get_heartbeat": (_str, [_ctx]),
}

_lock = threading.Lock()
_lib: Optional[ctypes.CDLL] = None


def library_path() -> str:
    """Where the library is loaded from: ``$DLT645_LIBRARY`` when set (a
    path, as for a build tree), else the loader's name
    ``libdlt645api.so.2`` (the installed library)."""
    return os.environ.get("DLT645_LIBRARY") or LIBRARY_NAME


def lib() -> ctypes.CDLL:
    """The library with every function's prototype, loaded on first use.

    Raises ImportError when it cannot be loaded or lacks a function this
    package needs (a library older than 2.0)."""
    global _lib
    with _lock:
        if _lib is not None:
            return _lib
        path = library_path()
        try:
            handle = ctypes.CDLL(path)
        except OSError as e:
            raise ImportError(
                f"dlt645: cannot load {path} ({e}); install libdlt645api2, or "
                "point DLT645_LIBRARY at the library"
            ) from e
        for name, (restype, argtypes) in _SIGNATURES.items():
            try:
                fn = getattr(handle, name)
            except AttributeError as e:
                raise ImportError(
                    f"dlt645: {path} has no {name}: it is older than version 2.0"
                ) from e
            fn.restype = restype
            fn.argtypes = argtypes
        _lib = handle
        return _lib
