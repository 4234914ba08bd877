/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Pieces for the tests of the example as it is deployed: the built (or
// installed) example started as its own process, with or without a socket
// held for it as a socket unit holds one; nginx with a configuration of the
// test's own; wrk counting what it got; commands run to the end.
#pragma once

#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "activation.h"

namespace e2e {

// A listening socket held by the test, as a socket unit holds it: made
// once, passed to every start of the service at descriptor 3.  -1 when it
// could not be made.
inline int
hold_socket (const std::string &path, int backlog = 128)
{
  int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a {};
  a.sun_family = AF_UNIX;
  snprintf (a.sun_path, sizeof a.sun_path, "%s", path.c_str ());
  if (fd < 0 || bind (fd, reinterpret_cast<sockaddr *> (&a), sizeof a) != 0 || chmod (path.c_str (), 0660) != 0
      || listen (fd, backlog) != 0)
    {
      if (fd >= 0)
        close (fd);
      return -1;
    }
  return fd;
}

inline std::string
build_root ()
{
  const char *b = g_getenv ("DOVRIK_BUILD_ROOT");
  return b ? b : ".";
}

inline std::string
source_root ()
{
  const char *s = g_getenv ("DOVRIK_SOURCE_ROOT");
  return s ? s : ".";
}

// The example, started again and again with the same arguments.  With a
// held socket each start gets it at descriptor 3 (socket activation);
// without one the example makes its socket itself and removes it on exit.
class Instance {
 public:
  Instance (std::vector<std::string> argv, int held_fd, std::string log,
            std::vector<std::string> env = {})
    : argv_ (std::move (argv)), held_fd_ (held_fd), log_ (std::move (log)), env_ (std::move (env))
  {
  }
  ~Instance ()
  {
    if (pid_ > 0)
      {
        kill (pid_, SIGKILL);
        waitpid (pid_, nullptr, 0);
      }
  }
  Instance (const Instance &) = delete;
  Instance &operator= (const Instance &) = delete;

  // Starts it and waits until it says it serves; false when it did not
  // within 10 s.
  bool start ()
  {
    int out = open (log_.c_str (), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0)
      return false;
    activation::SpawnOptions options;
    options.out_fd = out;
    options.extra_env = env_;
    pid_ = activation::spawn (argv_, held_fd_, options);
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

  // A stop that ended in exit status 0.
  static bool clean (int status) { return status != -1 && WIFEXITED (status) && WEXITSTATUS (status) == 0; }

  pid_t pid () const { return pid_; }
  std::string log () const { return read_file (log_); }

 private:
  bool alive () { return pid_ > 0 && waitpid (pid_, nullptr, WNOHANG) == 0; }
  int serving_lines () const
  {
    const std::string text = read_file (log_);
    int n = 0;
    for (std::size_t at = text.find ("Serving /hello"); at != std::string::npos;
         at = text.find ("Serving /hello", at + 1))
      n++;
    return n;
  }

  std::vector<std::string> argv_;
  int held_fd_;
  std::string log_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  int starts_ = 0;
};

// The parameters every location passes: what the library and the example
// read, as Debian's fastcgi_params names them.
inline std::string
fastcgi_params (const char *indent = "      ")
{
  static const char *const lines[] = {
    "fastcgi_param QUERY_STRING $query_string;",
    "fastcgi_param REQUEST_METHOD $request_method;",
    "fastcgi_param CONTENT_TYPE $content_type;",
    "fastcgi_param CONTENT_LENGTH $content_length;",
    "fastcgi_param SCRIPT_NAME $fastcgi_script_name;",
    "fastcgi_param REQUEST_URI $request_uri;",
    "fastcgi_param DOCUMENT_URI $document_uri;",
    "fastcgi_param SERVER_PROTOCOL $server_protocol;",
    "fastcgi_param GATEWAY_INTERFACE CGI/1.1;",
    "fastcgi_param REMOTE_ADDR $remote_addr;",
    "fastcgi_param SERVER_PORT $server_port;",
  };
  std::string out;
  for (const char *l : lines)
    out += std::string (indent) + l + "\n";
  return out;
}

// nginx with the test's own upstreams and server block: `body` gets the
// port nginx listens on and returns what goes inside http { } after the
// common settings (temporary paths under its prefix, no access log).
class ConfiguredNginx : public WebServer {
 public:
  using Body = std::function<std::string (int port)>;
  explicit ConfiguredNginx (Body body) : WebServer ("", ServerOptions {}), body_ (std::move (body)) {}
  std::string name () const override { return "nginx"; }
  bool is_refusal (int status) const override { return status == 502 || status == 503; }

 protected:
  std::vector<std::string> command (const std::string &conf) const override
  {
    return { "/usr/sbin/nginx", "-p", prefix_.path (), "-e", prefix_ / "error.log", "-c", conf, "-g", "daemon off;" };
  }
  std::string package () const override { return "nginx-light"; }
  int stop_signal () const override { return SIGTERM; }
  std::string config () const override
  {
    std::ostringstream c;
    const std::string p = prefix_.path ();
    if (geteuid () == 0)
      c << "user root;\n";
    c << "worker_processes 1;\n"
      << "pid " << p << "/nginx.pid;\n"
      << "error_log " << p << "/error.log warn;\n"
      << "events { worker_connections 1024; }\n"
      << "http {\n"
      << "  access_log off;\n"
      << "  client_body_temp_path " << p << "/client_body;\n"
      << "  fastcgi_temp_path " << p << "/fastcgi;\n"
      << "  proxy_temp_path " << p << "/proxy;\n"
      << "  uwsgi_temp_path " << p << "/uwsgi;\n"
      << "  scgi_temp_path " << p << "/scgi;\n"
      << body_ (port_) << "}\n";
    return c.str ();
  }

 private:
  Body body_;
};

// ---- Commands ---------------------------------------------------------------

struct Ran {
  bool spawned = false;
  int exit_code = -1;
  std::string out;  // stdout
  std::string err;  // stderr
};

// Runs argv[0] (found on PATH) to its end.  Every command given here is
// bounded itself (curl's --max-time, for instance).
inline Ran
run (const std::vector<std::string> &argv, const char *cwd = nullptr)
{
  std::vector<char *> args;
  for (const auto &a : argv)
    args.push_back (const_cast<char *> (a.c_str ()));
  args.push_back (nullptr);
  Ran r;
  gchar *out = nullptr, *err = nullptr;
  gint status = 0;
  GError *error = nullptr;
  r.spawned = g_spawn_sync (cwd, args.data (), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err,
                            &status, &error);
  if (r.spawned)
    {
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

constexpr char kWrk[] = "/usr/bin/wrk";

// A wrk script that sends `method` with `body` (none for a GET) and counts
// the answers that are exactly `expected` with status 200, the non-2xx
// ones and the 2xx ones with another body, summed over wrk's threads on
// one "wrk-result" line with wrk's own socket-error counts.
inline std::string
wrk_script (const std::string &method, const std::string &body, const std::string &expected)
{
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
  s << R"lua(function setup(thread) table.insert(threads, thread) end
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
  io.write(string.format("wrk-result requests=%d ok=%d non2xx=%d wrong=%d connect=%d read=%d write=%d timeout=%d status=%d\n",
    summary.requests, o, n, w, e.connect, e.read, e.write, e.timeout, e.status))
  if fb ~= "" then io.write("wrk-first-bad " .. fb .. "\n") end
end
)lua";
  return s.str ();
}

// wrk run as a child while the test does something else.
class Wrk {
 public:
  // connections over 2 threads, for seconds, against url.
  Wrk (const TempDir &dir, const std::string &script, int connections, int seconds, const std::string &url)
    : log_ (dir / "wrk.log"), seconds_ (seconds)
  {
    const std::string path = dir / "wrk.lua";
    write_file (path, script);
    unlink (log_.c_str ());  // a run before this one in the same directory
    child_ = std::make_unique<Child> (std::vector<std::string> { kWrk, "-t2", "-c" + std::to_string (connections),
                                                                 "-d" + std::to_string (seconds) + "s", "--timeout",
                                                                 "5s", "-s", path, url },
                                      log_);
  }

  // Waits for wrk to end (bounded) and reads its counts; false when it did
  // not end well or printed none.
  bool finish ()
  {
    wait_until ([&] { return !child_->running (); }, (seconds_ + 20) * 1000);
    int status = child_->stop (SIGTERM, 5000);
    output = read_file (log_);
    std::size_t at = output.find ("wrk-result ");
    if (status == -1 || !WIFEXITED (status) || WEXITSTATUS (status) != 0 || at == std::string::npos)
      return false;
    std::istringstream words (output.substr (at + 11, output.find ('\n', at) - at - 11));
    for (std::string w; words >> w;)
      {
        std::size_t eq = w.find ('=');
        if (eq != std::string::npos)
          n[w.substr (0, eq)] = std::stol (w.substr (eq + 1));
      }
    return true;
  }

  long socket_errors () { return n["connect"] + n["read"] + n["write"] + n["timeout"]; }

  std::map<std::string, long> n;  // requests, ok, non2xx, wrong, connect, read, ...
  std::string output;

 private:
  std::string log_;
  int seconds_;
  std::unique_ptr<Child> child_;
};

}  // namespace e2e
