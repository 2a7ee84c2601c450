# SPDX-License-Identifier: Apache-2.0
"""Read DL/T 645 electricity meters (2007 and 1997 editions) from Python.

A thin layer over the C library libdlt645api.so.2 (through ctypes, so no
compiler is needed)::

    import dlt645

    with dlt645.open("/dev/ttyUSB0", baud=2400, timeout=0.5) as line:
        v = line.read("000000123456", "voltage-a")
        print(v.name, v.value, v.unit)          # voltage-a 231.4 V
        for v in line.read_many("000000123456", ["energy-forward", "frequency"]):
            print(v if v.ok else f"{v.name}: {v.error}")

Numbers come as :class:`decimal.Decimal` with exactly the meter's digits
(``Decimal("231.4")``, ``Decimal("-0.500")``); ``float(v.value)`` where a
float is wanted. Dates come as :class:`datetime.date`, times of day as
:class:`datetime.time`, digit strings (addresses, meter numbers) as
:class:`str`, and a maximum demand as its number with the time it was
reached in :attr:`Value.time`.

The library is ``$DLT645_LIBRARY`` when that is set (a build tree), else
``libdlt645api.so.2`` as the loader finds it.
"""

from __future__ import annotations

import collections.abc
import ctypes
import datetime
import enum
import math
import numbers
import operator
import os
import re
import threading
from dataclasses import dataclass
from decimal import Decimal
from typing import Callable, Iterable, List, Optional, Tuple, Union

from . import _ffi

__all__ = [
    "open",
    "Line",
    "Value",
    "Item",
    "Clock",
    "PeerInfo",
    "Error",
    "ArgumentError",
    "ErrorCode",
    "Edition",
    "Kind",
    "lookup",
    "dictionary",
    "is_block",
    "check_address",
    "WILDCARD",
]

__version__ = "0.1.0"  # the project's version (checked by tests/package_test.sh)

#: The address every meter answers: for a line with one meter.
WILDCARD = "AAAAAAAAAAAA"


class ErrorCode(enum.IntEnum):
    """The library's error codes (``enum dlt645_error``)."""

    OK = 0
    ARG = -1
    TIMEOUT = -2
    GAP = -3
    BOUND = -4
    CHECKSUM = -5
    FRAME = -6
    ABNORMAL = -7
    HANGUP = -8
    IO = -9
    NOTBCD = -10
    NOTCONN = -11
    UNKNOWN = -12
    RS485 = -13
    VALUE = -14
    NOTOURS = -15
    NOHOST = -16
    PORT = -17
    ABSENT = -18
    SILENT = -19
    NOPEER = -20


class Edition(enum.IntEnum):
    """The edition of the protocol a line reads in."""

    E1997 = 1997
    E2007 = 2007


class Kind(enum.IntEnum):
    """What a value is (``enum dlt645_kind``)."""

    NUMBER = 0
    TEXT = 1
    DEMAND = 2


def _code(code: int) -> Union[ErrorCode, int]:
    try:
        return ErrorCode(code)
    except ValueError:
        return code


def _text(p: Optional[bytes]) -> str:
    return p.decode("utf-8", "replace") if p else ""


class Error(Exception):
    """A failure of the library, with its code.

    ``code`` is the number (an :class:`ErrorCode` where it is a known one),
    ``name`` the library's short stable name ("timeout", "abnormal", ...),
    ``description`` its whole sentence (with the meter's error byte for
    ``abnormal``, the system's text for ``io``), which is also ``str(e)``.
    ``meter_error`` is the meter's error byte of an abnormal reply, and
    ``errno`` the system's error number of an I/O error (else 0).
    """

    code: Union[ErrorCode, int]
    name: str
    description: str
    meter_error: int
    errno: int

    def __init__(self, code: int, meter_error: int = 0, errno: int = 0) -> None:
        lib = _ffi.lib()
        buf = ctypes.create_string_buffer(256)
        lib.dlt645_describe(code, meter_error, errno, buf, len(buf))
        self.code = _code(code)
        self.name = _text(lib.dlt645_error_name(code))
        self.description = _text(buf.value)
        self.meter_error = meter_error if code == ErrorCode.ABNORMAL else 0
        self.errno = errno if code == ErrorCode.IO else 0
        super().__init__(self.description)

    def __repr__(self) -> str:
        return f"dlt645.Error({self.name!r}, code={int(self.code)}, {self.description!r})"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Error):
            return NotImplemented
        return (int(self.code), self.meter_error, self.errno) == (
            int(other.code),
            other.meter_error,
            other.errno,
        )

    def __hash__(self) -> int:
        return hash((int(self.code), self.meter_error, self.errno))


