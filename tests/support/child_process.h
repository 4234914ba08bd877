/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Child processes for the tests that must run where this process cannot:
 * a fresh process for what the library does on its first initialisation
 * (signal dispositions), a program started the way systemd's socket
 * activation starts it, a web server or a load generator writing to a log,
 * and a forked child that gives up root for permission faults.  Every
 * child is bounded in time and ended by its pid.
 *
 *   ChildProcess child ({ program, "--socket", path });
 *   EXPECT_EQ (child.read_line (), "ready");
 *
 * Socket activation: the listening socket at descriptor 3
 * (SD_LISTEN_FDS_START), LISTEN_FDS=1, LISTEN_PID set to the child's own
 * pid between fork and exec, LISTEN_FDNAMES when a name is given.  The
 * caller keeps its own descriptor, as systemd holds the socket.
 *
 *   SpawnOptions o;
 *   o.listen_fd = fd;
 *   ChildProcess child ({ program, "--socket", path }, o);
 */
#ifndef FCGITEST_CHILD_PROCESS_H
#define FCGITEST_CHILD_PROCESS_H

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace fcgitest {

enum class ListenPid {
  Own,    /* the child's own pid, as systemd sets it */
  Other,  /* the parent's pid: inherited variables, not meant for the child */
  Unset,  /* LISTEN_FDS without LISTEN_PID */
};

struct SpawnOptions {
  /* Passed at descriptor 3 with the LISTEN_* variables when >= 0; -1
   * starts the program the usual way, nothing at 3 and no LISTEN_*. */
  int listen_fd = -1;
  std::string fdname;                     /* LISTEN_FDNAMES, when not empty */
  ListenPid listen_pid = ListenPid::Own;
  /* Put before this process's environment, so that they win: getenv finds
   * the first of a name. */
  std::vector<std::string> extra_env;
  /* Where the output goes: with a log_path, stdout and stderr are appended
   * to that file.  Without one, stdout comes back through read_line (),
   * and stderr too when stderr_to_pipe is set (else it is this
   * process's). */
  std::string log_path;
  bool stderr_to_pipe = false;
  /* What the destructor sends a child that still runs (then SIGKILL after
   * 10 s): a web server or a script given SIGTERM ends its own children. */
  int end_signal = SIGKILL;
};

/* A program (argv[0] is a path) started with nothing of this process above
 * descriptor 2 (but the listening socket), stdin on /dev/null, SIGPIPE at
 * its default and no signal blocked.  Only async-signal-safe calls run in
 * the child, since this process may have threads. */
class ChildProcess {
 public:
  explicit ChildProcess (const std::vector<std::string> &argv, SpawnOptions options = {});
  ~ChildProcess ();
  ChildProcess (const ChildProcess &) = delete;
  ChildProcess &operator= (const ChildProcess &) = delete;

  bool started () const { return pid_ > 0; }
  pid_t pid () const { return pid_; }
  /* Next line of the child's output without its newline; "" on EOF, when
   * nothing came within @timeout_ms, or when the output goes to a log. */
  std::string read_line (int timeout_ms = 10000);
  bool signal (int sig);
  /* Whether it still runs (one that ended is reaped here). */
  bool running ();
  /* Waits for the child to end; returns the waitpid status, or -1 when it
   * did not end within @timeout_ms (it is then killed) or never started.
   * Once it has ended, every call returns the same status. */
  int wait (int timeout_ms = 20000);
  /* @sig, then wait (@timeout_ms). */
  int stop (int sig, int timeout_ms = 10000);
  /* The exit code, or -1 when it did not exit by itself within
   * @timeout_ms (it is then killed) or died of a signal. */
  int exit_code (int timeout_ms = 10000);

 private:
  pid_t pid_ = -1;
  int end_signal_;
  int out_fd_ = -1;
  std::string buffered_;
  bool reaped_ = false;
  int status_ = -1;
};

/* Forks; the child drops to the "nobody" user and its primary group
 * (setgid, then setuid), runs @fn and sends back its result.  Returns false
 * when the fork or the drop failed (*result then says why). */
bool run_as_nobody (const std::function<std::string ()> &fn, std::string *result);

} // namespace fcgitest

#endif
