#!/usr/bin/env python3
"""Reads the journal's csv export with Python's csv module and compares it with journal rows.

usage: journal_csv.py CSV_FILE JOURNAL_FILE

JOURNAL_FILE holds {"battles": [...]} as the interface's /api/battles answers. The export must
open with a UTF-8 byte order mark, end every record with CR LF, have the journal row's keys as
its header, and one record per row in the journal's order, where a text field is the text itself,
an empty field is null, and any other field reads back as JSON to the row's value.

Prints the first difference and exits 1, or prints "rows N" and exits 0.
"""

import csv
import io
import json
import sys


def fail(message):
    print(message)
    sys.exit(1)


def main():
    csv_file, journal_file = sys.argv[1], sys.argv[2]
    with open(csv_file, "rb") as f:
        raw = f.read()
    with open(journal_file, encoding="utf-8") as f:
        journal = json.load(f)["battles"]

    if not raw.startswith(b"\xef\xbb\xbf"):
        fail("no byte order mark")
    text = raw.decode("utf-8-sig")
    if not text.endswith("\r\n"):
        fail("last record does not end with CR LF")
    records = list(csv.reader(io.StringIO(text, newline=""), strict=True))
    if not records:
        fail("no header")
    header, rows = records[0], records[1:]
    if journal and header != list(journal[0].keys()):
        fail("header %r differs from the journal's keys %r" % (header, list(journal[0].keys())))
    if len(rows) != len(journal):
        fail("%d records for %d journal rows" % (len(rows), len(journal)))
    for number, (record, row) in enumerate(zip(rows, journal), start=2):
        if len(record) != len(header):
            fail("record %d has %d fields for %d keys" % (number, len(record), len(header)))
        for key, cell in zip(header, record):
            value = row.get(key)
            if value is None:
                ok = cell == ""
            elif isinstance(value, str):
                ok = cell == value
            else:
                try:
                    ok = json.loads(cell) == value and type(json.loads(cell)) is type(value)
                except ValueError:
                    ok = False
            if not ok:
                fail("record %d (%s), %s: %r for %r" % (number, row.get("arena_unique_id"), key, cell, value))
    print("rows %d" % len(rows))


if __name__ == "__main__":
    main()
