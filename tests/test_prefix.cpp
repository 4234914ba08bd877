/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Prefix registrations (dovrik_add_prefix, dovrik_remove_prefix): which
 * registration serves a path, through live requests; and the destroy
 * notifications of dovrik_add_path_full and dovrik_add_prefix, which must
 * run once, after the last callback that received their data has
 * returned, and under no lock of the library's, also while other threads
 * remove the registration or release the context. */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service_fixture.h"

using namespace fcgitest;

namespace {

/* Every registration answers with its own name: the user data. */
gboolean
answer_name (DovrikRequest *request, gpointer user_data)
{
  return reply_ok (request, static_cast<const char *> (user_data));
}

using PrefixTest = ServiceTest;

/* ---- Which registration serves a path --------------------------------------- */

struct Registration {
  bool prefix;
  const char *key;
};

struct LookupRow {
  const char *name;
  std::vector<Registration> registered;
  /* A request path (with its query, as REQUEST_URI carries it) and the
   * key of the registration that must answer it, or nullptr for the 400
   * page. */
  std::vector<std::pair<const char *, const char *>> requests;
};

std::string
name_of (const Registration &r)
{
  return std::string (r.prefix ? "prefix " : "exact ") + r.key;
}

// Printed by name: GoogleTest would otherwise dump the bytes of the
// row, padding included.
void
PrintTo (const LookupRow &row, std::ostream *os)
{
  *os << row.name;
}

const LookupRow kLookupRows[] = {
    {"an_exact_path_beats_every_prefix",
     {{true, "/api/"}, {true, "/api/users"}, {false, "/api/users"}, {true, "/"}},
     {{"/api/users", "exact /api/users"},
      {"/api/users?x=1", "exact /api/users"},
      {"/api/users/", "prefix /api/users"},
      {"/api/usersX", "prefix /api/users"},
      {"/api/other", "prefix /api/"},
      {"/api", "prefix /"}}},
    {"the_longest_prefix_wins",
     {{true, "/a"}, {true, "/a/b/c"}, {true, "/a/b"}},
     {{"/a/b/c/d", "prefix /a/b/c"},
      {"/a/b/c", "prefix /a/b/c"},
      {"/a/b/x", "prefix /a/b"},
      {"/a/bc", "prefix /a/b"},
      {"/ab", "prefix /a"},  /* byte for byte, not by path segment */
      {"/a", "prefix /a"},
      {"/b", nullptr},
      {"/", nullptr}}},
    {"prefixes_of_one_length_are_told_apart",
     {{true, "/aa"}, {true, "/ab"}, {true, "/ac"}, {true, "/b"}},
     {{"/ab/x", "prefix /ab"},
      {"/ac", "prefix /ac"},
      {"/aax", "prefix /aa"},
      {"/ad", nullptr},
      {"/bb", "prefix /b"}}},
    {"slash_is_the_default_handler",
     {{true, "/"}, {false, "/x"}},
     {{"/x", "exact /x"},
      {"/", "prefix /"},
      {"/y", "prefix /"},
      {"/x/", "prefix /"},
      {"/very/long/path/that/nothing/else/serves", "prefix /"}}},
    {"no_registration_gives_the_400_page",
     {{true, "/api/"}, {false, "/exact"}},
     {{"/api", nullptr}, {"/exact/", nullptr}, {"/other", nullptr}}},
    {"matching_stops_at_the_query",
     {{true, "/q?"}, {true, "/q/"}},
     {{"/q?x=1", nullptr}, {"/q/?x", "prefix /q/"}, {"/q/a?b/c", "prefix /q/"}}},
    {"a_prefix_longer_than_the_path_does_not_serve_it",
     {{true, "/abcdef"}, {true, "/ab"}},
     {{"/abc", "prefix /ab"}, {"/abcdefg", "prefix /abcdef"}}},
    /* "//name" is looked up as "/name", prefixes included: only a path
     * with three slashes reaches a prefix of two. */
    {"a_double_slash_is_looked_up_as_one",
     {{true, "/api/"}, {true, "//"}, {true, "/"}, {false, "/e"}},
     {{"//api/x", "prefix /api/"},
      {"//e", "exact /e"},
      {"//x", "prefix /"},
      {"///x", "prefix //"},
      {"//", "prefix /"}}},
};

class PrefixLookup : public PrefixTest, public ::testing::WithParamInterface<LookupRow> {};

TEST_P (PrefixLookup, EachPathGoesToItsRegistration)
{
  const LookupRow &row = GetParam ();
  std::list<std::string> names;  /* the user data: stable addresses */
  for (const Registration &r : row.registered)
    {
      names.push_back (name_of (r));
      GError *error = nullptr;
      gboolean added = r.prefix ? dovrik_add_prefix (svc ().ctx (), r.key, answer_name,
                                                     &names.back ()[0], nullptr, &error)
                                : dovrik_add_path (svc ().ctx (), r.key, answer_name,
                                                   &names.back ()[0], &error);
      ASSERT_TRUE (added) << names.back () << ": " << error_text (error);
    }
  guint64 unknown = 0;
  for (auto [uri, expect] : row.requests)
    {
      Response resp = svc ().request (cgi ("GET", uri));
      if (expect != nullptr)
        {
          EXPECT_EQ (resp.status (), 200) << uri;
          EXPECT_EQ (resp.body (), expect) << uri;
        }
      else
        {
          unknown++;
          EXPECT_EQ (resp.status (), 400) << uri << " got " << resp.body ();
          EXPECT_EQ (resp.out.find ("Status: 400 Bad Request\r\n"), 0u) << uri;
        }
    }
  EXPECT_EQ (dovrik_get_counter (svc ().ctx (), DOVRIK_COUNTER_REFUSED_UNKNOWN_PATH), unknown);
  EXPECT_TRUE (logs ().texts ().empty ());
}

INSTANTIATE_TEST_SUITE_P (Table, PrefixLookup, ::testing::ValuesIn (kLookupRows), CaseName ());

/* ---- Removal ------------------------------------------------------------------ */

TEST_F (PrefixTest, AfterRemovalTheNextLongestServesThenThe400Page)
{
  static char slash[] = "/", a[] = "/a", ab[] = "/a/b", ac[] = "/a/c", exact[] = "exact";
  for (char *p : {slash, a, ab, ac})
    ASSERT_TRUE (dovrik_add_prefix (svc ().ctx (), p, answer_name, p, nullptr, nullptr));
  /* The same string as an exact path is a registration of its own. */
  ASSERT_TRUE (dovrik_add_path (svc ().ctx (), "/a/b", answer_name, exact, nullptr));

  auto served = [&] (const char *uri) {
    Response r = svc ().request (cgi ("GET", uri));
    return r.status () == 200 ? r.body () : "(" + std::to_string (r.status ()) + ")";
  };
  EXPECT_EQ (served ("/a/b"), "exact");
  EXPECT_EQ (served ("/a/b/1"), "/a/b");

  /* Removing from the other table touches neither. */
  dovrik_remove_path (svc ().ctx (), "/a");
  dovrik_remove_prefix (svc ().ctx (), "/nothing");
  EXPECT_EQ (served ("/a/x"), "/a");

  dovrik_remove_path (svc ().ctx (), "/a/b");
  EXPECT_EQ (served ("/a/b"), "/a/b");
  dovrik_remove_prefix (svc ().ctx (), "/a/b");
  EXPECT_EQ (served ("/a/b/1"), "/a");
  /* /a/c has the length /a/b had: it must still be found. */
  EXPECT_EQ (served ("/a/c/1"), "/a/c");
  dovrik_remove_prefix (svc ().ctx (), "/a/c");
  EXPECT_EQ (served ("/a/c/1"), "/a");
  dovrik_remove_prefix (svc ().ctx (), "/a");
  EXPECT_EQ (served ("/a/b/1"), "/");
  dovrik_remove_prefix (svc ().ctx (), "/");
  dovrik_remove_prefix (svc ().ctx (), "/");
  EXPECT_EQ (served ("/a/b/1"), "(400)");
  EXPECT_EQ (served ("/"), "(400)");

  /* And back. */
  ASSERT_TRUE (dovrik_add_prefix (svc ().ctx (), "/a/b", answer_name, ab, nullptr, nullptr));
  EXPECT_EQ (served ("/a/b/1"), "/a/b");
  EXPECT_TRUE (logs ().texts ().empty ());
}

TEST_F (PrefixTest, DuplicatePrefixIsRefusedAndTheFirstStays)
{
  static char first[] = "first", second[] = "second";
  std::atomic<int> notified{0};
  static std::atomic<int> *counter;
  counter = &notified;
  GDestroyNotify notify = [] (gpointer) { (*counter)++; };
  ASSERT_TRUE (dovrik_add_prefix (svc ().ctx (), "/p/", answer_name, first, notify, nullptr));
  GError *error = nullptr;
  EXPECT_FALSE (dovrik_add_prefix (svc ().ctx (), "/p/", answer_name, second, notify, &error));
  ASSERT_NE (error, nullptr);
  EXPECT_EQ (error->domain, DOVRIK_ERROR);
  EXPECT_EQ (error->code, DOVRIK_ERROR_PATH_EXISTS);
  EXPECT_STREQ (error->message, "There is already a callback registered for the path /p/");
  g_clear_error (&error);
  EXPECT_EQ (notified, 0) << "a refused registration's data stays the caller's";
  EXPECT_EQ (svc ().request (cgi ("GET", "/p/x")).body (), "first");
  /* An exact path of the same string is no duplicate. */
  EXPECT_TRUE (dovrik_add_path (svc ().ctx (), "/p/", answer_name, second, nullptr));
  EXPECT_EQ (svc ().request (cgi ("GET", "/p/")).body (), "second");
  EXPECT_EQ (svc ().request (cgi ("GET", "/p/x")).body (), "first");
  svc ().release ();
  EXPECT_EQ (notified, 1);
}

TEST_F (PrefixTest, BadArgumentsAreRefused)
{
  struct Case {
    bool null_ctx;
    const char *prefix;
    bool null_callback;
    const char *expr;
  };
  const Case cases[] = {
      {true, "/a", false, "ctx"},
      {false, nullptr, false, "prefix"},
      {false, "", false, "*prefix"},
      {false, "/a", true, "callback"},
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.expr);
      logs ().clear ();
      GError *error = nullptr;
      EXPECT_FALSE (dovrik_add_prefix (c.null_ctx ? nullptr : svc ().ctx (), c.prefix,
                                       c.null_callback ? nullptr : answer_name,
                                       nullptr, nullptr, &error));
      EXPECT_EQ (error, nullptr);
      EXPECT_EQ (logs ().texts (), std::vector<std::string>{assertion ("dovrik_add_prefix", c.expr)});
      if (c.null_callback)
        continue;
      logs ().clear ();
      dovrik_remove_prefix (c.null_ctx ? nullptr : svc ().ctx (), c.prefix);
      EXPECT_EQ (logs ().texts (),
                 std::vector<std::string>{assertion ("dovrik_remove_prefix", c.expr)});
    }
  logs ().clear ();
  EXPECT_FALSE (dovrik_add_path_full (svc ().ctx (), "/a", nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ (logs ().texts (),
             std::vector<std::string>{assertion ("dovrik_add_path_full", "callback")});
  /* Nothing refused was registered. */
  EXPECT_EQ (svc ().request (cgi ("GET", "/a")).status (), 400);
}

/* ---- Destroy notifications ---------------------------------------------------- */

/* The user data of one registration: how many callbacks that received it
 * run, and what its notify saw. */
struct Watched {
  DovrikCtx *ctx = nullptr;
  std::atomic<int> running{0};
  std::atomic<int> notified{0};
  std::atomic<int> notified_while_running{0};
  std::atomic<bool> lock_free{false};
  std::thread::id notify_thread;
  bool probe_locks = false;
  std::atomic<int> entries{0};
  Latch *go = nullptr;       /* callbacks wait on it, when set */
};

gboolean
watched_callback (DovrikRequest *request, gpointer user_data)
{
  auto *w = static_cast<Watched *> (user_data);
  w->running++;
  w->entries++;
  if (w->go)
    {
      EXPECT_TRUE (w->go->wait ());
    }
  gboolean ok = reply_ok (request, "watched");
  /* Nothing of the callback's own touches the data after this. */
  w->running--;
  return ok;
}

/* Whether another thread can take the context's path-table lock while this
 * one is inside the notify: a notify run under it would make the other
 * wait.  Bounded: a thread that stays stuck is left behind, and the test
 * fails. */
bool
other_thread_gets_through (DovrikCtx *ctx)
{
  auto done = std::make_shared<std::atomic<bool>> (false);
  std::thread probe ([ctx, done] {
    dovrik_remove_path (ctx, "/no-such-path");
    *done = true;
  });
  for (int i = 0; i < 5000 && !*done; i++)
    std::this_thread::sleep_for (std::chrono::milliseconds (1));
  if (!*done)
    {
      probe.detach ();
      return false;
    }
  probe.join ();
  return true;
}

void
watched_notify (gpointer user_data)
{
  auto *w = static_cast<Watched *> (user_data);
  if (w->running != 0)
    w->notified_while_running++;
  w->notify_thread = std::this_thread::get_id ();
  if (w->probe_locks && w->ctx)
    w->lock_free = other_thread_gets_through (w->ctx);
  w->notified++;
}

/* A registration of either kind, with its notify. */
struct NotifyKind {
  const char *name;
  bool prefix;
};

// Printed by name: GoogleTest would otherwise dump the bytes of the
// row, padding included.
void
PrintTo (const NotifyKind &row, std::ostream *os)
{
  *os << row.name;
}

const NotifyKind kNotifyKinds[] = {{"exact_path", false}, {"prefix", true}};

class Notify : public ServiceTest, public ::testing::WithParamInterface<NotifyKind> {
 protected:
  ServiceConfig config () const override { return fcgitest::with_threads (4); }
  bool add (const char *key, Watched *w)
  {
    w->ctx = svc ().ctx ();
    return GetParam ().prefix
               ? dovrik_add_prefix (svc ().ctx (), key, watched_callback, w, watched_notify, nullptr)
               : dovrik_add_path_full (svc ().ctx (), key, watched_callback, w, watched_notify, nullptr);
  }
  void remove (const char *key)
  {
    if (GetParam ().prefix)
      dovrik_remove_prefix (svc ().ctx (), key);
    else
      dovrik_remove_path (svc ().ctx (), key);
  }
  /* The URI that reaches the registration under @key. */
  std::string uri (const char *key) const
  {
    return GetParam ().prefix ? std::string (key) + "/more" : key;
  }
};

TEST_P (Notify, RunsOnceOnRemovalOnTheRemovingThreadAndNeverOnAFailedAdd)
{
  Watched w, refused;
  w.probe_locks = true;
  ASSERT_TRUE (add ("/n", &w));
  EXPECT_FALSE (add ("/n", &refused));
  EXPECT_EQ (svc ().request (cgi ("GET", uri ("/n"))).body (), "watched");
  EXPECT_EQ (w.notified, 0);

  std::thread::id remover;
  std::thread t ([&] {
    remover = std::this_thread::get_id ();
    remove ("/n");
  });
  t.join ();
  EXPECT_EQ (w.notified, 1);
  EXPECT_EQ (w.notify_thread, remover);
  EXPECT_TRUE (w.lock_free) << "the notify ran under a lock of the library's";
  remove ("/n");
  EXPECT_EQ (svc ().request (cgi ("GET", uri ("/n"))).status (), 400);
  svc ().release ();
  EXPECT_EQ (w.notified, 1);
  EXPECT_EQ (refused.notified, 0);
  EXPECT_EQ (w.notified_while_running, 0);
}

TEST_P (Notify, WaitsForTheCallbacksARemovalRacedWith)
{
  /* One of the four workers stays free for the request after the removal. */
  constexpr int kCallbacks = 3;
  Latch go;
  Watched w;
  w.probe_locks = true;
  w.go = &go;
  ASSERT_TRUE (add ("/n", &w));
  std::vector<std::thread> clients;
  std::vector<std::string> bodies (kCallbacks);
  for (int i = 0; i < kCallbacks; i++)
    clients.emplace_back ([&, i] {
      bodies[static_cast<std::size_t> (i)] = fcgitest::request (sock (), cgi ("GET", uri ("/n"))).body ();
    });
  ASSERT_TRUE (pump_until ([&] { return w.entries == kCallbacks; }));

  /* Removed from another thread while all of them wait on the latch. */
  std::thread remover ([&] { remove ("/n"); });
  remover.join ();
  EXPECT_EQ (w.notified, 0) << "notified while callbacks that have the data still run";
  /* A request that comes after the removal no longer finds it. */
  EXPECT_EQ (svc ().request (cgi ("GET", uri ("/n"))).status (), 400);
  EXPECT_EQ (w.notified, 0);

  go.open ();
  run_client ([&] {
    for (auto &c : clients)
      c.join ();
  });
  for (const auto &b : bodies)
    EXPECT_EQ (b, "watched");
  EXPECT_TRUE (pump_until ([&] { return w.notified == 1; }));
  EXPECT_EQ (w.notified_while_running, 0);
  EXPECT_TRUE (w.lock_free) << "the notify ran under a lock of the library's";
  EXPECT_NE (w.notify_thread, std::this_thread::get_id ())
      << "it runs on the thread of the last callback";
  svc ().release ();
  EXPECT_EQ (w.notified, 1);
}

TEST_P (Notify, ReleaseNotifiesOnceAfterRunningCallbacksReturn)
{
  constexpr int kCallbacks = 3;
  Latch go;
  Watched w, idle;
  w.go = &go;
  ASSERT_TRUE (add ("/n", &w));
  ASSERT_TRUE (add ("/idle", &idle));
  std::vector<std::thread> clients;
  for (int i = 0; i < kCallbacks; i++)
    clients.emplace_back ([&] {
      EXPECT_EQ (fcgitest::request (sock (), cgi ("GET", uri ("/n"))).body (), "watched");
    });
  ASSERT_TRUE (pump_until ([&] { return w.entries == kCallbacks; }));

  /* Released while they wait: the latch opens only once release has
   * closed the listener, so release is under way. */
  std::thread opener ([&] {
    const std::string &path = sock ();
    for (int i = 0; i < 10000; i++)
      {
        int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy (addr.sun_path, path.c_str (), path.size () + 1);
        bool refused = connect (fd, reinterpret_cast<sockaddr *> (&addr), sizeof addr) != 0;
        close (fd);
        if (refused)
          break;
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
      }
    EXPECT_EQ (w.notified, 0);
    go.open ();
  });
  svc ().release ();
  opener.join ();
  for (auto &c : clients)
    c.join ();
  EXPECT_EQ (w.notified, 1);
  EXPECT_EQ (w.notified_while_running, 0);
  EXPECT_EQ (w.notify_thread, std::this_thread::get_id ());
  EXPECT_EQ (idle.notified, 1);
}

/* Many short rounds: requests and removals from other threads race, and
 * every round's notify must still run once, never while a callback with
 * its data runs.  The sanitizer runs see the rest. */
TEST_P (Notify, RacingRemovalsNotifyOncePerRegistration)
{
  constexpr int kRounds = 60;
  constexpr int kRequests = 4;
  std::vector<std::unique_ptr<Watched>> all;
  run_client ([&] {
    for (int round = 0; round < kRounds; round++)
      {
        all.push_back (std::make_unique<Watched> ());
        Watched *w = all.back ().get ();
        ASSERT_TRUE (add ("/r", w));
        std::vector<std::thread> clients;
        for (int i = 0; i < kRequests; i++)
          clients.emplace_back ([&] {
            Response r = fcgitest::request (sock (), cgi ("GET", uri ("/r")));
            /* Before the removal or after it: one or the other. */
            EXPECT_TRUE (r.body () == "watched" || r.status () == 400) << r.out;
          });
        std::this_thread::sleep_for (std::chrono::microseconds (200 * (round % 5)));
        remove ("/r");
        for (auto &c : clients)
          c.join ();
      }
  }, 120000);
  /* Every callback has answered; the last notify may still be on its way
   * out of the worker that ran it. */
  EXPECT_TRUE (pump_until ([&] {
    for (const auto &w : all)
      if (w->notified != 1)
        return false;
    return true;
  }));
  for (std::size_t i = 0; i < all.size (); i++)
    {
      EXPECT_EQ (all[i]->notified, 1) << "round " << i;
      EXPECT_EQ (all[i]->notified_while_running, 0) << "round " << i;
    }
  EXPECT_TRUE (logs ().texts ().empty ());
}

TEST_P (Notify, ACallbackThatRemovesItsOwnRegistrationIsNotifiedAfterItReturns)
{
  Watched w;
  static Watched *self;
  self = &w;
  w.ctx = svc ().ctx ();
  DovrikRequestCallback cb = [] (DovrikRequest *r, gpointer data) {
    auto *wd = static_cast<Watched *> (data);
    wd->running++;
    dovrik_remove_path (wd->ctx, "/self");
    dovrik_remove_prefix (wd->ctx, "/self");
    EXPECT_EQ (wd->notified, 0) << "notified under the callback that has the data";
    gboolean ok = reply_ok (r, "gone");
    wd->running--;
    return ok;
  };
  ASSERT_TRUE (GetParam ().prefix
                   ? dovrik_add_prefix (svc ().ctx (), "/self", cb, self, watched_notify, nullptr)
                   : dovrik_add_path_full (svc ().ctx (), "/self", cb, self, watched_notify, nullptr));
  EXPECT_EQ (svc ().request (cgi ("GET", uri ("/self"))).body (), "gone");
  EXPECT_TRUE (pump_until ([&] { return w.notified == 1; }));
  EXPECT_EQ (w.notified_while_running, 0);
  EXPECT_EQ (svc ().request (cgi ("GET", uri ("/self"))).status (), 400);
  svc ().release ();
  EXPECT_EQ (w.notified, 1);
}

INSTANTIATE_TEST_SUITE_P (Kinds, Notify, ::testing::ValuesIn (kNotifyKinds), CaseName ());

TEST_F (PrefixTest, AddPathHasNoNotifyAndAddPathFullWithoutOneIsAddPath)
{
  static char a[] = "a", b[] = "b";
  ASSERT_TRUE (dovrik_add_path (svc ().ctx (), "/a", answer_name, a, nullptr));
  ASSERT_TRUE (dovrik_add_path_full (svc ().ctx (), "/b", answer_name, b, nullptr, nullptr));
  GError *error = nullptr;
  EXPECT_FALSE (dovrik_add_path_full (svc ().ctx (), "/a", answer_name, b, nullptr, &error));
  ASSERT_NE (error, nullptr);
  EXPECT_EQ (error->code, DOVRIK_ERROR_PATH_EXISTS);
  g_clear_error (&error);
  EXPECT_EQ (svc ().request (cgi ("GET", "/a")).body (), "a");
  EXPECT_EQ (svc ().request (cgi ("GET", "/b")).body (), "b");
  dovrik_remove_path (svc ().ctx (), "/b");
  EXPECT_EQ (svc ().request (cgi ("GET", "/b")).status (), 400);
}

}  // namespace
