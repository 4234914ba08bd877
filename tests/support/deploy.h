/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The kit's pieces for the tests of the example as it is deployed: the
// built (or installed) example started as its own process, with or without
// a socket held for it as a socket unit holds one; wrk counting what it
// got; commands run to the end.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {

// A listening socket held by the test, as a socket unit holds it: made
// once, mode 0660 (in `group` when one is given, as SocketGroup= does),
// passed to every start of the service at descriptor 3.  -1 when it could
// not be made.
int hold_socket (const std::string &path, int backlog = 128, const std::string &group = "");

// DOVRIK_BUILD_ROOT and DOVRIK_SOURCE_ROOT, "." when unset.
std::string build_root ();
std::string source_root ();

// The example (or another service that prints a line once it serves),
// started again and again with the same arguments.  With a held socket
// each start gets it at descriptor 3 (socket activation); without one the
// example makes its socket itself and removes it on exit.  A start has
// come up once its log holds one more `ready` line than before.
class Instance {
 public:
  Instance (std::vector<std::string> argv, int held_fd, std::string log,
            std::vector<std::string> env = {}, std::string ready = "Serving /hello");
  Instance (const Instance &) = delete;
  Instance &operator= (const Instance &) = delete;

  // Starts it and waits until it says it serves; false when it did not
  // within 10 s.
  bool start ();
  // SIGTERM, then the exit; the wait status, or -1 when it had to be
  // killed after 10 s.
  int stop ();
  // A stop that ended in exit status 0.
  static bool clean (int status);

  pid_t pid () const { return child_ ? child_->pid () : -1; }
  std::string log () const { return read_file (log_); }

 private:
  bool alive () { return child_ && child_->running (); }
  int serving_lines () const;

  std::vector<std::string> argv_;
  int held_fd_;
  std::string log_;
  std::vector<std::string> env_;
  std::string ready_;
  std::unique_ptr<ChildProcess> child_;
  int starts_ = 0;
};

// ---- Commands ---------------------------------------------------------------

struct Ran {
  bool spawned = false;
  int exit_code = -1;
  std::string out;  // stdout
  std::string err;  // stderr
};

// Runs argv[0] (found on PATH) to its end, in cwd (nullptr: this
// process's), with env ("NAME=value") set over this process's
// environment.  Every command given here is bounded itself (curl's
// --max-time, for instance).
Ran run (const std::vector<std::string> &argv, const char *cwd = nullptr,
         const std::vector<std::string> &env = {});

// ---- wrk ------------------------------------------------------------------------

constexpr char kWrk[] = "/usr/bin/wrk";

// A wrk script that sends `method` with `body` (none for a GET) and counts
// the answers that are exactly `expected` with status 200 (ok), the
// non-2xx ones (non2xx, the 502s among them also as s502) and the 2xx ones
// with another body (wrong), summed over wrk's threads on one "wrk-result"
// line with wrk's own socket-error counts.
std::string wrk_script (const std::string &method, const std::string &body, const std::string &expected);

// wrk run as a child while the test does something else: `threads`
// threads and `connections` connections for `seconds` against url, each
// request given up after `timeout_s`.  Its script and log are
// dir/<tag>.lua and dir/<tag>.log; the script's done () writes one line
// "wrk-result name=N ..." that finish () reads.
class Wrk {
 public:
  Wrk (const TempDir &dir, const std::string &script, int connections, int seconds, const std::string &url,
       int threads = 2, int timeout_s = 5, const std::string &tag = "wrk");

  // Waits for wrk to end (bounded by its duration and margin_s) and reads
  // its counts; false when it did not end well or printed none.
  bool finish (int margin_s = 20);

  long socket_errors () { return n["connect"] + n["read"] + n["write"] + n["timeout"]; }

  std::map<std::string, long> n;  // requests, ok, non2xx, s502, wrong, connect, read, ...
  std::string output;

 private:
  std::string log_;
  int seconds_;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace e2e
