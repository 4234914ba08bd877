/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Child processes for the tests that must run where this process cannot:
 * a fresh process for what the library does on its first initialisation
 * (signal dispositions), and a forked child that gives up root for
 * permission faults.  Every child is bounded in time and ended by its pid.
 */
#ifndef FCGITEST_CHILD_PROCESS_H
#define FCGITEST_CHILD_PROCESS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace fcgitest {

/* A program started with its stdout on a pipe to us. */
class ChildProcess {
 public:
  explicit ChildProcess (const std::vector<std::string> &argv);
  ~ChildProcess (); /* SIGKILLs and reaps the child if it still runs */
  ChildProcess (const ChildProcess &) = delete;
  ChildProcess &operator= (const ChildProcess &) = delete;

  bool started () const { return pid_ > 0; }
  pid_t pid () const { return pid_; }
  /* Next line of the child's stdout without its newline; "" on EOF or when
   * nothing came within @timeout_ms. */
  std::string read_line (int timeout_ms = 10000);
  bool signal (int sig);
  /* Waits for the child to end; returns the waitpid status, or -1 when it
   * did not end within @timeout_ms (it is then killed). */
  int wait (int timeout_ms = 20000);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffered_;
};

/* Forks; the child drops to the "nobody" user and its primary group
 * (setgid, then setuid), runs @fn and sends back its result.  Returns false
 * when the fork or the drop failed (*result then says why). */
bool run_as_nobody (const std::function<std::string ()> &fn, std::string *result);

} // namespace fcgitest

#endif
