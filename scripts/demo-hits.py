#!/usr/bin/env python3
"""Prints the development server's analytics record (GET /_dev/hits, JSON on standard input)
as a table, one hit a line: when it arrived, the event, its category, the client id and the
property it was sent to. Used by scripts/run-demo.sh."""
import json
import sys


def main():
    try:
        hits = json.load(sys.stdin)
    except ValueError as error:
        print(f"  (the collector's record could not be read: {error})")
        return 1
    if not isinstance(hits, list) or not hits:
        print("  (none)")
        return 0
    columns = ("#", "received", "event", "category", "client id", "property", "hit")
    rows = []
    for number, hit in enumerate(hits, 1):
        fields = {}
        for pair in hit.get("params", []):
            if isinstance(pair, list) and len(pair) == 2:
                fields.setdefault(pair[0], pair[1])
        received = str(hit.get("received", ""))
        rows.append((str(number), received[11:19] or received, fields.get("ea", ""),
                     fields.get("ec", ""), fields.get("cid", ""), fields.get("tid", ""),
                     fields.get("t", "")))
    widths = [max(len(row[i]) for row in rows + [columns]) for i in range(len(columns))]
    for row in [columns] + rows:
        print("  " + "  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip())
    return 0


if __name__ == "__main__":
    sys.exit(main())
