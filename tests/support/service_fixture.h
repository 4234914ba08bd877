/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A live context for tests: a temporary directory, a context on
 * <tmp>/s.sock, callbacks given as lambdas, and the default main loop
 * pumped on the test's own thread while client work runs on another
 * thread.  The context is created and released on the test's thread, the
 * one that iterates the default main context, as the library requires.
 *
 *   fcgitest::Service svc;                       // or TEST_F (ServiceTest, ...)
 *   svc.handle ("/a", [] (DovrikRequest *r) {
 *       dovrik_write_response (r, "Status: 200 OK\r\n\r\nhi", -1, nullptr);
 *       return TRUE; });
 *   auto resp = svc.request (fcgitest::cgi ("GET", "/a"));
 */
#ifndef FCGITEST_SERVICE_FIXTURE_H
#define FCGITEST_SERVICE_FIXTURE_H

#include <dovrik.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "fcgi_client.h"
#include "log_capture.h"
#include "system.h"

namespace fcgitest {

/* The library's own 400 and 413 pages, byte for byte as a web server
 * receives them in STDOUT records. */
extern const std::string kPage400;
extern const std::string kPage413;

/* ---- Small tools --------------------------------------------------------- */

/* Ends the idle threads GLib keeps from pools already freed (a freed pool's
 * threads wait in GLib's global set for a while, to be handed to the next
 * pool), and waits until they are gone.  A descriptor count taken after it
 * holds nothing such a thread keeps; GLib keeps idle threads again as
 * usual afterwards. */
void end_idle_pool_threads ();

/* Iterates the default main context until nothing is pending (at most
 * @max_iterations dispatches).  The intake accepts one connection per
 * iteration, so after a connect() this makes sure it was taken in. */
void pump_until_idle (int max_iterations = 1000);

/* Iterates the default main context until @pred holds or @timeout_ms
 * passes; returns the last value of @pred. */
bool pump_until (const std::function<bool ()> &pred, int timeout_ms = 10000);

/* A one-shot door that threads (callbacks, for instance) wait on. */
class Latch {
 public:
  void open ();
  bool is_open () const;
  /* Returns whether the latch opened within @timeout_ms. */
  bool wait (int timeout_ms = 10000) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cond_;
  bool open_ = false;
};

/* Runs @fn on a new thread and pumps the default main context on this one
 * until it returns; returns its result.  A run past @timeout_ms is a test
 * failure, but the pumping goes on until @fn returns: @fn must be bounded
 * itself (the client's socket timeouts see to that). */
template <typename F>
auto
run_client (F &&fn, int timeout_ms = 60000) -> decltype (fn ())
{
  using R = decltype (fn ());
  std::atomic<bool> done{false};
  std::conditional_t<std::is_void_v<R>, int, std::optional<R>> result{};
  std::thread t ([&] {
      if constexpr (std::is_void_v<R>)
        fn ();
      else
        result = fn ();
      done = true;
      g_main_context_wakeup (nullptr);
    });
  auto deadline = std::chrono::steady_clock::now ()
                  + std::chrono::milliseconds (timeout_ms);
  bool reported = false;
  while (!done)
    {
      if (!g_main_context_iteration (nullptr, FALSE))
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
      if (!reported && std::chrono::steady_clock::now () > deadline)
        {
          ADD_FAILURE () << "client work ran past " << timeout_ms << " ms";
          reported = true;
        }
    }
  t.join ();
  if constexpr (!std::is_void_v<R>)
    return std::move (*result);
}

/* ---- The service --------------------------------------------------------- */

struct ServiceConfig {
  std::string socket_name = "s.sock";  /* relative to the temporary dir */
  const char *username = nullptr;
  const char *groupname = nullptr;
  int max_threads = -1;
  bool echo_logs = true;  /* print each captured log line to stderr */
};

/* The usual service with at most @max_threads callbacks at once: a fixture
 * that needs a worker to be busy overrides config () with it. */
inline ServiceConfig
with_threads (int max_threads)
{
  ServiceConfig c;
  c.max_threads = max_threads;
  return c;
}

using Handler = std::function<gboolean (DovrikRequest *)>;

class Service {
 public:
  explicit Service (ServiceConfig config = {});
  ~Service ();  /* releases the context if still there, then removes the dir */
  Service (const Service &) = delete;
  Service &operator= (const Service &) = delete;

  bool ok () const { return ctx_ != nullptr; }
  /* Why creation failed, or nullptr. */
  const GError *create_error () const { return error_; }
  DovrikCtx *ctx () const { return ctx_; }
  /* open_fd_count () right before dovrik_create, with GLib's default main
   * context (and its wakeup descriptor) already made and the idle threads
   * of earlier pools ended: what the process must be back at once the
   * context is released and every client of the test is closed. */
  int fds_before_create () const { return fds_before_create_; }
  const std::string &dir () const { return dir_.path (); }
  const std::string &socket_path () const { return socket_path_; }
  LogCapture &logs () { return logs_; }

  /* Registers @fn for @path; returns dovrik_add_path's result.  The
   * function lives as long as this Service. */
  bool handle (const std::string &path, Handler fn, GError **error = nullptr);

  /* One request from a client thread while this thread pumps the loop. */
  Response request (const Params &params, std::string_view body = {},
                    const Options &options = {});

  /* Releases the context now (on this thread). */
  void release ();

 private:
  static gboolean trampoline (DovrikRequest *request, gpointer user_data);

  LogCapture logs_;
  TempDir dir_;
  std::string socket_path_;
  GError *error_ = nullptr;
  int fds_before_create_ = -1;
  DovrikCtx *ctx_ = nullptr;
  std::list<Handler> handlers_;
};

/* gtest fixture around one Service; override config () to change it. */
class ServiceTest : public ::testing::Test {
 protected:
  virtual ServiceConfig config () const { return {}; }
  void SetUp () override;
  void TearDown () override;

  Service &svc () { return *svc_; }
  LogCapture &logs () { return svc_->logs (); }
  const std::string &sock () const { return svc_->socket_path (); }

  std::unique_ptr<Service> svc_;
};

/* A GError's message for a failure report, also when there is none (a
 * creation that failed with only a critical warning leaves it NULL). */
inline const char *
error_text (const GError *error)
{
  return error != nullptr ? error->message : "(no GError was set)";
}

/* A callback body that answers 200 with @body as text/plain. */
gboolean reply_ok (DovrikRequest *request, const std::string &body);

/* Answers "/id?id=N" with "id=N", so no response can pass for another's. */
gboolean serve_id (DovrikRequest *request);

/* A callback that holds its worker: it opens @entered, waits for @go (a
 * wait past @wait_ms fails the test but still answers, so the client is
 * not left hanging) and then answers 200 with @body.  Both latches must
 * outlive every request to the path. */
Handler blocking_reply (Latch &entered, Latch &go, std::string body, int wait_ms = 30000);

/* Names the rows of a parameterised table after their own name field:
 *   INSTANTIATE_TEST_SUITE_P (Table, Suite, ::testing::ValuesIn (kCases),
 *                             fcgitest::CaseName ());
 * A const char * name becomes the std::string gtest wants. */
struct CaseName {
  template <typename T>
  std::string operator() (const ::testing::TestParamInfo<T> &row) const
  {
    return row.param.name;
  }
};

} // namespace fcgitest

#endif
