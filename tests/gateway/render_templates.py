#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Renders Home Assistant MQTT templates the way Home Assistant does for a
received message: `value` the payload, `value_json` the payload parsed when
it is JSON, the result stripped. Undefined names and keys are errors here
(Home Assistant renders them as an empty text), so a template that reaches
for a value the message lacks fails instead of giving "".

usage: render_templates.py CASES OUT
  CASES  a JSON list of {"template": TEXT, "payload": TEXT}
  OUT    written: a JSON list, per case the rendered text or
         {"error": TEXT}
"""
import json
import sys

import jinja2


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    env = jinja2.Environment(undefined=jinja2.StrictUndefined)
    # Home Assistant's tojson: plain compact JSON, not HTML-escaped.
    env.filters["tojson"] = lambda v: json.dumps(v, separators=(",", ":"))
    out = []
    for case in cases:
        variables = {"value": case["payload"]}
        try:
            variables["value_json"] = json.loads(case["payload"])
        except ValueError:
            pass
        try:
            out.append(env.from_string(case["template"]).render(variables).strip())
        except jinja2.TemplateError as e:
            out.append({"error": str(e)})
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump(out, f)


if __name__ == "__main__":
    main()
