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
#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "activation.h"

using namespace e2e;

namespace {

constexpr char kWrk[] = "/usr/bin/wrk";
constexpr int kRestarts = 10;
constexpr int kLoadSeconds = 20;

// Counts the responses that are exactly hello's page for ?name=restart,
// the non-2xx ones and the 2xx ones with another body, summed over wrk's
// threads on one line with wrk's own socket-error counts.
constexpr char kScript[] = R"lua(
local threads = {}
local expected = "<!DOCTYPE html>\n<html><body><h1>Hello, restart!</h1></body></html>\n"
function setup(thread) table.insert(threads, thread) end
function init(args) ok = 0; non2xx = 0; wrong = 0; first_bad = "" end
function response(status, headers, body)
  if status == 200 and body == expected then
    ok = ok + 1
  else
    if status < 200 or status > 299 then non2xx = non2xx + 1 else wrong = wrong + 1 end
    if first_bad == "" then first_bad = status .. ":" .. string.sub(body, 1, 60) end
  end
end
function done(summary, latency, requests)
  local o, n, w, fb = 0, 0, 0, ""
  for _, t in ipairs(threads) do
    o = o + t:get("ok"); n = n + t:get("non2xx"); w = w + t:get("wrong")
    if fb == "" then fb = t:get("first_bad") end
  end
  local e = summary.errors
  io.write(string.format("restart-result requests=%d ok=%d non2xx=%d wrong=%d connect=%d read=%d write=%d timeout=%d status=%d\n",
    summary.requests, o, n, w, e.connect, e.read, e.write, e.timeout, e.status))
  if fb ~= "" then io.write("restart-first-bad " .. fb .. "\n") end
end
)lua";

// The example service, started again and again on the same socket path;
// with a held socket each start gets it at descriptor 3.
class Hello {
 public:
  Hello (std::string program, std::string socket_file, int held_fd, std::string log)
    : program_ (std::move (program)), socket_file_ (std::move (socket_file)), held_fd_ (held_fd),
      log_ (std::move (log))
  {
  }
  ~Hello ()
  {
    if (pid_ > 0)
      {
        kill (pid_, SIGKILL);
        waitpid (pid_, nullptr, 0);
      }
  }
  Hello (const Hello &) = delete;
  Hello &operator= (const Hello &) = delete;

  // Starts it and waits until it says it serves; false when it did not
  // within 10 s.
  bool start ()
  {
    int out = open (log_.c_str (), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0)
      return false;
    activation::SpawnOptions options;
    options.out_fd = out;
    pid_ = activation::spawn ({ program_, "--socket", socket_file_, "--threads", "8" }, held_fd_, options);
    close (out);
    starts_++;
    return wait_until ([this] { return serving_lines () >= starts_ || !alive (); }, 10000) && alive ();
  }

  // SIGTERM, then the exit; the wait status, or -1 when it had to be
  // killed after 10 s.
  int stop ()
  {
    if (pid_ <= 0)
      return -1;
    kill (pid_, SIGTERM);
    int status = -1;
    bool gone = wait_until ([&] { return waitpid (pid_, &status, WNOHANG) == pid_; }, 10000);
    if (!gone)
      {
        kill (pid_, SIGKILL);
        waitpid (pid_, nullptr, 0);
        status = -1;
      }
    pid_ = -1;
    return status;
  }

  std::string log () const { return read_file (log_); }

 private:
  bool alive () { return pid_ > 0 && waitpid (pid_, nullptr, WNOHANG) == 0; }
  int serving_lines () const
  {
    const std::string text = read_file (log_);
    int n = 0;
    for (std::size_t at = text.find ("Serving /hello"); at != std::string::npos; at = text.find ("Serving /hello", at + 1))
      n++;
    return n;
  }

  std::string program_;
  std::string socket_file_;
  int held_fd_;
  std::string log_;
  pid_t pid_ = -1;
  int starts_ = 0;
};

struct RunResult {
  bool wrk_ran = false;
  int clean_stops = 0;  // stops that ended in exit status 0
  int restarts = 0;     // starts after a stop that came up serving
  int upstream_errors = 0;  // lines of nginx's error log about the upstream
  std::map<std::string, long> n;  // requests, ok, non2xx, wrong, connect, ...
  std::string output;
};

// A listening socket held by the test, as a socket unit holds it.
int
hold_socket (const std::string &path)
{
  int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a {};
  a.sun_family = AF_UNIX;
  snprintf (a.sun_path, sizeof a.sun_path, "%s", path.c_str ());
  if (fd < 0 || bind (fd, reinterpret_cast<sockaddr *> (&a), sizeof a) != 0 || chmod (path.c_str (), 0660) != 0
      || listen (fd, 128) != 0)
    {
      if (fd >= 0)
        close (fd);
      return -1;
    }
  return fd;
}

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
      held = hold_socket (sock);
      if (held < 0)
        {
          res.output = "cannot make the held socket: " + std::string (g_strerror (errno));
          return res;
        }
    }
  const char *build = g_getenv ("DOVRIK_BUILD_ROOT");
  Hello hello (std::string (build ? build : ".") + "/examples/hello", sock, held, dir / "hello.log");
  if (!hello.start ())
    {
      res.output = "hello did not start:\n" + hello.log ();
      if (held >= 0)
        close (held);
      return res;
    }
  auto nginx = make_server (ServerKind::NginxKeepOn, sock);
  if (!nginx->start ())
    {
      res.output = nginx->error ();
      if (held >= 0)
        close (held);
      return res;
    }

  const std::string script = dir / "restart.lua";
  write_file (script, kScript);
  const std::string wrk_log = dir / "wrk.log";
  const std::string url = "http://127.0.0.1:" + std::to_string (nginx->port ()) + "/hello?name=restart";
  Child wrk ({ kWrk, "-t2", "-c8", "-d" + std::to_string (kLoadSeconds) + "s", "--timeout", "5s", "-s", script, url },
             wrk_log);

  // One second of load first, then a restart every 1.7 s or so: the ten
  // fall well inside the load.
  g_usleep (1000 * 1000);
  for (int i = 0; i < kRestarts; i++)
    {
      int status = hello.stop ();
      if (status != -1 && WIFEXITED (status) && WEXITSTATUS (status) == 0)
        res.clean_stops++;
      if (!hello.start ())
        break;
      res.restarts++;
      g_usleep (1600 * 1000);
    }

  wait_until ([&] { return !wrk.running (); }, (kLoadSeconds + 20) * 1000);
  int wrk_status = wrk.stop (SIGTERM, 5000);
  res.wrk_ran = wrk_status != -1 && WIFEXITED (wrk_status) && WEXITSTATUS (wrk_status) == 0;
  res.output = read_file (wrk_log);
  if (!nginx->running ())
    res.output += "\nnginx died:\n" + nginx->log ();
  {
    std::istringstream lines (nginx->log ());
    for (std::string line; std::getline (lines, line);)
      if (line.find ("upstream") != std::string::npos)
        res.upstream_errors++;
  }
  nginx->stop ();
  hello.stop ();
  if (held >= 0)
    close (held);

  std::size_t at = res.output.find ("restart-result ");
  if (at != std::string::npos)
    {
      std::istringstream words (res.output.substr (at + 15, res.output.find ('\n', at) - at - 15));
      std::string w;
      while (words >> w)
        {
          std::size_t eq = w.find ('=');
          if (eq != std::string::npos)
            res.n[w.substr (0, eq)] = std::stol (w.substr (eq + 1));
        }
    }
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
}

// Only reported: without a held socket, every restart leaves a moment with
// no socket at the path, and nginx answers 502 for what comes meanwhile.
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
}
