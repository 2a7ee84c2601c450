#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the seed corpus: real frames, each behind the bytes that the fuzz
targets read first (for the reader's targets the item and the requested
address, for the parser's the whole question)."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
ITEMS = {1: (0, 0, 0, 0), 2: (0, 1, 2, 2), 3: (0, 1, 1, 2), 4: (0, 1, 3, 2),
         5: (0, 1, 6, 2), 6: (2, 0, 0x80, 2), 7: (0, 1, 4, 2)}
METER = (0x01, 0, 0, 0, 0, 0)


def frame(addr, control, data, preamble=4, sum_delta=0):
    body = [0x68, *addr, 0x68, control, len(data), *((b + 0x33) & 0xFF for b in data)]
    return bytes([0xFE] * preamble + body + [(sum(body) + sum_delta) & 0xFF, 0x16])


def reply(item, value, **kw):
    return frame(METER, 0x91, [*ITEMS[item], *value], **kw)


def selector(item, mode=0):
    return bytes([(item - 1) | (mode << 3)])


SEEDS = {
    "energy": selector(1) + reply(1, [0x23, 0x54, 0x01, 0x00]),
    "current": selector(2) + reply(2, [0x45, 0x23, 0x01]),
    "voltage": selector(3) + reply(3, [0x20, 0x21]),
    "power-negative": selector(4) + reply(4, [0x00, 0x50, 0x82]),
    "power-factor": selector(5, 1) + reply(5, [0x56, 0x09]),
    "frequency": selector(6, 1) + reply(6, [0x00, 0x50], preamble=0),
    "reactive": selector(7, 2) + frame((0x56, 0x34, 0x12, 0, 0, 0), 0x91,
                                       [*ITEMS[7], 0x34, 0x12, 0x00]),
    "stale-first": selector(3) + reply(2, [0, 0, 5]) + reply(3, [0x00, 0x23]),
    "noise-first": selector(3) + bytes([0x00, 0x11, 0x55]) + reply(3, [0x00, 0x23]),
    "abnormal": selector(3) + frame(METER, 0xD1, [0x02]),
    "bad-sum": selector(3) + reply(3, [0x00, 0x23], sum_delta=1),
    "cut": selector(1) + reply(1, [0x11, 0x22, 0x33, 0x44])[:-3],
    "not-bcd": selector(6) + reply(6, [0x3A, 0x01]),
    "no-value": selector(2) + reply(2, []),
}

# The parser target: meter 000000123456, voltage A (02010100) or the
# forward energy block (0001FF00).
METER_P = (0x56, 0x34, 0x12, 0, 0, 0)
OTHER_P = (0x57, 0x34, 0x12, 0, 0, 0)
ALL = (0xAA,) * 6
VOLTAGE_A = (0x00, 0x01, 0x01, 0x02)
FORWARD_BLOCK = (0x00, 0xFF, 0x01, 0x00)


def question(function=0x11, match=True, has_di=True, addr=0, max200=False,
             block=False, min_len=4, by_byte=False, hunt=False, whole=False,
             di2=False):
    """The two bytes fuzz_parser.cpp reads first: the question, whether it
    hunts on after a false start, and the pieces the input is fed in (a
    byte, pieces of random sizes, all at once)."""
    b0 = ({0x11: 0, 0x12: 1, 0x13: 2}[function] | match << 2 | has_di << 3 |
          addr << 4 | max200 << 6 | block << 7)
    pieces = 0 if by_byte else 2 if whole else 1
    return bytes([b0, min_len | hunt << 4 | di2 << 5 | pieces << 6])


def voltage(addr=METER_P, control=0x91, **kw):
    return frame(addr, control, [*VOLTAGE_A, 0x00, 0x23], **kw)


READ_ADDRESS = frame(ALL, 0x13, [])
ECHO = frame(METER_P, 0x11, list(VOLTAGE_A))
PARSER_SEEDS = {
    "normal": question() + voltage(),
    "by-byte": question(by_byte=True) + voltage(preamble=0),
    "echo-then-reply": question() + ECHO + voltage(),
    "follow-up": question() + voltage(control=0xB1),
    "read-follow-up": question(0x12, min_len=5) +
                      frame(METER_P, 0xB2, [*VOLTAGE_A, 0x00, 0x23, 0x02]) +
                      frame(METER_P, 0x92, [*VOLTAGE_A, 0x01, 0x23, 0x03]),
    "abnormal": question() + frame(METER_P, 0xD1, [0x02]),
    "abnormal-other-address": question() + frame(OTHER_P, 0xD1, [0x02]) +
                              voltage(),
    "abnormal-wildcard": question(addr=1) + frame(OTHER_P, 0xD1, [0x02]),
    "other-address": question(addr=2) + voltage(OTHER_P) + voltage(),
    "stale-first": question() +
                   frame(METER_P, 0x91, [0x00, 0x01, 0x02, 0x02, 0, 0, 5]) +
                   voltage(),
    "function-mismatch": question() + voltage(control=0x93) + voltage(),
    "function-ignored": question(match=False) + voltage(control=0x93),
    "read-address": question(0x13, has_di=False, addr=1, min_len=6) +
                    READ_ADDRESS +
                    frame(METER_P, 0x93, list(METER_P), preamble=2),
    "block": question(block=True, max200=True, min_len=4) +
             frame(METER_P, 0x91, [*FORWARD_BLOCK] +
                   [0x67, 0x45, 0x23, 0x01] * 5),
    "two-replies": question() + voltage() + voltage(),
    "two-byte-identifier": question(di2=True, min_len=2, hunt=True) +
                           frame(METER_P, 0x91, [0x00, 0x01, 0x00, 0x23]),
    "bad-sum-then-reply": question() + voltage(sum_delta=1) + voltage(),
    "second-start": question() + bytes([0x68, *METER_P, 0x69, 0x91]) +
                    voltage(),
    "short-data": question(min_len=6) + frame(METER_P, 0x91, [0x00, 0x01]),
    "long-data": question() +
                 frame(METER_P, 0x91, [*VOLTAGE_A] + [0x00] * 113),
    "wake-ups": question() + bytes([0xFE] * 5 + [0x00] + [0xFE] * 4) +
                voltage(),
    # Hunting on: a good reply behind false starts.
    "hunt-stray-68": question(hunt=True) + bytes([0x68]) + voltage(),
    "hunt-heartbeat": question(hunt=True, whole=True) + b"heartbeat" +
                      voltage(),
    "hunt-bad-sum": question(hunt=True) + voltage(sum_delta=1) + voltage(),
    "hunt-bad-end": question(hunt=True, by_byte=True) +
                    voltage()[:-1] + bytes([0x17]) + voltage(),
    "hunt-swallowed": question(hunt=True, whole=True) +
                      bytes([0x68, *METER_P, 0x68, 0x91, 0x40]) + voltage(),
    "hunt-wake-ups": question(hunt=True) + bytes([0xFE] * 12) + voltage(),
    "hunt-collided": question(addr=1, hunt=True) +
                     bytes(a & b for a, b in zip(voltage(),
                                                 voltage(OTHER_P))),
}



# The exchange machine's target: the line and the limits, then the line's
# bytes in chunks, each behind a byte with its delay (3 ms steps) and
# length (1 + 4 n bytes).
def line(hunt=True, speed=0, discard=False, quiet=False, hang_up=False,
         write=0, first_byte=4, gap=4):
    return bytes([hunt | speed << 1 | discard << 3 | quiet << 4 |
                  hang_up << 5 | write << 6, first_byte | gap << 4])


def chunks(data, delay=1, most=61):
    out = b""
    while data:
        n = min(len(data), most)
        n = 1 + (n - 1) // 4 * 4
        out += bytes([delay | (n - 1) // 4 << 4]) + data[:n]
        data = data[n:]
    return out


EXCHANGE_SEEDS = {
    "reply": line() + chunks(voltage()),
    "reply-late": line(first_byte=15) + chunks(voltage(), delay=15),
    "trickle-9600": line(speed=1) + chunks(voltage(), delay=1, most=1),
    "pieces-2400": line(speed=2, gap=8) + chunks(voltage(), delay=4, most=5),
    "junk-then-reply": line() + chunks(bytes([0x68, 0x00, 0x11]) +
                                       voltage(sum_delta=1) + voltage()),
    "settle-noise": line(quiet=True, discard=True) +
                    chunks(b"\x00\x11", delay=0) + chunks(voltage(), delay=5),
    "cut-frame": line(hang_up=True) +
                 chunks(voltage(OTHER_P)[:13] + bytes([0x30]) + voltage()),
    "not-hunting-bad-sum": line(hunt=False) +
                           chunks(voltage(sum_delta=1) + voltage()),
    "others": line() + chunks(voltage(OTHER_P)),
    "hang-up-mid-frame": line(hang_up=True) + chunks(voltage()[:12]),
    "slow-write": line(write=2) + chunks(voltage(), delay=15),
    "slow-drain": line(write=3, discard=True) + chunks(voltage()),
}

for name, data in EXCHANGE_SEEDS.items():
    folder = os.path.join(HERE, "corpus", "exchange")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)

for name, data in PARSER_SEEDS.items():
    folder = os.path.join(HERE, "corpus", "parser")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)

for target in ("reply", "item"):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)

