/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "system.h"

namespace fcgitest {

/* Forks and execs argv[0] as ChildProcess says, stdout to @out_fd and
 * stderr to @err_fd where they are >= 0; -1 when the fork failed. */
static pid_t
spawn (const std::vector<std::string> &argv, const SpawnOptions &options, int out_fd, int err_fd)
{
  // The pointers borrow the strings in argv, which outlive the call, and execve needs the closing
  // null pointer.
  std::vector<char *> args;
  for (const auto &a : argv)
    args.push_back (const_cast<char *> (a.c_str ()));
  args.push_back (nullptr);

  // Everything is allocated before fork.  The LISTEN_PID entry gets its
  // digits in the child, which is the only place its pid is known.
  std::vector<std::string> env (options.extra_env);
  // Inherited LISTEN_* entries are dropped even without activation, so a test run that was itself
  // socket-activated does not pass its own on. Entries in extra_env are not filtered.
  for (char **e = environ; *e; e++)
    if (strncmp (*e, "LISTEN_", 7) != 0)
      env.emplace_back (*e);
  const int listen_fd = options.listen_fd;
  const bool activate = listen_fd >= 0;
  if (activate)
    env.emplace_back ("LISTEN_FDS=1");
  if (activate && !options.fdname.empty ())
    env.push_back ("LISTEN_FDNAMES=" + options.fdname);
  if (activate && options.listen_pid == ListenPid::Other)
    env.push_back ("LISTEN_PID=" + std::to_string (getpid ()));
  // These point into the strings of env, so env must not grow or change from here on: a
  // reallocation would leave them dangling.
  std::vector<char *> envp;
  for (auto &e : env)
    envp.push_back (&e[0]);
  // The prefix takes 11 of the 32 bytes, leaving 20 for digits and one for the terminator. The
  // envp entry points at this buffer, so filling it in after the fork changes what execve passes
  // on.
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
      // Digits come out lowest first and are copied back in reverse: 407 is stored as 7, 0, 4 and
      // appended as "407".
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
  // Output is redirected before descriptor 3 is filled, because out_fd or err_fd may itself be 3
  // and would be overwritten by the listening socket.
  if (out_fd >= 0)
    dup2 (out_fd, 1);
  if (err_fd >= 0)
    dup2 (err_fd, 2);
  // dup2 onto itself would keep close-on-exec; clear it instead.
  if (listen_fd == 3)
    fcntl (3, F_SETFD, 0);
  else if (activate)
    dup2 (listen_fd, 3);
  // Nothing of the test process (the library's sockets, other children's
  // pipes, servers' connections) may leak into the child.
  close_range (activate ? 4 : 3, ~0U, 0);
  ::signal (SIGPIPE, SIG_DFL);
  // The signal mask and ignored signals survive exec, so both are reset by hand.
  sigset_t none;
  sigemptyset (&none);
  sigprocmask (SIG_SETMASK, &none, nullptr);
  execve (args[0], args.data (), envp.data ());
  // _exit skips the atexit handlers and stdio buffers copied from the parent. A failed exec is
  // therefore seen only as exit code 127; started () is still true.
  _exit (127);
}

// On an empty argv, or when the log, the pipe or the fork fails, pid_ stays -1 and started () is
// false.
ChildProcess::ChildProcess (const std::vector<std::string> &argv, SpawnOptions options)
  : end_signal_ (options.end_signal)
{
  if (argv.empty ())
    return;
  int out = -1, err = -1;
  if (!options.log_path.empty ())
    {
      out = open (options.log_path.c_str (), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (out < 0)
        return;
      err = out;
    }
  else
    {
      int p[2];
      if (pipe2 (p, O_CLOEXEC) != 0)
        return;
      out_fd_ = p[0];
      out = p[1];
      err = options.stderr_to_pipe ? out : -1;
    }
  pid_t pid = spawn (argv, options, out, err);
  // The parent must give up its write end, or read_line () would never see EOF after the child
  // ends.
  close (out);
  if (pid > 0)
    pid_ = pid;
}

ChildProcess::~ChildProcess ()
{
  // stop () also waits, so no zombie is left behind.
  if (running ())
    stop (end_signal_);
  if (out_fd_ >= 0)
    close (out_fd_);
}

std::string
ChildProcess::read_line (int timeout_ms)
{
  // One deadline covers all rounds, so output trickling in without a newline cannot extend the
  // wait.
  auto deadline = std::chrono::steady_clock::now ()
                  + std::chrono::milliseconds (timeout_ms);
  for (;;)
    {
      // Buffered text is searched before reading: if "ready\nnext" arrives at once, "ready" is
      // returned and "next" stays until its newline comes. An empty line also yields "".
      std::size_t nl = buffered_.find ('\n');
      if (nl != std::string::npos)
        {
          std::string line = buffered_.substr (0, nl);
          buffered_.erase (0, nl + 1);
          return line;
        }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds> (
          deadline - std::chrono::steady_clock::now ()).count ();
      if (left <= 0 || out_fd_ < 0)
        return "";
      pollfd pfd{out_fd_, POLLIN, 0};
      int r = poll (&pfd, 1, static_cast<int> (left));
      if (r < 0 && errno == EINTR)
        continue;
      if (r <= 0)
        return "";
      char buf[512];
      ssize_t n = read (out_fd_, buf, sizeof buf);
      if (n <= 0)
        return "";
      buffered_.append (buf, static_cast<std::size_t> (n));
    }
}

bool
ChildProcess::signal (int sig)
{
  // Once the child is reaped its pid may belong to another process, so nothing is sent then.
  return started () && !reaped_ && kill (pid_, sig) == 0;
}

bool
ChildProcess::running ()
{
  if (!started () || reaped_)
    return false;
  int status = 0;
  if (waitpid (pid_, &status, WNOHANG) == pid_)
    {
      reaped_ = true;
      status_ = status;
    }
  return !reaped_;
}

int
ChildProcess::wait (int timeout_ms)
{
  if (!started ())
    return -1;
  // The polling itself reaps the child, through running (), which stores status_. After a reap
  // running () is false at once, so later calls return the stored status.
  if (!wait_until ([this] { return !running (); }, timeout_ms, 5))
    {
      kill (pid_, SIGKILL);
      waitpid (pid_, nullptr, 0);
      reaped_ = true;
      status_ = -1;
    }
  return status_;
}

int
ChildProcess::stop (int sig, int timeout_ms)
{
  // The result is ignored on purpose: for a child that already ended, wait () still returns its
  // status.
  signal (sig);
  return wait (timeout_ms);
}

int
ChildProcess::exit_code (int timeout_ms)
{
  const int status = wait (timeout_ms);
  return status != -1 && WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}

static const char kDoneMarker[] = "\n#done";

// The child reports over a pipe: text starting with "!" is a failure message, anything else must
// end with kDoneMarker. The text from fn must therefore not start with "!".
bool
run_as_nobody (const std::function<std::string ()> &fn, std::string *result)
{
  struct passwd *pw = getpwnam ("nobody");
  if (!pw)
    {
      *result = "no user nobody";
      return false;
    }
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  int p[2];
  if (pipe2 (p, O_CLOEXEC) != 0)
    {
      *result = strerror (errno);
      return false;
    }
  pid_t pid = fork ();
  if (pid == 0)
    {
      close (p[0]);
      std::string out;
      // The order matters: after setuid the process no longer has the privilege to change its
      // groups.
      if (setgroups (0, nullptr) != 0 || setgid (gid) != 0 || setuid (uid) != 0)
        out = std::string ("!drop failed: ") + strerror (errno);
      else
        out = fn () + kDoneMarker;
      ssize_t ignored = write (p[1], out.data (), out.size ());
      (void) ignored;
      _exit (0);
    }
  close (p[1]);
  if (pid < 0)
    {
      close (p[0]);
      *result = strerror (errno);
      return false;
    }
  // The pipe is drained to EOF before waitpid. A child with more to write than the pipe holds
  // would otherwise block while the parent waits for it.
  std::string out;
  char buf[1024];
  ssize_t n;
  while ((n = read (p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0)
      out.append (buf, static_cast<std::size_t> (n));
  close (p[0]);
  int status = 0;
  waitpid (pid, &status, 0);
  if (out.compare (0, 1, "!") == 0)
    {
      *result = out.substr (1);
      return false;
    }
  /* The marker, not the exit status, says the child got through: under a
   * memory checker the child's exit status reports the checker's view of a
   * process that ends with _exit. */
  std::size_t mark = out.rfind (kDoneMarker);
  // The marker has to be the very end of the text. For "ok" the child sends "ok\n#done": mark is
  // 2, the marker is 6 long, and 2 + 6 is the full size of 8.
  if (mark == std::string::npos || mark + strlen (kDoneMarker) != out.size ())
    {
      *result = "child did not finish, status " + std::to_string (status) + ", sent: " + out;
      return false;
    }
  *result = out.substr (0, mark);
  return true;
}

} // namespace fcgitest
