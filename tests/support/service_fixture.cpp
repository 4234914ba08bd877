/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "service_fixture.h"

#include <string>
#include <utility>

namespace fcgitest {

// Runs the library's service on a socket under dir_ for a test, with helpers that pump the default
// main context and hold handlers at known points. SetUp builds the Service from config (); handle
// () then registers functions that the library reaches through trampoline, and request () sends a
// request by way of run_client. Releasing the context is left to the destructor unless a test does
// it earlier. Latch connects a test with a handler on another thread, as blocking_reply shows.
const std::string kPage400 =
    "Status: 400 Bad Request\r\nContent-Type: text/html\r\n\r\n"
    "<HTML><HEAD><TITLE>400 Bad Request, The request had bad syntax or was "
    "inherently impossible to be satisfied.</TITLE></HEAD>\n"
    "<BODY><H1>400 Bad Request</H1>\nThe request had bad syntax or was "
    "inherently impossible to be satisfied.\n</BODY></HTML>\n";

const std::string kPage413 =
    "Status: 413 Request Entity Too Large\r\nContent-Type: text/html\r\n\r\n"
    "<HTML><HEAD><TITLE>413 Request Entity Too Large.</TITLE></HEAD>\n"
    "<BODY><H1>413 Request Entity Too Large</H1>\nThe server will not accept "
    "the request, because the request \nentity is too large.\n</BODY></HTML>\n";

void
end_idle_pool_threads ()
{
  // One deadline covers all passes, so the whole wait is about 5 s at most; running out of time is
  // not reported.
  auto deadline = std::chrono::steady_clock::now () + std::chrono::seconds (5);
  // A thread of a pool freed just now may join the idle set only after the
  // first look, hence the loop.
  while (guint idle = g_thread_pool_get_num_unused_threads ())
    {
      // Stopping only tells the threads to exit, so poll until they are gone: with 7 threads
      // before and 3 idle, wait for 4 or fewer.
      const int before = thread_count ();
      g_thread_pool_stop_unused_threads ();
      while (thread_count () > before - static_cast<int> (idle)
             && std::chrono::steady_clock::now () < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
      if (std::chrono::steady_clock::now () >= deadline)
        return;
    }
}

void
pump_until_idle (int max_iterations)
{
  // The bound keeps a source that is always ready from holding the caller here forever.
  for (int i = 0; i < max_iterations; i++)
    if (!g_main_context_iteration (nullptr, FALSE))
      return;
}

bool
pump_until (const std::function<bool ()> &pred, int timeout_ms)
{
  auto deadline = std::chrono::steady_clock::now ()
                  + std::chrono::milliseconds (timeout_ms);
  while (!pred ())
    {
      // Ask once more at the deadline, as the condition may have come true since the loop tested
      // it.
      if (std::chrono::steady_clock::now () >= deadline)
        return pred ();
      if (!g_main_context_iteration (nullptr, FALSE))
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
  return true;
}

void
Latch::open ()
{
  /* Notify under the lock: a waiter that sees the latch open may return and
   * destroy it at once, so nothing here may touch it after the unlock. */
  std::lock_guard<std::mutex> lock (mutex_);
  open_ = true;
  cond_.notify_all ();
}

bool
Latch::is_open () const
{
  std::lock_guard<std::mutex> lock (mutex_);
  return open_;
}

bool
Latch::wait (int timeout_ms) const
{
  std::unique_lock<std::mutex> lock (mutex_);
  // The predicate makes an earlier open () count, so a late waiter returns at once; false means
  // still closed at the timeout.
  return cond_.wait_for (lock, std::chrono::milliseconds (timeout_ms),
                         [this] { return open_; });
}

/* ---- Service ------------------------------------------------------------- */

Service::Service (ServiceConfig config)
    : logs_ (config.echo_logs), socket_path_ (dir_ / config.socket_name)
{
  // The first context of a process would otherwise make GLib's default
  // main context, whose wakeup descriptor is GLib's and stays.
  g_main_context_default ();
  end_idle_pool_threads ();
  // Take the baseline after the default context exists and idle threads are dealt with, but before
  // dovrik_create, so the service's own descriptors show up as a difference.
  fds_before_create_ = open_fd_count ();
  ctx_ = dovrik_create (socket_path_.c_str (), config.username,
                        config.groupname, config.max_threads, &error_);
}

Service::~Service ()
{
  release ();
  g_clear_error (&error_);
}

void
Service::release ()
{
  // Clearing ctx_ afterwards makes a second call harmless, so a test may release early and the
  // destructor still run.
  if (ctx_)
    dovrik_release (ctx_);
  ctx_ = nullptr;
}

gboolean
Service::trampoline (DovrikRequest *request, gpointer user_data)
{
  return (*static_cast<Handler *> (user_data)) (request);
}

bool
Service::handle (const std::string &path, Handler fn, GError **error)
{
  // The library gets the address of the stored element, so handlers_ must not move its elements as
  // it grows. A failed registration leaves its entry in place.
  handlers_.push_back (std::move (fn));
  return dovrik_add_path (ctx_, path.c_str (), &Service::trampoline,
                          &handlers_.back (), error);
}

Response
Service::request (const Params &params, std::string_view body,
                  const Options &options)
{
  // The lambda holds references to this local and the arguments, so run_client must be done with
  // it before returning.
  std::string path = socket_path_;
  return run_client ([&] { return fcgitest::request (path, params, body, options); });
}

void
ServiceTest::SetUp ()
{
  svc_ = std::make_unique<Service> (config ());
  // A failure here makes gtest skip the test body, though TearDown still runs.
  ASSERT_TRUE (svc_->ok ()) << (svc_->create_error () ? svc_->create_error ()->message
                                                      : "no error");
}

void
ServiceTest::TearDown ()
{
  // Ends the service while the members of a derived fixture still exist, in case handlers refer to
  // them.
  svc_.reset ();
}

gboolean
reply_ok (DovrikRequest *request, const std::string &body)
{
  std::string out = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body;
  // TRUE only if the full length was taken: the headers are 44 bytes, so body "id=7" needs a
  // result of 48. A short count or an error gives FALSE.
  return dovrik_write_response (request, out.data (), static_cast<gint> (out.size ()),
                                nullptr) == static_cast<gssize> (out.size ());
}

Handler
blocking_reply (Latch &entered, Latch &go, std::string body, int wait_ms)
{
  // Both latches are held by reference and must outlive every call; body is copied for each reply.
  return [&entered, &go, body = std::move (body), wait_ms] (DovrikRequest *r) {
    entered.open ();
    // A timeout fails the test but still replies, so the handler does not hang.
    EXPECT_TRUE (go.wait (wait_ms));
    return reply_ok (r, body);
  };
}

gboolean
serve_id (DovrikRequest *request)
{
  gchar *id = nullptr;
  GHashTable *q = nullptr;
  if (dovrik_read_request_query_parameters (request, &q))
    {
      // Copy the value before the unref can free it; g_strdup passes on the NULL of an absent id.
      id = g_strdup (static_cast<const gchar *> (g_hash_table_lookup (q, "id")));
      g_hash_table_unref (q);
    }
  // A query that fails to parse and one without an id both answer "id=?", still with status 200.
  std::string body = std::string ("id=") + (id ? id : "?");
  g_free (id);
  return reply_ok (request, body);
}

} // namespace fcgitest
