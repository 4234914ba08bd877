/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A 60-second soak: wrk drives 64 HTTP connections through a real nginx
 * (FastCGI connections kept) into a context served in this process.  Every
 * response must be the right one or a designed drop, a 502 from nginx
 * because the service was full (the queue rule dropped the request, or the
 * listen backlog refused the connection), and nginx's error log must
 * account for every such 502; nginx must not lose a worker; the
 * descriptors of this process must come back exactly and its RSS stay
 * flat.  The figures ("figure:" lines) are what docs/reliability.md
 * reports.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "harness.h"
#include "proc_figures.h"
#include "service_fixture.h"

namespace {

constexpr char kWrk[] = "/usr/bin/wrk";

// Counts, per wrk thread, the responses that are exactly the expected
// ones, the 502s of a dropped request and everything else, and sums them
// up at the end on one line.
constexpr char kScript[] = R"lua(
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) ok = 0; dropped = 0; bad = 0; first_bad = "" end
function response(status, headers, body)
  if status == 200 and body == "id=7 method=GET name=soak\n" then
    ok = ok + 1
  elseif status == 502 then
    dropped = dropped + 1
  else
    bad = bad + 1
    if first_bad == "" then first_bad = status .. ":" .. string.sub(body, 1, 60) end
  end
end
function done(summary, latency, requests)
  local o, d, b, fb = 0, 0, 0, ""
  for _, t in ipairs(threads) do
    o = o + t:get("ok"); d = d + t:get("dropped"); b = b + t:get("bad")
    if fb == "" then fb = t:get("first_bad") end
  end
  local e = summary.errors
  io.write(string.format("soak-result requests=%d ok=%d dropped=%d bad=%d connect=%d read=%d write=%d timeout=%d\n",
    summary.requests, o, d, b, e.connect, e.read, e.write, e.timeout))
  if fb ~= "" then io.write("soak-first-bad " .. fb .. "\n") end
end
)lua";

using faultfig::rss_kib;

struct WrkResult {
  bool ran = false;
  std::map<std::string, long> n;  // requests, ok, dropped, bad, connect, ...
  std::string output;
};

WrkResult
run_wrk (const e2e::TempDir &dir, int port, int seconds, const std::string &tag)
{
  WrkResult res;
  const std::string script = dir / "soak.lua";
  e2e::write_file (script, kScript);
  const std::string log = dir / ("wrk-" + tag + ".log");
  const std::string url = "http://127.0.0.1:" + std::to_string (port) + "/q?id=7&name=soak";
  e2e::Child wrk ({kWrk, "-t4", "-c64", "-d" + std::to_string (seconds) + "s",
                   "--timeout", "10s", "-s", script, url}, log);
  // wrk stops by itself after its duration; the margin is for start-up
  // and the last responses.
  e2e::wait_until ([&] { return !wrk.running (); }, (seconds + 30) * 1000);
  int status = wrk.stop (SIGTERM, 5000);
  res.output = e2e::read_file (log);
  res.ran = status != -1 && WIFEXITED (status) && WEXITSTATUS (status) == 0;
  std::size_t at = res.output.find ("soak-result ");
  if (at == std::string::npos)
    return res;
  std::istringstream words (res.output.substr (at + 12, res.output.find ('\n', at) - at - 12));
  std::string w;
  while (words >> w)
    {
      std::size_t eq = w.find ('=');
      if (eq != std::string::npos)
        res.n[w.substr (0, eq)] = std::stol (w.substr (eq + 1));
    }
  return res;
}

} // namespace