# The API target: a selector (bits 0-1 the call: read, block read, list
# read, clock; bit 2 the 1997 edition; bit 3 one retry; bit 4 the wildcard
# address; bits 5-7 the chunk size), the identifier DI0 first, a count
# (bits 0-2 the count less one; bit 3 the call started and stepped; bits
# 4-7 the setter called first between its steps, in fuzz_api's order),
# then each request's answer as a length byte and its bytes.
METER_A = (0x01, 0, 0, 0, 0, 0)
SETTER_TRACE = 7
SETTER_EDITION = 8


def api(call, di, count=1, e1997=False, retry=False, wild=False, chunk=7,
        answers=(), started=False, setter=0):
    sel = call | e1997 << 2 | retry << 3 | wild << 4 | chunk << 5
    head = bytes([sel, di & 0xFF, di >> 8 & 0xFF, di >> 16 & 0xFF,
                  di >> 24 & 0xFF, count - 1 | started << 3 | setter << 4])
    return head + b"".join(bytes([len(a)]) + a for a in answers)


def di_bytes(di, n=4):
    return [di >> (8 * i) & 0xFF for i in range(n)]


def meter(control, di, value, n=4, **kw):
    return frame(METER_A, control, [*di_bytes(di, n), *value], **kw)


API_SEEDS = {
    "single": api(0, 0x02010100, answers=[meter(0x91, 0x02010100,
                                                [0x00, 0x23])]),
    "block": api(1, 0x02010100, count=3,
                 answers=[meter(0x91, 0x020101FF,
                                [0x00, 0x23, 0x10, 0x23, 0x20, 0x23])]),
    "block-short": api(1, 0x02010100, count=2,
                       answers=[meter(0x91, 0x020101FF,
                                      [0x00, 0x23, 0x10, 0x23, 0x20, 0x23])]),
    "follow-up": api(1, 0x02010100, count=3, chunk=2,
                     answers=[meter(0xB1, 0x020101FF, [0x00, 0x23]),
                              meter(0x92, 0x020101FF,
                                    [0x10, 0x23, 0x20, 0x23, 0x01])]),
    "abnormal": api(0, 0x02010100, answers=[frame(METER_A, 0xD1, [0x02])]),
    "noise-then-reply": api(0, 0x02010100, chunk=0, answers=[
        bytes([0x00, 0x68, 0x55]) + meter(0x91, 0x02010100, [0x00, 0x23])]),
    "bad-sum": api(0, 0x02010100, retry=True, answers=[
        meter(0x91, 0x02010100, [0x00, 0x23], sum_delta=1)]),
    "other-meter": api(0, 0x02010100, wild=False, answers=[
        frame((0x02, 0, 0, 0, 0, 0), 0x91, [*di_bytes(0x02010100),
                                             0x00, 0x23])]),
    "list-block": api(2, 0x02010100, count=3, answers=[
        meter(0x91, 0x020101FF, [0x00, 0x23, 0x10, 0x23, 0x20, 0x23])]),
    "list-fallback": api(2, 0x02010100, count=2, answers=[
        frame(METER_A, 0xD1, [0x02]),
        meter(0x91, 0x02010100, [0x00, 0x23]),
        meter(0x91, 0x02010200, [0x10, 0x23])]),
    "list-silence": api(2, 0x02010100, count=3, retry=True, answers=[
        b"", b"", meter(0x91, 0x02010300, [0x20, 0x23])]),
    "clock": api(3, 0, answers=[
        meter(0x91, 0x04000101, [0x01, 0x21, 0x12, 0x26]),
        meter(0x91, 0x04000102, [0x03, 0x02, 0x01])]),
    "clock-1997": api(3, 0, e1997=True, answers=[
        meter(0x81, 0xC010, [0x01, 0x21, 0x12, 0x26], n=2),
        meter(0x81, 0xC011, [0x03, 0x02, 0x01], n=2)]),
    "single-1997": api(0, 0xB611, e1997=True, wild=True, answers=[
        meter(0x81, 0xB611, [0x30, 0x02], n=2)]),
    "block-1997": api(1, 0xB611, count=3, e1997=True, answers=[
        meter(0x81, 0xB61F, [0x30, 0x02, 0x31, 0x02, 0x32, 0x02], n=2)]),
    # Started, a setter between the steps: the trace cleared while a reply
    # comes, the edition changed while single reads are still to come.
    "started-trace": api(0, 0x02010100, started=True, setter=SETTER_TRACE,
                         chunk=0, answers=[meter(0x91, 0x02010100,
                                                 [0x00, 0x23])]),
    "started-list-edition": api(2, 0x02010100, count=2, started=True,
                                setter=SETTER_EDITION, answers=[
        frame(METER_A, 0xD1, [0x02]),
        meter(0x91, 0x02010100, [0x00, 0x23]),
        meter(0x91, 0x02010200, [0x10, 0x23])]),
}

