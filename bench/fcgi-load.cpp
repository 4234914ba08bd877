/* SPDX-License-Identifier: LGPL-2.1-or-later */
// fcgi-load: FastCGI load straight onto a Unix-domain socket, the way a
// web server would send it, without a web server in between.
//
//   fcgi-load -s SOCKET [-c CONNS] [-d SECONDS | -n REQUESTS] [-k PER_CONN]
//             [-b BODY_BYTES] [-u URI] [-m METHOD] [-e STATUS] [-t TIMEOUT_MS]
//
// Each of the C connections is a thread doing blocking I/O: the server sees
// exactly C clients and the generator stays simple enough to trust.  With
// -k 1 (the default) every request has its own connection, as nginx sends
// them by default, and its latency counts from the connect.  With -k N the
// request asks for FCGI_KEEP_CONN and N requests share one connection; the
// first one's latency counts from the connect, the others' from their send.
//
// The result is one line of key=value pairs.  "requests" and "rps" count
// answers with the expected status only; the error counts say what became
// of the others: refused (connect failed), reset (the connection broke, or
// the answer was cut short), empty (closed with no output), bad_status,
// timeout (no answer within the timeout).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <getopt.h>

#include "fcgi-client.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string socket;
  int connections = 1;
  double seconds = 5;
  long requests = 0;  // 0: run for `seconds`
  int per_conn = 1;
  size_t body = 0;
  std::string uri = "/hello";
  std::string method;
  int expect = 200;
  int timeout_ms = 10000;
};

struct Counts {
  uint64_t ok = 0, refused = 0, reset = 0, empty = 0, bad_status = 0, timeout = 0;
  std::vector<uint32_t> latency_us;

  void add (bench::Outcome o)
  {
    switch (o) {
    case bench::Outcome::kOk: ok++; break;
    case bench::Outcome::kRefused: refused++; break;
    case bench::Outcome::kReset: reset++; break;
    case bench::Outcome::kEmpty: empty++; break;
    case bench::Outcome::kBadStatus: bad_status++; break;
    case bench::Outcome::kTimeout: timeout++; break;
    }
  }
};

struct Shared {
  const Options *opt;
  const std::string *request;
  Clock::time_point deadline;
  std::atomic<long> issued{0};
};

bool
take_ticket (Shared &s)
{
  if (s.opt->requests > 0)
    return s.issued.fetch_add (1, std::memory_order_relaxed) < s.opt->requests;
  return Clock::now () < s.deadline;
}

void
run_client (Shared &s, Counts &c)
{
  const Options &opt = *s.opt;
  bench::Connection conn;
  int used = 0;
  c.latency_us.reserve (1 << 16);
  while (take_ticket (s)) {
    Clock::time_point t0 = Clock::now ();
    if (!conn.is_open ()) {
      int e = conn.open (opt.socket, opt.timeout_ms);
      if (e != 0) {
        c.add (bench::Outcome::kRefused);
        // A missing or full listener: back off a little rather than spin
        // on connect() and starve the server of CPU.
        std::this_thread::sleep_for (std::chrono::microseconds (200));
        continue;
      }
      used = 0;
    }
    bench::Outcome o = conn.exchange (*s.request, opt.expect);
    used++;
    c.add (o);
    if (o == bench::Outcome::kOk) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds> (Clock::now () - t0).count ();
      c.latency_us.push_back (static_cast<uint32_t> (std::min<int64_t> (us, UINT32_MAX)));
    }
    if (o != bench::Outcome::kOk || used >= opt.per_conn)
      conn.close ();
  }
}

[[noreturn]] void
usage (const char *argv0)
{
  std::fprintf (stderr,
                "usage: %s -s SOCKET [-c CONNS] [-d SECONDS | -n REQUESTS] [-k PER_CONN]\n"
                "          [-b BODY_BYTES] [-u URI] [-m METHOD] [-e STATUS] [-t TIMEOUT_MS]\n",
                argv0);
  std::exit (2);
}

uint32_t
percentile (const std::vector<uint32_t> &sorted, double p)
{
  if (sorted.empty ())
    return 0;
  size_t i = static_cast<size_t> (p * double (sorted.size () - 1) + 0.5);
  return sorted[std::min (i, sorted.size () - 1)];
}

}  // namespace

int
main (int argc, char **argv)
{
  Options opt;
  int ch;
  while ((ch = getopt (argc, argv, "s:c:d:n:k:b:u:m:e:t:h")) != -1) {
    switch (ch) {
    case 's': opt.socket = optarg; break;
    case 'c': opt.connections = std::atoi (optarg); break;
    case 'd': opt.seconds = std::atof (optarg); break;
    case 'n': opt.requests = std::atol (optarg); break;
    case 'k': opt.per_conn = std::atoi (optarg); break;
    case 'b': opt.body = std::strtoull (optarg, nullptr, 10); break;
    case 'u': opt.uri = optarg; break;
    case 'm': opt.method = optarg; break;
    case 'e': opt.expect = std::atoi (optarg); break;
    case 't': opt.timeout_ms = std::atoi (optarg); break;
    default: usage (argv[0]);
    }
  }
  if (opt.socket.empty () || opt.connections < 1 || opt.per_conn < 1 || opt.timeout_ms < 1 ||
      (opt.requests <= 0 && opt.seconds <= 0))
    usage (argv[0]);
  if (opt.method.empty ())
    opt.method = opt.body ? "POST" : "GET";

  std::string body (opt.body, 'x');
  std::string request = bench::build_request (bench::standard_params (opt.method, opt.uri, opt.body),
                                              body, opt.per_conn > 1);
  body.clear ();
  body.shrink_to_fit ();

  Shared shared;
  shared.opt = &opt;
  shared.request = &request;
  std::vector<Counts> counts (size_t (opt.connections));
  std::vector<std::thread> threads;
  Clock::time_point start = Clock::now ();
  shared.deadline = start + std::chrono::duration_cast<Clock::duration> (
                                std::chrono::duration<double> (opt.seconds));
  for (int i = 0; i < opt.connections; i++)
    threads.emplace_back (run_client, std::ref (shared), std::ref (counts[size_t (i)]));
  for (auto &t : threads)
    t.join ();
  double seconds = std::chrono::duration<double> (Clock::now () - start).count ();

  Counts total;
  for (auto &c : counts) {
    total.ok += c.ok;
    total.refused += c.refused;
    total.reset += c.reset;
    total.empty += c.empty;
    total.bad_status += c.bad_status;
    total.timeout += c.timeout;
    total.latency_us.insert (total.latency_us.end (), c.latency_us.begin (), c.latency_us.end ());
  }
  std::sort (total.latency_us.begin (), total.latency_us.end ());
  double rps = double (total.ok) / seconds;
  std::printf ("requests=%" PRIu64 " seconds=%.3f rps=%.1f mbps=%.1f p50_us=%u p99_us=%u max_us=%u"
               " refused=%" PRIu64 " reset=%" PRIu64 " empty=%" PRIu64 " bad_status=%" PRIu64
               " timeout=%" PRIu64 "\n",
               total.ok, seconds, rps, rps * double (opt.body) / 1e6,
               percentile (total.latency_us, 0.50), percentile (total.latency_us, 0.99),
               total.latency_us.empty () ? 0u : total.latency_us.back (),
               total.refused, total.reset, total.empty, total.bad_status, total.timeout);
  return 0;
}
