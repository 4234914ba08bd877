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

#include "deploy.h"
#include "service_fixture.h"

namespace {

using e2e::kWrk;
using fcgitest::rss_kib;

// wrk's four threads on 64 connections for `seconds`, each request given
// up after 10 s; its log is dir/<tag>.log.
std::unique_ptr<e2e::Wrk>
start_wrk (const e2e::TempDir &dir, int port, int seconds, const std::string &tag)
{
  const std::string url = "http://127.0.0.1:" + std::to_string (port) + "/q?id=7&name=soak";
  return std::make_unique<e2e::Wrk> (dir, e2e::wrk_script ("GET", "", "id=7 method=GET name=soak\n"), 64,
                                     seconds, url, 4, 10, tag);
}

// Waits for wrk (it stops by itself after its duration; the margin is for
// start-up and the last responses) and adds the soak's own tally: a 502 is
// a dropped request, any other answer that is not the expected one is bad.
bool
finish (e2e::Wrk &wrk)
{
  const bool ran = wrk.finish (30);
  wrk.n["dropped"] = wrk.n["s502"];
  wrk.n["bad"] = wrk.n["non2xx"] - wrk.n["s502"] + wrk.n["wrong"];
  return ran;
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
  auto warm = start_wrk (dir, nginx->port (), 5, "wrk-warmup");
  ASSERT_TRUE (finish (*warm)) << warm->output;
  EXPECT_EQ (warm->n["bad"], 0) << warm->output;
  const int drops_start = e2e::dropped_requests ();
  const std::size_t log_mark = nginx->log ().size ();
  const long rss_start = rss_kib ();
  const int fds_start = fcgitest::open_fd_count ();

  auto wrk = start_wrk (dir, nginx->port (), 60, "wrk-soak");
  const bool ran = finish (*wrk);
  e2e::Wrk &run = *wrk;
  const long rss_end = rss_kib ();
  const int fds_loaded = fcgitest::open_fd_count ();
  const long drops = e2e::dropped_requests () - drops_start;
  ASSERT_TRUE (ran) << run.output;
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
