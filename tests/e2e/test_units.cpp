// The example's systemd units as they are shipped: this source tree built
// the way a packager builds it (-Dtests=false), with the example installed
// (-Dinstall_example=true), into a temporary prefix.  systemd-analyze must accept the installed units as
// they are (their ExecStart= names the installed program, their
// Documentation= an installed manual page) and score the service's
// hardening as safe; and the installed program, started with its unit's
// own arguments on a held socket, as another user and without a network
// of its own (what DynamicUser= and PrivateNetwork= give it), must serve
// through nginx and restart without losing the socket.
#include "deploy.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <sstream>

using namespace e2e;

namespace {

constexpr char kAnalyze[] = "/usr/bin/systemd-analyze";
// The exposure systemd-analyze gives the service (0.0 to 10.0), times 10,
// as its --threshold counts.
constexpr int kMostExposure = 3;

std::string
env_or_empty (const char *name)
{
  const char *v = g_getenv (name);
  return v ? v : "";
}

// The value of the first `key=` line of a unit file ("" when absent).
std::string
unit_value (const std::string &text, const std::string &key)
{
  std::istringstream lines (text);
  for (std::string line; std::getline (lines, line);)
    if (line.rfind (key + "=", 0) == 0)
      return line.substr (key.size () + 1);
  return "";
}

std::vector<std::string>
words (const std::string &text)
{
  std::istringstream in (text);
  std::vector<std::string> out;
  for (std::string w; in >> w;)
    out.push_back (w);
  return out;
}

class Units : public ::testing::Test {
 protected:
  static void SetUpTestSuite ()
  {
    tmp_ = new TempDir ();
    prefix_ = (*tmp_) / "prefix";
    const std::string build = (*tmp_) / "build";
    const std::string meson = env_or_empty ("MESON");
    for (const std::vector<std::string> &step :
         { std::vector<std::string> { meson, "setup", build, source_root (), "-Dtests=false", "-Dinstall_example=true",
                                      "-Dwerror=true", "--prefix", prefix_ },
           std::vector<std::string> { meson, "compile", "-C", build },
           std::vector<std::string> { meson, "install", "-C", build, "--no-rebuild", "--quiet" } })
      {
        Ran r = run (step);
        if (r.exit_code != 0)
          {
            log_ = step[1] + " failed:\n" + r.out + r.err;
            return;
          }
      }
    unit_dir_ = prefix_ + "/lib/systemd/system";
    installed_ = true;
  }
  static void TearDownTestSuite ()
  {
    delete tmp_;
    tmp_ = nullptr;
  }
  void SetUp () override { ASSERT_TRUE (installed_) << log_; }

  static std::string service () { return unit_dir_ + "/dovrik-hello.service"; }
  static std::string socket () { return unit_dir_ + "/dovrik-hello.socket"; }

