# SPDX-License-Identifier: Apache-2.0
"""Wrong arguments are told in Python, naming the parameter and why, where
the library would only answer "argument"; nothing is sent (the line of
these cases is never connected)."""

from __future__ import annotations

import os

import pytest

import dlt645

METER = "000000123456"
ARG, UNKNOWN = dlt645.ErrorCode.ARG, dlt645.ErrorCode.UNKNOWN

pytestmark = pytest.mark.skipif(
    os.environ.get("DLT645_LAYOUT_ONLY") == "1",
    reason="the build's library does not run in this Python",
)


def opened(**settings):
    return lambda line: dlt645.open("tcp://127.0.0.1:1", connect=False, **settings)


def setting(name, value):
    return lambda line: setattr(line, name, value)


# (what is called on an unconnected line, the exception: TypeError or the
# ArgumentError's code, what its message says)
CASES = [
    # The address of every read.
    (lambda l: l.read("12", "voltage-a"), ARG,
     "address: 12 hexadecimal digits expected, got '12'"),
    (lambda l: l.read("00000012345G", "voltage-a"), ARG, "address: 12 hexadecimal digits expected"),
    (lambda l: l.read("0000001234AB", "voltage-a"), ARG,
     "address: each byte two decimal digits or AA"),
    (lambda l: l.read("999999999999", "voltage-a"), ARG, "address: the broadcast address"),
    (lambda l: l.read(123456, "voltage-a"), TypeError, "address: a str of 12 hexadecimal digits"),
    (lambda l: l.read_block("AAAAAAAAAAAB", 0x0201FF00), ARG, "address: each byte"),
    (lambda l: l.read_many("1", ["voltage-a"]), ARG, "address: 12 hexadecimal digits expected"),
    (lambda l: l.read_clock(b"000000123456"), TypeError, "address: a str"),
    # What is read.
    (lambda l: l.read(METER, True), TypeError, "item: a name, hexadecimal digits"),
    (lambda l: l.read(METER, 2.5), TypeError, "item: a name"),
    (lambda l: l.read(METER, -1), ARG, "item: 0x0 to 0xFFFFFFFF, got -1"),
    (lambda l: l.read(METER, 1 << 32), ARG, "item: 0x0 to 0xFFFFFFFF, got 4294967296"),
    (lambda l: l.read(METER, "voltage-z"), UNKNOWN,
     "item: 'voltage-z' is not in the 2007 dictionary"),
    (lambda l: l.read(METER, 0x0201FF00), ARG, "item: 0201FF00 is a block: use read_block()"),
    (lambda l: l.read_block(METER, "voltage"), ARG, "item: a block is 8 hexadecimal digits"),
    (lambda l: l.read_many(METER, "voltage-a"), TypeError, "items: a list of identifiers"),
    (lambda l: l.read_many(METER, ["voltage-a", -5]), ARG, "items[1]: 0x0 to 0xFFFFFFFF, got -5"),
    (lambda l: l.read_many(METER, ["voltage-a", None]), TypeError, "items[1]: a name"),
    # Waits and callbacks.
    (lambda l: l.wait_peer(-1), ARG, "timeout: 0 to 3600 s, got -1"),
    (lambda l: l.wait_peer("1"), TypeError, "timeout: a number of seconds, not '1'"),
    (lambda l: l.scan(5), TypeError, "progress: a function progress(event, address) or None"),
    (setting("trace", "print"), TypeError, "trace: a function fn(sent, frame) or None"),
    # Settings, as open takes them and as properties.
    (opened(baud=5), ARG, "baud: one of 1200, 2400, 4800, 9600, 19200, 38400, 57600, "
                          "115200, 230400, 460800, got 5"),
    (opened(baud=1234), ARG, "baud: one of 1200"),
    (opened(baud="9600"), TypeError, "baud: an integer"),
    (opened(baud=9600.0), TypeError, "baud: an integer"),
    (opened(parity="e"), ARG, "parity: 'E', 'O' or 'N', got 'e'"),
    (opened(parity=69), TypeError, "parity: 'E', 'O' or 'N', not 69"),
    (opened(timeout=0), ARG, "timeout: 0.001 to 60 s, got 0"),
    (opened(timeout=float("nan")), ARG, "timeout: 0.001 to 60 s, got nan"),
    (opened(timeout="0.5"), TypeError, "timeout: a number of seconds"),
    (opened(byte_gap=61), ARG, "byte_gap: 0.001 to 60 s, got 61"),
    (opened(timeout=0.5, exchange_timeout=0.1), ARG,
     "exchange_timeout: no shorter than timeout and byte_gap (0.5 s), got 0.1"),
    (opened(connect_timeout=-1), ARG, "connect_timeout: 0.001 to 60 s, got -1"),
    (opened(edition=2001), ARG, "edition: 1997 or 2007, got 2001"),
    (opened(edition="2007"), TypeError, "edition: 1997 or 2007"),
    (setting("edition", 1998), ARG, "edition: 1997 or 2007, got 1998"),
    (opened(pause=11), ARG, "pause: 0 to 10 s, got 11"),
    (setting("pause", -0.5), ARG, "pause: 0 to 10 s, got -0.5"),
    (opened(retries=9), ARG, "retries: 0 to 5, got 9"),
    (opened(retries=1.5), TypeError, "retries: an integer, not 1.5"),
    (setting("retries", -1), ARG, "retries: 0 to 5, got -1"),
    (opened(rs485=(0.1,)), TypeError, "rs485: True, False or (delay before, delay after)"),
    (opened(rs485="yes"), TypeError, "rs485: True, False or"),
    (opened(rs485=(0, 2)), ARG, "rs485 delay after: 0 to 1 s, got 2"),
    (opened(preamble=5), ARG, "preamble: 0 to 4, got 5"),
    (opened(registration="x" * 65), ARG, "registration: at most 64 bytes, got 65"),
    (opened(registration=5), TypeError, "registration: a str or bytes"),
    (opened(heartbeat="a\0b"), ARG, "heartbeat: no NUL character"),
    (opened(trace="print"), TypeError, "trace: a function"),
    (lambda l: dlt645.open(""), ARG, "device: a serial device, tcp://HOST:PORT"),
    (lambda l: dlt645.open(5), TypeError, "device: a str or path"),
    # The dictionary.
    (lambda l: dlt645.lookup(True), TypeError, "name: a name, hexadecimal digits"),
    (lambda l: dlt645.lookup(0x10000, edition=1997), ARG, "name: 0x0 to 0xFFFF, got 65536"),
    (lambda l: dlt645.lookup("voltage-z"), UNKNOWN,
     "name: 'voltage-z' is not in the 2007 dictionary"),
    (lambda l: dlt645.lookup("voltage-a", edition=1996), ARG, "edition: 1997 or 2007, got 1996"),
    (lambda l: dlt645.dictionary(2001), ARG, "edition: 1997 or 2007, got 2001"),
    (lambda l: dlt645.is_block("0201FF00"), TypeError, "di: an integer"),
    (lambda l: dlt645.is_block(-1), ARG, "di: 0x0 to 0xFFFFFFFF, got -1"),
    (lambda l: dlt645.check_address(None), TypeError, "address: a str"),
]


