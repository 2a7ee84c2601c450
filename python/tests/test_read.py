# SPDX-License-Identifier: Apache-2.0
"""dlt645 against the simulator: values of every kind as Python types,
errors, list reads, settings."""

from __future__ import annotations

import datetime
import errno
import os
import socket
import threading
from decimal import Decimal

import pytest

import dlt645

METER = "000000123456"

pytestmark = pytest.mark.skipif(
    os.environ.get("DLT645_LAYOUT_ONLY") == "1",
    reason="the build's library does not run in this Python",
)


def value_cases():
    # (edition, --set NAME=VALUE, what is read, value, time)
    d = datetime
    return [
        (2007, "voltage-a=231.4", "voltage-a", Decimal("231.4"), None),
        # Trailing zeros and the sign are the meter's digits.
        (2007, "current-a=-0.500", "current-a", Decimal("-0.500"), None),
        (2007, "energy-forward=12345.60", 0x00010000, Decimal("12345.60"), None),
        (2007, "power-factor-total=0.998", "power-factor-total", Decimal("0.998"), None),
        (2007, "date=2026-02-28", "date", d.date(2026, 2, 28), None),
        (2007, "time=23:59:07", "time", d.time(23, 59, 7), None),
        (2007, "meter-number=001122334455", "meter-number", "001122334455", None),
        (2007, "max-demand-forward=12.3456 2026-12-21 01:02", "max-demand-forward",
         Decimal("12.3456"), d.datetime(2026, 12, 21, 1, 2)),
        # None recorded: 0 and no time.
        (2007, "max-demand-forward=0", "max-demand-forward", Decimal("0.0000"), None),
        (1997, "voltage-a=231", "voltage-a", Decimal("231"), None),
        (1997, "max-demand-forward=1.2345", "max-demand-forward", Decimal("1.2345"), None),
        (1997, "max-demand-forward-time=12-21 18:45", "max-demand-forward-time",
         "12-21 18:45", None),
        (1997, "max-demand-forward-time=00000000", "max-demand-forward-time", None, None),
    ]


@pytest.mark.parametrize("edition,setting,item,value,when", value_cases())
def test_values_come_as_python_types(sim, edition, setting, item, value, when):
    option = "--raw" if setting.endswith("=00000000") else "--set"
    device = sim("-a", f"{METER}/{edition}", option, setting)
    with dlt645.open(device, edition=edition) as line:
        v = line.read(METER, item)
    assert v.ok and v.error is None
    assert v.value == value and type(v.value) is type(value)
    if isinstance(value, Decimal):
        # Exactly the digits: 231.4 is not 231.40000000000001.
        assert str(v.value) == str(value)
    assert v.time == when
    assert v.name == (item if isinstance(item, str) else "energy-forward")


def test_value_carries_its_dictionary_entry(sim):
    device = sim("-a", METER, "--set", "phase-angle-a=120.5", "--set", "date=2026-12-21")
    with dlt645.open(device) as line:
        angle = line.read(METER, 0x02070100)
        date = line.read(METER, "date")
    assert (angle.di, angle.name, angle.unit, angle.decimals) == (0x02070100, "phase-angle-a", "°", 1)
    assert str(angle) == "phase-angle-a 120.5 °"
    # The weekday as the meter keeps it (the simulator's from the date).
    assert date.weekday == 1 and date.value.isoweekday() % 7 == 1


