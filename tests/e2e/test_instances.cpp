/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Restarts that lose no GET, the two ways a deployment gets them, each run
// through nginx (FastCGI connections kept, upstream keepalive) under wrk
// with the built example:
//  - two instances behind one upstream, each making its own socket,
//    restarted in turn: while one is gone nginx sends its requests to the
//    other;
//  - one instance on a socket held for it as systemd holds it, restarted
//    under more connections than it has threads: connections queue on the
//    socket while no process accepts, and the new process takes them all.
// Then what is left: a POST that meets a kept connection just as release
// closes it gets a 502, since nginx does not resend a POST by default; that
// run reports how many, and one with nginx told to resend them shows none
// lost.  Counts are printed on "figure:" lines.
#include "deploy.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

using namespace e2e;

namespace {

constexpr int kThreads = 8;
constexpr int kRestarts = 10;
constexpr int kLoadSeconds = 20;
const std::string kHelloPage = "<!DOCTYPE html>\n<html><body><h1>Hello, restart!</h1></body></html>\n";

// Run as root, nginx's workers are www-data, as Debian's are, and the
// sockets are given to that group: root's workers would be let into a
// socket whatever its owner and mode, and never show one met half made.
std::string
workers_group ()
{
  return geteuid () == 0 ? "www-data" : "";
}

std::string
hello_program ()
{
  return build_root () + "/examples/hello";
}

// The upstream and server block, with the settings the restarts need:
//  - keepalive and fastcgi_keep_conn: kept connections (what release
//    closes, and what nginx resends a GET on);
//  - max_fails=0: a server that refused a connect is tried again on the
//    next request rather than taken out for fail_timeout (10 s);
//  - fastcgi_next_upstream error timeout: a GET whose connect failed, or
//    whose connection closed before an answer, goes to the next server.
std::string
upstream_conf (const std::vector<std::string> &sockets, int keepalive, const std::string &next_upstream,
               int port)
{
  std::ostringstream c;
  c << "  upstream hello {\n";
  for (const auto &s : sockets)
    c << "    server unix:" << s << " max_fails=0;\n";
  c << "    keepalive " << keepalive << ";\n"
    << "  }\n"
    << "  server {\n"
    << "    listen 127.0.0.1:" << port << ";\n"
    << "    location / {\n"
    << "      fastcgi_pass hello;\n"
    << "      fastcgi_keep_conn on;\n"
    << "      fastcgi_next_upstream " << next_upstream << ";\n"
    << fastcgi_params ()
    << "    }\n"
    << "  }\n";
  return c.str ();
}

std::vector<std::string>
hello_args (const std::string &socket, const std::vector<std::string> &extra)
{
  std::vector<std::string> argv = { hello_program (), "--socket", socket, "--threads", std::to_string (kThreads) };
  if (!workers_group ().empty ())
    argv.insert (argv.end (), { "--group", workers_group () });
  argv.insert (argv.end (), extra.begin (), extra.end ());
  return argv;
}

struct LoadRun {
  std::string how;
  int restarts = 0;
  int clean_stops = 0;
  bool wrk_ok = false;
  int upstream_lines = 0;  // lines of nginx's error log that name the upstream
  // nginx's "connect() to unix:... failed (13: Permission denied)": a
  // socket met before its owner and mode were set.
  int permission_denied = 0;
  std::map<std::string, int> kinds;  // those lines by what they say
  std::map<std::string, long> n;
  long socket_errors = 0;
  std::string output;

