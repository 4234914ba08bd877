/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What the two peer benchmarks (many-peers, hostile-peers) share: starting
// bench/dovrik-hello and stopping it by its pid, running bench/fcgi-load
// and reading its key=value line, the service's figures from /proc, and a
// few small helpers for their command lines and their timing.
#ifndef DOVRIK_BENCH_PEERS_KIT_H
#define DOVRIK_BENCH_PEERS_KIT_H

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

using Clock = std::chrono::steady_clock;

// The name die () prints before its message; each program sets its own
// first thing in main ().
inline const char *program = "bench";

[[noreturn]] inline void
die (const std::string &what)
{
  std::fprintf (stderr, "%s: %s\n", program, what.c_str ());
  std::exit (1);
}

// Where this program's binary is, so that its siblings are found by default.
inline std::string
self_dir ()
{
  char buf[4096];
  ssize_t n = readlink ("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0)
    return ".";
  std::string path (buf, static_cast<size_t> (n));
  return path.substr (0, path.rfind ('/'));
}

inline double
since (Clock::time_point t)
{
  return std::chrono::duration<double> (Clock::now () - t).count ();
}

inline Clock::duration
seconds_of (double s)
{
  return std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (s));
}

inline double
median (std::vector<double> v)
{
  if (v.empty ())
    return 0;
  std::sort (v.begin (), v.end ());
  return v[v.size () / 2];
}

// An option's comma-separated list ("0,1000,10000", "trickle,stall").
inline std::vector<std::string>
comma_list (const char *arg)
{
  std::vector<std::string> items;
  std::istringstream list (arg);
  std::string item;
  while (std::getline (list, item, ','))
    items.push_back (item);
  return items;
}

// Root may raise the hard limit too; both the program and the service it
// starts (which inherits it) hold one descriptor per peer.
inline void
raise_nofile (size_t needed)
{
  rlimit rl{};
  getrlimit (RLIMIT_NOFILE, &rl);
  if (rl.rlim_max < needed)
    rl.rlim_max = needed;  // root only
  rl.rlim_cur = rl.rlim_max;
  if (setrlimit (RLIMIT_NOFILE, &rl) != 0)
    die ("cannot raise RLIMIT_NOFILE to " + std::to_string (needed) + ": " + std::strerror (errno));
}

inline sockaddr_un
unix_address (const std::string &path)
{
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf (addr.sun_path, sizeof addr.sun_path, "%s", path.c_str ());
  return addr;
}

// ---- The service --------------------------------------------------------------

// A child we started, stopped by its pid.
struct Child {
  pid_t pid = -1;
  FILE *out = nullptr;

  void stop ()
  {
    if (pid <= 0)
      return;
    kill (pid, SIGTERM);
    for (int i = 0; i < 100; i++)
      {
        if (waitpid (pid, nullptr, WNOHANG) == pid)
          {
            pid = -1;
            break;
          }
        usleep (100 * 1000);
      }
    if (pid > 0)
      {
        kill (pid, SIGKILL);
        waitpid (pid, nullptr, 0);
        pid = -1;
      }
    if (out)
      fclose (out);
    out = nullptr;
  }
};

// Which libdovrik the service runs, from its maps.
inline std::string
loaded_library (pid_t pid)
{
  std::ifstream maps ("/proc/" + std::to_string (pid) + "/maps");
  std::string line;
  while (std::getline (maps, line))
    {
      size_t at = line.find ('/');
      if (at != std::string::npos && line.find ("libdovrik.so", at) != std::string::npos)
        return line.substr (at);
    }
  return "";
}