def _check(code: int, meter_error: int = 0, errno: int = 0) -> int:
    if code < 0:
        raise Error(code, meter_error, errno)
    return code


# The library's names of the codes an argument gets (dlt645_error_name),
# here so that a wrong argument is told without loading the library.
_ARGUMENT_CODE_NAMES = {ErrorCode.ARG: "argument", ErrorCode.UNKNOWN: "unknown"}


class ArgumentError(Error, ValueError):
    """An argument refused before the library is called, where the library
    would only answer ``argument`` (or ``unknown`` for a name the
    dictionary does not hold): ``parameter`` names it, and the message
    says why ("address: 12 hexadecimal digits expected, got '12'"). Both
    an :class:`Error` (``code`` ARG or UNKNOWN) and a :class:`ValueError`.
    A wrong type is a :class:`TypeError` instead."""

    parameter: str

    def __init__(self, parameter: str, reason: str, code: int = ErrorCode.ARG) -> None:
        self.parameter = parameter
        self.code = ErrorCode(code)
        self.name = _ARGUMENT_CODE_NAMES[self.code]
        self.description = f"{parameter}: {reason}"
        self.meter_error = 0
        self.errno = 0
        Exception.__init__(self, self.description)


def _integer(value: object, what: str, lo: int, hi: int, hex_: bool = False) -> int:
    """value as an int in lo..hi; TypeError or ArgumentError naming `what`."""
    if isinstance(value, bool):
        raise TypeError(f"{what}: an integer, not {value!r}")
    try:
        n = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{what}: an integer, not {value!r}") from None
    if not lo <= n <= hi:
        bounds = f"0x{lo:X} to 0x{hi:X}" if hex_ else f"{lo} to {hi}"
        raise ArgumentError(what, f"{bounds}, got {value!r}")
    return n


def _text_arg(value: object, what: str, limit: int) -> bytes:
    """A text setting (str or bytes) as the library takes it: at most
    `limit` bytes, no NUL (C would end it there)."""
    if isinstance(value, str):
        raw = value.encode()
    elif isinstance(value, (bytes, bytearray)):
        raw = bytes(value)
    else:
        raise TypeError(f"{what}: a str or bytes, not {value!r}")
    if b"\0" in raw:
        raise ArgumentError(what, f"no NUL character, got {value!r}")
    if len(raw) > limit:
        raise ArgumentError(what, f"at most {limit} bytes, got {len(raw)}")
    return raw


_ADDRESS = re.compile(r"[0-9A-Fa-f]{12}")
_ADDRESS_BYTE = re.compile(r"[0-9]{2}|[Aa]{2}")


def _address(address: object, what: str = "address") -> bytes:
    """A meter's address as a read takes it (the library's rules, told)."""
    if not isinstance(address, str):
        raise TypeError(f"{what}: a str of 12 hexadecimal digits, not {address!r}")
    if not _ADDRESS.fullmatch(address):
        raise ArgumentError(what, f"12 hexadecimal digits expected, got {address!r}")
    pairs = [address[i : i + 2] for i in range(0, 12, 2)]
    if not all(_ADDRESS_BYTE.fullmatch(b) for b in pairs):
        raise ArgumentError(
            what, f"each byte two decimal digits or AA (any meter), got {address!r}"
        )
    if address == "999999999999":
        raise ArgumentError(what, "the broadcast address 999999999999 is answered by no meter")
    return address.encode()


@dataclass(frozen=True)
class Item:
    """An identifier of the dictionary of one edition."""

    di: int
    name: str
    format: str
    unit: str
    bytes: int
    decimals: int
    signed: bool
    kind: Kind

    @classmethod
    def _from(cls, s: _ffi.ItemStruct) -> "Item":
        return cls(
            di=s.di,
            name=_text(s.name),
            format=_text(s.format),
            unit=_text(s.unit),
            bytes=s.bytes,
            decimals=s.decimals,
            signed=bool(s.is_signed),
            kind=Kind(s.kind),
        )


ValueType = Union[Decimal, datetime.date, datetime.time, str, None]

