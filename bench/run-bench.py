#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Runs libdovrik's benchmarks side by side with the plain-libfcgi baseline
and the epoll ceiling, and prints one table.  scripts/bench builds the
programs and calls this.

Every figure is the median of ROUNDS runs, and the servers take turns
within a round (A B A B ...), so that a slow moment of the machine falls on
both.  Everything listens on Unix sockets in a private directory or on a
free 127.0.0.1 port; every process started here is stopped by its pid.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import select
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROUNDS = 3


def log(msg):
    print(msg, file=sys.stderr, flush=True)


class Proc:
    """A child process we started and must stop, by pid."""

    def __init__(self, argv, name, logdir, ready_line=b"ready", env=None):
        self.name = name
        self.log_path = os.path.join(logdir, name + ".log")
        self.log = open(self.log_path, "wb")
        self.p = subprocess.Popen(argv, stdout=subprocess.PIPE if ready_line else self.log,
                                  stderr=self.log, stdin=subprocess.DEVNULL, env=env)
        if ready_line:
            line = self.p.stdout.readline()
            if not line.startswith(ready_line):
                self.stop()
                raise RuntimeError("%s did not start; see %s" % (name, self.log_path))

    @property
    def pid(self):
        return self.p.pid

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        if self.p.stdout:
            self.p.stdout.close()
        self.log.close()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def parse_kv(line):
    out = {}
    for item in line.split():
        k, _, v = item.partition("=")
        out[k] = float(v)
    return out


def vm_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def process_ticks(pid):
    """utime+stime of the whole process, its ended threads included."""
    with open("/proc/%d/stat" % pid) as f:
        data = f.read()
    fields = data[data.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])


def cpu_list(cpus):
    """taskset's list form, runs of CPUs as ranges: 0-3,8."""
    parts = []
    for c in sorted(cpus):
        if parts and parts[-1][1] == c - 1:
            parts[-1][1] = c
        else:
            parts.append([c, c])
    return ",".join("%d" % a if a == b else "%d-%d" % (a, b) for a, b in parts)


# ---- FastCGI on the wire, for the start-up check -------------------------

FCGI_BEGIN_REQUEST, FCGI_END_REQUEST, FCGI_PARAMS, FCGI_STDIN = 1, 3, 4, 5


def fcgi_record(rtype, content=b""):
    pad = (8 - len(content) % 8) % 8
    return struct.pack(">BBHHBx", 1, rtype, 1, len(content), pad) + content + b"\0" * pad


def fcgi_stream(rtype, content):
    out = b"".join(fcgi_record(rtype, content[i:i + 65528]) for i in range(0, len(content), 65528))
    return out + fcgi_record(rtype)


def fcgi_request(uri, body=b"", keep=False):
    """The bytes fcgi-load sends (bench/fcgi-client.h, standard_params)."""
    def length(n):
        return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)
    path, _, query = uri.partition("?")
    params = [("QUERY_STRING", query), ("REQUEST_METHOD", "POST" if body else "GET"),
              ("CONTENT_TYPE", "application/octet-stream" if body else ""),
              ("CONTENT_LENGTH", str(len(body)) if body else ""), ("SCRIPT_NAME", path),
              ("REQUEST_URI", uri), ("DOCUMENT_URI", path), ("DOCUMENT_ROOT", "/var/www"),
              ("SERVER_PROTOCOL", "HTTP/1.1"), ("REQUEST_SCHEME", "http"),
              ("GATEWAY_INTERFACE", "CGI/1.1"), ("SERVER_SOFTWARE", "bench"),
              ("REMOTE_ADDR", "127.0.0.1"), ("REMOTE_PORT", "40000"), ("SERVER_ADDR", "127.0.0.1"),
              ("SERVER_PORT", "80"), ("SERVER_NAME", "localhost"), ("HTTP_HOST", "localhost"),
              ("HTTP_USER_AGENT", "fcgi-load"), ("HTTP_ACCEPT", "*/*")]
    pairs = b"".join(length(len(k)) + length(len(v)) + k.encode() + v.encode() for k, v in params)
    begin = fcgi_record(FCGI_BEGIN_REQUEST, struct.pack(">HB5x", 1, 1 if keep else 0))
    return begin + fcgi_stream(FCGI_PARAMS, pairs) + fcgi_stream(FCGI_STDIN, body)


class RawConn:
    """One connection that keeps every byte of the answers."""

    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.settimeout(5)
        self.s.connect(path)
        self.buf = b""

    def _take(self, n):
        while len(self.buf) < n:
            d = self.s.recv(65536)
            if not d:
                raise EOFError("closed in the middle of an answer")
            self.buf += d
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def exchange(self, request):
        """Sends a request; returns its answer up to and with END_REQUEST."""
        self.s.sendall(request)
        out = b""
        while True:
            hdr = self._take(8)
            _, rtype, _, n, pad = struct.unpack(">BBHHBx", hdr)
            out += hdr + self._take(n + pad)
            if rtype == FCGI_END_REQUEST:
                return out

    def closed(self, wait):
        """Whether the server closes the connection (within wait s) with
        nothing more after the answer."""
        if self.buf:
            return False
        self.s.settimeout(wait)
        try:
            return self.s.recv(1) == b""
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True

    def close(self):
        self.s.close()