  static TempDir *tmp_;
  static std::string prefix_;
  static std::string unit_dir_;
  static bool installed_;
  static std::string log_;
};

TempDir *Units::tmp_ = nullptr;
std::string Units::prefix_;
std::string Units::unit_dir_;
bool Units::installed_ = false;
std::string Units::log_;

// What the units say: the installed program, on the socket unit's own
// path, a manual page that is there, a descriptor limit.
TEST_F (Units, NameWhatIsInstalled)
{
  const std::string svc = read_file (service ());
  const std::string sock = read_file (socket ());
  ASSERT_FALSE (svc.empty ()) << service () << " was not installed";
  ASSERT_FALSE (sock.empty ()) << socket () << " was not installed";

  std::vector<std::string> exec = words (unit_value (svc, "ExecStart"));
  ASSERT_GE (exec.size (), 3u) << svc;
  EXPECT_EQ (exec[0], prefix_ + "/bin/dovrik-hello");
  EXPECT_EQ (access (exec[0].c_str (), X_OK), 0) << exec[0];
  auto at = std::find (exec.begin (), exec.end (), "--socket");
  ASSERT_NE (at, exec.end ());
  ASSERT_NE (at + 1, exec.end ());
  EXPECT_EQ (*(at + 1), unit_value (sock, "ListenStream")) << "the library finds the socket by its path";

  for (const std::string *text : { &svc, &sock })
    EXPECT_EQ (unit_value (*text, "Documentation"), "man:dovrik(3)");
  struct stat st;
  EXPECT_EQ (stat ((prefix_ + "/share/man/man3/dovrik.3").c_str (), &st), 0) << "Documentation= names no installed page";
  EXPECT_FALSE (unit_value (svc, "LimitNOFILE").empty ());
  EXPECT_EQ (unit_value (svc, "Requires"), "dovrik-hello.socket");
  EXPECT_EQ (unit_value (svc, "DynamicUser"), "yes");
}

// systemd-analyze verify loads both units as systemd would, checks that
// ExecStart= is an executable and (with the installed pages on MANPATH)
// that Documentation= opens; security --offline=true scores the service
// from the file alone.
TEST_F (Units, VerifyAndScoreSafe)
{
  if (access (kAnalyze, X_OK) != 0)
    GTEST_SKIP () << kAnalyze << " is not installed (scripts/test installs Debian's systemd)";
  const std::string manpath = "MANPATH=" + prefix_ + "/share/man";
  Ran verify = run ({ "env", manpath, kAnalyze, "verify", socket (), service () }, unit_dir_.c_str ());
  EXPECT_EQ (verify.exit_code, 0) << verify.out << verify.err;
  EXPECT_EQ (verify.out + verify.err, "") << "systemd-analyze verify complained";

  Ran security = run ({ kAnalyze, "security", "--offline=true", "--no-pager",
                        "--threshold=" + std::to_string (kMostExposure), service () },
                      unit_dir_.c_str ());
  EXPECT_EQ (security.exit_code, 0) << "exposure above " << kMostExposure / 10.0 << ":\n" << security.out
                                    << security.err;
  const std::string key = "Overall exposure level for dovrik-hello.service: ";
  std::size_t pos = security.out.find (key);
  ASSERT_NE (pos, std::string::npos) << security.out << security.err;
  std::string score = security.out.substr (pos + key.size (), security.out.find ('\n', pos) - pos - key.size ());
  printf ("figure: systemd-analyze security --offline=true dovrik-hello.service: %s\n", score.c_str ());
  // Every line it marks as exposed, for the figures.
  std::istringstream lines (security.out);
  for (std::string line; std::getline (lines, line);)
    if (line.rfind ("\xe2\x9c\x97 ", 0) == 0)  // "✗ "
      printf ("figure:   exposed: %s\n", line.c_str () + 4);
  fflush (stdout);
}

// The installed program with its unit's own arguments (only the socket
// path moved into a temporary directory), on a held socket: as user 65534
// with no new privileges and in a network namespace of its own when the
// test may make one.  It finds its library by itself, serves through
// nginx, and a restart finds the socket again.
TEST_F (Units, InstalledProgramServesOnItsPassedSocket)
{
  std::vector<std::string> exec = words (unit_value (read_file (service ()), "ExecStart"));
  ASSERT_FALSE (exec.empty ());
  TempDir dir;
  ASSERT_EQ (mkdir ((dir / "run").c_str (), 0755), 0);
  const std::string sock = dir / "run/hello.sock";
  auto at = std::find (exec.begin (), exec.end (), "--socket");
  ASSERT_TRUE (at != exec.end () && at + 1 != exec.end ());
  *(at + 1) = sock;
  int held = hold_socket (sock);
  ASSERT_GE (held, 0) << g_strerror (errno);

  std::vector<std::string> argv;
  const bool confined = geteuid () == 0 && access ("/usr/bin/unshare", X_OK) == 0
                        && access ("/usr/bin/setpriv", X_OK) == 0;
  if (confined)
    argv = { "/usr/bin/unshare", "--net", "--", "/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
             "--clear-groups", "--no-new-privs", "--" };
  argv.insert (argv.end (), exec.begin (), exec.end ());
  Instance hello (argv, held, dir / "hello.log");
  ASSERT_TRUE (hello.start ()) << hello.log ();

  if (confined)
    {
      std::string status = read_file ("/proc/" + std::to_string (hello.pid ()) + "/status");
      EXPECT_NE (status.find ("\nUid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
      EXPECT_NE (status.find ("\nNoNewPrivs:\t1\n"), std::string::npos) << status;
      char ours[64] = "", theirs[64] = "";
      readlink ("/proc/self/ns/net", ours, sizeof ours - 1);
      readlink (("/proc/" + std::to_string (hello.pid ()) + "/ns/net").c_str (), theirs, sizeof theirs - 1);
      EXPECT_STRNE (ours, theirs) << "the service shares the test's network";
    }
  else
    printf ("note: not root, so the program runs as this user in this network namespace\n");

  ConfiguredNginx nginx ([&] (int port) {
    std::ostringstream c;
    c << "  upstream hello {\n    server unix:" << sock << " max_fails=0;\n    keepalive 8;\n  }\n"
      << "  server {\n    listen 127.0.0.1:" << port << ";\n    location / {\n"
      << "      fastcgi_pass hello;\n      fastcgi_keep_conn on;\n" << fastcgi_params () << "    }\n  }\n";
    return c.str ();
  });
  ASSERT_TRUE (nginx.start ()) << nginx.error ();
  const std::string page = "<!DOCTYPE html>\n<html><body><h1>Hello, units!</h1></body></html>\n";
  for (int round = 0; round < 2; round++)
    {
      SCOPED_TRACE (round == 0 ? "first start" : "after a restart");
      HttpRequest get;
      get.target = "/hello?name=units";
      HttpResponse r = http_fetch (nginx.port (), get, 20000);
      EXPECT_EQ (r.status, 200) << r.error << "\n" << hello.log ();
      EXPECT_EQ (r.body, page);
      HttpRequest post;
      post.method = "POST";
      post.target = "/echo";
      post.body = "as shipped";
      post.content_type = "text/plain";
      r = http_fetch (nginx.port (), post, 20000);
      EXPECT_EQ (r.body, "as shipped");
      EXPECT_TRUE (Instance::clean (hello.stop ())) << hello.log ();
      EXPECT_TRUE (g_file_test (sock.c_str (), G_FILE_TEST_EXISTS)) << "a passed socket stays";
      if (round == 0)
        {
          ASSERT_TRUE (hello.start ()) << hello.log ();
        }
    }
  nginx.stop ();
  close (held);
}

}  // namespace
