#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Reads a status page in the OpenMetrics text format on stdin and parses it
with prometheus_client's OpenMetrics parser, the one a Prometheus-side tool
would use, which refuses what the format does not allow (a missing # EOF,
a sample before its family's # TYPE, a counter sample without _total, a
family given twice).  Prints one line per sample, "name{labels} value" with
the labels sorted, then "family type" lines, for the calling test to compare
with what it expects.  Exits 1 with the parser's complaint on stderr."""

import sys

try:
    from prometheus_client.openmetrics.parser import text_string_to_metric_families
except ImportError as error:  # pragma: no cover - the machine lacks the package
    print("prometheus_client is missing (Debian: python3-prometheus-client): %s" % error,
          file=sys.stderr)
    sys.exit(2)


def main():
    text = sys.stdin.read()
    try:
        families = list(text_string_to_metric_families(text))
    except Exception as error:  # the parser's own ValueError, or worse
        print("not OpenMetrics: %s" % error, file=sys.stderr)
        return 1
    for family in families:
        print("family %s %s" % (family.name, family.type))
        if not family.documentation:
            print("no HELP for %s" % family.name, file=sys.stderr)
            return 1
        for sample in family.samples:
            labels = ",".join('%s="%s"' % (k, sample.labels[k]) for k in sorted(sample.labels))
            value = sample.value
            if float(value).is_integer():
                value = int(value)
            print("%s{%s} %s" % (sample.name, labels, value))
    return 0


if __name__ == "__main__":
    sys.exit(main())
