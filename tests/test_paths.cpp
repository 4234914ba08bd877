/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Path registration: argument checks, duplicates, removal, registration
 * from inside callbacks and from racing threads. */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service_fixture.h"

using namespace fcgitest;

namespace {

// Answers with the string passed as user data, so a response body tells which registration served
// it. Null data gives "(null)", which a test can tell apart from a missing registration.
gboolean
answer_with_user_data (DovrikRequest *request, gpointer user_data)
{
  const char *name = user_data ? static_cast<const char *> (user_data) : "(null)";
  return reply_ok (request, name);
}

// Ignores its user data. The fixed body shows that this callback ran, not answer_with_user_data.
gboolean
answer_other (DovrikRequest *request, gpointer)
{
  return reply_ok (request, "other");
}

using PathsTest = ServiceTest;

} // namespace

// Rows with several bad arguments pin the order of the checks: with context, path and callback all
// null, only "ctx" may be reported.
TEST_F (PathsTest, BadArgumentsAreRefusedInParameterOrder)
{
  struct Case {
    bool null_ctx;
    const char *path;
    bool null_callback;
    const char *expr;
  };
  const Case cases[] = {
      {true, "/a", false, "ctx"},
      {true, nullptr, true, "ctx"},
      {false, nullptr, false, "path"},
      {false, nullptr, true, "path"},
      {false, "", false, "*path"},
      {false, "", true, "*path"},
      {false, "/a", true, "callback"},
  };
  for (const Case &c : cases)
    {
      SCOPED_TRACE (c.expr);
      logs ().clear ();
      GError *error = nullptr;
      DovrikRequestCallback cb = c.null_callback ? nullptr : answer_with_user_data;
      EXPECT_FALSE (dovrik_add_path (c.null_ctx ? nullptr : svc ().ctx (), c.path, cb,
                                     nullptr, &error));
      // A failed argument check is reported through the log alone, so the error location must stay
      // untouched.
      EXPECT_EQ (error, nullptr);
      auto lines = logs ().lines ();
      // Exactly one line means that checking stopped at the first bad argument. It must be an
      // ASSERT because lines[0] is read next.
      ASSERT_EQ (lines.size (), 1u);
      EXPECT_EQ (lines[0].level, G_LOG_LEVEL_CRITICAL);
      EXPECT_EQ (lines[0].text, assertion ("dovrik_add_path", c.expr));
    }

  /* A refused /a left nothing behind: it can be added now. */
  EXPECT_TRUE (dovrik_add_path (svc ().ctx (), "/a", answer_with_user_data, nullptr, nullptr));

  // Removal takes no callback, so null_callback is only filler in these rows and the loop does not
  // read it.
  const Case removals[] = {
      {true, "/a", false, "ctx"},
      {true, nullptr, false, "ctx"},
      {false, nullptr, false, "path"},
      {false, "", false, "*path"},
  };
  for (const Case &c : removals)
    {
      SCOPED_TRACE (c.expr);
      logs ().clear ();
      dovrik_remove_path (c.null_ctx ? nullptr : svc ().ctx (), c.path);
      EXPECT_EQ (logs ().texts (), std::vector<std::string>{
                                       assertion ("dovrik_remove_path", c.expr)});
    }
  /* None of the refused removals touched /a. */
  EXPECT_EQ (svc ().request (cgi ("GET", "/a")).body (), "(null)");
}

// Both calls share one error location, so the null check after them covers the failed create as
// well as the refused add.
TEST_F (PathsTest, AddingToTheNullOfAFailedCreateIsRefused)
{
  GError *error = nullptr;
  DovrikCtx *none = dovrik_create ("", nullptr, nullptr, -1, &error);
  EXPECT_FALSE (dovrik_add_path (none, "/a", answer_other, nullptr, &error));
  EXPECT_EQ (error, nullptr);
  // Only the last message is compared, so anything the failed create may have logged does not
  // matter here.
  EXPECT_EQ (logs ().texts ().back (), assertion ("dovrik_add_path", "ctx"));
}

