#!/usr/bin/env python3
"""Writes the seed corpus: real reply frames, each behind the selector byte
that the fuzz targets read first (item and requested address)."""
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

for target in ("reply", "item"):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
