#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Fails when gtk-doc found a symbol of include/dovrik.h undocumented.

Usage: check-coverage.py GTKDOC-CHECK DOC-BUILD-DIR STAMP

Runs gtkdoc-check on the gtk-doc output in DOC-BUILD-DIR (undocumented or
incomplete symbols, undeclared symbols, comments without a symbol) and
writes STAMP when it passes; otherwise prints its report and the list of
undocumented symbols and exits 1.
"""

import os
import subprocess
import sys


def main():
    gtkdoc_check, doc_dir, stamp = sys.argv[1:4]
    env = dict(os.environ, DOC_MODULE='dovrik',
               DOC_MAIN_SGML_FILE='dovrik-docs.xml', BUILDDIR=doc_dir)
    result = subprocess.run([gtkdoc_check], cwd=doc_dir, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            universal_newlines=True, check=False)
    if result.returncode != 0:
        sys.stdout.write(result.stdout)
        report = os.path.join(doc_dir, 'dovrik-undocumented.txt')
        if os.path.exists(report):
            with open(report, encoding='utf-8') as f:
                sys.stdout.write(f.read())
        return 1
    with open(stamp, 'w', encoding='utf-8') as f:
        f.write(result.stdout)
    return 0


if __name__ == '__main__':
    sys.exit(main())
