#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Checks that every public symbol of include/dovrik.h is documented.

Usage: check-docs.py HEADER [SECTIONS]

A public symbol is every DOVRIK_API function, every typedef (records,
enums, callback types), every enum value and every #define DOVRIK_* (the
include guard aside).  Each needs a gtk-doc block naming it ("/**" then
" * name:") with a "Since:" line; a function's block describes each
parameter (@name:) and, unless it returns void, has "Returns:"; a
record's block describes each field, an enum's block each value, and a
callback type's block each parameter and its return value.  With
SECTIONS (docs/reference/dovrik-sections.txt), every symbol but the enum
values must also be listed there, or gtk-doc would leave it out of the
reference.  Exits 1 listing every symbol that lacks something.
"""

import re
import sys


def strip_comments(text):
    """The header without its comments, line continuations joined."""
    text = re.sub(r'/\*.*?\*/', ' ', text, flags=re.S)
    text = re.sub(r'//[^\n]*', '', text)
    return text.replace('\\\n', ' ')


def doc_blocks(text):
    """{name: (params, has_since, has_returns)} for every gtk-doc block."""
    blocks = {}
    for m in re.finditer(r'/\*\*\s*\n(.*?)\*/', text, flags=re.S):
        lines = [re.sub(r'^\s*\*\s?', '', l) for l in m.group(1).split('\n')]
        if not lines:
            continue
        head = re.match(r'^\s*([A-Za-z_][\w:]*?)\s*:\s*(\(.*\))?\s*$', lines[0])
        if not head:
            continue
        name = head.group(1)
        body = '\n'.join(lines[1:])
        params = set(re.findall(r'^@(\w+)\s*:', body, flags=re.M))
        has_since = re.search(r'^Since:\s*\d+\.\d+\s*$', body, flags=re.M) is not None
        has_returns = re.search(r'^Returns:', body, flags=re.M) is not None
        blocks[name] = (params, has_since, has_returns)
    return blocks


def param_names(params):
    """The names in a C parameter list ("void" has none)."""
    params = params.strip()
    if params in ('', 'void'):
        return []
    names = []
    for p in params.split(','):
        m = re.search(r'(\w+)\s*(\[[^\]]*\])?\s*$', p.strip())
        if m:
            names.append(m.group(1))
    return names


def public_symbols(code):
    """[(kind, name, needed @-names, needs Returns:)] from the header."""
    symbols = []

    guard = re.search(r'#\s*ifndef\s+(\w+)\s*\n\s*#\s*define\s+\1\b', code)
    guard = guard.group(1) if guard else None
    seen = set()
    for m in re.finditer(r'^\s*#\s*define\s+(DOVRIK_\w+)(\([^)]*\))?', code, flags=re.M):
        name = m.group(1)
        if name == guard or name in seen:
            continue
        seen.add(name)
        args = param_names(m.group(2)[1:-1]) if m.group(2) else []
        symbols.append(('macro', name, args, False))

    for m in re.finditer(r'DOVRIK_API\s+([^;(]*?)\b(\w+)\s*\(([^)]*)\)\s*;', code):
        ret = m.group(1).strip()
        symbols.append(('function', m.group(2), param_names(m.group(3)), ret != 'void'))

    for m in re.finditer(r'typedef\s+enum\s*\w*\s*\{(.*?)\}\s*(\w+)\s*;', code, flags=re.S):
        values = re.findall(r'\b([A-Z][A-Z0-9_]*)\s*(?:=[^,]*)?(?:,|$)', m.group(1).strip())
        symbols.append(('enum', m.group(2), values, False))

    for m in re.finditer(r'typedef\s+struct\s+\w+\s*\{(.*?)\}\s*(\w+)\s*;', code, flags=re.S):
        fields = []
        for decl in m.group(1).split(';'):
            f = re.search(r'(\w+)\s*(\[[^\]]*\])?\s*$', decl.strip())
            if f:
                fields.append(f.group(1))
        symbols.append(('struct', m.group(2), fields, False))

    for m in re.finditer(r'typedef\s+struct\s+\w+\s+(\w+)\s*;', code):
        symbols.append(('struct', m.group(1), [], False))

    for m in re.finditer(r'typedef\s+([^;(]*?)\(\s*\*\s*(\w+)\s*\)\s*\(([^)]*)\)\s*;', code):
        ret = m.group(1).strip()
        symbols.append(('callback', m.group(2), param_names(m.group(3)), ret != 'void'))

    return symbols


def sections_symbols(path):
    names = set()
    with open(path, encoding='utf-8') as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith('<') and not line.startswith('#'):
                names.add(line)
    return names


def main():
    if len(sys.argv) not in (2, 3):
        sys.stderr.write(__doc__)
        return 2
    with open(sys.argv[1], encoding='utf-8') as f:
        text = f.read()
    blocks = doc_blocks(text)
    symbols = public_symbols(strip_comments(text))
    listed = sections_symbols(sys.argv[2]) if len(sys.argv) == 3 else None

    problems = []
    for kind, name, needed, needs_returns in symbols:
        block = blocks.get(name)
        if block is None:
            problems.append('%s %s: no gtk-doc comment block' % (kind, name))
            continue
        params, has_since, has_returns = block
        if not has_since:
            problems.append('%s %s: no "Since:" line' % (kind, name))
        what = {'enum': 'value', 'struct': 'field'}.get(kind, 'parameter')
        for n in needed:
            if n not in params:
                problems.append('%s %s: %s %s is not described (@%s:)' % (kind, name, what, n, n))
        for n in sorted(params - set(needed)):
            problems.append('%s %s: @%s: names no %s of it' % (kind, name, n, what))
        if needs_returns and not has_returns:
            problems.append('%s %s: no "Returns:" line' % (kind, name))
        if listed is not None and name not in listed:
            problems.append('%s %s: not listed in %s' % (kind, name, sys.argv[2]))

    counts = {}
    for kind, _, needed, _ in symbols:
        counts[kind] = counts.get(kind, 0) + 1
        if kind == 'enum':
            counts['enum value'] = counts.get('enum value', 0) + len(needed)
    summary = ', '.join('%d %s' % (n, k) for k, n in sorted(counts.items()))
    if not any(kind == 'function' for kind, _, _, _ in symbols):
        problems.append('no DOVRIK_API function found: the header was not parsed')
    if problems:
        print('%s: %d undocumented or incompletely documented:' % (sys.argv[1], len(problems)))
        for p in problems:
            print('  ' + p)
        return 1
    print('%s: every public symbol is documented (%s)' % (sys.argv[1], summary))
    return 0


if __name__ == '__main__':
    sys.exit(main())
