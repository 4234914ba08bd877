#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Checks that a document quotes files whole.

Usage: check-quoted.py DOCUMENT FILE...

Each FILE must appear in DOCUMENT as the whole body of one fenced code
block (a line of three backticks and an optional language, the file's
lines, a line of three backticks), so that what a document tells an
administrator to write is exactly what a test runs.  Exits 1 naming every
file that is not quoted so.
"""

import re
import sys


def fenced_blocks(text):
    """The bodies of the document's ``` blocks, each with its last newline."""
    return re.findall(r'^```[\w+-]*\n(.*?)^```\s*$', text, flags=re.M | re.S)


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(argv[1], encoding='utf-8') as f:
        blocks = fenced_blocks(f.read())
    missing = []
    for path in argv[2:]:
        with open(path, encoding='utf-8') as f:
            if f.read() not in blocks:
                missing.append(path)
    for path in missing:
        print('%s does not quote %s whole in a fenced block' % (argv[1], path), file=sys.stderr)
    return 1 if missing else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