def raw_answers(path):
    """What a server answers, byte for byte, and whether it closes: one
    request per connection, two on a kept one, an upload."""
    out = {}
    c = RawConn(path)
    try:
        out["hello"] = c.exchange(fcgi_request("/hello"))
        out["hello: closed after"] = c.closed(2.0)
    finally:
        c.close()
    c = RawConn(path)
    try:
        out["kept hello 1"] = c.exchange(fcgi_request("/hello", keep=True))
        out["kept hello 2"] = c.exchange(fcgi_request("/hello", keep=True))
        out["kept: closed after"] = c.closed(0.3)
    finally:
        c.close()
    c = RawConn(path)
    try:
        out["upload 200000 bytes"] = c.exchange(fcgi_request("/upload", body=b"x" * 200000))
        out["upload: closed after"] = c.closed(2.0)
    finally:
        c.close()
    return out


# ---- system calls ----------------------------------------------------------

class SyscallCounter:
    """Counts the system calls a running process makes while a function
    runs: perf's raw_syscalls:sys_enter where it works (the calls are only
    counted, the process barely slows), strace -c otherwise."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.method = None
        if shutil.which("perf"):
            try:
                out = subprocess.run(["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "--",
                                      "true"], capture_output=True, text=True, timeout=30).stderr
                if any(line.split(",")[0].isdigit() and int(line.split(",")[0]) > 0
                       for line in out.splitlines() if "raw_syscalls" in line):
                    self.method = "perf"
            except (OSError, subprocess.SubprocessError):
                pass
        if not self.method and shutil.which("strace"):
            self.method = "strace"

    def count(self, pid, run):
        """Returns ((calls, futex calls), run's result): futex calls are
        lock waits and wake-ups between threads, which the ceiling never
        makes."""
        return self._perf(pid, run) if self.method == "perf" else self._strace(pid, run)

    def _perf(self, pid, run):
        ctl, ack = os.path.join(self.tmp, "perf-ctl"), os.path.join(self.tmp, "perf-ack")
        out = os.path.join(self.tmp, "perf-stat.txt")
        for f in (ctl, ack):
            if not os.path.exists(f):
                os.mkfifo(f)
        # Both ends opened read-write, so that neither open waits for perf.
        cfd = os.open(ctl, os.O_RDWR)
        afd = os.open(ack, os.O_RDWR)
        p = subprocess.Popen(["perf", "stat", "-x,", "-e",
                              "raw_syscalls:sys_enter,syscalls:sys_enter_futex", "-D", "-1",
                              "--control", "fifo:%s,%s" % (ctl, ack), "-p", str(pid), "-o", out],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        try:
            # Counting starts when perf has attached and says so, and stops
            # before it detaches.
            self._command(cfd, afd, b"enable\n", p)
            result = run()
            self._command(cfd, afd, b"disable\n", p)
        finally:
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            os.close(cfd)
            os.close(afd)
        counts = {}
        with open(out) as f:
            for line in f:
                fields = line.split(",")
                if len(fields) > 2 and fields[2].strip() in ("raw_syscalls:sys_enter",
                                                             "syscalls:sys_enter_futex"):
                    counts[fields[2].strip()] = int(fields[0]) if fields[0].isdigit() else 0
        if "raw_syscalls:sys_enter" not in counts:
            raise RuntimeError("perf stat wrote no count")
        return (counts["raw_syscalls:sys_enter"], counts.get("syscalls:sys_enter_futex", 0)), result

    @staticmethod
    def _command(cfd, afd, cmd, p):
        os.write(cfd, cmd)
        deadline = time.monotonic() + 10
        got = b""
        while b"ack" not in got:
            left = deadline - time.monotonic()
            if left <= 0 or p.poll() is not None:
                raise RuntimeError("perf stat did not take %r" % cmd.strip())
            r, _, _ = select.select([afd], [], [], min(left, 0.5))
            if r:
                got += os.read(afd, 64)

    def _strace(self, pid, run):
        out = os.path.join(self.tmp, "strace.txt")
        p = subprocess.Popen(["strace", "-f", "-c", "-o", out, "-p", str(pid)],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        try:
            # strace says on stderr once it has attached to every thread.
            line = p.stderr.readline()
            if b"attached" not in line:
                raise RuntimeError("strace could not attach: %r" % line)
            result = run()
        finally:
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
            p.communicate(timeout=30)
        futex = 0
        with open(out) as f:
            for line in f:
                fields = line.split()
                if fields and fields[-1] == "futex":
                    futex = int(fields[3])
                if fields and fields[-1] == "total":
                    return (int(fields[3]), futex), result
        raise RuntimeError("strace wrote no summary")


def thread_ticks(pid):
    """utime+stime per thread, keyed by tid, with the thread's name."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                data = f.read()
        except OSError:
            continue
        name = data[data.index("(") + 1:data.rindex(")")]
        fields = data[data.rindex(")") + 2:].split()
        out[int(tid)] = (name, int(fields[11]) + int(fields[12]))
    return out


class Bench:
    def __init__(self, args):
        self.args = args
        self.bindir = os.path.abspath(os.path.join(args.build, "bench"))
        self.tmp = tempfile.mkdtemp(prefix="dovrik-bench-")
        self.procs = []
        self.results = {}
        q = args.quick
        self.direct_secs = 0.5 if q else 2.0
        self.direct_concs = [1, 8, 32, 128] if q else [1, 2, 4, 8, 16, 32, 64, 128]
        self.kept_concs = [1, 8, 32, 64]
        self.syscall_secs = 0.3 if q else 1.0
        self.nginx_secs = 1 if q else 2
        self.nginx_concs = [32] if q else [8, 32, 128]
        self.upload_secs = 0.3 if q else 2.0
        self.upload_concs = [1, 8, 32]
        self.sleep_secs = 0.6 if q else 3.0
        self.alt_servers = ["dovrik_alt"] if args.alt_lib else []
        self.direct_servers = ["baseline", "dovrik", "ceiling"] + self.alt_servers
        self.cpu_secs = 1.0 if q else 3.0
        self.pids = {}
        self.place_cpus()

    def place_cpus(self):
        """--cpus N: the servers on N CPUs, everything that makes load
        (fcgi-load, nginx, wrk) on the others, so that the servers' figures
        are for N CPUs and not for what the load leaves them."""
        allowed = sorted(os.sched_getaffinity(0))
        n = self.args.cpus
        self.server_cpus = self.load_cpus = None
        if n is None:
            self.cpu_note = "servers and load share all %d CPUs (no pinning)" % len(allowed)
        elif n >= len(allowed):
            self.server_cpus = allowed[:n]
            self.cpu_note = ("not enough CPUs to separate servers and load: %d asked, %d here; the"
                             " servers are pinned to CPUs %s and the load shares them"
                             % (n, len(allowed), cpu_list(self.server_cpus)))
        else:
            self.server_cpus, self.load_cpus = allowed[:n], allowed[n:]
            self.cpu_note = "servers on CPUs %s, load on CPUs %s (taskset)" % (
                cpu_list(self.server_cpus), cpu_list(self.load_cpus))
            if len(self.load_cpus) < n:
                self.cpu_note += ("; the load has fewer CPUs than the servers and may be what"
                                  " limits the figures")
        if (self.server_cpus or self.load_cpus) and not shutil.which("taskset"):
            raise RuntimeError("--cpus needs taskset (util-linux)")
        # The ceiling runs one thread per CPU it may use.
        self.ceiling_threads = len(self.server_cpus or allowed)
        log("== " + self.cpu_note)

    def pinned(self, argv, cpus):
        return ["taskset", "-c", cpu_list(cpus)] + argv if cpus else argv

    # ---- processes -------------------------------------------------------

    def start(self, argv, name, **kw):
        p = Proc(argv, name, self.tmp, **kw)
        self.procs.append(p)
        return p

    def stop(self, p):
        p.stop()
        self.procs.remove(p)

    def stop_all(self):
        for p in reversed(self.procs):
            p.stop()
        self.procs = []

    def sock(self, name):
        return os.path.join(self.tmp, name + ".sock")

    def server(self, kind, name, threads=None):
        exe = {"baseline": "baseline-threaded", "ceiling": "ceiling"}.get(kind, "dovrik-hello")
        env = None
        if kind == "dovrik_alt":
            # The same service on another build of the library, found
            # before the build tree's own through the loader's search path.
            env = dict(os.environ, LD_LIBRARY_PATH=os.path.abspath(self.args.alt_lib))
        argv = [os.path.join(self.bindir, exe), "--socket", self.sock(name)]
        if threads is not None:
            argv += ["--threads", str(threads)]
        # taskset execs the server: the pid is the server's.
        p = self.start(self.pinned(argv, self.server_cpus), name, env=env)
        self.pids[name] = p.pid
        return p

    # ---- load ------------------------------------------------------------

    def load(self, sock, conns, secs=None, requests=None, per_conn=1, body=0, uri="/hello"):
        argv = self.pinned([os.path.join(self.bindir, "fcgi-load"), "-s", sock, "-c", str(conns),
                            "-k", str(per_conn), "-u", uri], self.load_cpus)
        if requests:
            argv += ["-n", str(requests)]
        else:
            argv += ["-d", str(secs)]
        if body:
            argv += ["-b", str(body)]
        out = subprocess.run(argv, check=True, capture_output=True, text=True, timeout=120)
        return parse_kv(out.stdout.strip())

    def wrk(self, url, conns, secs):
        threads = min(conns, 4)
        out = subprocess.run(self.pinned(["wrk", "-t", str(threads), "-c", str(conns),
                                          "-d", "%ds" % secs, "--timeout", "10s", "--latency", url],
                                         self.load_cpus),
                             check=True, capture_output=True, text=True, timeout=secs + 60).stdout
        r = {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))}
        total = int(re.search(r"(\d+) requests in", out).group(1))
        m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        bad = int(m.group(1)) if m else 0
        r["total"] = total
        r["non2xx"] = bad
        r["non2xx_share"] = bad / total if total else 0.0
        r["ok_rps"] = r["rps"] * (1 - r["non2xx_share"])
        m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
        r["socket_errors"] = sum(int(x) for x in m.groups()) if m else 0
        m = re.search(r"\s99%\s+([\d.]+)(us|ms|s)", out)
        scale = {"us": 1, "ms": 1e3, "s": 1e6}
        r["p99_us"] = float(m.group(1)) * scale[m.group(2)] if m else 0.0
        return r

    # ---- the parts -------------------------------------------------------

    def median_of(self, runs, key):
        return statistics.median(r[key] for r in runs)

    def interleaved(self, points, run_one):
        """points: list of (label, arg); returns {label: [results...]}."""
        out = {label: [] for label, _ in points}
        for rnd in range(ROUNDS):
            for label, arg in points:
                out[label].append(run_one(arg))
        return out

    def direct_points(self):
        """(server, concurrency, requests per connection), in turn."""
        points = []
        for c in self.direct_concs:
            for srv in self.direct_servers:
                points.append((srv, c, 1))
        for c in self.kept_concs:
            for srv in self.direct_servers:
                points.append((srv, c, 100))
        return points

    def load_with_cpu(self, srv, conns, secs, per_conn):
        """One load run, with the CPU the server process spent on it."""
        pid = self.pids[srv]
        before = process_ticks(pid)
        r = self.load(self.sock(srv), conns, secs, per_conn=per_conn)
        r["ticks"] = process_ticks(pid) - before
        return r

    def part_direct(self):
        log("== hello, direct on the socket")
        hz = os.sysconf("SC_CLK_TCK")
        res = {}
        points = [(a, a) for a in self.direct_points()]
        runs = self.interleaved(points, lambda a: self.load_with_cpu(a[0], a[1], self.direct_secs,
                                                                     a[2]))
        for (srv, c, k), rs in runs.items():
            answered = sum(r["requests"] for r in rs)
            res["%s/%d/%d" % (srv, c, k)] = {
                "rps": self.median_of(rs, "rps"), "p99_us": self.median_of(rs, "p99_us"),
                "errors": sum(r["refused"] + r["reset"] + r["empty"] + r["bad_status"] + r["timeout"]
                              for r in rs),
                # Ticks are 1/hz s: summed over the rounds rather than a
                # median of three coarse figures.
                "cpu_us": 1e6 * sum(r["ticks"] for r in rs) / hz / answered if answered else 0.0}
        self.results["direct"] = res

    def part_syscalls(self):
        """System calls per request: one extra, shorter run per server and
        point with the counter attached, so that the timed runs above are
        not slowed by it."""
        counter = SyscallCounter(self.tmp)
        if not counter.method:
            log("neither perf nor strace works here; no system call counts")
            return
        log("== system calls per request (%s)" % counter.method)
        res = {}
        futex = {}
        for srv, c, k in self.direct_points():
            (calls, futex_calls), r = counter.count(self.pids[srv], lambda: self.load(
                self.sock(srv), c, self.syscall_secs, per_conn=k))
            n = r["requests"]
            res["%s/%d/%d" % (srv, c, k)] = calls / n if n else 0.0
            futex["%s/%d/%d" % (srv, c, k)] = futex_calls / n if n else 0.0
        self.results["syscalls"] = {"method": counter.method, "per_request": res,
                                    "futex_per_request": futex}

    def check_answers(self):
        """Refuses to compare servers that do not answer byte for byte
        alike: the threaded server's answers are the reference."""
        log("== answers, byte for byte")
        ref = raw_answers(self.sock("baseline"))
        if not (ref["hello: closed after"] and ref["upload: closed after"]) or \
                ref["kept: closed after"] or ref["kept hello 1"] != ref["hello"]:
            raise RuntimeError("the threaded server does not answer as expected: %r" % ref)
        for srv in self.direct_servers[1:]:
            got = raw_answers(self.sock(srv))
            bad = [k for k in ref if got[k] != ref[k]]
            if bad:
                raise RuntimeError("%s answers differently from the threaded server; not"
                                   " benchmarked.\n" % srv + "\n".join(
                                       "  %s: %r, expected %r" % (k, got[k], ref[k]) for k in bad))

    def part_threads_cpu(self, dovrik_pid):
        """Where the service's CPU goes at concurrency 32: the main-loop
        thread (accept, queue rule, kept-connection watches) against the pool
        threads (parameter reading, callback, finishing)."""
        log("== thread CPU shares at concurrency 32")
        hz = os.sysconf("SC_CLK_TCK")
        out = {}
        for k in (1, 100):
            before = thread_ticks(dovrik_pid)
            t0 = time.monotonic()
            r = self.load(self.sock("dovrik"), 32, self.cpu_secs, per_conn=k)
            secs = time.monotonic() - t0
            after = thread_ticks(dovrik_pid)
            main = workers = 0.0
            for tid, (name, ticks) in after.items():
                d = (ticks - before.get(tid, (name, 0))[1]) / hz / secs
                if tid == dovrik_pid:
                    main += d
                else:
                    workers += d
            out[str(k)] = {"rps": r["rps"], "main_cpu": main, "workers_cpu": workers}
        self.results["threads_cpu"] = out

    def nginx_conf(self, port):
        user = "user root;\n" if os.geteuid() == 0 else ""
        fcgi_params = "".join("        fastcgi_param %s %s;\n" % kv for kv in [
            ("QUERY_STRING", "$query_string"), ("REQUEST_METHOD", "$request_method"),
            ("CONTENT_TYPE", "$content_type"), ("CONTENT_LENGTH", "$content_length"),
            ("SCRIPT_NAME", "/hello"), ("REQUEST_URI", "/hello"), ("DOCUMENT_URI", "/hello"),
            ("SERVER_PROTOCOL", "$server_protocol"), ("GATEWAY_INTERFACE", "CGI/1.1"),
            ("REMOTE_ADDR", "$remote_addr"), ("REMOTE_PORT", "$remote_port"),
            ("SERVER_ADDR", "$server_addr"), ("SERVER_PORT", "$server_port"),
            ("SERVER_NAME", "$server_name")])
        upstreams = ""
        locations = ""
        for name in ["baseline", "dovrik", "dovrik_unlimited"] + self.alt_servers:
            upstreams += ("    upstream %s_kept {\n        server unix:%s;\n        keepalive 32;\n"
                          "    }\n" % (name, self.sock(name)))
            locations += ("    location = /%s/hello {\n        fastcgi_pass unix:%s;\n%s"
                          "    }\n" % (name, self.sock(name), fcgi_params))
            locations += ("    location = /%s_kept/hello {\n        fastcgi_pass %s_kept;\n"
                          "        fastcgi_keep_conn on;\n%s    }\n" % (name, name, fcgi_params))
        p = self.tmp
        return """%sworker_processes 2;
pid %s/nginx.pid;
error_log %s/nginx-error.log crit;
daemon off;
events { worker_connections 4096; }
http {
    access_log off;
    client_body_temp_path %s/nginx-body;
    fastcgi_temp_path %s/nginx-fastcgi;
    proxy_temp_path %s/nginx-proxy;
    uwsgi_temp_path %s/nginx-uwsgi;
    scgi_temp_path %s/nginx-scgi;
    fastcgi_read_timeout 10s;
    keepalive_requests 1000000;
%s    server {
    listen 127.0.0.1:%d;
    location = /return200 {
        default_type text/plain;
        return 200 "Hello, world!\\n";
    }
%s    }
}
""" % (user, p, p, p, p, p, p, p, upstreams, port, locations)

    def part_nginx(self):
        log("== hello through nginx")
        port = free_port()
        conf = os.path.join(self.tmp, "nginx.conf")
        with open(conf, "w") as f:
            f.write(self.nginx_conf(port))
        ngx = self.start(self.pinned(["nginx", "-p", self.tmp, "-c", conf], self.load_cpus),
                         "nginx", ready_line=None)
        base = "http://127.0.0.1:%d" % port
        deadline = time.monotonic() + 10
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    break
            except OSError:
                if time.monotonic() > deadline or ngx.p.poll() is not None:
                    raise RuntimeError("nginx did not start; see %s" % ngx.log_path)
                time.sleep(0.05)
        targets = ["return200", "baseline", "dovrik", "dovrik_kept", "dovrik_unlimited",
                   "dovrik_unlimited_kept"]
        if self.args.alt_lib:
            targets += ["dovrik_alt", "dovrik_alt_kept"]
        points = []
        for c in self.nginx_concs:
            for t in targets:
                points.append(((t, c), (t, c)))
        runs = self.interleaved(points, lambda a: self.wrk(
            "%s/%s" % (base, "return200" if a[0] == "return200" else a[0] + "/hello"),
            a[1], self.nginx_secs))
        res = {}
        for (t, c), rs in runs.items():
            res["%s/%d" % (t, c)] = {"rps": self.median_of(rs, "rps"),
                                     "ok_rps": self.median_of(rs, "ok_rps"),
                                     "p99_us": self.median_of(rs, "p99_us"),
                                     "non2xx_share": sum(r["non2xx"] for r in rs) /
                                     max(1, sum(r["total"] for r in rs)),
                                     "socket_errors": sum(r["socket_errors"] for r in rs)}
        self.results["nginx"] = res
        self.stop(ngx)

    def part_upload(self):
        log("== upload")
        points = []
        for size in (1 << 20, 10 << 20):
            for c in self.upload_concs:
                for srv in ("baseline", "dovrik", "ceiling"):
                    points.append(((srv, size, c), (srv, size, c)))
        runs = self.interleaved(points, lambda a: self.load(self.sock(a[0]), a[2], self.upload_secs,
                                                            body=a[1], uri="/upload"))
        self.results["upload"] = {"%s/%d/%d" % k: {"mbps": self.median_of(rs, "mbps"),
                                                   "rps": self.median_of(rs, "rps"),
                                                   "errors": self.median_of(rs, "reset") +
                                                   self.median_of(rs, "empty")}
                                  for k, rs in runs.items()}

    def part_sleep(self):
        log("== 10 ms callback at concurrency 64")
        servers = {}
        for t in (4, 16):
            servers[("baseline", t)] = self.server("baseline", "sleep_baseline_%d" % t, t)
            servers[("dovrik", t)] = self.server("dovrik", "sleep_dovrik_%d" % t, t)
        points = [((srv, t), (srv, t)) for t in (4, 16) for srv in ("baseline", "dovrik")]
        runs = self.interleaved(points, lambda a: self.load(self.sock("sleep_%s_%d" % a), 64,
                                                            self.sleep_secs, uri="/sleep"))
        res = {}
        for (srv, t), rs in runs.items():
            tried = [r["requests"] + r["refused"] + r["reset"] + r["empty"] + r["bad_status"]
                     + r["timeout"] for r in rs]
            res["%s/%d" % (srv, t)] = {"rps": self.median_of(rs, "rps"),
                                       "p99_us": self.median_of(rs, "p99_us"),
                                       "dropped_share": sum(r["empty"] + r["reset"] for r in rs) /
                                       max(1, sum(tried))}
        self.results["sleep"] = res
        for p in servers.values():
            self.stop(p)

    def part_memory(self):
        log("== memory")
        res = {}
        for srv, k in (("baseline", 1), ("dovrik", 1), ("dovrik", 100)):
            name = "mem_%s_%d" % (srv, k)
            p = self.server(srv, name, 8)
            self.load(self.sock(name), 32, requests=10000, per_conn=k)
            rss10k = vm_rss_kib(p.pid)
            self.load(self.sock(name), 32, requests=190000, per_conn=k)
            rss200k = vm_rss_kib(p.pid)
            res["%s/%d" % (srv, k)] = {"rss_10k_kib": rss10k, "rss_200k_kib": rss200k}
            self.stop(p)
        self.results["memory"] = res

    def part_query(self):
        log("== query parse")
        exe = os.path.join(self.bindir, "query-parse")
        if not os.path.exists(exe):
            log("query-parse was not built (libbenchmark-dev missing); skipped")
            return
        # Repetitions in random order, so that both parsers see the same
        # moments of a shared machine; the median of each is reported.
        reps = ROUNDS if self.args.quick else 7
        out = subprocess.run([exe, "--benchmark_format=json", "--benchmark_repetitions=%d" % reps,
                              "--benchmark_enable_random_interleaving=true",
                              "--benchmark_min_time=%s" % ("0.1" if self.args.quick else "0.3")],
                             check=True, capture_output=True, text=True, timeout=300).stdout
        data = json.loads(out)
        res = {}
        for b in data["benchmarks"]:
            if b.get("aggregate_name") != "median":
                continue
            m = re.match(r"BM_QueryParse/(\w+)/(\d+)", b["run_name"])
            res["%s/%s" % (m.group(1), m.group(2))] = b["ns_per_pair"]
        self.results["query"] = res

    # ---- report ----------------------------------------------------------

    def report(self):
        R = self.results
        lines = []
        add = lines.append

        def ratio(a, b):
            return "%.2f" % (a / b) if b else "-"

        def direct_rows():
            for k in (1, 100):
                for c in (self.direct_concs if k == 1 else self.kept_concs):
                    yield c, k, "1" if k == 1 else "%d kept" % k

        add("CPUs: %s." % self.cpu_note)
        add("")
        d = R["direct"]
        add("### hello, direct on the socket (baseline and libdovrik 8 threads, ceiling %d;"
            " one request per connection unless kept)" % self.ceiling_threads)
        add("")
        add("| conc | per conn | baseline req/s | libdovrik req/s | ceiling req/s |"
            " libdovrik / baseline | libdovrik / ceiling | baseline / ceiling | baseline p99 µs | libdovrik p99 µs |"
            " ceiling p99 µs | p99 libdovrik / baseline | libdovrik dropped (3 runs) |")
        add("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for c, k, per in direct_rows():
            b, o, e = (d["%s/%d/%d" % (srv, c, k)] for srv in ("baseline", "dovrik", "ceiling"))
            add("| %d | %s | %.0f | %.0f | %.0f | %s | %s | %s | %.0f | %.0f | %.0f | %s | %d |" % (
                c, per, b["rps"], o["rps"], e["rps"], ratio(o["rps"], b["rps"]),
                ratio(o["rps"], e["rps"]), ratio(b["rps"], e["rps"]), b["p99_us"], o["p99_us"],
                e["p99_us"], ratio(o["p99_us"], b["p99_us"]), o["errors"]))
        add("")

        sc = R.get("syscalls", {}).get("per_request")
        add("### cost per request, direct on the socket (server process CPU, utime+stime over the"
            " timed runs%s)" % (
                "; system calls counted with %s in one extra %.1f s run per point"
                % (R["syscalls"]["method"], self.syscall_secs) if sc else
                "; no system call counts: neither perf nor strace works here"))
        add("")
        fx = R.get("syscalls", {}).get("futex_per_request")
        add("| conc | per conn | CPU µs baseline | CPU µs libdovrik | CPU µs ceiling |"
            " libdovrik / baseline | libdovrik / ceiling | calls baseline | calls libdovrik |"
            " calls ceiling | libdovrik / baseline | libdovrik / ceiling | futex baseline |"
            " futex libdovrik | futex ceiling |")
        add("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for c, k, per in direct_rows():
            keys = ["%s/%d/%d" % (srv, c, k) for srv in ("baseline", "dovrik", "ceiling")]
            b, o, e = (d[key]["cpu_us"] for key in keys)
            row = "| %d | %s | %.1f | %.1f | %.1f | %s | %s |" % (
                c, per, b, o, e, ratio(o, b), ratio(o, e))
            if sc:
                b, o, e = (sc[key] for key in keys)
                row += " %.2f | %.2f | %.2f | %s | %s |" % (b, o, e, ratio(o, b), ratio(o, e))
            else:
                row += " - | - | - | - | - |"
            if fx:
                row += " %.2f | %.2f | %.2f |" % tuple(fx[key] for key in keys)
            else:
                row += " - | - | - |"
            add(row)
        add("")

        n = R["nginx"]
        add("### hello through nginx (2 workers, wrk), against nginx's own `return 200`")
        add("")
        add("| backend | conc | req/s | of bound | vs baseline | non-2xx (502) share | p99 µs |")
        add("|---|---:|---:|---:|---:|---:|---:|")
        labels = {"return200": "nginx `return 200` (bound)", "baseline": "baseline (8 threads)",
                  "dovrik": "libdovrik 8, keep_conn off", "dovrik_kept": "libdovrik 8, keep_conn on",
                  "dovrik_unlimited": "libdovrik -1, keep_conn off",
                  "dovrik_unlimited_kept": "libdovrik -1, keep_conn on"}
        if self.args.alt_lib:
            labels["dovrik_alt"] = "other build 8, keep_conn off"
            labels["dovrik_alt_kept"] = "other build 8, keep_conn on"
        for c in self.nginx_concs:
            bound = n["return200/%d" % c]["rps"]
            base = n["baseline/%d" % c]["ok_rps"]
            for t in labels:
                r = n["%s/%d" % (t, c)]
                add("| %s | %d | %.0f | %s | %s | %.2f %% | %.0f |" % (
                    labels[t], c, r["ok_rps"], ratio(r["ok_rps"], bound),
                    "-" if t == "return200" else ratio(r["ok_rps"], base),
                    100 * r["non2xx_share"], r["p99_us"]))
            add("| keep_conn on / off (libdovrik 8) | %d | | | %s | | |" % (
                c, ratio(n["dovrik_kept/%d" % c]["ok_rps"], n["dovrik/%d" % c]["ok_rps"])))
        add("")
        add("(req/s counts 2xx answers only.)")
        add("")

        if self.args.alt_lib:
            add("### the other library build (%s), direct, 8 threads" % self.args.alt_lib)
            add("")
            add("| conc | per conn | libdovrik req/s | other build req/s | ratio | other p99 µs |"
                " other dropped (3 runs) |")
            add("|---:|---:|---:|---:|---:|---:|---:|")
            for c, k, per in direct_rows():
                o, a = d["dovrik/%d/%d" % (c, k)], d["dovrik_alt/%d/%d" % (c, k)]
                add("| %d | %s | %.0f | %.0f | %s | %.0f | %d |" % (
                    c, per, o["rps"], a["rps"], ratio(a["rps"], o["rps"]), a["p99_us"],
                    a["errors"]))
            add("")

        u = R["upload"]
        add("### upload, direct on the socket (body read in 64 KiB pieces)")
        add("")
        add("| body | conc | baseline MB/s | libdovrik MB/s | ceiling MB/s | libdovrik / baseline |"
            " libdovrik / ceiling | libdovrik dropped per run |")
        add("|---:|---:|---:|---:|---:|---:|---:|---:|")
        for size in (1 << 20, 10 << 20):
            for c in self.upload_concs:
                b, o, e = (u["%s/%d/%d" % (srv, size, c)]
                           for srv in ("baseline", "dovrik", "ceiling"))
                add("| %d MiB | %d | %.0f | %.0f | %.0f | %s | %s | %.0f |" % (
                    size >> 20, c, b["mbps"], o["mbps"], e["mbps"], ratio(o["mbps"], b["mbps"]),
                    ratio(o["mbps"], e["mbps"]), o["errors"]))
        add("")

        s = R["sleep"]
        add("### 10 ms callback, concurrency 64")
        add("")
        add("| threads | ideal req/s | baseline req/s | libdovrik req/s | libdovrik / ideal |"
            " libdovrik dropped share | libdovrik p99 µs |")
        add("|---:|---:|---:|---:|---:|---:|---:|")
        for t in (4, 16):
            ideal = t / 0.010
            b, o = s["baseline/%d" % t], s["dovrik/%d" % t]
            add("| %d | %.0f | %.0f | %.0f | %s | %.1f %% | %.0f |" % (
                t, ideal, b["rps"], o["rps"], ratio(o["rps"], ideal), 100 * o["dropped_share"],
                o["p99_us"]))
        add("")

        m = R["memory"]
        add("### memory (RSS, concurrency 32)")
        add("")
        add("| server | after 10 000 | after 200 000 | growth |")
        add("|---|---:|---:|---:|")
        for key, label in (("baseline/1", "baseline"), ("dovrik/1", "libdovrik"),
                           ("dovrik/100", "libdovrik, 100 per kept connection")):
            r = m[key]
            add("| %s | %d KiB | %d KiB | %+d KiB |" % (label, r["rss_10k_kib"], r["rss_200k_kib"],
                                                      r["rss_200k_kib"] - r["rss_10k_kib"]))
        add("")

        if "query" in R:
            q = R["query"]
            add("### query parse (ns per pair, median of the repetitions)")
            add("")
            add("| pairs | dovrik_read_request_query_parameters | g_uri_parse_params | ratio |")
            add("|---:|---:|---:|---:|")
            for pairs in (10, 100, 1000):
                a, b = q["dovrik/%d" % pairs], q["glib/%d" % pairs]
                add("| %d | %.1f | %.1f | %s |" % (pairs, a, b, ratio(a, b)))
            add("")

        t = R["threads_cpu"]
        add("### libdovrik's CPU by thread at concurrency 32 (cores busy)")
        add("")
        add("| per conn | req/s | main-loop thread | pool threads | main-loop µs per request |")
        add("|---:|---:|---:|---:|---:|")
        for k in ("1", "100"):
            r = t[k]
            add("| %s | %.0f | %.2f | %.2f | %.1f |" % (k, r["rps"], r["main_cpu"], r["workers_cpu"],
                                                    1e6 * r["main_cpu"] / r["rps"] if r["rps"] else 0))
        return "\n".join(lines)

    def plot(self, path):
        d = self.results["direct"]
        data = os.path.join(self.tmp, "concurrency.dat")
        with open(data, "w") as f:
            for c in self.direct_concs:
                f.write("%d %.0f %.0f %.0f\n" % (c, d["baseline/%d/1" % c]["rps"],
                                             d["dovrik/%d/1" % c]["rps"],
                                             d["ceiling/%d/1" % c]["rps"]))
        script = """set terminal pngcairo size 900,540 font ",11" noenhanced
set output '%s'
set title 'hello, direct on the socket: requests/s by concurrency (median of %d)'
set xlabel 'concurrent connections'
set ylabel 'requests/s'
set logscale x 2
set xrange [0.8:160]
set yrange [0:*]
set grid
set key below
plot '%s' using 1:2 with linespoints lw 2 pt 7 title 'baseline (plain libfcgi, 8 threads in FCGX_Accept_r)', \\
     '%s' using 1:3 with linespoints lw 2 pt 5 title 'libdovrik (8 threads)', \\
     '%s' using 1:4 with linespoints lw 2 pt 9 dt 2 title 'ceiling (epoll, %d threads, no libfcgi)'
""" % (path, ROUNDS, data, data, data, self.ceiling_threads)
        if shutil.which("gnuplot") is None:
            log("gnuplot missing; no plot")
            return
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
        log("plot written to %s" % path)

    def run(self):
        try:
            self.server("baseline", "baseline", 8)
            dov = self.server("dovrik", "dovrik", 8)
            self.server("dovrik", "dovrik_unlimited", -1)
            self.server("ceiling", "ceiling")
            if self.args.alt_lib:
                alt = self.server("dovrik_alt", "dovrik_alt", 8)
                # A missing library in DIR would silently fall back to the
                # build tree's own: make sure the other build is the one
                # that runs.
                with open("/proc/%d/maps" % alt.pid) as f:
                    if os.path.abspath(self.args.alt_lib) + "/libdovrik.so" not in f.read():
                        raise RuntimeError("no libdovrik.so.0 loaded from %s" % self.args.alt_lib)
            self.check_answers()
            self.part_direct()
            self.part_syscalls()
            self.part_threads_cpu(dov.pid)
            self.part_nginx()
            self.part_upload()
            self.part_sleep()
            self.part_memory()
            self.part_query()
        finally:
            self.stop_all()
        self.results["cpus"] = {"note": self.cpu_note, "servers": self.server_cpus,
                                "load": self.load_cpus, "ceiling_threads": self.ceiling_threads}
        table = self.report()
        print(table)
        if self.args.json:
            with open(self.args.json, "w") as f:
                json.dump(self.results, f, indent=1)
        if self.args.table:
            with open(self.args.table, "w") as f:
                f.write(table + "\n")
        if self.args.plot:
            self.plot(os.path.abspath(self.args.plot))
        shutil.rmtree(self.tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--build", required=True, help="Meson build directory with bench/ built")
    ap.add_argument("--quick", action="store_true", help="short runs (about two minutes)")
    ap.add_argument("--json", help="write the raw medians here")
    ap.add_argument("--table", help="write the table here too")
    ap.add_argument("--plot", help="write the req/s-by-concurrency PNG here")
    ap.add_argument("--alt-lib", help="directory with another libdovrik.so.0 build to run side by"
                    " side (direct and nginx parts)")
    ap.add_argument("--cpus", type=int, help="pin the servers to N CPUs and the load to the others"
                    " (default: no pinning, all CPUs shared)")
    args = ap.parse_args()
    if args.cpus is not None and args.cpus < 1:
        ap.error("--cpus needs N >= 1")
    # A TERM (from a CI timeout, say) unwinds like an error, so that every
    # server and nginx we started is stopped on the way out.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    t0 = time.monotonic()
    try:
        Bench(args).run()
    except RuntimeError as e:
        log("error: %s" % e)
        sys.exit(1)
    log("== benchmarks took %.0f s" % (time.monotonic() - t0))


if __name__ == "__main__":
    main()