  void print () const
  {
    printf ("figure: %s: %d restarts, %ld requests, %ld right 200s, %ld non-2xx, %ld wrong 2xx, "
            "%ld socket errors; nginx logged %d upstream lines\n",
            how.c_str (), restarts, n.at ("requests"), n.at ("ok"), n.at ("non2xx"), n.at ("wrong"), socket_errors,
            upstream_lines);
    for (const auto &[kind, count] : kinds)
      printf ("figure:   nginx, %d times: %s\n", count, kind.c_str ());
    fflush (stdout);
  }
};

// Lines of nginx's log that have `text`.
int
log_lines (const std::string &log, const std::string &text)
{
  std::istringstream lines (log);
  int count = 0;
  for (std::string line; std::getline (lines, line);)
    if (line.find (text) != std::string::npos)
      count++;
  return count;
}

// What nginx said about the upstream, by kind: each line's text between
// the connection number and ", client:", counted.
std::map<std::string, int>
upstream_kinds (const std::string &log)
{
  std::map<std::string, int> kinds;
  std::istringstream lines (log);
  for (std::string line; std::getline (lines, line);)
    {
      if (line.find ("upstream") == std::string::npos)
        continue;
      std::size_t star = line.find (" *");
      std::size_t from = star == std::string::npos ? 0 : line.find (' ', star + 2) + 1;
      std::size_t to = line.find (", client:", from);
      kinds[line.substr (from, to == std::string::npos ? std::string::npos : to - from)]++;
    }
  return kinds;
}

// Starts the instances and nginx, runs wrk, restarts the instances in
// turn (each one: SIGTERM, wait for the exit, start again) every
// `every_ms`, and collects the counts.
LoadRun
restart_under_load (const std::string &how, std::vector<std::unique_ptr<Instance>> &instances,
                    const std::vector<std::string> &sockets, int keepalive, int connections,
                    const std::string &script, const std::string &target, int every_ms, TempDir &dir,
                    const std::string &next_upstream = "error timeout")
{
  LoadRun run;
  run.how = how;
  for (auto &i : instances)
    if (!i->start ())
      {
        run.output = "an instance did not start:\n" + i->log ();
        return run;
      }
  ServerOptions options;
  options.worker_user = workers_group ();
  ConfiguredNginx nginx ([&] (int port) { return upstream_conf (sockets, keepalive, next_upstream, port); },
                         options);
  if (!nginx.start ())
    {
      run.output = nginx.error ();
      return run;
    }
  Wrk wrk (dir, script, connections, kLoadSeconds, "http://127.0.0.1:" + std::to_string (nginx.port ()) + target);
  g_usleep (1000 * 1000);
  for (int r = 0; r < kRestarts; r++)
    {
      Instance &i = *instances[r % instances.size ()];
      if (Instance::clean (i.stop ()))
        run.clean_stops++;
      if (!i.start ())
        {
          run.output += "a restart did not come up:\n" + i.log ();
          break;
        }
      run.restarts++;
      g_usleep (every_ms * 1000);
    }
  run.wrk_ok = wrk.finish ();
  run.n = wrk.n;
  run.socket_errors = wrk.socket_errors ();
  run.output += wrk.output;
  run.upstream_lines = log_lines (nginx.log (), "upstream");
  run.permission_denied = log_lines (nginx.log (), "Permission denied");
  run.kinds = upstream_kinds (nginx.log ());
  if (!nginx.running ())
    run.output += "\nnginx died:\n" + nginx.log ();
  else if (run.upstream_lines > 0)
    run.output += "\nnginx's log:\n" + nginx.log ();
  nginx.stop ();
  for (auto &i : instances)
    i->stop ();
  return run;
}

void
expect_nothing_lost (const LoadRun &r)
{
  ASSERT_TRUE (r.wrk_ok) << r.output;
  r.print ();
  EXPECT_EQ (r.restarts, kRestarts) << r.output;
  EXPECT_EQ (r.clean_stops, kRestarts) << "a stop did not end in exit status 0";
  EXPECT_GT (r.n.at ("requests"), 1000) << r.output;
  EXPECT_EQ (r.n.at ("ok"), r.n.at ("requests")) << r.output;
  EXPECT_EQ (r.n.at ("non2xx"), 0) << r.output;
  EXPECT_EQ (r.n.at ("wrong"), 0) << r.output;
  EXPECT_EQ (r.socket_errors, 0) << r.output;
  EXPECT_EQ (r.permission_denied, 0) << "nginx met a socket half made:\n" << r.output;
}

class Instances : public ::testing::Test {
 protected:
  void SetUp () override
  {
    ASSERT_EQ (access (kWrk, X_OK), 0) << "wrk is not installed (scripts/test installs it)";
    ASSERT_EQ (access (hello_program ().c_str (), X_OK), 0) << hello_program ();
    ASSERT_EQ (mkdir ((dir_ / "run").c_str (), 0755), 0);
  }
  TempDir dir_;
};

// Two instances, each with its own socket and the library's defaults,
// restarted in turn ten times under 16 connections: while one is stopped
// its socket is gone, nginx's connect fails and the GET goes to the other;
// the kept connections the stopping one closes are resent on new ones.
TEST_F (Instances, TwoBehindOneUpstreamRestartedInTurnLoseNoGet)
{
  const std::vector<std::string> sockets = { dir_ / "run/hello-1.sock", dir_ / "run/hello-2.sock" };
  std::vector<std::unique_ptr<Instance>> instances;
  for (std::size_t i = 0; i < sockets.size (); i++)
    instances.push_back (std::make_unique<Instance> (hello_args (sockets[i], {}), -1,
                                                     dir_ / ("hello-" + std::to_string (i + 1) + ".log")));
  LoadRun r = restart_under_load ("two instances restarted in turn", instances, sockets, 16, 2 * kThreads,
                              wrk_script ("GET", "", kHelloPage), "/hello?name=restart", 1600, dir_);
  expect_nothing_lost (r);
}

// One instance on a held socket, restarted ten times under 32 connections,
// four times its threads.  Right after a restart every connection nginx
// makes is new to the process; the default queue rule (8) would drop the
// ones beyond 8 waiting, and nginx, with one server, answers those 502.
// --queued-requests 32 lets every connection nginx can open at once wait.
TEST_F (Instances, SocketActivatedRestartUnderABurstLosesNoGet)
{
  const std::string sock = dir_ / "run/hello.sock";
  int held = hold_socket (sock, 128, workers_group ());
  ASSERT_GE (held, 0) << g_strerror (errno);
  std::vector<std::unique_ptr<Instance>> instances;
  instances.push_back (std::make_unique<Instance> (hello_args (sock, {"--queued-requests", "32"}), held,
                                                   dir_ / "hello.log"));
  LoadRun r = restart_under_load ("socket-activated instance under 32 connections", instances, {sock}, 32,
                              4 * kThreads, wrk_script ("GET", "", kHelloPage), "/hello?name=restart", 1600, dir_);
  close (held);
  expect_nothing_lost (r);
}

// POSTs under the same restarts, in two runs.  With nginx's default a
// POST it writes on a kept connection just as release closes it is not
// resent (non_idempotent is not in fastcgi_next_upstream), so it comes
// back 502: that run only reports how many.  Each lost one met a
// connection the stopping process closed without reading it, so at most
// one per connection nginx had open; every other POST is answered right.
// With non_idempotent added nginx resends those too, and none is lost.
TEST_F (Instances, PostsMeetingKeptConnectionsClosedAtRelease)
{
  const std::string sock = dir_ / "run/hello.sock";
  int held = hold_socket (sock, 128, workers_group ());
  ASSERT_GE (held, 0) << g_strerror (errno);
  const std::string body = "posted through a restart";
  int run = 0;
  for (const char *next_upstream : { "error timeout", "error timeout non_idempotent" })
    {
      SCOPED_TRACE (next_upstream);
      std::vector<std::unique_ptr<Instance>> instances;
      instances.push_back (std::make_unique<Instance> (hello_args (sock, {"--queued-requests", "32"}), held,
                                                       dir_ / ("hello-" + std::to_string (++run) + ".log")));
      LoadRun r = restart_under_load (std::string ("POSTs, socket-activated instance, fastcgi_next_upstream ")
                                        + next_upstream,
                                      instances, {sock}, 32, 2 * kThreads, wrk_script ("POST", body, body), "/echo",
                                      1600, dir_, next_upstream);
      ASSERT_TRUE (r.wrk_ok) << r.output;
      r.print ();
      EXPECT_EQ (r.restarts, kRestarts) << r.output;
      EXPECT_EQ (r.clean_stops, kRestarts);
      EXPECT_GT (r.n.at ("requests"), 1000) << r.output;
      EXPECT_EQ (r.n.at ("wrong"), 0) << "a POST was answered with another body\n" << r.output;
      EXPECT_EQ (r.socket_errors, 0) << r.output;
      EXPECT_EQ (r.permission_denied, 0) << "nginx met a socket half made:\n" << r.output;
      EXPECT_EQ (r.n.at ("ok") + r.n.at ("non2xx"), r.n.at ("requests"));
      if (std::string (next_upstream).find ("non_idempotent") != std::string::npos)
        EXPECT_EQ (r.n.at ("non2xx"), 0) << r.output;
      else
        EXPECT_LE (r.n.at ("non2xx"), 2L * kThreads * kRestarts) << r.output;
    }
  close (held);
}

}  // namespace