def free_port() -> int:
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.mark.parametrize(
    "sim_args,item,name,code",
    [
        (["--silent", "voltage-b"], "voltage-b", "timeout", dlt645.ErrorCode.TIMEOUT),
        (["--fault", "abnormal"], "voltage-a", "abnormal", dlt645.ErrorCode.ABNORMAL),
        (["--raw", "voltage-a=A5F0"], "voltage-a", "not-bcd", dlt645.ErrorCode.NOTBCD),
        (["--raw", "date=26023001"], "date", "bad-date", dlt645.ErrorCode.VALUE),
        ([], "no-such-thing", "unknown", dlt645.ErrorCode.UNKNOWN),
        ([], 0x0201FF00, None, None),  # a block: read_block's
    ],
)
def test_read_raises_the_librarys_error(sim, sim_args, item, name, code):
    device = sim("-a", METER, *sim_args)
    with dlt645.open(device, timeout=0.2, retries=0) as line:
        if code is None:
            with pytest.raises(ValueError, match="read_block"):
                line.read(METER, item)
            return
        with pytest.raises(dlt645.Error) as e:
            line.read(METER, item)
    err = e.value
    assert (err.name, err.code) == (name, code)
    assert isinstance(err.code, dlt645.ErrorCode)
    assert str(err) == err.description and err.description
    if code == dlt645.ErrorCode.ABNORMAL:
        assert err.meter_error != 0
        assert f"error byte 0x{err.meter_error:02X}" in err.description


def test_bad_address_and_refused_connection(sim):
    with dlt645.open(sim("-a", METER)) as line:
        for address in ["999999999999", "12345", "00000012345G"]:
            with pytest.raises(dlt645.Error) as e:
                line.read(address, "voltage-a")
            assert e.value.name == "argument"
    with pytest.raises(dlt645.Error) as e:
        dlt645.open(f"tcp://127.0.0.1:{free_port()}")
    assert (e.value.name, e.value.errno) == ("io", errno.ECONNREFUSED)
    assert "refused" in e.value.description.lower()


def test_settings_out_of_range_are_refused_before_anything_is_opened():
    for settings in [dict(baud=1234), dict(parity="X"), dict(retries=9),
                     dict(timeout=0), dict(edition=2001), dict(pause=11)]:
        with pytest.raises(dlt645.Error) as e:
            dlt645.open("tcp://127.0.0.1:1", connect=False, **settings)
        assert e.value.name == "argument", settings


def test_settings_read_back():
    with dlt645.open("tcp://127.0.0.1:1", connect=False) as line:
        assert (line.edition, line.pause, line.retries) == (2007, None, 1)
        line.edition = 1997
        line.pause = 0.25
        line.retries = 3
        assert (line.edition, line.pause, line.retries) == (dlt645.Edition.E1997, 0.25, 3)
        line.pause = None
        assert line.pause is None and not line.connected
    assert line.closed
    with pytest.raises(ValueError, match="closed"):
        line.read(METER, "voltage-a")


def test_read_many_each_value_with_its_own_error(sim):
    device = sim("-a", METER, "--set", "voltage-a=230.1", "--set", "voltage-b=220",
                 "--set", "voltage-c=229.9",
                 "--set", "frequency=50.01", "--silent", "current-a")
    with dlt645.open(device, timeout=0.2) as line:
        before = line.exchanges
        values = line.read_many(METER, ["voltage-a", 0x02010200, "voltage-c", "nonsense",
                                        "frequency"])
        # The three voltages in one block exchange, the frequency in one.
        assert line.exchanges - before == 2
        assert [v.value for v in values] == [Decimal("230.1"), Decimal("220.0"),
                                             Decimal("229.9"), None, Decimal("50.01")]
        assert values[3].error.name == "unknown" and values[3].name == "nonsense"
        silent = line.read_many(METER, ["current-a", "voltage-a"])
    assert silent[0].error.name == "timeout" and not silent[0].ok
    assert silent[1].ok


def test_a_slow_lawful_reply_is_not_cut_when_only_the_waits_are_set(sim):
    # At 80 bit/s the request takes the line 2.8 s, the reply 3 s more, each
    # byte well within the byte gap: longer than a fixed bound of the
    # first-byte timeout and a gap (5 s). Setting those two leaves the bound
    # counted for each exchange, as the library's default is.
    device = sim("-a", METER, "--set", "voltage-a=230.1", "--baud", "80")
    with dlt645.open(device, timeout=4.0, byte_gap=1.0, retries=0) as line:
        value = line.read(METER, "voltage-a")
    assert value.ok, value.error
    assert value.value == Decimal("230.1")


