/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* What every suite of the kit needs from the system: a temporary directory,
 * whole files, a bounded wait, and what /proc says of a process (its
 * descriptors, its memory, its threads). */
#ifndef FCGITEST_SYSTEM_H
#define FCGITEST_SYSTEM_H

#include <sys/types.h>

#include <functional>
#include <string>

namespace fcgitest {

/* A fresh directory under TMPDIR, removed with everything in it.  Mode
 * 0700 unless asked otherwise: a web server whose workers run as another
 * user needs 0755 to reach a socket inside. */
class TempDir {
 public:
  explicit TempDir (mode_t mode = 0700);
  ~TempDir ();
  TempDir (const TempDir &) = delete;
  TempDir &operator= (const TempDir &) = delete;
  const std::string &path () const { return path_; }
  std::string operator/ (const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/* Removes a file tree (no error when it is missing). */
void remove_tree (const std::string &path);

/* The whole file, written anew (throws when it cannot be written) or read
 * ("" when it cannot be read). */
void write_file (const std::string &path, const std::string &contents);
std::string read_file (const std::string &path);

/* Calls @pred every @poll_ms until it holds or @timeout_ms has passed;
 * returns its last value.  Nothing else runs meanwhile: a wait on the
 * library's main loop pumps it instead (pump_until, service_fixture.h). */
bool wait_until (const std::function<bool ()> &pred, int timeout_ms, int poll_ms = 20);

/* ---- Descriptors ---------------------------------------------------------- */

/* Calls @fn with every descriptor this process has open, of every kind
 * (sockets, files, pipes, eventfds), the one that reads /proc itself left
 * out. */
void for_each_open_fd (const std::function<void (int fd)> &fn);

/* How many descriptors this process has open, counted as for_each_open_fd
 * sees them. */
int open_fd_count ();

/* How many descriptors another process has open; -1 when /proc does not
 * show them. */
int fd_count_of (pid_t pid);

/* What a descriptor refers to, as /proc shows it ("socket:[123]",
 * "pipe:[45]", a path); "" when it is not open. */
std::string fd_target (int fd);

/* Opens /dev/null on every free descriptor number below the highest open
 * one, so that the free numbers all lie above what is open: an
 * RLIMIT_NOFILE of open_fd_count () + N then leaves exactly N descriptors
 * to be made. */
void fill_fd_holes ();

/* ---- Process figures ------------------------------------------------------- */

/* Resident set size of this process in KiB, or -1 when /proc cannot say. */
long rss_kib ();

/* Threads of this process, or -1 when /proc cannot say. */
int thread_count ();

} // namespace fcgitest

#endif
