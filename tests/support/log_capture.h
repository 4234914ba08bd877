/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Captures the GLib log lines of the NULL domain (the library logs without
 * a domain), criticals from failed preconditions included.  Debug lines
 * are the library's under its own domain "dovrik" (what
 * G_MESSAGES_DEBUG=dovrik shows), kept apart in debug_texts (): the other
 * accessors see what a journal shows by default.  A debug line of the NULL
 * domain is unexpected.
 * Warnings come from pool threads, so the store is behind a mutex.
 *
 * Any warning or critical of another domain (GLib's own included), and any
 * critical of the NULL domain that is not an exported function's
 * precondition ("dovrik_...: assertion ..."), is unexpected whatever the
 * test checks: it fails the running test when the capture ends.
 *
 * While a LogCapture lives, criticals and warnings are not fatal, so a test
 * can call a function with a bad argument and look at the warning.  Only
 * one LogCapture may live at a time.
 */
#ifndef FCGITEST_LOG_CAPTURE_H
#define FCGITEST_LOG_CAPTURE_H

#include <glib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace fcgitest {

/* The log domain of the library's debug lines. */
constexpr const char kDebugDomain[] = "dovrik";

struct LogLine {
  GLogLevelFlags level;  /* G_LOG_LEVEL_WARNING, G_LOG_LEVEL_CRITICAL, ... */
  std::string text;
};

class LogCapture {
 public:
  /* @echo: also print each line to stderr (shown by meson when a test
   * fails). */
  explicit LogCapture (bool echo = true);
  ~LogCapture ();
  LogCapture (const LogCapture &) = delete;
  LogCapture &operator= (const LogCapture &) = delete;

  std::vector<LogLine> lines () const;
  /* Texts only, optionally of one level (0 = all levels but debug). */
  std::vector<std::string> texts (GLogLevelFlags level = GLogLevelFlags (0)) const;
  /* The debug lines, in order. */
  std::vector<std::string> debug_texts () const;
  std::size_t count () const;
  /* Lines whose text equals @text exactly. */
  std::size_t count (const std::string &text) const;
  void clear ();
  /* Returns the lines logged so far and forgets them (the debug lines
   * too), in one step, so that a long run can tally its lines without
   * keeping them all. */
  std::vector<LogLine> take ();

  /* Waits until a line with exactly @text has been logged (counting lines
   * already there), at most @timeout_ms.  With @pump, iterates the default
   * main context while waiting (call it then only from the thread that
   * runs it).  Returns whether the line came. */
  bool wait_for (const std::string &text, int timeout_ms = 10000,
                 bool pump = false);
  /* Waits until at least @n lines in total have been logged. */
  bool wait_for_count (std::size_t n, int timeout_ms = 10000, bool pump = false);

 private:
  static void handler (const gchar *domain, GLogLevelFlags level,
                       const gchar *message, gpointer self);
  static bool unexpected (const gchar *domain, GLogLevelFlags level,
                          const std::string &text);
  template <typename Pred> bool wait_until (Pred pred, int timeout_ms, bool pump);

  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<LogLine> lines_;
  std::vector<std::string> debug_;
  std::vector<std::string> unexpected_;  /* "domain: text" */
  GLogFunc old_default_ = nullptr;
  bool echo_;
  guint handler_id_ = 0;
  GLogLevelFlags old_always_fatal_;
  GLogLevelFlags old_fatal_mask_;
};

/* The critical a failed precondition logs, as the library words it:
 * "FUNC: assertion 'EXPR' failed". */
std::string assertion (const std::string &func, const std::string &expr);

} // namespace fcgitest

#endif
