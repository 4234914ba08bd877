/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "deploy.h"

#include <glib.h>

#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

namespace e2e {

// Starts a service, a command or a wrk load for a test and turns what comes back into values the
// test can check. The listening socket made here belongs to the caller; an Instance only passes it
// on at each start, so the socket outlives the service. Instance and Wrk both learn how their
// child is doing from its log file: one counts ready lines, the other parses the result line
// printed by the Lua script. A Wrk therefore needs a script from wrk_script, and its counts are
// filled in only by finish.
int
hold_socket (const std::string &path, int backlog, const std::string &group)
{
  int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a {};
  a.sun_family = AF_UNIX;
  snprintf (a.sun_path, sizeof a.sun_path, "%s", path.c_str ());
  const struct group *g = group.empty () ? nullptr : getgrnam (group.c_str ());
  // The order matters: bind creates the file, chmod and chown then set who may connect, and listen
  // comes last, so nobody can connect before mode and group are in place. An unknown group fails
  // before bind, so no file appears. A path that already exists makes bind fail.
  if (fd < 0 || (!group.empty () && !g) || bind (fd, reinterpret_cast<sockaddr *> (&a), sizeof a) != 0
      || chmod (path.c_str (), 0660) != 0 || (g && chown (path.c_str (), (uid_t) -1, g->gr_gid) != 0)
      || listen (fd, backlog) != 0)
    {
      if (fd >= 0)
        close (fd);
      return -1;
    }
  return fd;
}

std::string
build_root ()
{
  const char *b = g_getenv ("DOVRIK_BUILD_ROOT");
  return b ? b : ".";
}

std::string
source_root ()
{
  const char *s = g_getenv ("DOVRIK_SOURCE_ROOT");
  return s ? s : ".";
}

// ---- The example ------------------------------------------------------------

Instance::Instance (std::vector<std::string> argv, int held_fd, std::string log, std::vector<std::string> env,
                    std::string ready)
  : argv_ (std::move (argv)), held_fd_ (held_fd), log_ (std::move (log)), env_ (std::move (env)),
    ready_ (std::move (ready))
{
}

bool
Instance::start ()
{
  fcgitest::SpawnOptions options;
  options.listen_fd = held_fd_;
  options.log_path = log_;
  options.extra_env = env_;
  child_ = std::make_unique<ChildProcess> (argv_, options);
  if (!child_->started ())
    return false;
  starts_++;
  // The log keeps the lines of earlier starts, so the third start waits for three ready lines. The
  // wait also ends when the child dies, which saves the full 10 s, and the last alive () turns
  // that case into false.
  return wait_until ([this] { return serving_lines () >= starts_ || !alive (); }, 10000) && alive ();
}

int
Instance::stop ()
{
  if (!child_)
    return -1;
  const int status = child_->stop (SIGTERM, 10000);
  // Dropping the child makes pid () return -1, and a second stop returns -1 without sending a
  // signal.
  child_.reset ();
  return status;
}

bool
Instance::clean (int status)
{
  // The -1 must be ruled out first, because it is not a wait status that the macros can take
  // apart.
  return status != -1 && WIFEXITED (status) && WEXITSTATUS (status) == 0;
}

int
Instance::serving_lines () const
{
  const std::string text = read_file (log_);
  int n = 0;
  for (std::size_t at = text.find (ready_); at != std::string::npos; at = text.find (ready_, at + 1))
    n++;
  return n;
}

// ---- Commands ---------------------------------------------------------------

Ran
run (const std::vector<std::string> &argv, const char *cwd, const std::vector<std::string> &env)
{
  std::vector<char *> args;
  for (const auto &a : argv)
    args.push_back (const_cast<char *> (a.c_str ()));
  args.push_back (nullptr);
  gchar **envp = g_get_environ ();
  for (const auto &kv : env)
    {
      // Only the first '=' separates, so "A=b=c" sets A to "b=c".
      auto eq = kv.find ('=');
      envp = g_environ_setenv (envp, kv.substr (0, eq).c_str (), kv.substr (eq + 1).c_str (), TRUE);
    }
  Ran r;
  gchar *out = nullptr, *err = nullptr;
  gint status = 0;
  GError *error = nullptr;
  // The program is looked up on this process's PATH, not on one given in env. When the spawn
  // fails, exit_code stays -1 and err carries GLib's message instead of stderr.
  r.spawned = g_spawn_sync (cwd, args.data (), envp, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err,
                            &status, &error);
  g_strfreev (envp);
  if (r.spawned)
    {
      // Death by a signal is reported as a shell does it: SIGKILL, signal 9, gives 137.
      r.exit_code = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
      r.out = out ? out : "";
      r.err = err ? err : "";
    }
  else
    r.err = error->message;
  g_clear_error (&error);
  g_free (out);
  g_free (err);
  return r;
}

// ---- wrk ------------------------------------------------------------------------

std::string
wrk_script (const std::string &method, const std::string &body, const std::string &expected)
{
  // Makes a Lua string literal. A raw newline, quote or backslash would end or change the literal,
  // so these three are escaped.
  auto quoted = [] (const std::string &s) {
    std::string q = "\"";
    for (char c : s)
      {
        if (c == '\n')
          q += "\\n";
        else if (c == '"' || c == '\\')
          q += std::string ("\\") + c;
        else
          q += c;
      }
    return q + "\"";
  };
  std::ostringstream s;
  s << "local threads = {}\n"
    << "local expected = " << quoted (expected) << "\n"
    << "wrk.method = " << quoted (method) << "\n";
  if (!body.empty ())
    s << "wrk.body = " << quoted (body) << "\n"
      << "wrk.headers[\"Content-Type\"] = \"text/plain\"\n";
  // Each wrk thread runs its own Lua state, so the counters are globals of that thread and done ()
  // has to fetch them with t:get. A 502 raises both non2xx and s502; a 204 raises wrong.
  s << R"lua(function setup(thread) table.insert(threads, thread) end
function init(args) ok = 0; non2xx = 0; s502 = 0; wrong = 0; first_bad = "" end
function response(status, headers, body)
  if status == 200 and body == expected then
    ok = ok + 1
  else
    if status < 200 or status > 299 then non2xx = non2xx + 1 else wrong = wrong + 1 end
    if status == 502 then s502 = s502 + 1 end
    if first_bad == "" then first_bad = status .. ":" .. string.sub(body, 1, 60) end
  end
end
function done(summary, latency, requests)
  local o, n, d, w, fb = 0, 0, 0, 0, ""
  for _, t in ipairs(threads) do
    o = o + t:get("ok"); n = n + t:get("non2xx"); d = d + t:get("s502"); w = w + t:get("wrong")
    if fb == "" then fb = t:get("first_bad") end
  end
  local e = summary.errors
  io.write(string.format("wrk-result requests=%d ok=%d non2xx=%d s502=%d wrong=%d connect=%d read=%d write=%d timeout=%d status=%d\n",
    summary.requests, o, n, d, w, e.connect, e.read, e.write, e.timeout, e.status))
  if fb ~= "" then io.write("wrk-first-bad " .. fb .. "\n") end
end
)lua";
  return s.str ();
}