@pytest.fixture
def line():
    with dlt645.open("tcp://127.0.0.1:1", connect=False) as line:
        yield line


@pytest.mark.parametrize("call,expected,message", CASES, ids=[c[2] for c in CASES])
def test_a_wrong_argument_is_named_with_the_reason(line, call, expected, message):
    kind = TypeError if expected is TypeError else dlt645.ArgumentError
    with pytest.raises(kind) as e:
        call(line)
    assert message in str(e.value)
    if expected is TypeError:
        return
    err = e.value
    # Still the library's Error it was before, with its code and name.
    assert isinstance(err, dlt645.Error) and isinstance(err, ValueError)
    assert err.code == expected
    assert err.name == dlt645._ffi.lib().dlt645_error_name(expected).decode()
    assert err.parameter == message.split(":")[0]
    assert str(err) == err.description


# The library's setters at Python's copies of their bounds: each bound taken,
# one beyond refused; so the two never disagree on what a call may take.
BOUNDS = [
    ("dlt645_set_timeouts first byte", lambda lib, c, v: lib.dlt645_set_timeouts(c, v, 1, 60000),
     dlt645._TIMEOUT_MS),
    ("dlt645_set_timeouts byte gap", lambda lib, c, v: lib.dlt645_set_timeouts(c, 1, v, 60000),
     dlt645._TIMEOUT_MS),
    ("dlt645_set_connect_timeout", lambda lib, c, v: lib.dlt645_set_connect_timeout(c, v),
     dlt645._TIMEOUT_MS),
    # -1 below the pause's bound is DLT645_PAUSE_AUTO (Python's None).
    ("dlt645_set_pause", lambda lib, c, v: lib.dlt645_set_pause(c, -2 if v == -1 else v),
     dlt645._PAUSE_MS),
    ("dlt645_set_retries", lambda lib, c, v: lib.dlt645_set_retries(c, v), dlt645._RETRIES),
    ("dlt645_set_preamble", lambda lib, c, v: lib.dlt645_set_preamble(c, v), dlt645._PREAMBLE),
    ("dlt645_set_rs485 delay", lambda lib, c, v: lib.dlt645_set_rs485(c, 1, v, v),
     dlt645._RS485_DELAY_MS),
]


@pytest.mark.parametrize("setter,bounds", [(b[1], b[2]) for b in BOUNDS],
                         ids=[b[0] for b in BOUNDS])
def test_the_bounds_are_the_librarys(setter, bounds):
    lib = dlt645._ffi.lib()
    ctx = lib.dlt645_new(b"tcp://127.0.0.1:1")
    try:
        lo, hi = bounds
        assert setter(lib, ctx, lo) == dlt645.ErrorCode.OK
        assert setter(lib, ctx, hi) == dlt645.ErrorCode.OK
        assert setter(lib, ctx, lo - 1) == ARG
        assert setter(lib, ctx, hi + 1) == ARG
    finally:
        lib.dlt645_free(ctx)


def test_the_bauds_and_addresses_are_the_librarys():
    lib = dlt645._ffi.lib()
    ctx = lib.dlt645_new(b"/dev/null")
    try:
        for baud in range(300, 921601, 300):
            ok = lib.dlt645_set_baud(ctx, baud) == dlt645.ErrorCode.OK
            assert ok == (baud in dlt645._BAUDS), baud
    finally:
        lib.dlt645_free(ctx)
    for address in ["000000123456", "AAAAAAAAAAAA", "aaaaaaaaaa56", "999999999999",
                    "0000001234AB", "00000012345G", "12", "0000001234A5", "99999999999A"]:
        try:
            dlt645._address(address)
            taken = True
        except dlt645.ArgumentError:
            taken = False
        assert taken == (lib.dlt645_check_address(address.encode()) == dlt645.ErrorCode.OK), address
