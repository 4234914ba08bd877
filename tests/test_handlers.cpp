/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* dovrik_add_handler: one registration function for paths and prefixes,
 * whose callbacks run on the pool or on a main context.  A main-context
 * callback runs on the thread that iterates its context, with the body
 * already read, while the worker that read the request has gone on; it
 * answers as a pool callback does.  Release never waits for a main
 * context: callbacks still waiting are dropped, one running meanwhile
 * finds its request ended.  Also the references a binding holds: on the
 * context (dovrik_ctx_ref) and on a request (g_boxed_copy). */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "service_fixture.h"

using namespace fcgitest;

namespace {

constexpr char kHead[] = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n";

/* A main context iterated by a thread of its own until the object goes;
 * started() false leaves it to nobody. */
class ContextThread {
 public:
  explicit ContextThread (bool iterate = true) : context_ (g_main_context_new ())
  {
    if (iterate)
      start ();
  }
  ~ContextThread ()
  {
    stop ();
    g_main_context_unref (context_);
  }
  void start ()
  {
    loop_ = g_main_loop_new (context_, FALSE);
    std::promise<std::thread::id> started;
    std::future<std::thread::id> id = started.get_future ();
    thread_ = std::thread ([this, &started] {
        g_main_context_push_thread_default (context_);
        started.set_value (std::this_thread::get_id ());
        g_main_loop_run (loop_);
        g_main_context_pop_thread_default (context_);
      });
    id_ = id.get ();
    // A quit before the loop runs would be lost.
    while (!g_main_loop_is_running (loop_))
      std::this_thread::yield ();
  }
  void stop ()
  {
    if (!thread_.joinable ())
      return;
    g_main_loop_quit (loop_);
    thread_.join ();
    g_main_loop_unref (loop_);
    loop_ = nullptr;
  }
  GMainContext *context () const { return context_; }
  std::thread::id id () const { return id_; }

 private:
  GMainContext *context_;
  GMainLoop *loop_ = nullptr;
  std::thread thread_;
  std::thread::id id_;
};

/* A callback given as a lambda, with what the notify and the calls saw. */
struct Registration {
  std::function<gboolean (DovrikRequest *)> fn;
  std::atomic<int> calls{0};
  std::atomic<int> notified{0};
  std::mutex lock;
  std::vector<std::thread::id> threads;