folder = os.path.join(HERE, "corpus", "api")
os.makedirs(folder, exist_ok=True)
for name, data in API_SEEDS.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# The HTTP parser's target: a byte for the chunk size (1 + its low 6 bits)
# and the bound on a head (128 << its top 2 bits), then the bytes a client
# sends.
def http(text, chunk=64, bound=1):
    return bytes([(chunk - 1) | bound << 6]) + text.encode()


HTTP_SEEDS = {
    "get": http("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9645\r\n\r\n"),
    "head-query": http("HEAD /metrics?debug=1 HTTP/1.0\r\n\r\n"),
    "pipelined": http("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n\r\n"
                      "GET /status.json HTTP/1.1\r\nHost: [::1]:9645\r\n"
                      "Connection: close\r\n\r\n", chunk=7),
    "absolute": http("GET http://gw.example.net/metrics HTTP/1.1\r\n"
                     "Host: evil.example\r\n\r\n"),
    "rebinding": http("GET /status.json HTTP/1.1\r\nHost: evil.example:9645"
                      "\r\nUser-Agent: x\r\n\r\n"),
    "two-hosts": http("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Host: evil.example\r\n\r\n"),
    "keep-alive-1.0": http("GET /metrics HTTP/1.0\nConnection: Keep-Alive\n\n"),
    "body": http("POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
                 "GET / HTTP/1.1\r\n\r\n"),
    "version": http("GET /metrics HTTP/2.0\r\n\r\n"),
    "too-large": http("GET /metrics HTTP/1.1\r\nX-Big: " + "a" * 200 +
                      "\r\n\r\n", chunk=33, bound=0),
    "trickled": http("GET /metrics HTTP/1.1\r\nX-Slow: abc", chunk=1),
    "no-colon": http("GET / HTTP/1.1\r\nbroken\r\n\r\n"),
}

folder = os.path.join(HERE, "corpus", "http")
os.makedirs(folder, exist_ok=True)
for name, data in HTTP_SEEDS.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
