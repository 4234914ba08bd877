/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The library's boundary: exactly the functions the version script lists,
 * and the error domain every GError of ours carries. */
#include <gtest/gtest.h>

#include <dovrik.h>

#include "service_fixture.h"

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Checks the library's public surface from two sides: the symbols in the built shared object, read
// through `nm`, and the behaviour of the copy this program is linked with. The export test needs
// DOVRIK_LIBRARY in the environment; the others call the API directly. Error code numbers and some
// version rules are static assertions, so breaking those stops the build instead of failing a run.
// The tests share no variables; the last one creates a real socket in a temporary directory.
TEST (Symbols, ExactlyTheMappedFunctionsAreExported)
{
  const char *lib = g_getenv ("DOVRIK_LIBRARY");
  ASSERT_NE (lib, nullptr) << "set DOVRIK_LIBRARY to the built libdovrik.so";
  // GLib splits the command line by shell quoting rules without starting a shell, so a path with
  // spaces must be quoted to stay one argument.
  gchar *quoted = g_shell_quote (lib);
  std::string cmd = std::string ("nm -D --defined-only ") + quoted;
  g_free (quoted);

  gchar *out = nullptr;
  gchar *err = nullptr;
  gint status = 0;
  GError *error = nullptr;
  ASSERT_TRUE (g_spawn_command_line_sync (cmd.c_str (), &out, &err, &status, &error))
      << fcgitest::error_text (error);
  // Spawning succeeds even when nm itself exits with an error; without this check that would show
  // up only as a puzzling difference between the sets.
  ASSERT_TRUE (g_spawn_check_wait_status (status, nullptr)) << err;

  std::set<std::string> exported;
  std::istringstream lines (out);
  std::string line;
  while (std::getline (lines, line))
    {
      /* "<address> <type> <name>"; absolute symbols ("A") name symbol
       * versions, not code or data. */
      std::istringstream f (line);
      std::string addr, type, name;
      f >> addr >> type >> name;
      // A line without an address has two fields, which land one place too early: "T foo" reads as
      // addr "T", type "foo" and an empty name, and is shifted to type "T", name "foo".
      if (name.empty ())
        name = type, type = addr;
      if (type != "A")
        exported.insert (name);
    }
  g_free (out);
  g_free (err);

  // The comparison is exact both ways: a new export missing here fails just as a lost one does.
  const std::set<std::string> expected = {
      "dovrik_error_quark",    "dovrik_create",           "dovrik_release",
      "dovrik_add_path",       "dovrik_remove_path",      "dovrik_read_parameter",
      "dovrik_read_request_body", "dovrik_write_response",
      "dovrik_read_request_query_parameters", "dovrik_set_limit", "dovrik_get_limit",
      "dovrik_get_counter", "dovrik_add_status_path", "dovrik_add_path_full",
      "dovrik_add_prefix", "dovrik_remove_prefix", "dovrik_request_defer",
      "dovrik_request_finish", "dovrik_check_version", "dovrik_request_flush",
      "dovrik_request_create_writable_source", "dovrik_request_get_cancellable",
      "dovrik_request_read_body_bytes", "dovrik_request_respond", "dovrik_request_get_path_rest",
      "dovrik_create_for_address", "dovrik_get_address",
      "dovrik_get_counters",
      "dovrik_ctx_get_type", "dovrik_request_get_type", "dovrik_ctx_ref", "dovrik_ctx_unref",
      "dovrik_add_handler", "dovrik_remove_handler",
  };
  EXPECT_EQ (exported, expected);
}

