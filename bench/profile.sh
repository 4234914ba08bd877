#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Where libdovrik's time goes at concurrency 32: an instruction profile of
# the whole service under callgrind, then, when perf can sample here, a
# CPU-clock profile split by thread (main loop against pool) that also
# shows kernel time, which callgrind cannot see.
# Usage: bench/profile.sh [BUILD_DIR]   (a debugoptimized build keeps the
#   library's static functions visible; default build/bench)
# Runs on a private Unix socket only; stops what it starts by pid.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
bin=$build/bench
tmp=$(mktemp -d /tmp/dovrik-profile-XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

wait_socket() {
  local i
  for i in $(seq 200); do [ -S "$1" ] && return 0; sleep 0.05; done
  echo "no socket at $1" >&2
  return 1
}

for k in 1 100; do
  echo "== callgrind, 20000 requests at concurrency 32, $k per connection"
  valgrind --tool=callgrind --callgrind-out-file="$tmp/cg.$k" \
    "$bin/dovrik-hello" --socket "$tmp/cg.sock" --threads 8 >/dev/null 2>"$tmp/cg.$k.log" &
  pids+=($!)
  wait_socket "$tmp/cg.sock"
  "$bin/fcgi-load" -s "$tmp/cg.sock" -c 32 -n 20000 -k "$k"
  kill -TERM "${pids[-1]}"; wait "${pids[-1]}" || true
  unset 'pids[-1]'
  # Inclusive instruction counts of the stages, per request and as a share
  # of the whole process.
  callgrind_annotate --inclusive=yes --auto=no --threshold=100 "$tmp/cg.$k" 2>/dev/null |
    grep -E 'PROGRAM TOTALS|:g_main_loop_run|fcgi_socket_watch_cb|fcgi_kept_connection_cb|fcgi_admit_connection|:g_thread_pool_push|fcgi_request_worker|fcgi_read_request|:FCGX_Accept_r|fcgi_serve_request|hello_cb|fcgi_finish_request|:FCGX_Finish_r|malloc.c:(malloc|free) ' |
    sed -E -e 's/ \[.*//' -e 's|[^ ]*/src/dovrik.cpp:|dovrik.cpp:|' -e 's|[^ ]*/bench/dovrik-hello.c:|dovrik-hello.c:|' \
      -e 's/^ *([0-9,]+) \( *([0-9.]+)%\) +(.*)$/\1|\2|\3/' |
    awk -F'|' '!seen[$3]++ { n = $1; gsub(",", "", n); printf "%7.0f instr/request %6.2f %%  %s\n", n / 20000, $2, $3 }'
done

if perf stat -e cpu-clock true >/dev/null 2>&1; then
  for k in 1 100; do
    echo "== perf cpu-clock, 3 s at concurrency 32, $k per connection (share of samples by thread and object)"
    "$bin/dovrik-hello" --socket "$tmp/perf.sock" --threads 8 >/dev/null 2>"$tmp/perf.$k.log" &
    pid=$!
    pids+=($pid)
    wait_socket "$tmp/perf.sock"
    "$bin/fcgi-load" -s "$tmp/perf.sock" -c 32 -d 5 -k "$k" >"$tmp/load.$k" &
    load=$!
    sleep 1
    perf record -q -e cpu-clock -F 4000 -g -p "$pid" -o "$tmp/perf.$k.data" -- sleep 3 >/dev/null 2>&1
    wait "$load"
    cat "$tmp/load.$k"
    kill -TERM "$pid"; wait "$pid" || true
    unset 'pids[-1]'
    perf report -i "$tmp/perf.$k.data" --no-children --sort comm,dso -g none 2>/dev/null |
      grep -v '^#' | grep '%' | head -8
  done
fi
rm -rf "$tmp"