TEST (Soak, NginxWrk64ConnectionsFor60Seconds)
{
  ASSERT_EQ (access (kWrk, X_OK), 0) << "wrk is not installed (scripts/test installs it)";
  e2e::TempDir dir;
  const std::string sock = dir / "s.sock";

  e2e::Service svc (sock, 8);
  ASSERT_TRUE (svc.ok ()) << svc.error ();
  // DOVRIK_SOAK_BACKLOG=N runs the soak with another listen backlog, to
  // measure the share of 502s the default one costs.
  long backlog = 10;
  if (const char *set = g_getenv ("DOVRIK_SOAK_BACKLOG"))
    {
      backlog = std::atol (set);
      ASSERT_TRUE (dovrik_set_limit (svc.ctx (), DOVRIK_LIMIT_BACKLOG, backlog, nullptr));
    }
  const int fds_idle = fcgitest::open_fd_count ();

  auto nginx = e2e::make_server (e2e::ServerKind::NginxKeepOn, sock);
  ASSERT_TRUE (nginx->start ()) << nginx->error ();

  // A short warm-up first: threads, malloc arenas and nginx's kept
  // connections reach their working size, so that the RSS measured after
  // it is the level a flat run stays at.
  WrkResult warm = run_wrk (dir, nginx->port (), 5, "warmup");
  ASSERT_TRUE (warm.ran) << warm.output;
  EXPECT_EQ (warm.n["bad"], 0) << warm.output;
  const int drops_start = e2e::dropped_requests ();
  const std::size_t log_mark = nginx->log ().size ();
  const long rss_start = rss_kib ();
  const int fds_start = fcgitest::open_fd_count ();

  WrkResult run = run_wrk (dir, nginx->port (), 60, "soak");
  const long rss_end = rss_kib ();
  const int fds_loaded = fcgitest::open_fd_count ();
  const long drops = e2e::dropped_requests () - drops_start;
  ASSERT_TRUE (run.ran) << run.output;
  EXPECT_TRUE (nginx->running ()) << nginx->log ();
  const std::string nginx_log = nginx->log ();
  nginx->stop ();
  // Why nginx answered 502, from its error log of the main run: a connect
  // refused because the listen backlog was full, or a connection the queue
  // rule ended (reset, or closed before an answer).
  long backlog_full = 0;
  {
    std::map<std::string, long> reasons;
    std::istringstream lines (nginx_log.size () > log_mark ? nginx_log.substr (log_mark) : "");
    std::string line;
    while (std::getline (lines, line))
      {
        std::size_t failed = line.find (" failed (");
        std::size_t upstream = line.find ("upstream prematurely closed");
        std::string key = failed != std::string::npos ? line.substr (failed + 1, line.find (')', failed) - failed)
                          : upstream != std::string::npos ? "upstream prematurely closed connection"
                          : line.substr (0, 80);
        reasons[key]++;
        if (line.find ("connect() to unix:") != std::string::npos
            && line.find ("(11: Resource temporarily unavailable)") != std::string::npos)
          backlog_full++;
      }
    for (const auto &r : reasons)
      std::printf ("nginx error log: %8ld x %s\n", r.second, r.first.c_str ());
  }

  // nginx gone, its kept connections are closed by the peer and retired
  // by the main loop: this process must be back at its idle count.
  e2e::wait_until ([&] { return fcgitest::open_fd_count () == fds_idle; }, 10000);
  const int fds_end = fcgitest::open_fd_count ();

  std::printf ("%s", run.output.c_str ());
  const long requests = run.n["requests"];
  EXPECT_GT (run.n["ok"], 0);
  EXPECT_EQ (run.n["ok"] + run.n["dropped"] + run.n["bad"], requests);
  EXPECT_EQ (run.n["bad"], 0) << run.output;
  // A 502 is a designed drop only when the service was full: the queue
  // rule dropped the request, or the backlog refused the connection.
  // nginx retries a GET that met a dropped kept connection, so a drop may
  // still end in a correct answer, never the other way round.
  EXPECT_LE (run.n["dropped"], drops + backlog_full)
      << "more 502s than requests the service refused for being full";
  EXPECT_EQ (run.n["connect"] + run.n["read"] + run.n["write"] + run.n["timeout"], 0)
      << run.output;
  EXPECT_EQ (nginx_log.find ("exited on signal"), std::string::npos) << nginx_log;
  EXPECT_EQ (fds_end, fds_idle);
  // 8 MiB over the run: at the rates reached here (over a million
  // requests) a leak of a few bytes per request already exceeds it, and
  // malloc's arenas are at their working size after the warm-up.
  EXPECT_LE (rss_end - rss_start, 8192) << "RSS " << rss_start << " -> " << rss_end << " KiB";

  char text[512];
  std::snprintf (text, sizeof text,
                 "soak 60 s, wrk 64 connections through nginx (keep-conn), backlog %ld: "
                 "%ld requests (%.0f/s, %.2f %% 502), %ld correct, %ld dropped as 502 "
                 "(queue-rule drops %ld, backlog "
                 "refusals %ld), %ld wrong, "
                 "socket errors %ld; "
                 "fds idle %d, after warm-up %d, loaded end %d, after nginx left %d; "
                 "RSS %ld -> %ld KiB",
                 backlog, requests, static_cast<double> (requests) / 60.0,
                 requests > 0 ? 100.0 * static_cast<double> (run.n["dropped"]) / static_cast<double> (requests) : 0.0,
                 run.n["ok"], run.n["dropped"],
                 drops, backlog_full, run.n["bad"], run.n["connect"] + run.n["read"] + run.n["write"] + run.n["timeout"],
                 fds_idle, fds_start, fds_loaded, fds_end, rss_start, rss_end);
  std::printf ("figure: %s\n", text);
}
