/* SPDX-License-Identifier: LGPL-2.1-or-later */
// A restart that loses nothing: the example service behind nginx (FastCGI
// connections kept, upstream keepalive) under wrk load, restarted 10 times
// with SIGTERM.  With socket activation the test holds the listening socket
// as systemd does and passes it to every start: connections queue on it
// while no process listens, so every response must be the right 200 and
// wrk must see no error.  Without it the service makes its own socket on
// each start and removes it on each stop; that run only reports its
// failures (nginx answers 502 while no socket is there).  The counts are
// printed on "figure:" lines for docs/reliability.md.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "deploy.h"

using namespace e2e;

namespace {

constexpr int kRestarts = 10;
constexpr int kLoadSeconds = 20;

// Run as root, nginx's workers are www-data, as Debian's are, and the
// socket is given to that group: root's workers would be let into a socket
// whatever its owner and mode, and never show one met half made.
std::string
workers_group ()
{
  return geteuid () == 0 ? "www-data" : "";
}

// hello's page for ?name=restart, which every answer must be.
constexpr char kHelloPage[] = "<!DOCTYPE html>\n<html><body><h1>Hello, restart!</h1></body></html>\n";

struct RunResult {
  bool wrk_ran = false;
  int clean_stops = 0;  // stops that ended in exit status 0
  int restarts = 0;     // starts after a stop that came up serving
  int upstream_errors = 0;  // lines of nginx's error log about the upstream
  // nginx's "connect() to unix:... failed (13: Permission denied)": a
  // socket met before its owner and mode were set.
  int permission_denied = 0;
  std::string first_denied;  // the first of those lines
  std::map<std::string, long> n;  // requests, ok, non2xx, wrong, connect, ...
  std::string output;
};

RunResult
run_restarts (bool activated)
{
  RunResult res;
  TempDir dir;
  const std::string sock = dir / "run/hello.sock";
  int held = -1;
  if (activated)
    {
      mkdir ((dir / "run").c_str (), 0755);
      held = hold_socket (sock, 128, workers_group ());
      if (held < 0)
        {
          res.output = "cannot make the held socket: " + std::string (g_strerror (errno));
          return res;
        }
    }
  std::vector<std::string> argv = { build_root () + "/examples/hello", "--socket", sock, "--threads", "8" };
  if (!workers_group ().empty ())
    argv.insert (argv.end (), { "--group", workers_group () });
  Instance hello (argv, held, dir / "hello.log");
  if (!hello.start ())
    {
      res.output = "hello did not start:\n" + hello.log ();
      if (held >= 0)
        close (held);
      return res;
    }
  ServerOptions options;
  options.keep_conn = true;
  options.worker_user = workers_group ();
  auto nginx = make_nginx (sock, options);
  if (!nginx->start ())
    {
      res.output = nginx->error ();
      if (held >= 0)
        close (held);
      return res;
    }

  const std::string url = "http://127.0.0.1:" + std::to_string (nginx->port ()) + "/hello?name=restart";
  Wrk wrk (dir, wrk_script ("GET", "", kHelloPage), 8, kLoadSeconds, url);

  // One second of load first, then a restart every 1.7 s or so: the ten
  // fall well inside the load.
  g_usleep (1000 * 1000);
  for (int i = 0; i < kRestarts; i++)
    {
      if (Instance::clean (hello.stop ()))
        res.clean_stops++;
      if (!hello.start ())
        break;
      res.restarts++;
      g_usleep (1600 * 1000);
    }

  res.wrk_ran = wrk.finish ();
  res.n = wrk.n;
  res.output = wrk.output;
  if (!nginx->running ())
    res.output += "\nnginx died:\n" + nginx->log ();
  {
    std::istringstream lines (nginx->log ());
    for (std::string line; std::getline (lines, line);)
      {
        if (line.find ("upstream") != std::string::npos)
          res.upstream_errors++;
        if (line.find ("Permission denied") != std::string::npos && res.permission_denied++ == 0)
          res.first_denied = line;
      }
  }
  nginx->stop ();
  hello.stop ();
  if (held >= 0)
    close (held);

  return res;
}

void
print_figure (const char *how, RunResult &r)
{
  long errors = r.n["connect"] + r.n["read"] + r.n["write"] + r.n["timeout"];
  printf ("figure: %s: %d restarts, %ld requests, %ld correct 200s, %ld non-2xx, %ld wrong 2xx, "
          "%ld socket errors (connect %ld, read %ld, write %ld, timeout %ld); "
          "nginx logged %d upstream errors\n",
          how, r.restarts, r.n["requests"], r.n["ok"], r.n["non2xx"], r.n["wrong"], errors, r.n["connect"],
          r.n["read"], r.n["write"], r.n["timeout"], r.upstream_errors);
  fflush (stdout);
}

}  // namespace

TEST (Restart, WithSocketActivationLosesNothing)
{
  ASSERT_EQ (access (kWrk, X_OK), 0) << "wrk is not installed (scripts/test installs it)";
  RunResult r = run_restarts (true);
  ASSERT_TRUE (r.wrk_ran) << r.output;
  ASSERT_FALSE (r.n.empty ()) << r.output;
  print_figure ("restarts with socket activation", r);
  EXPECT_EQ (r.restarts, kRestarts) << r.output;
  EXPECT_EQ (r.clean_stops, kRestarts) << "a stop did not end in exit status 0";
  EXPECT_GT (r.n["requests"], 1000) << r.output;
  EXPECT_EQ (r.n["ok"], r.n["requests"]) << r.output;
  EXPECT_EQ (r.n["non2xx"], 0) << r.output;
  EXPECT_EQ (r.n["wrong"], 0) << r.output;
  EXPECT_EQ (r.n["connect"] + r.n["read"] + r.n["write"] + r.n["timeout"], 0) << r.output;
  EXPECT_EQ (r.permission_denied, 0) << r.first_denied;
}

// Only reported: without a held socket, every restart leaves a moment with
// no socket at the path, and nginx answers 502 for what comes meanwhile.
// But the socket it makes appears whole, owner and mode set, so nginx
// never finds it there and is refused.
TEST (Restart, WithoutSocketActivationIsReported)
{
  ASSERT_EQ (access (kWrk, X_OK), 0) << "wrk is not installed (scripts/test installs it)";
  RunResult r = run_restarts (false);
  ASSERT_TRUE (r.wrk_ran) << r.output;
  ASSERT_FALSE (r.n.empty ()) << r.output;
  print_figure ("restarts without socket activation", r);
  EXPECT_EQ (r.restarts, kRestarts) << r.output;
  EXPECT_EQ (r.clean_stops, kRestarts);
  EXPECT_EQ (r.n["wrong"], 0) << r.output;
  EXPECT_EQ (r.permission_denied, 0) << r.first_denied;
}
