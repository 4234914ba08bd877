/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* What both benchmark servers answer, byte for byte, so that a difference
 * in their figures is a difference in how they serve, not in what. */
#ifndef DOVRIK_BENCH_RESPONSES_H
#define DOVRIK_BENCH_RESPONSES_H

#define BENCH_HELLO_RESPONSE \
  "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\nHello, world!\n"

/* Followed by the decimal byte count and a newline. */
#define BENCH_UPLOAD_HEAD "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n"

#define BENCH_NOT_FOUND_RESPONSE \
  "Status: 404 Not Found\r\nContent-Type: text/plain\r\n\r\nnot found\n"

/* Both servers read request bodies in pieces of this size. */
#define BENCH_BODY_PIECE 65536

/* What /sleep spends in its handler, in microseconds. */
#define BENCH_SLEEP_US 10000

#endif