// Starts dovrik-hello at `hello` on `sock` with `threads` workers, on the
// libdovrik in `lib` (through LD_LIBRARY_PATH; empty: the tree's own) and
// on `cpus` when given, and waits for its "ready".  Checks in its maps that
// it runs the library asked for, and says which it runs.
inline Child
start_hello (const std::string &hello, int threads, const std::string &lib,
             const std::string &label, const std::string &sock, const cpu_set_t *cpus)
{
  int pipefd[2];
  if (pipe2 (pipefd, O_CLOEXEC) != 0)
    die ("pipe failed");
  std::string thread_count = std::to_string (threads);
  std::vector<std::string> env;
  for (char **e = environ; *e; e++)
    if (std::strncmp (*e, "LD_LIBRARY_PATH=", 16) != 0)
      env.emplace_back (*e);
  if (!lib.empty ())
    env.push_back ("LD_LIBRARY_PATH=" + lib);
  std::vector<char *> envp;
  for (auto &e : env)
    envp.push_back (const_cast<char *> (e.c_str ()));
  envp.push_back (nullptr);
  const char *argv[] = {hello.c_str (), "--socket", sock.c_str (), "--threads",
                        thread_count.c_str (), nullptr};
  Child c;
  c.pid = fork ();
  if (c.pid < 0)
    die ("fork failed");
  if (c.pid == 0)
    {
      if (cpus)
        sched_setaffinity (0, sizeof *cpus, cpus);
      dup2 (pipefd[1], 1);
      // A warning for every peer it closes: thousands a round.
      int null = open ("/dev/null", O_WRONLY);
      if (null >= 0)
        dup2 (null, 2);
      execve (argv[0], const_cast<char **> (argv), envp.data ());
      _exit (127);
    }
  close (pipefd[1]);
  c.out = fdopen (pipefd[0], "r");
  char line[256] = {};
  if (!c.out || !fgets (line, sizeof line, c.out) || std::strncmp (line, "ready", 5) != 0)
    {
      c.stop ();
      die ("dovrik-hello did not start");
    }
  const std::string loaded = loaded_library (c.pid);
  if (!lib.empty () && loaded.rfind (lib, 0) != 0)
    {
      c.stop ();
      die ("the service did not load libdovrik from " + lib + " (it runs " + loaded + ")");
    }
  std::fprintf (stderr, "== %s: dovrik-hello pid %d on %s\n", label.c_str (), c.pid,
                loaded.c_str ());
  return c;
}

inline int
fd_count (pid_t pid)
{
  DIR *d = opendir (("/proc/" + std::to_string (pid) + "/fd").c_str ());
  if (!d)
    return -1;
  int n = 0;
  while (readdir (d))
    n++;
  closedir (d);
  return n - 2;
}

// One "VmRSS: ... kB"-style line of /proc/PID/status (field named without
// its colon), in KiB; -1 when missing.
inline long
status_kib (pid_t pid, const char *field)
{
  std::ifstream in ("/proc/" + std::to_string (pid) + "/status");
  std::string line;
  const size_t len = std::strlen (field);
  while (std::getline (in, line))
    if (line.compare (0, len, field) == 0 && line.size () > len && line[len] == ':')
      return std::atol (line.c_str () + len + 1);
  return -1;
}

// Starts VmHWM afresh, so that the peak is the run's, not the start's.
inline void
reset_peak_rss (pid_t pid)
{
  std::ofstream ("/proc/" + std::to_string (pid) + "/clear_refs") << "5";
}

// ---- The load -----------------------------------------------------------------

// fcgi-load's one line of key=value figures.
struct LoadResult {
  std::map<std::string, double> kv;

  double operator[] (const char *k) const
  {
    auto it = kv.find (k);
    return it == kv.end () ? 0 : it->second;
  }
  // Every way a request can fail, as fcgi-load counts them.
  double failed () const
  {
    return (*this)["refused"] + (*this)["reset"] + (*this)["empty"] + (*this)["bad_status"] +
           (*this)["timeout"];
  }
  double answered_pct () const
  {
    double all = (*this)["requests"] + failed ();
    return all > 0 ? 100.0 * (*this)["requests"] / all : 0;
  }
};

// Runs fcgi-load with `argv` (its path first) to its end and reads its
// figures; a load that fails ends the program with what it said.
inline LoadResult
run_fcgi_load (const std::vector<std::string> &args)
{
  std::vector<char *> argv;
  for (const auto &a : args)
    argv.push_back (const_cast<char *> (a.c_str ()));
  argv.push_back (nullptr);
  int pipefd[2];
  if (pipe2 (pipefd, O_CLOEXEC) != 0)
    die ("pipe failed");
  pid_t pid = fork ();
  if (pid < 0)
    die ("fork failed");
  if (pid == 0)
    {
      dup2 (pipefd[1], 1);
      execv (argv[0], argv.data ());
      _exit (127);
    }
  close (pipefd[1]);
  std::string out;
  char buf[1024];
  ssize_t n;
  while ((n = read (pipefd[0], buf, sizeof buf)) > 0)
    out.append (buf, static_cast<size_t> (n));
  close (pipefd[0]);
  int status = 0;
  waitpid (pid, &status, 0);
  if (!WIFEXITED (status) || WEXITSTATUS (status) != 0)
    die ("fcgi-load failed: " + out);
  LoadResult r;
  std::istringstream items (out);
  std::string item;
  while (items >> item)
    {
      size_t eq = item.find ('=');
      if (eq != std::string::npos)
        r.kv[item.substr (0, eq)] = std::atof (item.c_str () + eq + 1);
    }
  return r;
}

// The load's duration as fcgi-load takes it.
inline std::string
load_seconds_arg (double seconds)
{
  char secs[32];
  std::snprintf (secs, sizeof secs, "%.2f", seconds);
  return secs;
}

}  // namespace bench

#endif
