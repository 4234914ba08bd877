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
#include <thread>

namespace fcgitest {

ChildProcess::ChildProcess (const std::vector<std::string> &argv)
{
  int p[2];
  if (pipe2 (p, O_CLOEXEC) != 0)
    return;
  std::vector<char *> args;
  for (const auto &a : argv)
    args.push_back (const_cast<char *> (a.c_str ()));
  args.push_back (nullptr);
  pid_t pid = fork ();
  if (pid == 0)
    {
      dup2 (p[1], STDOUT_FILENO);
      execv (args[0], args.data ());
      _exit (127);
    }
  close (p[1]);
  if (pid < 0)
    {
      close (p[0]);
      return;
    }
  pid_ = pid;
  out_fd_ = p[0];
}

ChildProcess::~ChildProcess ()
{
  if (pid_ > 0)
    {
      kill (pid_, SIGKILL);
      waitpid (pid_, nullptr, 0);
    }
  if (out_fd_ >= 0)
    close (out_fd_);
}

std::string
ChildProcess::read_line (int timeout_ms)
{
  auto deadline = std::chrono::steady_clock::now ()
                  + std::chrono::milliseconds (timeout_ms);
  for (;;)
    {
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
  return pid_ > 0 && kill (pid_, sig) == 0;
}

int
ChildProcess::wait (int timeout_ms)
{
  if (pid_ <= 0)
    return -1;
  auto deadline = std::chrono::steady_clock::now ()
                  + std::chrono::milliseconds (timeout_ms);
  for (;;)
    {
      int status = 0;
      pid_t r = waitpid (pid_, &status, WNOHANG);
      if (r == pid_)
        {
          pid_ = -1;
          return status;
        }
      if (std::chrono::steady_clock::now () >= deadline)
        {
          kill (pid_, SIGKILL);
          waitpid (pid_, nullptr, 0);
          pid_ = -1;
          return -1;
        }
      std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
}

static const char kDoneMarker[] = "\n#done";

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
  if (mark == std::string::npos || mark + strlen (kDoneMarker) != out.size ())
    {
      *result = "child did not finish, status " + std::to_string (status) + ", sent: " + out;
      return false;
    }
  *result = out.substr (0, mark);
  return true;
}

} // namespace fcgitest