// The two data strings make the check at the end meaningful: had the second add replaced the
// first, the body would be "second", or "other" for the later attempts.
TEST_F (PathsTest, DuplicateIsRefusedAndTheFirstRegistrationStays)
{
  static char first[] = "first";
  static char second[] = "second";
  ASSERT_TRUE (dovrik_add_path (svc ().ctx (), "/a", answer_with_user_data, first, nullptr));

  /* Same callback with other data, another callback, and no error
   * location: all refused the same way. */
  GError *error = nullptr;
  EXPECT_FALSE (dovrik_add_path (svc ().ctx (), "/a", answer_with_user_data, second, &error));
  ASSERT_NE (error, nullptr);
  EXPECT_EQ (error->domain, DOVRIK_ERROR);
  EXPECT_EQ (error->code, DOVRIK_ERROR_PATH_EXISTS);
  EXPECT_STREQ (error->message, "There is already a callback registered for the path /a");
  // GLib wants an error location to be null before it is set again, so it is cleared between the
  // attempts.
  g_clear_error (&error);
  EXPECT_FALSE (dovrik_add_path (svc ().ctx (), "/a", answer_other, nullptr, &error));
  EXPECT_EQ (error->code, DOVRIK_ERROR_PATH_EXISTS);
  g_clear_error (&error);
  EXPECT_FALSE (dovrik_add_path (svc ().ctx (), "/a", answer_other, second, nullptr));

  EXPECT_EQ (svc ().request (cgi ("GET", "/a")).body (), "first");
  EXPECT_TRUE (logs ().texts ().empty ());
}

TEST_F (PathsTest, KeysAreExactStringsAndTheCallerKeepsItsOwn)
{
  /* /a, /a/, /A and //a are four registrations; a request for //a is looked
   * up as /a, so only ///a reaches the registration of //a. */
  static char a[] = "a", a_slash[] = "a/", big_a[] = "A", double_a[] = "//a";
  for (auto [path, data] : {std::pair{"/a", a}, {"/a/", a_slash}, {"/A", big_a},
                            {"//a", double_a}})
    {
      std::string copy = path; /* the table must keep its own copy */
      ASSERT_TRUE (dovrik_add_path (svc ().ctx (), copy.c_str (), answer_with_user_data,
                                    data, nullptr));
      // The new content has the same length, so it is written into the same buffer: "/a" becomes
      // "xx". A table that had kept the caller's pointer would then miss the lookups below.
      copy.assign (copy.size (), 'x');
    }
  const std::pair<const char *, const char *> expect[] = {
      {"/a", "a"}, {"/a/", "a/"}, {"/A", "A"}, {"//a", "a"}, {"///a", "//a"}};
  for (auto [uri, body] : expect)
    EXPECT_EQ (svc ().request (cgi ("GET", uri)).body (), body) << uri;
  EXPECT_EQ (svc ().request (cgi ("GET", "/x")).status (), 400)
      << "the caller's overwritten copies must not be keys";
}

// /a and /b share callback and data, so a removal that matched on those instead of the path would
// take /b away too.
TEST_F (PathsTest, RemovalThenAdditionSwitchesTheCallback)
{
  static char one[] = "one";
  ASSERT_TRUE (dovrik_add_path (svc ().ctx (), "/a", answer_with_user_data, one, nullptr));
  ASSERT_TRUE (dovrik_add_path (svc ().ctx (), "/b", answer_with_user_data, one, nullptr));
  EXPECT_EQ (svc ().request (cgi ("GET", "/a")).body (), "one");

  dovrik_remove_path (svc ().ctx (), "/a");
  EXPECT_EQ (svc ().request (cgi ("GET", "/a")).status (), 400);
  EXPECT_EQ (svc ().request (cgi ("GET", "/b")).body (), "one")
      << "the same callback and data on another path is its own entry";

  // The add succeeds only because the removal freed the key; otherwise it would be refused as a
  // duplicate.
  ASSERT_TRUE (dovrik_add_path (svc ().ctx (), "/a", answer_other, nullptr, nullptr));
  EXPECT_EQ (svc ().request (cgi ("GET", "/a")).body (), "other");

  /* Removing what is not there, or twice, is silent. */
  dovrik_remove_path (svc ().ctx (), "/never");
  dovrik_remove_path (svc ().ctx (), "/b");
  dovrik_remove_path (svc ().ctx (), "/b");
  EXPECT_EQ (svc ().request (cgi ("GET", "/b")).status (), 400);
  EXPECT_TRUE (logs ().texts ().empty ());
}