_DATE = re.compile(r"(\d{4})-(\d{2})-(\d{2})")
_TIME = re.compile(r"(\d{2}):(\d{2}):(\d{2})")
_DEMAND_TIME = re.compile(r"(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2})")


@dataclass(frozen=True)
class Value:
    """One value read from a meter, or why it could not be read.

    ``value`` is a :class:`~decimal.Decimal` for numbers and demand (the
    meter's digits exactly), a :class:`datetime.date` for a date, a
    :class:`datetime.time` for a time of day, a :class:`str` for a digit
    string (an address, a meter number) and for a 1997 time of the year
    ("12-21 18:45"); ``None`` when the value could not be read (``error``
    says why) or, for a 1997 time of the year, when none is recorded.
    ``time`` is when a maximum demand was reached (``None`` when the meter
    has none recorded; its value is then 0). ``weekday`` is the weekday the
    meter keeps with a date (0 is Sunday), which meters do not always keep
    in step with the date. ``text`` is the library's text of the value.
    """

    di: int
    name: str
    unit: str
    value: ValueType
    time: Optional[datetime.datetime] = None
    error: Optional[Error] = None
    kind: Kind = Kind.NUMBER
    decimals: int = 0
    text: str = ""
    weekday: Optional[int] = None

    @property
    def ok(self) -> bool:
        """True when the value was read."""
        return self.error is None

    def __str__(self) -> str:
        if self.error is not None:
            return f"{self.name or f'{self.di:08X}'} error: {self.error}"
        parts = [self.name, self.text if self.kind != Kind.DEMAND else str(self.value)]
        if self.unit:
            parts.append(self.unit)
        if self.kind == Kind.DEMAND and self.text:
            parts.append(self.text)
        return " ".join(parts)

    @classmethod
    def _from(cls, s: _ffi.ValueStruct) -> "Value":
        kind = _kind(s.kind)
        base = dict(
            di=s.di,
            name=_text(s.name),
            unit=_text(s.unit),
            kind=kind,
            decimals=s.decimals,
        )
        if s.error != ErrorCode.OK:
            return cls(value=None, error=Error(s.error, s.meter_error, s.sys_errno), **base)
        text = _text(s.text)
        if kind == Kind.NUMBER:
            return cls(value=Decimal(text), text=text, **base)
        if kind == Kind.DEMAND:
            value = Decimal(f"{s.number:.{s.decimals}f}")
            m = _DEMAND_TIME.fullmatch(text)
            when = datetime.datetime(*map(int, m.groups())) if m else None
            return cls(value=value, time=when, text=text, **base)
        m = _DATE.fullmatch(text)
        if m:
            date = datetime.date(*map(int, m.groups()))
            return cls(value=date, text=text, weekday=int(s.number), **base)
        m = _TIME.fullmatch(text)
        if m:
            return cls(value=datetime.time(*map(int, m.groups())), text=text, **base)
        return cls(value=text or None, text=text, **base)


def _kind(k: int) -> Kind:
    try:
        return Kind(k)
    except ValueError:
        return Kind.TEXT


@dataclass(frozen=True)
class Clock:
    """A meter's clock: its local date and time (naive), the weekday it
    keeps (0 is Sunday), and when it was read (seconds since the epoch: the
    meter's clock stood between ``when`` and one second later then)."""

    when: datetime.datetime
    weekday: int
    read_at: float


@dataclass(frozen=True)
class PeerInfo:
    """The state of a listen:// line: whether a DTU's connection is the
    line, its address ("192.0.2.7:40112"; that of the last one after it
    has gone), since when (seconds since the epoch), how many connections
    became the line and how many were refused for their registration (and
    the address of the last one refused), counted from the last connect."""

    connected: bool
    peer: str
    since: float
    accepted: int
    refused: int
    refused_peer: str


def _edition(edition: object, what: str = "edition") -> int:
    if isinstance(edition, bool) or not isinstance(edition, int):
        raise TypeError(f"{what}: 1997 or 2007 (an int or dlt645.Edition), not {edition!r}")
    if edition not in (Edition.E1997, Edition.E2007):
        raise ArgumentError(what, f"1997 or 2007, got {edition!r}")
    return int(edition)