TEST (ErrorDomain, IsOneStableQuarkNamedLibdovrik)
{
  /* The first calls race on purpose: every thread must see the same quark. */
  std::vector<GQuark> seen (8);
  std::vector<std::thread> threads;
  // The vector already has its full size and each thread writes only its own slot, so no lock is
  // needed; i is captured by value because the loop goes on changing it.
  for (std::size_t i = 0; i < seen.size (); i++)
    threads.emplace_back ([&, i] { seen[i] = dovrik_error_quark (); });
  for (auto &t : threads)
    t.join ();
  GQuark q = DOVRIK_ERROR;
  // Zero is GLib's "no quark" and also the initial value of the slots.
  EXPECT_NE (q, 0u);
  for (GQuark s : seen)
    EXPECT_EQ (s, q);
  EXPECT_STREQ (g_quark_to_string (q), "libdovrik");
  // Unlike g_quark_from_string, this lookup never registers the string, so a match shows it was
  // already there.
  EXPECT_EQ (g_quark_try_string ("libdovrik"), q);
}

/* The codes' numbers are part of the ABI: services compare error->code. */
static_assert (DOVRIK_ERROR_FCGI_INIT == 0 && DOVRIK_ERROR_SOCKET_OPEN == 1
                   && DOVRIK_ERROR_USER == 2 && DOVRIK_ERROR_GROUP == 3
                   && DOVRIK_ERROR_SOCKET_DIR == 4 && DOVRIK_ERROR_SOCKET_DIR_OWNERSHIP == 5
                   && DOVRIK_ERROR_SOCKET_OWNERSHIP == 6
                   && DOVRIK_ERROR_SOCKET_PERMISSIONS == 7 && DOVRIK_ERROR_THREAD_POOL == 8
                   && DOVRIK_ERROR_PATH_EXISTS == 9 && DOVRIK_ERROR_WRITE == 10,
               "error codes keep their numbers");

// The headers' version is the project's, and the library agrees with it.
TEST (Version, HeadersAndLibraryAgree)
{
  const std::string headers = std::to_string (DOVRIK_MAJOR_VERSION) + "." +
                              std::to_string (DOVRIK_MINOR_VERSION) + "." +
                              std::to_string (DOVRIK_MICRO_VERSION);
  EXPECT_EQ (headers, DOVRIK_PROJECT_VERSION);
  static_assert (DOVRIK_CHECK_VERSION (0, 2, 0), "this is 0.2.0 or later");
  // With micro 0, asking for micro 1 must be false; from micro 1 on, the right-hand side makes
  // this hold.
  static_assert (!DOVRIK_CHECK_VERSION (0, DOVRIK_MINOR_VERSION, 1) || DOVRIK_MICRO_VERSION >= 1, "micro counts");
  static_assert (!DOVRIK_CHECK_VERSION (1, 0, 0), "major counts");

  EXPECT_EQ (dovrik_check_version (DOVRIK_MAJOR_VERSION, DOVRIK_MINOR_VERSION,
                                   DOVRIK_MICRO_VERSION), nullptr);
  EXPECT_EQ (dovrik_check_version (0, 1, 0), nullptr) << "an older minor is compatible";
  // One past the current minor: headers at 0.2.0 ask for 0.3.0.
  EXPECT_STREQ (dovrik_check_version (0, DOVRIK_MINOR_VERSION + 1, 0),
                "libdovrik version too old (minor mismatch)");
  EXPECT_STREQ (dovrik_check_version (0, DOVRIK_MINOR_VERSION, DOVRIK_MICRO_VERSION + 1),
                "libdovrik version too old (micro mismatch)");
  EXPECT_STREQ (dovrik_check_version (1, 0, 0), "libdovrik version too old (major mismatch)");
}

// g_autoptr releases a context when it goes out of scope.
TEST (Version, AutoptrReleasesTheContext)
{
  fcgitest::TempDir dir;
  const std::string sock = dir / "s.sock";
  {
    g_autoptr (DovrikCtx) ctx = dovrik_create (sock.c_str (), nullptr, nullptr, 1, nullptr);
    ASSERT_NE (ctx, nullptr);
    // Without this, the final check would also pass if no socket file had ever been made.
    EXPECT_TRUE (g_file_test (sock.c_str (), G_FILE_TEST_EXISTS));
  }
  EXPECT_FALSE (g_file_test (sock.c_str (), G_FILE_TEST_EXISTS)) << "the context was not released";
}