TEST_F (PathsTest, CallbackMayRemoveItsOwnPathAndAddAnother)
{
  // Atomic because the callback increments it on a pool thread while the test reads it here.
  std::atomic<int> calls{0};
  ASSERT_TRUE (svc ().handle ("/once", [&] (DovrikRequest *r) {
      calls++;
      /* Registration from a pool thread, while the worker holds no lock. */
      dovrik_remove_path (svc ().ctx (), r->path);
      EXPECT_TRUE (dovrik_add_path (svc ().ctx (), "/added", answer_other, nullptr, nullptr));
      return reply_ok (r, "once");
    }));
  // The running callback still delivers its answer although its registration is already gone.
  EXPECT_EQ (svc ().request (cgi ("GET", "/once")).body (), "once");
  // "Status: 400 Bad Request" is 23 characters long, hence the length of the prefix compared.
  EXPECT_EQ (svc ().request (cgi ("GET", "/once")).out.substr (0, 23), "Status: 400 Bad Request");
  EXPECT_EQ (svc ().request (cgi ("GET", "/added")).body (), "other");
  EXPECT_EQ (calls, 1);
  EXPECT_TRUE (logs ().texts ().empty ());
}

TEST_F (PathsTest, TwoThreadsAddingTheSamePathOneWins)
{
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; round++)
    {
      // A new path each round, since the winner's registration of the previous one is never
      // removed.
      std::string path = "/race" + std::to_string (round);
      std::atomic<int> ready{0};
      // Each thread writes only its own slot, and the slots are read after both joins, so they
      // need no atomics.
      gboolean won[2] = {FALSE, FALSE};
      GError *errors[2] = {nullptr, nullptr};
      auto adder = [&] (int i) {
        ready++;
        // Neither thread goes on until both have started, which brings the two adds close enough
        // together to race.
        while (ready < 2)
          std::this_thread::yield ();
        won[i] = dovrik_add_path (svc ().ctx (), path.c_str (), answer_other, nullptr,
                                  &errors[i]);
      };
      std::thread t0 (adder, 0), t1 (adder, 1);
      t0.join ();
      t1.join ();
      ASSERT_EQ (won[0] + won[1], 1) << path;
      // Picks the loser's slot: if thread 0 won, won[0] is TRUE and the error is in errors[1].
      GError *lost = errors[won[0] ? 1 : 0];
      ASSERT_NE (lost, nullptr);
      EXPECT_EQ (lost->code, DOVRIK_ERROR_PATH_EXISTS);
      EXPECT_EQ (errors[won[0] ? 0 : 1], nullptr) << "the winner's error stays empty";
      g_clear_error (&errors[0]);
      g_clear_error (&errors[1]);
    }
  EXPECT_EQ (svc ().request (cgi ("GET", "/race7")).body (), "other");
}

TEST_F (PathsTest, RegistrationsFromManyThreadsWhileServing)
{
  /* Adds and removals on several threads while requests are served: each
   * request for a stable path must still find it. */
  ASSERT_TRUE (dovrik_add_path (svc ().ctx (), "/stable", answer_other, nullptr, nullptr));
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  // The index is captured by value because the loop changes it while the threads run. Each thread
  // has its own path, /churn0 or /churn1, so their adds never collide.
  for (int t = 0; t < 2; t++)
    churn.emplace_back ([&, t] {
        std::string p = "/churn" + std::to_string (t);
        while (!stop)
          {
            dovrik_add_path (svc ().ctx (), p.c_str (), answer_other, nullptr, nullptr);
            dovrik_remove_path (svc ().ctx (), p.c_str ());
            /* Leave the workers room on a machine with few cores. */
            std::this_thread::yield ();
          }
      });
  // Wrong answers are collected rather than asserted in the loop: an early return would destroy
  // threads that are still joinable, which terminates the program.
  std::vector<std::string> wrong;
  for (int i = 0; i < 50; i++)
    {
      Response r = svc ().request (cgi ("GET", "/stable"));
      if (r.body () != "other")
        wrong.push_back (r.out + (r.timed_out ? " (timed out)" : ""));
    }
  // Must come before the joins, as the churn loops end only when they see it.
  stop = true;
  for (auto &t : churn)
    t.join ();
  // The streamed message is evaluated only when the check fails, so wrong[0] is not read from an
  // empty vector.
  EXPECT_TRUE (wrong.empty ()) << wrong.size () << " wrong answers, first: " << wrong[0];
  EXPECT_TRUE (logs ().texts ().empty ());
}
