/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The same small service written in Python (PyGObject), Vala and gjs
// (examples/bindings), each through the build tree's introspection data or
// Vala binding, run behind nginx: the same cases for all three.
#include "deploy.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <ostream>

using namespace e2e;

namespace {

struct Language {
  const char *name;
  // The service's command line before its socket; a first element that
  // does not exist means the language's tools are not built or installed.
  std::vector<std::string> (*command) ();
};

std::vector<std::string>
python_command ()
{
  return { "/usr/bin/python3", source_root () + "/examples/bindings/service.py" };
}

std::vector<std::string>
vala_command ()
{
  return { build_root () + "/examples/vala-service" };
}

std::vector<std::string>
gjs_command ()
{
  return { "/usr/bin/gjs", "-m", source_root () + "/examples/bindings/service.js" };
}

void
PrintTo (const Language &l, std::ostream *os)
{
  *os << l.name;
}

const Language kLanguages[] = {
  { "python", python_command },
  { "vala", vala_command },
  { "gjs", gjs_command },
};

// What a service answers: the same for every language but the greeting.
struct Case {
  const char *what;
  HttpRequest request;
  int status;
  std::string body;  // "<lang>" stands for the language's name
  const char *content_type;
};

std::string
binary_blob (size_t n)
{
  std::string blob;
  for (size_t i = 0; i < n; i++)
    blob.push_back (static_cast<char> ((i * 131 + 7) & 0xff));
  return blob;
}

std::vector<Case>
cases ()
{
  const std::string blob = binary_blob (200000);
  return {
    { "an exact path, on the pool (gjs: the main loop)", { "GET", "/hello", "", "", -1 }, 200,
      "hello from <lang>\n", "text/plain" },
    { "a prefix and the path's rest", { "GET", "/files/a/b.txt", "", "", -1 }, 200, "file a/b.txt\n",
      "text/plain" },
    { "the prefix itself: an empty rest", { "GET", "/files/", "", "", -1 }, 200, "file \n", "text/plain" },
    { "deferred, answered from a main-loop timeout", { "GET", "/later", "", "", -1 }, 200,
      "answered later\n", "text/plain" },
    { "a body echoed whole, bigger than the body buffer", { "POST", "/echo", blob, "image/png", -1 }, 200,
      blob, "image/png" },
    { "an empty body", { "POST", "/echo", "", "text/x-empty", -1 }, 200, "", "text/x-empty" },
    { "a path nothing serves: the library's 400 page", { "GET", "/nothing", "", "", -1 }, 400, "", nullptr },
  };
}

std::string
expected_body (const std::string &body, const char *language)
{
  std::string out = body;
  size_t at = out.find ("<lang>");
  if (at != std::string::npos)
    out.replace (at, 6, language);
  return out;
}

class BindingsTest : public ::testing::TestWithParam<Language> {
 protected:
  void SetUp () override
  {
    const std::string typelib = build_root () + "/src/Dovrik-0.2.typelib";
    if (!g_file_test (typelib.c_str (), G_FILE_TEST_EXISTS))
      GTEST_SKIP () << "built without introspection (-Dintrospection)";
    command_ = GetParam ().command ();
    if (!g_file_test (command_[0].c_str (), G_FILE_TEST_IS_EXECUTABLE))
      GTEST_SKIP () << command_[0] << " is missing (scripts/test installs it)";
  }

  // Where a user who has not installed the library points the runtimes.
  std::vector<std::string> env () const
  {
    const std::string lib = build_root () + "/src";
    return { "GI_TYPELIB_PATH=" + lib, "LD_LIBRARY_PATH=" + lib };
  }