def _lookup(name: object, edition: int, what: str) -> Item:
    if isinstance(name, bool) or not isinstance(name, (str, int)):
        raise TypeError(
            f"{what}: a name, hexadecimal digits or an identifier (int), not {name!r}"
        )
    if isinstance(name, int):
        digits = 4 if edition == Edition.E1997 else 8
        _integer(name, what, 0, 16**digits - 1, hex_=True)
        text = f"{name:0{digits}X}"
    else:
        text = name
    if "\0" in text:
        raise ArgumentError(what, f"no NUL character, got {name!r}")
    out = _ffi.ItemStruct()
    if _ffi.lib().dlt645_edition_lookup(edition, text.encode(), ctypes.byref(out)) < 0:
        raise ArgumentError(
            what, f"{name!r} is not in the {edition} dictionary", ErrorCode.UNKNOWN
        )
    return Item._from(out)


def lookup(name: Union[str, int], edition: Union[int, Edition] = Edition.E2007) -> Item:
    """The dictionary entry of a name ("voltage-b"), a name of the
    compatibility library ("voltage"), hexadecimal digits ("02010200"; 4
    in 1997) or an identifier (0x02010200). Raises :class:`ArgumentError`
    (``unknown``) for one the dictionary does not hold."""
    return _lookup(name, _edition(edition), "name")


def dictionary(edition: Union[int, Edition] = Edition.E2007) -> List[Item]:
    """Every identifier the library decodes in an edition, in order."""
    lib = _ffi.lib()
    ed = _edition(edition)
    n = lib.dlt645_edition_dictionary_size(ed)
    items = []
    out = _ffi.ItemStruct()
    for i in range(n):
        _check(lib.dlt645_edition_dictionary_item(ed, i, ctypes.byref(out)))
        items.append(Item._from(out))
    return items


def is_block(di: int, edition: Union[int, Edition] = Edition.E2007) -> bool:
    """Whether an identifier reads a family of values in one exchange
    (0x0201FF00: voltages A, B and C)."""
    ed = _edition(edition)
    return bool(_ffi.lib().dlt645_edition_is_block(ed, _integer(di, "di", 0, 0xFFFFFFFF, True)))


def check_address(address: str) -> bool:
    """Whether a read may go to this address: 12 hexadecimal digits, each
    byte decimal or AA, not the broadcast 999999999999."""
    if not isinstance(address, str):
        raise TypeError(f"address: a str of 12 hexadecimal digits, not {address!r}")
    if "\0" in address:
        return False
    return _ffi.lib().dlt645_check_address(address.encode()) == ErrorCode.OK


def _ms(seconds: object, what: str, lo_ms: int, hi_ms: int) -> int:
    """Seconds as the library's ms, in lo_ms..hi_ms once rounded."""
    if isinstance(seconds, bool) or not isinstance(seconds, numbers.Real):
        raise TypeError(f"{what}: a number of seconds, not {seconds!r}")
    ms = round(float(seconds) * 1000) if math.isfinite(seconds) else None
    if ms is None or not lo_ms <= ms <= hi_ms:
        raise ArgumentError(what, f"{lo_ms / 1000:g} to {hi_ms / 1000:g} s, got {seconds!r}")
    return int(ms)


# The library's bounds (dlt645api.h), told in Python in the terms of the
# call instead of a bare "argument".
_BAUDS = (1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800)
_PARITIES = ("E", "O", "N")
_TIMEOUT_MS = (1, 60000)
_PAUSE_MS = (0, 10000)
_RS485_DELAY_MS = (0, 1000)
_WAIT_PEER_MS = (0, 3600000)
_RETRIES = (0, 5)
_PREAMBLE = (0, 4)
_PEER_TEXT_BYTES = 64


def _baud(baud: object) -> int:
    if isinstance(baud, bool) or not isinstance(baud, numbers.Integral):
        raise TypeError(f"baud: an integer (bit/s), not {baud!r}")
    if baud not in _BAUDS:
        raise ArgumentError("baud", f"one of {', '.join(map(str, _BAUDS))}, got {baud!r}")
    return int(baud)


def _parity(parity: object) -> bytes:
    if not isinstance(parity, str):
        raise TypeError(f"parity: 'E', 'O' or 'N', not {parity!r}")
    if parity not in _PARITIES:
        raise ArgumentError("parity", f"'E', 'O' or 'N', got {parity!r}")
    return parity.encode()


