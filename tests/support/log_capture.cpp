/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace fcgitest {

// Routes every GLib message logged through g_log into one object for as long as it lives, so that
// tests can look at what was logged and wait for it. The handler sorts each message under mutex_:
// lines without a domain go to lines_, the library's debug lines to debug_, and what no test may
// cause also to unexpected_. The accessors copy out under the same mutex, and the waits sleep on
// cond_ or run the main context until their condition holds. The destructor reports unexpected_ as
// test failures and puts the saved GLib settings back.
LogCapture::LogCapture (bool echo) : echo_ (echo)
{
  /* G_DEBUG=fatal-criticals, or a test harness default, would turn the
   * precondition warnings under test into aborts. */
  old_always_fatal_ = g_log_set_always_fatal (GLogLevelFlags (G_LOG_FATAL_MASK));
  old_fatal_mask_ = g_log_set_fatal_mask (nullptr, G_LOG_LEVEL_ERROR);
  // GLib picks a handler only if its mask covers all bits of a message, so the fatal and recursion
  // flags must be in it too.
  handler_id_ = g_log_set_handler (
      nullptr,
      GLogLevelFlags (G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
      &LogCapture::handler, this);
  /* Every other domain lands in the default handler. */
  old_default_ = g_log_set_default_handler (&LogCapture::handler, this);
}

LogCapture::~LogCapture ()
{
  // The handlers come out first, so that new messages stop arriving before unexpected_ is read
  // without the lock.
  g_log_set_default_handler (old_default_, nullptr);
  g_log_remove_handler (nullptr, handler_id_);
  for (const auto &line : unexpected_)
    ADD_FAILURE () << "unexpected log line: " << line;
  g_log_set_fatal_mask (nullptr, old_fatal_mask_);
  g_log_set_always_fatal (old_always_fatal_);
}

void
LogCapture::handler (const gchar *domain, GLogLevelFlags level,
                     const gchar *message, gpointer data)
{
  auto *self = static_cast<LogCapture *> (data);
  // Drops the fatal and recursion flags, which would make the comparisons with a plain level fail.
  GLogLevelFlags bare = GLogLevelFlags (level & G_LOG_LEVEL_MASK);
  std::string text = message ? message : "";
  if (self->echo_)
    fprintf (stderr, "[log %s%s] %s\n", domain ? domain : "",
             bare == G_LOG_LEVEL_CRITICAL  ? "CRITICAL"
             : bare == G_LOG_LEVEL_WARNING ? "WARNING"
                                           : "other",
             text.c_str ());
  std::lock_guard<std::mutex> lock (self->mutex_);
  if (unexpected (domain, bare, text))
    self->unexpected_.push_back (std::string (domain ? domain : "(no domain)") + ": " + text);
  // Returns before the notify: a debug line never wakes a waiter, and one of another domain is
  // dropped.
  if (bare == G_LOG_LEVEL_DEBUG) {
    if (domain != nullptr && strcmp (domain, kDebugDomain) == 0)
      self->debug_.push_back (std::move (text));
    return;
  }
  if (domain != nullptr)
    return;
  self->lines_.push_back (LogLine{bare, std::move (text)});
  self->cond_.notify_all ();
}

bool
LogCapture::unexpected (const gchar *domain, GLogLevelFlags level, const std::string &text)
{
  /* The library's debug lines go under its own domain, never none. */
  if (level == G_LOG_LEVEL_DEBUG)
    return domain == nullptr;
  if (level != G_LOG_LEVEL_CRITICAL && level != G_LOG_LEVEL_WARNING &&
      level != G_LOG_LEVEL_ERROR)
    return false;
  if (domain != nullptr)
    return true;
  // rfind from position 0 can match only at the start: "dovrik_x: assertion ..." is expected, "x:
  // dovrik_x" is not.
  return level == G_LOG_LEVEL_CRITICAL && text.rfind ("dovrik_", 0) != 0;
}

std::vector<LogLine>
LogCapture::lines () const
{
  std::lock_guard<std::mutex> lock (mutex_);
  return lines_;
}

std::vector<std::string>
LogCapture::texts (GLogLevelFlags level) const
{
  std::lock_guard<std::mutex> lock (mutex_);
  std::vector<std::string> out;
  for (const auto &l : lines_)
    if (level == 0 || l.level == level)
      out.push_back (l.text);
  return out;
}

std::vector<std::string>
LogCapture::debug_texts () const
{
  std::lock_guard<std::mutex> lock (mutex_);
  return debug_;
}

std::size_t
LogCapture::count () const
{
  std::lock_guard<std::mutex> lock (mutex_);
  return lines_.size ();
}

std::size_t
LogCapture::count (const std::string &text) const
{
  std::lock_guard<std::mutex> lock (mutex_);
  std::size_t n = 0;
  for (const auto &l : lines_)
    n += l.text == text;
  return n;
}

void
LogCapture::clear ()
{
  std::lock_guard<std::mutex> lock (mutex_);
  lines_.clear ();
  debug_.clear ();
}

std::vector<LogLine>
LogCapture::take ()
{
  std::vector<LogLine> taken;
  std::lock_guard<std::mutex> lock (mutex_);
  taken.swap (lines_);
  // The debug lines go too: a long run that tallies must not keep them.
  debug_.clear ();
  return taken;
}

template <typename Pred>
bool
LogCapture::wait_until (Pred pred, int timeout_ms, bool pump)
{
  auto deadline = std::chrono::steady_clock::now ()
                  + std::chrono::milliseconds (timeout_ms);
  std::unique_lock<std::mutex> lock (mutex_);
  // pred runs with mutex_ held, so it must read lines_ directly; calling count () or lines ()
  // there would deadlock. It is tried before the deadline, so a timeout of 0 still finds a line
  // already logged.
  while (!pred ())
    {
      if (std::chrono::steady_clock::now () >= deadline)
        return false;
      if (pump)
        {
          // A source dispatched here may log on this very thread, and handler () would then block
          // on mutex_ if it were still held.
          lock.unlock ();
          if (!g_main_context_iteration (nullptr, FALSE))
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
          lock.lock ();
        }
      else
        cond_.wait_until (lock, deadline);
    }
  return true;
}

bool
LogCapture::wait_for (const std::string &text, int timeout_ms, bool pump)
{
  return wait_until ([&] {
      for (const auto &l : lines_)
        if (l.text == text)
          return true;
      return false;
    }, timeout_ms, pump);
}

bool
LogCapture::wait_for_count (std::size_t n, int timeout_ms, bool pump)
{
  // Counts what lines_ holds now, so lines removed by clear () or take () no longer count towards
  // n.
  return wait_until ([&] { return lines_.size () >= n; }, timeout_ms, pump);
}

std::string
assertion (const std::string &func, const std::string &expr)
{
  return func + ": assertion '" + expr + "' failed";
}

} // namespace fcgitest