  TempDir dir_;
  std::vector<std::string> command_;
};

TEST_P (BindingsTest, ServesTheCasesBehindNginxAndStopsOnSignal)
{
  const char *language = GetParam ().name;
  const std::string sock = dir_ / "run/service.sock";
  std::vector<std::string> argv = command_;
  argv.push_back (sock);
  Instance service (argv, -1, dir_ / "service.log", env ());
  ASSERT_TRUE (service.start ()) << service.log ();

  auto nginx = make_server (ServerKind::NginxKeepOn, sock);
  ASSERT_TRUE (nginx->start ()) << nginx->error ();
  const int port = nginx->port ();

  for (const Case &c : cases ())
    {
      SCOPED_TRACE (c.what);
      HttpResponse r = http_fetch (port, c.request, 20000);
      EXPECT_EQ (r.status, c.status) << r.error << "\n" << service.log ();
      if (c.content_type == nullptr)
        continue;
      EXPECT_EQ (r.header ("Content-Type"), c.content_type);
      const std::string want = expected_body (c.body, language);
      EXPECT_EQ (r.header ("Content-Length"), std::to_string (want.size ()));
      EXPECT_TRUE (r.body == want) << "got " << r.body.size () << " bytes: " << r.body.substr (0, 80);
    }

  // Many at once: deferred answers and main-loop echoes interleave with
  // the pool's callbacks, and each gets its own answer.  Eight at a time:
  // with the services' four workers no new connection is ever beyond the
  // queue rule's eight waiting.
  std::atomic<int> right{0};
  std::mutex wrong_lock;
  std::string wrong;
  run_parallel (8, 96, [&] (int i) {
      std::string mine = "body " + std::to_string (i);
      HttpRequest req = i % 3 == 0   ? HttpRequest{ "GET", "/later", "", "", -1 }
                        : i % 3 == 1 ? HttpRequest{ "POST", "/echo", mine, "text/plain", -1 }
                                     : HttpRequest{ "GET", "/files/" + std::to_string (i), "", "", -1 };
      const std::string want = i % 3 == 0   ? "answered later\n"
                               : i % 3 == 1 ? mine
                                            : "file " + std::to_string (i) + "\n";
      HttpResponse r = http_fetch (port, req, 20000);
      if (r.status == 200 && r.body == want)
        right++;
      else
        {
          std::lock_guard<std::mutex> hold (wrong_lock);
          wrong += req.target + ": " + std::to_string (r.status) + " " + r.error + " " + r.body.substr (0, 40) + "\n";
        }
    });
  EXPECT_EQ (right.load (), 96) << wrong << service.log () << nginx->log ();

  nginx->stop ();
  const int status = service.stop ();
  EXPECT_TRUE (Instance::clean (status)) << "wait status " << status << "\n" << service.log ();
  EXPECT_FALSE (g_file_test (sock.c_str (), G_FILE_TEST_EXISTS)) << "socket file left behind";
  // Nothing on stderr: no warning, critical or binding complaint.
  const std::string log = service.log ();
  for (const char *bad : { "CRITICAL", "WARNING", "Warning", "Error", "Traceback" })
    EXPECT_EQ (log.find (bad), std::string::npos) << bad << " in\n" << log;
}

// The guide shows each service whole, exactly as the suite runs it.
TEST (BindingsGuide, ShowsEachServiceWhole)
{
  const std::string guide = read_file (source_root () + "/docs/guide.md");
  const struct {
    const char *fence;
    const char *file;
  } shown[] = { { "python", "service.py" }, { "vala", "service.vala" }, { "js", "service.js" } };
  for (const auto &s : shown)
    {
      const std::string file = read_file (source_root () + "/examples/bindings/" + s.file);
      ASSERT_FALSE (file.empty ()) << s.file;
      EXPECT_NE (guide.find (std::string ("```") + s.fence + "\n" + file + "```\n"), std::string::npos)
          << "docs/guide.md does not show examples/bindings/" << s.file << " as it is";
    }
}

INSTANTIATE_TEST_SUITE_P (Languages, BindingsTest, ::testing::ValuesIn (kLanguages),
                          [] (const ::testing::TestParamInfo<Language> &p) { return p.param.name; });

}  // namespace