def _device(device: object) -> bytes:
    try:
        raw = os.fsencode(device)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(
            f"device: a str or path (/dev/ttyUSB0, tcp://HOST:PORT, listen://HOST:PORT), "
            f"not {device!r}"
        ) from None
    if not raw:
        raise ArgumentError(
            "device", "a serial device, tcp://HOST:PORT or listen://HOST:PORT, got ''"
        )
    if b"\0" in raw:
        raise ArgumentError("device", f"no NUL character, got {device!r}")
    return raw


def _callable(fn: object, what: str, shape: str) -> None:
    if fn is not None and not callable(fn):
        raise TypeError(f"{what}: a function {shape} or None, not {fn!r}")


TraceFn = Callable[[bool, bytes], None]
Rs485 = Union[bool, Tuple[float, float]]

_DEFAULT_FIRST_BYTE_MS = 500
_DEFAULT_GAP_MS = 500
# DLT645_BOUND_AUTO: each exchange's bound counted from the reply it
# awaits (the library's default).
_BOUND_AUTO = 0


class Line:
    """A line to meters: a serial device ("/dev/ttyUSB0"), a serial server
    over TCP ("tcp://10.0.0.7:4001") or a DTU that dials in
    ("listen://0.0.0.0:9000"). Made by :func:`open`.

    One thread at a time uses a line's context; calls from several threads
    wait for each other. Close it (or use it as a context manager) to free
    the descriptor.
    """

    def __init__(
        self,
        device: str,
        *,
        baud: Optional[int] = None,
        parity: Optional[str] = None,
        timeout: Optional[float] = None,
        byte_gap: Optional[float] = None,
        exchange_timeout: Optional[float] = None,
        connect_timeout: Optional[float] = None,
        edition: Union[int, Edition, None] = None,
        pause: Optional[float] = None,
        retries: Optional[int] = None,
        rs485: Optional[Rs485] = None,
        preamble: Optional[int] = None,
        registration: Optional[str] = None,
        heartbeat: Optional[str] = None,
        trace: Optional[TraceFn] = None,
        connect: bool = True,
    ) -> None:
        lib = _ffi.lib()
        self._lib = lib
        self._lock = threading.RLock()
        self._device = device
        self._trace_fn: Optional[TraceFn] = None
        self._trace_c = None
        self._trace_exc: Optional[BaseException] = None
        self._ctx: Optional[int] = None
        ctx = lib.dlt645_new(_device(device))
        if not ctx:
            raise Error(ErrorCode.ARG)
        self._ctx = ctx
        try:
            if baud is not None:
                _check(lib.dlt645_set_baud(ctx, _baud(baud)))
            if parity is not None:
                _check(lib.dlt645_set_parity(ctx, _parity(parity)))
            if (timeout, byte_gap, exchange_timeout) != (None, None, None):
                first = _DEFAULT_FIRST_BYTE_MS
                if timeout is not None:
                    first = _ms(timeout, "timeout", *_TIMEOUT_MS)
                gap = _DEFAULT_GAP_MS
                if byte_gap is not None:
                    gap = _ms(byte_gap, "byte_gap", *_TIMEOUT_MS)
                if exchange_timeout is None:
                    # The library's own: a fixed bound would cut a slow
                    # reply whose every byte keeps within the gap.
                    bound = _BOUND_AUTO
                else:
                    bound = _ms(exchange_timeout, "exchange_timeout", *_TIMEOUT_MS)
                    if bound < max(first, gap):
                        raise ArgumentError(
                            "exchange_timeout",
                            f"no shorter than timeout and byte_gap ({max(first, gap) / 1000:g} s),"
                            f" got {exchange_timeout!r}",
                        )
                _check(lib.dlt645_set_timeouts(ctx, first, gap, bound))
            if connect_timeout is not None:
                ms = _ms(connect_timeout, "connect_timeout", *_TIMEOUT_MS)
                _check(lib.dlt645_set_connect_timeout(ctx, ms))
            if edition is not None:
                self.edition = edition  # type: ignore[assignment]
            if pause is not None:
                self.pause = pause
            if retries is not None:
                self.retries = retries
            if rs485 is not None:
                self.set_rs485(rs485)
            if preamble is not None:
                _check(lib.dlt645_set_preamble(ctx, _integer(preamble, "preamble", *_PREAMBLE)))
            if registration is not None:
                raw = _text_arg(registration, "registration", _PEER_TEXT_BYTES)
                _check(lib.dlt645_set_registration(ctx, raw))
            if heartbeat is not None:
                raw = _text_arg(heartbeat, "heartbeat", _PEER_TEXT_BYTES)
                _check(lib.dlt645_set_heartbeat(ctx, raw))
            if trace is not None:
                self.trace = trace
            if connect:
                self.connect()
        except BaseException:
            self.close()
            raise

    # -- the context ------------------------------------------------------

    def _c(self) -> int:
        if self._ctx is None:
            raise ValueError("dlt645: the line is closed")
        return self._ctx

    def _fail(self, code: int) -> Error:
        ctx = self._c()
        return Error(code, self._lib.dlt645_meter_error(ctx), self._lib.dlt645_errno(ctx))

    def _call(self, fn: Callable[..., int], *args: object) -> int:
        """fn(ctx, *args) under the lock; a negative result raised as
        Error, an exception of the trace callback raised after the call."""
        with self._lock:
            ctx = self._c()
            self._trace_exc = None
            rc = fn(ctx, *args)
            exc, self._trace_exc = self._trace_exc, None
            if exc is not None:
                raise exc
            if rc < 0:
                raise self._fail(rc)
            return rc

    @property
    def device(self) -> str:
        """The device text the line was opened with."""
        return self._device

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has freed the context."""
        return self._ctx is None

    @property
    def connected(self) -> bool:
        """Whether the line is open (False after a hang-up until
        :meth:`connect`)."""
        with self._lock:
            return self._ctx is not None and bool(self._lib.dlt645_is_connected(self._ctx))

    def connect(self) -> None:
        """Opens the line with the settings made (again, if it was open):
        after a hang-up, reads fail with ``not-connected`` until this."""
        self._call(self._lib.dlt645_connect)

    def close(self) -> None:
        """Closes the line and frees the context; a closed line cannot be
        used again. Closing twice is allowed."""
        with self._lock:
            if self._ctx is not None:
                self._lib.dlt645_free(self._ctx)
                self._ctx = None
            self._trace_c = None
            self._trace_fn = None

    def __enter__(self) -> "Line":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self) -> str:
        state = "closed" if self.closed else ("connected" if self.connected else "not connected")
        return f"<dlt645.Line {self._device!r} {state}>"

    # -- settings ---------------------------------------------------------

    @property
    def edition(self) -> Edition:
        """The edition the line's requests and identifiers are in (2007 by
        default); set it before each meter's reads on a mixed bus."""
        with self._lock:
            return Edition(self._lib.dlt645_get_edition(self._c()))

    @edition.setter
    def edition(self, edition: Union[int, Edition]) -> None:
        self._call(self._lib.dlt645_set_edition, _edition(edition))

    @property
    def pause(self) -> Optional[float]:
        """Seconds of quiet before each request, or None for the library's
        choice (none in 2007, 0.1 s in 1997)."""
        with self._lock:
            ms = self._lib.dlt645_get_pause(self._c())
        return None if ms < 0 else ms / 1000

    @pause.setter
    def pause(self, seconds: Optional[float]) -> None:
        ms = -1 if seconds is None else _ms(seconds, "pause", *_PAUSE_MS)
        self._call(self._lib.dlt645_set_pause, ms)

    @property
    def retries(self) -> int:
        """How often a request that drew no reply is sent again (0 to 5,
        default 1)."""
        with self._lock:
            return int(self._lib.dlt645_get_retries(self._c()))

    @retries.setter
    def retries(self, count: int) -> None:
        self._call(self._lib.dlt645_set_retries, _integer(count, "retries", *_RETRIES))

    def set_rs485(self, rs485: Rs485) -> None:
        """Kernel RS-485 mode, taken at the next :meth:`connect`: True,
        False, or (delay before, delay after sending) in seconds."""
        if isinstance(rs485, bool):
            args = (1 if rs485 else 0, 0, 0)
        elif isinstance(rs485, (tuple, list)) and len(rs485) == 2:
            before, after = rs485
            args = (
                1,
                _ms(before, "rs485 delay before", *_RS485_DELAY_MS),
                _ms(after, "rs485 delay after", *_RS485_DELAY_MS),
            )
        else:
            raise TypeError(
                f"rs485: True, False or (delay before, delay after) in seconds, not {rs485!r}"
            )
        self._call(self._lib.dlt645_set_rs485, *args)

    @property
    def trace(self) -> Optional[TraceFn]:
        """A function called with every frame sent (``sent`` True) and
        received, as ``fn(sent, frame)``, during the calls; None for none.
        An exception it raises is raised by the call after it ends."""
        return self._trace_fn

    @trace.setter
    def trace(self, fn: Optional[TraceFn]) -> None:
        _callable(fn, "trace", "fn(sent, frame)")
        with self._lock:
            ctx = self._c()
            if fn is None:
                self._lib.dlt645_set_trace(ctx, _ffi.TRACE_FN(), None)
                self._trace_c = None
                self._trace_fn = None
                return

            def hook(_user: object, sent: int, frame: object, length: int) -> None:
                if self._trace_exc is not None:
                    return
                try:
                    fn(bool(sent), ctypes.string_at(frame, length))
                except BaseException as e:  # raised by _call after the C call
                    self._trace_exc = e

            c_hook = _ffi.TRACE_FN(hook)
            self._lib.dlt645_set_trace(ctx, c_hook, None)
            self._trace_c = c_hook
            self._trace_fn = fn

    @property
    def exchanges(self) -> int:
        """Requests this line has sent since it was made."""
        with self._lock:
            return int(self._lib.dlt645_exchanges(self._c()))

    # -- reading ----------------------------------------------------------

    def _di(self, item: object, what: str = "item") -> int:
        if isinstance(item, Item):
            return item.di
        if isinstance(item, bool) or not isinstance(item, (str, int)):
            raise TypeError(
                f"{what}: a name, hexadecimal digits, an identifier (int) or an Item, not {item!r}"
            )
        if isinstance(item, int):
            return _integer(item, what, 0, 0xFFFFFFFF, hex_=True)
        return _lookup(item, int(self.edition), what).di

    def read(self, address: str, item: Union[str, int, Item]) -> Value:
        """Reads one identifier of one meter: by name ("voltage-a"), by
        hexadecimal digits ("02010100") or by number (0x02010100).

        Raises :class:`Error` when it cannot be read (no reply, the meter
        refused, a value that is not decimal, ...). For a block (FF in the
        identifier) use :meth:`read_block`."""
        with self._lock:
            raw = _address(address)
            di = self._di(item)
            if is_block(di, self.edition):
                raise ArgumentError("item", f"{di:08X} is a block: use read_block()")
            out = _ffi.ValueStruct()
            self._call(self._lib.dlt645_read, raw, di, ctypes.byref(out), 1)
            return Value._from(out)

    def read_block(self, address: str, item: Union[str, int, Item]) -> List[Value]:
        """Reads a block (0x0201FF00 or "0201FF00": voltages A, B and C) in one exchange:
        every member, each with its own error (a member the reply lacked,
        digits that are not decimal). Raises :class:`Error` when the block
        cannot be read at all."""
        with self._lock:
            raw = _address(address)
            di = self._block(item)
            out = (_ffi.ValueStruct * 64)()
            n = self._call(self._lib.dlt645_read, raw, di, out, len(out))
            if n > len(out):  # more members than room: read with room for all
                out = (_ffi.ValueStruct * n)()
                n = self._call(self._lib.dlt645_read, raw, di, out, len(out))
            return [Value._from(out[i]) for i in range(min(n, len(out)))]

    def _block(self, item: object) -> int:
        """A block's identifier: blocks are no names of the dictionary, so
        a text is its hexadecimal digits."""
        if isinstance(item, str):
            digits = 4 if self.edition == Edition.E1997 else 8
            if not re.fullmatch(f"[0-9A-Fa-f]{{{digits}}}", item):
                raise ArgumentError(
                    "item", f"a block is {digits} hexadecimal digits or an int, got {item!r}"
                )
            return int(item, 16)
        return self._di(item)

    def read_many(self, address: str, items: Iterable[Union[str, int, Item]]) -> List[Value]:
        """Reads several identifiers of one meter with as few exchanges as
        the meter allows (members of a block in one). Returns a value for
        each, in order; one that could not be read carries its error
        instead of raising (a name the dictionary does not hold too, with
        ``unknown``). Raises :class:`Error` only for a bad address (an
        :class:`ArgumentError`), an identifier out of range (also, or
        :class:`TypeError` for one of the wrong type) or a line that is
        not connected."""
        if isinstance(items, (str, bytes)) or not isinstance(items, collections.abc.Iterable):
            raise TypeError(f"items: a list of identifiers, not {items!r}")
        with self._lock:
            raw = _address(address)
            wanted = list(items)
            # A name the dictionary lacks is not asked (nor any stand-in).
            looked: List[Union[int, Error]] = []
            for i, item in enumerate(wanted):
                try:
                    looked.append(self._di(item, f"items[{i}]"))
                except ArgumentError as e:
                    if e.code != ErrorCode.UNKNOWN:
                        raise
                    looked.append(e)
            dis = [x for x in looked if isinstance(x, int)]
            n = len(dis)
            out = (_ffi.ValueStruct * max(n, 1))()
            arr = (ctypes.c_uint32 * max(n, 1))(*dis)
            self._call(self._lib.dlt645_read_list, raw, arr, n, out)
            read = iter(range(n))
            values = []
            for item, x in zip(wanted, looked):
                if isinstance(x, Error):
                    values.append(Value(di=0, name=str(item), unit="", value=None, error=x))
                else:
                    values.append(Value._from(out[next(read)]))
            return values

    def address(self) -> str:
        """The address of the one meter on the line (12 digits)."""
        buf = ctypes.create_string_buffer(13)
        self._call(self._lib.dlt645_read_address, buf, len(buf))
        return buf.value.decode()

    def scan(self, progress: Optional[Callable[[str, str], None]] = None) -> List[str]:
        """Finds every meter on a multi-drop line; returns their addresses.
        ``progress(event, address)`` hears "probe", "collision", "found" and
        "gave-up" (a range where every address drew replies that were not
        one meter's: the scan then fails with the error "collision") as
        they happen."""
        _callable(progress, "progress", "progress(event, address)")
        found: List[str] = []
        events = {0: "probe", 1: "collision", 2: "found", 3: "gave-up"}
        errors: List[BaseException] = []

        def hook(_user: object, event: int, address: bytes) -> None:
            text = address.decode()
            if event == 2:
                found.append(text)
            if progress is not None and not errors:
                try:
                    progress(events.get(event, str(event)), text)
                except BaseException as e:
                    errors.append(e)

        c_hook = _ffi.SCAN_FN(hook)
        self._call(self._lib.dlt645_scan, c_hook, None)
        if errors:
            raise errors[0]
        return found

    def read_clock(self, address: str) -> Clock:
        """Reads a meter's date and time."""
        raw = _address(address)
        out = _ffi.ClockStruct()
        self._call(self._lib.dlt645_read_clock, raw, ctypes.byref(out))
        when = datetime.datetime(out.year, out.month, out.day, out.hour, out.minute, out.second)
        return Clock(when=when, weekday=out.weekday, read_at=out.read_at)

    def peer(self) -> PeerInfo:
        """listen:// lines: the DTU's connection as last seen."""
        out = _ffi.PeerInfoStruct()
        self._call(self._lib.dlt645_peer, ctypes.byref(out))
        return PeerInfo(
            connected=bool(out.connected),
            peer=_text(out.peer),
            since=out.since,
            accepted=out.accepted,
            refused=out.refused,
            refused_peer=_text(out.refused_peer),
        )

    def wait_peer(self, timeout: float) -> bool:
        """listen:// lines: waits up to ``timeout`` seconds for a DTU's
        connection; True when there is one."""
        try:
            self._call(self._lib.dlt645_wait_peer, _ms(timeout, "timeout", *_WAIT_PEER_MS))
        except Error as e:
            if e.code == ErrorCode.TIMEOUT:
                return False
            raise
        return True


def open(device: str, **settings: object) -> Line:  # noqa: A001 - as io.open
    """Opens a line to meters and connects it; see :class:`Line` for the
    settings (``baud``, ``parity``, ``timeout`` (seconds to the first byte
    of a reply), ``byte_gap``, ``exchange_timeout``, ``connect_timeout``,
    ``edition``, ``pause``, ``retries``, ``rs485``, ``preamble``,
    ``registration``, ``heartbeat``, ``trace``, ``connect``). Raises
    :class:`Error` when the line cannot be opened, and before anything is
    opened :class:`TypeError` or :class:`ArgumentError` for a setting of
    the wrong type or out of range, naming it."""
    return Line(device, **settings)  # type: ignore[arg-type]
