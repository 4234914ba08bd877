/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Starting a program the way systemd's socket activation does: the
 * listening socket at descriptor 3 (SD_LISTEN_FDS_START), LISTEN_FDS=1,
 * LISTEN_PID set to the child's own pid between fork and exec, and
 * LISTEN_FDNAMES when a name is given.  Header-only, so that the unit tests
 * and the end-to-end tests share it without a library between them.
 *
 *   int fd = ...bound and listening...;
 *   pid_t pid = activation::spawn ({ program, "--socket", path }, fd, {});
 *
 * The caller keeps its own descriptor (it holds the socket as systemd does)
 * and reaps the child by its pid.
 */
#ifndef DOVRIK_TEST_ACTIVATION_H
#define DOVRIK_TEST_ACTIVATION_H

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace activation {

enum class ListenPid {
  Own,    /* the child's own pid, as systemd sets it */
  Other,  /* the parent's pid: inherited variables, not meant for the child */
  Unset,  /* LISTEN_FDS without LISTEN_PID */
};

struct SpawnOptions {
  int out_fd = -1;              /* stdout and stderr go here when >= 0 */
  std::string fdname;           /* LISTEN_FDNAMES, when not empty */
  ListenPid listen_pid = ListenPid::Own;
  std::vector<std::string> extra_env;
};

/* Forks and execs argv[0] (a path) with @listen_fd at descriptor 3 and
 * nothing else above 2 open; -1 when the fork failed.  A @listen_fd of -1
 * starts it the usual way: nothing at 3, no LISTEN_* variables.  Only
 * async-signal-safe calls run in the child, as the caller may have
 * threads. */
inline pid_t
spawn (const std::vector<std::string> &argv, int listen_fd, const SpawnOptions &options)
{
  std::vector<char *> args;
  for (const auto &a : argv)
    args.push_back (const_cast<char *> (a.c_str ()));
  args.push_back (nullptr);

  // Everything is allocated before fork.  The LISTEN_PID entry gets its
  // digits in the child, which is the only place its pid is known.
  std::vector<std::string> env (options.extra_env);
  for (char **e = environ; *e; e++)
    if (strncmp (*e, "LISTEN_", 7) != 0)
      env.emplace_back (*e);
  const bool activate = listen_fd >= 0;
  if (activate)
    env.emplace_back ("LISTEN_FDS=1");
  if (activate && !options.fdname.empty ())
    env.push_back ("LISTEN_FDNAMES=" + options.fdname);
  if (activate && options.listen_pid == ListenPid::Other)
    env.push_back ("LISTEN_PID=" + std::to_string (getpid ()));
  std::vector<char *> envp;
  for (auto &e : env)
    envp.push_back (&e[0]);
  char own_pid[32] = "LISTEN_PID=";
  const bool set_own_pid = activate && options.listen_pid == ListenPid::Own;
  if (set_own_pid)
    envp.push_back (own_pid);
  envp.push_back (nullptr);
  int null_fd = open ("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_t pid = fork ();
  if (pid != 0)
    {
      if (null_fd >= 0)
        close (null_fd);
      return pid;
    }

  if (set_own_pid)
    {
      char digits[24];
      int n = 0;
      for (unsigned long v = static_cast<unsigned long> (getpid ()); v > 0 || n == 0; v /= 10)
        digits[n++] = static_cast<char> ('0' + v % 10);
      char *at = own_pid + strlen (own_pid);
      while (n > 0)
        *at++ = digits[--n];
      *at = '\0';
    }
  if (null_fd >= 0)
    dup2 (null_fd, 0);
  if (options.out_fd >= 0)
    {
      dup2 (options.out_fd, 1);
      dup2 (options.out_fd, 2);
    }
  // dup2 onto itself would keep close-on-exec; clear it instead.
  if (listen_fd == 3)
    fcntl (3, F_SETFD, 0);
  else if (activate)
    dup2 (listen_fd, 3);
  close_range (activate ? 4 : 3, ~0U, 0);
  signal (SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset (&none);
  sigprocmask (SIG_SETMASK, &none, nullptr);
  execve (args[0], args.data (), envp.data ());
  _exit (127);
}

} // namespace activation

#endif