  static gboolean call (DovrikRequest *r, gpointer data)
  {
    auto *self = static_cast<Registration *> (data);
    {
      std::lock_guard<std::mutex> hold (self->lock);
      self->threads.push_back (std::this_thread::get_id ());
    }
    self->calls++;
    return self->fn ? self->fn (r) : TRUE;
  }
  static void notify (gpointer data) { static_cast<Registration *> (data)->notified++; }
  std::thread::id last_thread ()
  {
    std::lock_guard<std::mutex> hold (lock);
    return threads.empty () ? std::thread::id () : threads.back ();
  }
};

bool
add (DovrikCtx *ctx, const char *path, DovrikHandlerFlags flags, GMainContext *context,
     Registration &reg, GError **error = nullptr)
{
  return dovrik_add_handler (ctx, path, flags, context, Registration::call, &reg, Registration::notify,
                             error);
}

gboolean
answer (DovrikRequest *r, const std::string &body)
{
  std::string all = kHead + body;
  return dovrik_write_response (r, all.data (), (gint) all.size (), nullptr) > 0;
}

/* The whole body, read as a callback reads it. */
std::string
read_body (DovrikRequest *r)
{
  std::string body;
  char chunk[4096];
  gssize n;
  while ((n = dovrik_read_request_body (r, chunk, sizeof chunk)) > 0)
    body.append (chunk, (size_t) n);
  return n < 0 ? "<cut>" : body;
}

std::string
blob (size_t n)
{
  std::string b;
  for (size_t i = 0; i < n; i++)
    b.push_back (static_cast<char> ((i * 7 + 3) & 0xff));
  return b;
}

/* ---- Where the callback runs ------------------------------------------- */

enum class Where { GivenContext, RegisteringThreadDefault, OtherThreadDefault };

struct WhereCase {
  const char *name;
  Where where;
};

// By name: printing the bytes would read the record's padding.
void
PrintTo (const WhereCase &c, std::ostream *os)
{
  *os << c.name;
}

class MainContextDispatch : public ::testing::TestWithParam<WhereCase> {};

// The callback runs on the thread that iterates its context, never on a
// pool thread, and reads the whole body there: one bigger than the body
// buffer too, which the worker streamed in before it let go.
TEST_P (MainContextDispatch, RunsWhereItsContextIsIteratedWithTheWholeBody)
{
  Service svc (with_threads (2));
  ASSERT_TRUE (svc.ok ());
  ContextThread other;
  Registration echo;
  echo.fn = [] (DovrikRequest *r) { return answer (r, read_body (r)); };
  std::thread::id expected;
  switch (GetParam ().where)
    {
    case Where::GivenContext:
      ASSERT_TRUE (add (svc.ctx (), "/echo", DOVRIK_HANDLER_MAIN_CONTEXT, other.context (), echo));
      expected = other.id ();
      break;
    case Where::RegisteringThreadDefault:
      // The test's thread iterates the default main context.
      ASSERT_TRUE (add (svc.ctx (), "/echo", DOVRIK_HANDLER_MAIN_CONTEXT, nullptr, echo));
      expected = std::this_thread::get_id ();
      break;
    case Where::OtherThreadDefault:
      {
        // Registered from other's thread, whose thread-default context
        // is other's.
        struct Call {
          Service *svc;
          Registration *echo;
          std::atomic<int> added{-1};
        } call{ &svc, &echo };
        g_main_context_invoke (other.context (), [] (gpointer data) -> gboolean {
            auto *c = static_cast<Call *> (data);
            c->added = add (c->svc->ctx (), "/echo", DOVRIK_HANDLER_MAIN_CONTEXT, nullptr, *c->echo);
            return G_SOURCE_REMOVE;
          }, &call);
        while (call.added < 0)
          std::this_thread::yield ();
        ASSERT_EQ (call.added, 1);
        expected = other.id ();
      }
      break;
    }

  for (size_t size : { (size_t) 0, (size_t) 5, (size_t) 200000 })
    {
      SCOPED_TRACE (size);
      const std::string body = blob (size);
      Response r = svc.request (cgi ("POST", "/echo", { { "CONTENT_LENGTH", std::to_string (size) } }), body);
      EXPECT_EQ (r.status (), 200);
      EXPECT_TRUE (r.body () == body) << r.body ().size () << " bytes back";
      EXPECT_EQ (echo.last_thread (), expected);
    }
  svc.release ();
  other.stop ();
  EXPECT_EQ (echo.notified, 1);
}

INSTANTIATE_TEST_SUITE_P (Contexts, MainContextDispatch,
                          ::testing::Values (WhereCase{ "given", Where::GivenContext },
                                             WhereCase{ "registering_thread", Where::RegisteringThreadDefault },
                                             WhereCase{ "other_thread_default", Where::OtherThreadDefault }),
                          [] (const ::testing::TestParamInfo<WhereCase> &p) { return p.param.name; });

/* ---- How the callback ends its request --------------------------------- */

enum class Ending { ReturnsTrue, ReturnsFalse, FinishesInside, DefersAgain };

struct EndingCase {
  const char *name;
  Ending ending;
  std::string out;  // what the web server gets
};

void
PrintTo (const EndingCase &c, std::ostream *os)
{
  *os << c.name;
}

class MainContextEnding : public ::testing::TestWithParam<EndingCase> {};

// What a main-context callback returns means what a pool callback's does;
// a finish inside it ends the request once, when it returns; a second
// deferral keeps the request for the service, finished later on any
// thread.
TEST_P (MainContextEnding, AnswersAsAPoolCallbackWould)
{
  Service svc (with_threads (1));
  ASSERT_TRUE (svc.ok ());
  ContextThread loop;
  Registration reg;
  std::atomic<DovrikRequest *> kept{nullptr};
  const Ending ending = GetParam ().ending;
  reg.fn = [&] (DovrikRequest *r) -> gboolean {
    switch (ending)
      {
      case Ending::ReturnsTrue:
        return answer (r, "done");
      case Ending::ReturnsFalse:
        return FALSE;
      case Ending::FinishesInside:
        answer (r, "finished inside");
        dovrik_request_finish (r);
        return TRUE;
      case Ending::DefersAgain:
        if (!dovrik_request_defer (r))
          return FALSE;
        kept = r;
        return TRUE;
      }
    return FALSE;
  };
  ASSERT_TRUE (add (svc.ctx (), "/x", DOVRIK_HANDLER_MAIN_CONTEXT, loop.context (), reg));

  std::thread finisher;
  if (ending == Ending::DefersAgain)
    finisher = std::thread ([&] {
        while (kept.load () == nullptr)
          std::this_thread::sleep_for (std::chrono::milliseconds (1));
        answer (kept, "finished by a thread");
        dovrik_request_finish (kept);
      });
  Response r = svc.request (cgi ("GET", "/x"));
  if (finisher.joinable ())
    finisher.join ();
  EXPECT_EQ (r.out, GetParam ().out);
  EXPECT_TRUE (r.got_end_request);
  EXPECT_EQ (reg.calls, 1);
  EXPECT_EQ (dovrik_get_counter (svc.ctx (), DOVRIK_COUNTER_DEFERRED), 0u);
  // The connection goes on: a second request on the same path is served.
  kept = nullptr;
  if (ending == Ending::DefersAgain)
    finisher = std::thread ([&] {
        while (kept.load () == nullptr)
          std::this_thread::sleep_for (std::chrono::milliseconds (1));
        answer (kept, "finished by a thread");
        dovrik_request_finish (kept);
      });
  EXPECT_EQ (svc.request (cgi ("GET", "/x")).out, GetParam ().out);
  if (finisher.joinable ())
    finisher.join ();
}

INSTANTIATE_TEST_SUITE_P (
    Endings, MainContextEnding,
    ::testing::Values (EndingCase{ "returns_true", Ending::ReturnsTrue, std::string (kHead) + "done" },
                       EndingCase{ "returns_false", Ending::ReturnsFalse, kPage400 },
                       EndingCase{ "finishes_inside", Ending::FinishesInside,
                                   std::string (kHead) + "finished inside" },
                       EndingCase{ "defers_again", Ending::DefersAgain,
                                   std::string (kHead) + "finished by a thread" }),
    [] (const ::testing::TestParamInfo<EndingCase> &p) { return p.param.name; });

/* ---- The worker's part -------------------------------------------------- */

// The worker hands the request over and is free at once: with one worker
// and three requests waiting for a context nobody iterates yet, a pool
// path is still answered; the three are answered once the context runs.
TEST (MainContextWorker, IsFreeOnceTheRequestIsHandedOver)
{
  Service svc (with_threads (1));
  ASSERT_TRUE (svc.ok ());
  ContextThread later (false);
  Registration on_main, on_pool;
  on_main.fn = [] (DovrikRequest *r) { return answer (r, "from the context"); };
  on_pool.fn = [] (DovrikRequest *r) { return answer (r, "from the pool"); };
  ASSERT_TRUE (add (svc.ctx (), "/main", DOVRIK_HANDLER_MAIN_CONTEXT, later.context (), on_main));
  ASSERT_TRUE (add (svc.ctx (), "/pool", DOVRIK_HANDLER_NONE, nullptr, on_pool));

  std::vector<std::unique_ptr<Connection>> waiting;
  for (int i = 0; i < 3; i++)
    {
      waiting.push_back (std::make_unique<Connection> (svc.socket_path ()));
      ASSERT_TRUE (waiting.back ()->send_request (cgi ("GET", "/main")));
    }
  ASSERT_TRUE (pump_until ([&] { return dovrik_get_counter (svc.ctx (), DOVRIK_COUNTER_DEFERRED) == 3; }));
  EXPECT_EQ (svc.request (cgi ("GET", "/pool")).body (), "from the pool");
  EXPECT_EQ (on_main.calls, 0);

  later.start ();
  for (auto &c : waiting)
    {
      Response r = run_client ([&] { return c->read_response (); });
      EXPECT_EQ (r.body (), "from the context");
    }
  EXPECT_EQ (on_main.calls, 3);
}

// With no room to defer (the deferred-requests limit), the worker answers
// the 503 page itself: the callback must not run on the pool.
TEST (MainContextWorker, AnswersBusyWhenItCannotDefer)
{
  Service svc (with_threads (1));
  ASSERT_TRUE (svc.ok ());
  ContextThread loop;
  Registration reg;
  ASSERT_TRUE (add (svc.ctx (), "/x", DOVRIK_HANDLER_MAIN_CONTEXT, loop.context (), reg));
  ASSERT_TRUE (dovrik_set_limit (svc.ctx (), DOVRIK_LIMIT_DEFERRED_REQUESTS, 0, nullptr));
  Response r = svc.request (cgi ("GET", "/x"));
  EXPECT_EQ (r.status (), 503);
  EXPECT_EQ (r.out.rfind ("Status: 503 Service Unavailable\r\nContent-Type: text/html\r\n\r\n", 0), 0u)
      << r.out;
  EXPECT_EQ (reg.calls, 0);
}

/* ---- Release ------------------------------------------------------------ */

// Callbacks waiting for a context that nobody iterates: release returns,
// their connections close without output, the callback never runs (not
// even when the context runs later), and the notify runs once.  Under the
// sanitizers, nothing of the requests is left.
TEST (MainContextRelease, DropsCallbacksStillWaiting)
{
  Service svc (with_threads (2));
  ASSERT_TRUE (svc.ok ());
  ContextThread nobody (false);
  Registration reg;
  ASSERT_TRUE (add (svc.ctx (), "/x", DOVRIK_HANDLER_MAIN_CONTEXT, nobody.context (), reg));
  std::vector<std::unique_ptr<Connection>> waiting;
  for (int i = 0; i < 3; i++)
    {
      waiting.push_back (std::make_unique<Connection> (svc.socket_path ()));
      ASSERT_TRUE (waiting.back ()->send_request (cgi ("POST", "/x", { { "CONTENT_LENGTH", "3" } }), "abc"));
    }
  ASSERT_TRUE (pump_until ([&] { return dovrik_get_counter (svc.ctx (), DOVRIK_COUNTER_DEFERRED) == 3; }));

  svc.release ();
  for (auto &c : waiting)
    EXPECT_TRUE (c->read_response ().closed_silently ());
  EXPECT_EQ (reg.notified, 1);
  nobody.start ();
  nobody.stop ();
  EXPECT_EQ (reg.calls, 0);
  EXPECT_EQ (reg.notified, 1);
}

// A callback running on another thread while release ends its request:
// release does not wait for it, the request's cancellable tells it, its
// writes fail as a released request's do, and it ends cleanly after.
TEST (MainContextRelease, EndsTheRequestOfACallbackRunningMeanwhile)
{
  Service svc (with_threads (2));
  ASSERT_TRUE (svc.ok ());
  ContextThread loop;
  Registration reg;
  std::atomic<bool> inside{false};
  std::atomic<int> write_code{-1};
  reg.fn = [&] (DovrikRequest *r) -> gboolean {
    GCancellable *cancellable = dovrik_request_get_cancellable (r);
    inside = true;
    for (int i = 0; i < 10000 && !g_cancellable_is_cancelled (cancellable); i++)
      std::this_thread::sleep_for (std::chrono::milliseconds (1));
    GError *error = nullptr;
    if (dovrik_write_response (r, kHead, -1, &error) < 0 && error != nullptr)
      write_code = error->code;
    g_clear_error (&error);
    return TRUE;
  };
  ASSERT_TRUE (add (svc.ctx (), "/x", DOVRIK_HANDLER_MAIN_CONTEXT, loop.context (), reg));
  Connection c (svc.socket_path ());
  ASSERT_TRUE (c.send_request (cgi ("GET", "/x")));
  ASSERT_TRUE (pump_until ([&] { return inside.load (); }));

  svc.release ();
  EXPECT_TRUE (c.read_response ().closed_silently ());
  loop.stop ();
  EXPECT_EQ (write_code, DOVRIK_ERROR_WRITE);
  EXPECT_EQ (reg.calls, 1);
  EXPECT_EQ (reg.notified, 1);
}

/* ---- Registrations that read alike -------------------------------------- */

// dovrik_add_handler registers paths and prefixes under the rules of
// dovrik_add_path_full and dovrik_add_prefix, and dovrik_remove_handler
// removes them again.
TEST (Handlers, RegisterAndRemoveAsThePathAndPrefixFunctionsDo)
{
  Service svc (with_threads (2));
  ASSERT_TRUE (svc.ok ());
  Registration exact, prefix, again;
  exact.fn = [] (DovrikRequest *r) { return answer (r, "exact"); };
  prefix.fn = [] (DovrikRequest *r) { return answer (r, "prefix"); };
  ASSERT_TRUE (add (svc.ctx (), "/a", DOVRIK_HANDLER_NONE, nullptr, exact));
  ASSERT_TRUE (add (svc.ctx (), "/a", DOVRIK_HANDLER_PREFIX, nullptr, prefix));

  const struct {
    const char *path;
    DovrikHandlerFlags flags;
  } taken[] = { { "/a", DOVRIK_HANDLER_NONE },
                { "/a", DOVRIK_HANDLER_PREFIX },
                { "/a", DOVRIK_HANDLER_MAIN_CONTEXT } };
  for (const auto &t : taken)
    {
      GError *error = nullptr;
      EXPECT_FALSE (add (svc.ctx (), t.path, t.flags, nullptr, again, &error));
      EXPECT_TRUE (g_error_matches (error, DOVRIK_ERROR, DOVRIK_ERROR_PATH_EXISTS));
      g_clear_error (&error);
    }
  EXPECT_EQ (again.notified, 0) << "a failed registration keeps its user data";
  GError *error = nullptr;
  EXPECT_FALSE (dovrik_add_path_full (svc.ctx (), "/a", Registration::call, &again, Registration::notify, &error));
  EXPECT_TRUE (g_error_matches (error, DOVRIK_ERROR, DOVRIK_ERROR_PATH_EXISTS));
  g_clear_error (&error);

  EXPECT_EQ (svc.request (cgi ("GET", "/a")).body (), "exact");
  EXPECT_EQ (svc.request (cgi ("GET", "/a/b")).body (), "prefix");
  dovrik_remove_handler (svc.ctx (), "/a", DOVRIK_HANDLER_NONE);
  EXPECT_EQ (exact.notified, 1);
  EXPECT_EQ (svc.request (cgi ("GET", "/a")).body (), "prefix");
  dovrik_remove_handler (svc.ctx (), "/a", DOVRIK_HANDLER_PREFIX);
  EXPECT_EQ (prefix.notified, 1);
  EXPECT_EQ (svc.request (cgi ("GET", "/a/b")).out, kPage400);
}

TEST (Handlers, RefusesArgumentsThatDoNotGoTogether)
{
  Service svc (with_threads (2));
  ASSERT_TRUE (svc.ok ());
  ContextThread loop (false);
  Registration reg;
  const struct {
    const char *path;
    DovrikHandlerFlags flags;
    GMainContext *context;
    DovrikRequestCallback callback;
    const char *says;
  } cases[] = {
    { "/x", DOVRIK_HANDLER_NONE, loop.context (), Registration::call,
      "context == nullptr || (flags & DOVRIK_HANDLER_MAIN_CONTEXT)" },
    { "", DOVRIK_HANDLER_PREFIX, nullptr, Registration::call, "*path" },
    { "/x", DOVRIK_HANDLER_MAIN_CONTEXT, nullptr, nullptr, "callback" },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (c.says);
      svc.logs ().clear ();
      EXPECT_FALSE (dovrik_add_handler (svc.ctx (), c.path, c.flags, c.context, c.callback, &reg,
                                        Registration::notify, nullptr));
      EXPECT_EQ (svc.logs ().count (std::string ("dovrik_add_handler: assertion '") + c.says + "' failed"), 1u);
    }
  EXPECT_EQ (reg.notified, 0) << "a refused registration keeps its user data";
  EXPECT_EQ (svc.request (cgi ("GET", "/x")).out, kPage400);
}

/* ---- References ----------------------------------------------------------- */

// A reference keeps the record, not the service: release stops it at
// once, a holder's registration is refused afterwards, its counters still
// read, and the last unref frees it.
TEST (ContextReferences, ReleaseStopsWhileAReferenceKeepsTheRecord)
{
  LogCapture logs;
  TempDir dir;
  const std::string sock = dir.path () + "/s.sock";
  DovrikCtx *ctx = dovrik_create (sock.c_str (), nullptr, nullptr, 2, nullptr);
  ASSERT_NE (ctx, nullptr);
  DovrikCtx *held = static_cast<DovrikCtx *> (g_boxed_copy (DOVRIK_TYPE_CTX, ctx));
  EXPECT_EQ (held, ctx);
  Registration reg;
  ASSERT_TRUE (add (ctx, "/x", DOVRIK_HANDLER_NONE, nullptr, reg));
  EXPECT_EQ (run_client ([&] { return request (sock, cgi ("GET", "/x")); }).status (), 0);
  dovrik_release (ctx);
  EXPECT_FALSE (g_file_test (sock.c_str (), G_FILE_TEST_EXISTS)) << "release stops at once";
  EXPECT_EQ (reg.notified, 1);

  EXPECT_FALSE (add (held, "/y", DOVRIK_HANDLER_NONE, nullptr, reg));
  EXPECT_EQ (logs.count ("dovrik_add_handler: assertion '!fcgi_released (ctx)' failed"), 1u);
  EXPECT_EQ (dovrik_get_counter (held, DOVRIK_COUNTER_CONNECTIONS_ACCEPTED), 1u);
  dovrik_release (held);  // stops nothing more, lets go of the last reference
  EXPECT_EQ (reg.notified, 1);
}

// The last reference of a context never released hands the stop to the
// default main context: nothing stops inside the unref (it may run on a
// callback's thread), and the next iteration stops it.
TEST (ContextReferences, TheLastUnrefStopsOnTheDefaultMainContext)
{
  TempDir dir;
  const std::string sock = dir.path () + "/s.sock";
  DovrikCtx *ctx = dovrik_create (sock.c_str (), nullptr, nullptr, 2, nullptr);
  ASSERT_NE (ctx, nullptr);
  std::atomic<bool> unref_returned{false};
  Registration reg;
  reg.fn = [&] (DovrikRequest *r) {
    // From a callback, as a binding's collector may: it must not wait for
    // this very callback.
    dovrik_ctx_unref (ctx);
    unref_returned = true;
    return answer (r, "bye");
  };
  ASSERT_TRUE (add (ctx, "/bye", DOVRIK_HANDLER_NONE, nullptr, reg));
  Response r = run_client ([&] { return request (sock, cgi ("GET", "/bye")); });
  EXPECT_EQ (r.body (), "bye");
  EXPECT_TRUE (unref_returned);
  EXPECT_TRUE (pump_until ([&] { return !g_file_test (sock.c_str (), G_FILE_TEST_EXISTS); }));
  EXPECT_EQ (reg.notified, 1);
}

// A binding's copy of a request outlives the request: the record and its
// strings stay, every call fails as on a released request, and the copy's
// free is the last.
TEST (RequestCopies, OutliveTheRequestAsEndedRecords)
{
  Service svc (with_threads (2));
  ASSERT_TRUE (svc.ok ());
  std::vector<DovrikRequest *> copies;
  std::mutex lock;
  Registration pool, deferred;
  pool.fn = [&] (DovrikRequest *r) {
    std::lock_guard<std::mutex> hold (lock);
    copies.push_back (static_cast<DovrikRequest *> (g_boxed_copy (DOVRIK_TYPE_REQUEST, r)));
    return answer (r, "kept");
  };
  ContextThread loop;
  deferred.fn = pool.fn;
  ASSERT_TRUE (add (svc.ctx (), "/pool", DOVRIK_HANDLER_NONE, nullptr, pool));
  ASSERT_TRUE (add (svc.ctx (), "/main", DOVRIK_HANDLER_MAIN_CONTEXT, loop.context (), deferred));
  EXPECT_EQ (svc.request (cgi ("GET", "/pool?a=1")).body (), "kept");
  EXPECT_EQ (svc.request (cgi ("GET", "/main?a=1")).body (), "kept");
  // The connection went on to another request meanwhile.
  EXPECT_EQ (svc.request (cgi ("GET", "/pool")).body (), "kept");
  ASSERT_EQ (copies.size (), 3u);
  const char *paths[] = { "/pool", "/main" };
  for (int i = 0; i < 2; i++)
    {
      DovrikRequest *copy = copies[i];
      EXPECT_STREQ (copy->method, "GET");
      EXPECT_STREQ (copy->path, paths[i]);
      GError *error = nullptr;
      EXPECT_LT (dovrik_write_response (copy, "x", 1, &error), 0);
      EXPECT_TRUE (g_error_matches (error, DOVRIK_ERROR, DOVRIK_ERROR_WRITE));
      g_clear_error (&error);
      gchar *uri = dovrik_read_parameter (copy, "REQUEST_URI");
      EXPECT_EQ (uri, nullptr);
      g_free (uri);
      char buf[8];
      EXPECT_EQ (dovrik_read_request_body (copy, buf, sizeof buf), -1);
    }
  for (DovrikRequest *copy : copies)
    g_boxed_free (DOVRIK_TYPE_REQUEST, copy);
}

}  // namespace