// The script must be on disk before wrk starts. An old log must be gone by then too, since finish
// takes the first result line it finds.
Wrk::Wrk (const TempDir &dir, const std::string &script, int connections, int seconds, const std::string &url,
          int threads, int timeout_s, const std::string &tag)
  : log_ (dir / (tag + ".log")), seconds_ (seconds)
{
  const std::string path = dir / (tag + ".lua");
  write_file (path, script);
  unlink (log_.c_str ());  // a run before this one in the same directory
  child_ = start_logged ({ kWrk, "-t" + std::to_string (threads), "-c" + std::to_string (connections),
                           "-d" + std::to_string (seconds) + "s", "--timeout", std::to_string (timeout_s) + "s",
                           "-s", path, url },
                         log_);
}

bool
Wrk::finish (int margin_s)
{
  // The outcome of this wait is not looked at, because stop gives the status both of a wrk that
  // has ended and of one it has to end.
  wait_until ([&] { return !child_->running (); }, (seconds_ + margin_s) * 1000);
  int status = child_->stop (SIGTERM, 5000);
  output = read_file (log_);
  std::size_t at = output.find ("wrk-result ");
  if (status == -1 || !WIFEXITED (status) || WEXITSTATUS (status) != 0 || at == std::string::npos)
    return false;
  // 11 is the length of "wrk-result ", so the words run from there to the end of the line;
  // "ok=118" becomes n["ok"] = 118.
  std::istringstream words (output.substr (at + 11, output.find ('\n', at) - at - 11));
  for (std::string w; words >> w;)
    {
      std::size_t eq = w.find ('=');
      if (eq != std::string::npos)
        n[w.substr (0, eq)] = std::stol (w.substr (eq + 1));
    }
  return true;
}

}  // namespace e2e