def test_read_block(sim):
    device = sim("-a", METER, "--set", "voltage-b=231.0")
    with dlt645.open(device) as line:
        values = line.read_block(METER, 0x0201FF00)
    assert [v.name for v in values] == ["voltage-a", "voltage-b", "voltage-c"]
    assert values[1].value == Decimal("231.0")


def test_address_of_the_one_meter(sim):
    for edition in (2007, 1997):
        with dlt645.open(sim("-a", f"{METER}/{edition}"), edition=edition) as line:
            assert line.address() == METER


def test_trace_sees_the_frames_and_its_exception_is_raised(sim):
    frames = []
    with dlt645.open(sim("-a", METER), trace=lambda sent, f: frames.append((sent, f))) as line:
        line.read(METER, "voltage-a")
        assert [sent for sent, _ in frames] == [True, False]
        assert frames[0][1].lstrip(b"\xfe")[:1] == b"\x68"

        def broken(sent, frame):
            raise RuntimeError("from the trace")

        line.trace = broken
        with pytest.raises(RuntimeError, match="from the trace"):
            line.read(METER, "voltage-a")
        line.trace = None
        assert line.read(METER, "voltage-a").ok


def test_one_line_from_several_threads(sim):
    device = sim("-a", METER, "--set", "voltage-a=231.4")
    results = []
    with dlt645.open(device) as line:
        def reader():
            for _ in range(20):
                results.append(line.read(METER, "voltage-a").value)

        threads = [threading.Thread(target=reader) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
    assert results == [Decimal("231.4")] * 60


def test_a_dtu_that_dials_in(sim):
    port = free_port()
    with dlt645.open(f"listen://127.0.0.1:{port}", registration="DTU-7") as line:
        assert not line.wait_peer(0)
        sim("-a", METER, "--connect", f"127.0.0.1:{port}", "--registration", "DTU-7",
            "--set", "voltage-a=230.0")
        assert line.wait_peer(30)
        assert line.read(METER, "voltage-a").value == Decimal("230.0")
        info = line.peer()
    assert info.connected and info.peer.startswith("127.0.0.1:")
    assert (info.accepted, info.refused) == (1, 0) and info.since > 0


def test_dictionary_and_lookup():
    items = dlt645.dictionary()
    assert len(items) > 300
    v = dlt645.lookup("voltage-a")
    assert (v.di, v.format, v.unit, v.bytes, v.decimals) == (0x02010100, "XXX.X", "V", 2, 1)
    assert dlt645.lookup("voltage") == v == dlt645.lookup(0x02010100) == dlt645.lookup("02010100")
    old = dlt645.lookup("voltage-a", edition=1997)
    assert (old.di, old.format) == (0xB611, "XXX")
    assert dlt645.is_block(0x0201FF00) and not dlt645.is_block(0x02010100)
    assert dlt645.check_address("AAAAAAAAAA56") and not dlt645.check_address("999999999999")
    with pytest.raises(dlt645.Error) as e:
        dlt645.lookup("voltage-z")
    assert e.value.code == dlt645.ErrorCode.UNKNOWN


def test_clock_and_scan(sim):
    device = sim("-a", METER, "--clock-offset", "3600")
    events = []
    with dlt645.open(device) as line:
        clock = line.read_clock(METER)
        found = line.scan(lambda event, address: events.append((event, address)))
    # The simulated meter runs an hour ahead of local time.
    ahead = clock.when - datetime.datetime.fromtimestamp(clock.read_at)
    assert abs(ahead - datetime.timedelta(hours=1)) < datetime.timedelta(seconds=5)
    assert clock.weekday == (clock.when.isoweekday() % 7)
    assert found == [METER]
    assert events[0] == ("probe", "AAAAAAAAAAAA") and events[-1] == ("found", METER)
