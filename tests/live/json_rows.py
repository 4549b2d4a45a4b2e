"""Reads the JSON of `grebe stats --format json` from standard input with
Python's own parser and prints it as lines a C++ test compares: strings as
the hex of their UTF-8 bytes (which also fails on anything not Unicode)."""
import json
import sys

d = json.load(sys.stdin)
print("P", d["pid"], d["program"].encode("utf-8").hex(), d["backend"], d["total_bytes"], d["hwm_bytes"])
for t in d["types"]:
    print("R", t["registry"], t["libid"], t["handle"].encode("utf-8").hex(), t["type_index"],
          t["type"].encode("utf-8").hex(), t["live_blocks"], t["peak_blocks"], t["live_bytes"],
          t["peak_bytes"])
