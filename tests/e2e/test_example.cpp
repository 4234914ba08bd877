/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The example services, built the way a user builds them: the library
// installed into a staging directory, then `cc` with what `pkg-config
// dovrik` says; then run behind nginx and stopped by a signal.
#include "deploy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ftw.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

using namespace e2e;

namespace {

// An unset variable comes back as "", since a std::string must not be built from a null pointer.
std::string
env_or_empty (const char *name)
{
  const char *v = g_getenv (name);
  return v ? v : "";
}

// A command's stdout and stderr together, as a user sees them.
struct CommandResult {
  bool spawned = false;
  int exit_code = -1;
  std::string out;
};

// The two outputs are joined, not interleaved: all of stdout comes first, then all of stderr. A
// search in `out` therefore finds a message on either stream, but its place there says nothing
// about when it was printed.
CommandResult
run_command (const std::vector<std::string> &argv, const std::vector<std::string> &env = {})
{
  Ran r = run (argv, nullptr, env);
  return { r.spawned, r.exit_code, r.out + r.err };
}

// Where find_pc leaves its result: nftw passes its callback no user data, so the directory has to
// travel through a global. It is cleared before the walk, so that empty afterwards means no match.
std::string found_pc_dir;

// Called by nftw for each entry of the staging tree. Returning 1 ends the walk, so the first match
// wins; 0 goes on. The slash in the suffix demands the exact file name, and cutting it off leaves
// the directory: "/stage/lib/pkgconfig/dovrik.pc" gives "/stage/lib/pkgconfig".
int
find_pc (const char *path, const struct stat *, int type, struct FTW *)
{
  if (type == FTW_F && g_str_has_suffix (path, "/dovrik.pc"))
    {
      found_pc_dir = std::string (path, strlen (path) - strlen ("/dovrik.pc"));
      return 1;
    }
  return 0;
}

// The static members hold the one installation and build that the tests share, while dir_ is new
// for each test. A failed step of the set-up writes its reason to build_log_ and returns with
// built_ still false; SetUp then fails each test with that text instead of running it against
// missing programs.
class ExampleService : public ::testing::Test {
 protected:
  // Install once and build the examples from their sources as a user
  // would; every test here uses the result.
  static void SetUpTestSuite ()
  {
    stage_ = new TempDir ();
    const std::string src = env_or_empty ("DOVRIK_SOURCE_ROOT");
    // --no-rebuild installs what the build directory already holds, so that directory must be up
    // to date before the suite runs. --destdir puts the staging path in front of every installed
    // path.
    CommandResult install = run_command ({ env_or_empty ("MESON"), "install", "-C", env_or_empty ("DOVRIK_BUILD_ROOT"),
                         "--no-rebuild", "--quiet", "--destdir", stage_->path () });
    if (!install.spawned || install.exit_code != 0)
      {
        build_log_ = "meson install failed:\n" + install.out;
        return;
      }
    found_pc_dir.clear ();
    // 16 limits the directories nftw keeps open at once, not the depth it can reach. FTW_PHYS
    // keeps it from following symbolic links.
    nftw (stage_->path ().c_str (), find_pc, 16, FTW_PHYS);
    if (found_pc_dir.empty ())
      {
        build_log_ = "no dovrik.pc was installed";
        return;
      }
    // The staged dovrik.pc names the final prefix; point it into the
    // staging directory, as an install to that prefix would have written
    // it.  (A sysroot would move glib's directories too.)
    std::string pc = read_file (found_pc_dir + "/dovrik.pc");
    // rfind with position 0 only asks whether the text starts with "prefix="; otherwise the line
    // is looked for after a newline, so that "exec_prefix=" is not taken for it.
    size_t at = pc.rfind ("prefix=", 0) == 0 ? 0 : pc.find ("\nprefix=");
    if (at == std::string::npos)
      {
        build_log_ = "dovrik.pc has no prefix line:\n" + pc;
        return;
      }
    // Step over "prefix=" (7 characters), or over the newline as well (8), to insert right before
    // the value: with the stage at /tmp/s, "prefix=/usr" becomes "prefix=/tmp/s/usr".
    at += at == 0 ? 7 : 8;
    pc.insert (at, stage_->path ());
    write_file (found_pc_dir + "/dovrik.pc", pc);
    // PKG_CONFIG_PATH is searched before pkg-config's built-in directories, so the staged
    // dovrik.pc is preferred to one installed on the machine.
    CommandResult flags = run_command ({ "pkg-config", "--cflags", "--libs", "dovrik" },
                                       { "PKG_CONFIG_PATH=" + found_pc_dir });
    if (flags.exit_code != 0)
      {
        build_log_ = "pkg-config failed:\n" + flags.out;
        return;
      }
    gchar **flag_argv = nullptr;
    // g_strstrip works in place and needs the writable buffer; it drops the newline that ends
    // pkg-config's output. The parser then splits the flags by shell quoting rules without running
    // a shell. If it fails, flag_argv stays null, which both the loop below and g_strfreev accept.
    g_shell_parse_argv (g_strstrip (&flags.out[0]), nullptr, &flag_argv, nullptr);
    for (const char *name : { "hello", "minimal", "notes" })
      {
        // -Werror makes any warning in an example fail the suite. The flags from pkg-config are
        // added after the source file, because a linker may drop a library named before the code
        // that uses it.
        std::vector<std::string> cc = { "cc", "-std=c11", "-Wall", "-Wextra", "-Werror", "-o", (*stage_) / name,
                                        src + "/examples/" + name + ".c" };
        for (gchar **f = flag_argv; f && *f; f++)
          cc.emplace_back (*f);
        CommandResult built = run_command (cc);
        // The first example that does not compile ends the set-up, so no test runs with only some
        // of the programs built. The flags must be freed on this path too.
        if (built.exit_code != 0)
          {
            build_log_ += std::string (name) + ": " + built.out;
            g_strfreev (flag_argv);
            return;
          }
      }
    g_strfreev (flag_argv);
    // The directory that holds libdovrik.so: where dovrik.pc's parent is.
    lib_dir_ = found_pc_dir.substr (0, found_pc_dir.rfind ('/'));
    // Set last, so that every early return above leaves it false.
    built_ = true;
  }
  static void TearDownTestSuite ()
  {
    // The programs and the library are run from the stage, so it may go only after the last test.
    // It is the first thing the set-up makes, so this also covers a set-up that failed halfway.
    delete stage_;
    stage_ = nullptr;
  }
  // A fatal failure in SetUp makes GoogleTest skip the test's body.
  void SetUp () override { ASSERT_TRUE (built_) << build_log_; }

  // The library lies in the stage, where the dynamic loader does not look by itself; a -L flag
  // helps only at link time. Every run of an example needs this environment.
  std::vector<std::string> lib_env () const { return { "LD_LIBRARY_PATH=" + lib_dir_ }; }
  std::string program (const char *name) const { return (*stage_) / name; }

  // Starts an example on a socket in a directory that does not exist yet
  // (the library makes it, and must remove it again).
  std::unique_ptr<ChildProcess> start_example (const std::vector<std::string> &argv, const std::string &socket_file)
  {
    auto child = start_logged (argv, dir_ / "example.log", lib_env ());
    // A child that exits also ends the wait, so a failed start is reported at once and not after
    // the full 10 s.
    bool up = wait_until ([&] {
      struct stat st;
      return !child->running () || (stat (socket_file.c_str (), &st) == 0 && S_ISSOCK (st.st_mode));
    }, 10000);
    // `up` is true for a child that died as well, hence the second look at running (). This is an
    // EXPECT because ASSERT cannot be used in a function that returns a value, so callers get the
    // child even after a failure.
    EXPECT_TRUE (up && child->running ()) << read_file (dir_ / "example.log");
    return child;
  }

  static TempDir *stage_;
  static bool built_;
  static std::string build_log_;
  static std::string lib_dir_;
  // GoogleTest makes a new fixture object for each test, so sockets and logs of one test never
  // meet those of another.
  TempDir dir_;
};

TempDir *ExampleService::stage_ = nullptr;
bool ExampleService::built_ = false;
std::string ExampleService::build_log_;
std::string ExampleService::lib_dir_;

// The exit codes tell three outcomes apart: 0 for help, 2 for a command line that is wrong, 1 for
// one that is well formed but cannot be carried out, such as a user that does not exist. The
// message is accepted on stdout or stderr.
TEST_F (ExampleService, CommandLine)
{
  const struct {
    std::vector<std::string> args;
    int exit_code;
    const char *says;
  } cases[] = {
    { { "--help" }, 0, "--socket" },
    { {}, 2, "--socket PATH is required" },
    { { "--socket", dir_ / "s.sock", "--threads", "0" }, 2, "--threads" },
    { { "--bogus" }, 2, "bogus" },
    { { "--socket", dir_ / "s.sock", "--user", "no-such-user-here" }, 1, "no-such-user-here" },
  };
  for (const auto &c : cases)
    {
      std::vector<std::string> argv = { program ("hello") };
      argv.insert (argv.end (), c.args.begin (), c.args.end ());
      SCOPED_TRACE (c.says);
      CommandResult r = run_command (argv, lib_env ());
      EXPECT_EQ (r.exit_code, c.exit_code) << r.out;
      EXPECT_NE (r.out.find (c.says), std::string::npos) << r.out;
    }
}

// Goes through the example's whole life once for each signal, with a service and an nginx of its
// own each time, so both signals must lead to the same orderly end.
TEST_F (ExampleService, HelloServesThroughNginxAndStopsOnSignals)
{
  for (int sig : { SIGTERM, SIGINT })
    {
      SCOPED_TRACE (strsignal (sig));
      // The directory is named by the signal number and deliberately not created here: the service
      // has to make it, and the end of the loop checks that it is gone again.
      const std::string sock_dir = dir_ / ("run-" + std::to_string (sig));
      const std::string sock = sock_dir + "/hello.sock";
      auto hello = start_example ({ program ("hello"), "--socket", sock, "--threads", "8" }, sock);
      auto nginx = make_server (ServerKind::NginxKeepOn, sock);
      ASSERT_TRUE (nginx->start ()) << nginx->error ();
      int port = nginx->port ();

      // The name decodes to "<b>World & you</b>". The page must show it decoded once and then
      // escaped once for HTML, so a missing or a doubled step in either direction fails the
      // comparison.
      HttpResponse r = http_fetch (port, { "GET", "/hello?name=%3Cb%3EWorld%20%26%20you%3C%2Fb%3E", "", "", -1 });
      EXPECT_EQ (r.status, 200) << r.error;
      EXPECT_NE (r.body.find ("<h1>Hello, &lt;b&gt;World &amp; you&lt;/b&gt;!</h1>"), std::string::npos) << r.body;

      r = http_fetch (port, { "GET", "/hello", "", "", -1 });
      EXPECT_NE (r.body.find ("Hello, stranger!"), std::string::npos) << r.body;

      // "%zz" is not a valid percent escape; it must be refused, not passed on as text.
      r = http_fetch (port, { "GET", "/hello?name=%zz", "", "", -1 });
      EXPECT_EQ (r.status, 400) << r.body;

      // 131 is odd, so any 256 bytes in a row hold every byte value once (0, 131, 6, 137, ...),
      // NUL and line ends included. Text handling anywhere on the way would spoil the body.
      std::string blob;
      for (int i = 0; i < 100000; i++)
        blob.push_back (static_cast<char> ((i * 131) & 0xff));
      r = http_fetch (port, { "POST", "/echo", blob, "image/png", -1 });
      EXPECT_EQ (r.status, 200) << r.error;
      EXPECT_EQ (r.header ("Content-Type"), "image/png");
      EXPECT_EQ (r.header ("Content-Length"), std::to_string (blob.size ()));
      // Compared inside EXPECT_TRUE so that a failure prints the size and not 100000 binary bytes.
      EXPECT_TRUE (r.body == blob) << "echo differs, " << r.body.size () << " bytes";

      r = http_fetch (port, { "GET", "/echo", "", "", -1 });
      EXPECT_EQ (r.status, 405);

      r = http_fetch (port, { "GET", "/env?x=1&y=%20", "", "", -1 });
      EXPECT_EQ (r.status, 200);
      // The query must arrive undecoded, with "%20" as sent. Each string ends in a newline so that
      // the whole value is compared: "CONTENT_LENGTH=3\n" does not match a length of 30.
      for (const char *line : { "REQUEST_METHOD=GET\n", "REQUEST_URI=/env?x=1&y=%20\n", "QUERY_STRING=x=1&y=%20\n",
                                "GATEWAY_INTERFACE=CGI/1.1\n" })
        EXPECT_NE (r.body.find (line), std::string::npos) << line << " not in\n" << r.body;

      r = http_fetch (port, { "POST", "/env", "abc", "text/x-mine", -1 });
      EXPECT_EQ (r.status, 200);
      for (const char *line : { "REQUEST_METHOD=POST\n", "CONTENT_TYPE=text/x-mine\n", "CONTENT_LENGTH=3\n" })
        EXPECT_NE (r.body.find (line), std::string::npos) << line << " not in\n" << r.body;

      // Deferred by its callback and answered from the main loop.
      r = http_fetch (port, { "GET", "/later", "", "", -1 });
      EXPECT_EQ (r.status, 200);
      EXPECT_EQ (r.body, "answered later\n");

      nginx->stop ();
      int status = hello->stop (sig);
      // A process killed by the signal has WIFEXITED false, so this passes only if the example
      // caught the signal and returned 0 itself.
      EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "wait status " << status;
      EXPECT_FALSE (g_file_test (sock.c_str (), G_FILE_TEST_EXISTS)) << "socket file left behind";
      EXPECT_FALSE (g_file_test (sock_dir.c_str (), G_FILE_TEST_EXISTS)) << "socket directory left behind";
    }
}

TEST_F (ExampleService, MinimalServesThroughNginx)
{
  // The socket lies directly in dir_, which exists already, so here only the socket file has to be
  // gone at the end.
  const std::string sock = dir_ / "minimal.sock";
  auto minimal = start_example ({ program ("minimal"), sock }, sock);
  auto nginx = make_server (ServerKind::NginxKeepOff, sock);
  ASSERT_TRUE (nginx->start ()) << nginx->error ();
  HttpResponse r = http_fetch (nginx->port (), { "GET", "/hello", "", "", -1 });
  EXPECT_EQ (r.status, 200) << r.error;
  EXPECT_EQ (r.body, "Hello from libdovrik\n");
  nginx->stop ();
  int status = minimal->stop (SIGTERM);
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "wait status " << status;
  EXPECT_FALSE (g_file_test (sock.c_str (), G_FILE_TEST_EXISTS));
}

// The notes service through nginx: its exact path and its prefix, a body
// kept whole or refused over its limit, the deferred answer, the status
// page, and its own 404 for every other path.
TEST_F (ExampleService, NotesServesThroughNginx)
{
  const std::string sock = dir_ / "notes/notes.sock";
  auto notes = start_example ({ program ("notes"), sock }, sock);
  auto nginx = make_server (ServerKind::NginxKeepOn, sock);
  ASSERT_TRUE (nginx->start ()) << nginx->error ();
  const int port = nginx->port ();

  // Byte values 0 to 255, then 0 to 43 again. The very first byte is NUL, so a service that
  // treated the note as a C string would keep nothing of it.
  std::string note;
  for (int i = 0; i < 300; i++)
    note.push_back (static_cast<char> (i & 0xff));  // NUL bytes too
  HttpResponse r = http_fetch (port, { "POST", "/notes", note, "application/octet-stream", -1 });
  EXPECT_EQ (r.status, 201) << r.error << r.body;
  EXPECT_EQ (r.body, "1\n");
  // "1\n" is two bytes: the newline counts.
  EXPECT_EQ (r.header ("Content-Length"), "2");
  r = http_fetch (port, { "POST", "/notes", "second", "text/plain", -1 });
  EXPECT_EQ (r.body, "2\n");

  r = http_fetch (port, { "GET", "/notes/1", "", "", -1 });
  EXPECT_EQ (r.status, 200);
  EXPECT_TRUE (r.body == note) << r.body.size () << " bytes";
  // The note was posted as application/octet-stream; the type sent with it does not come back.
  EXPECT_EQ (r.header ("Content-Type"), "text/plain");

  // The rows run in order against one service and build on each other: notes 1 and 2 exist at the
  // start, the DELETE removes 2, and the rows after it expect it gone. "/notes/1x" must not be
  // read as note 1.
  const struct {
    const char *method;
    const char *target;
    int status;
    const char *body;
  } cases[] = {
    { "GET", "/notes", 200, "1\n2\n" },
    { "GET", "/notes/3", 404, "no such note\n" },
    { "GET", "/notes/1x", 404, "no such note\n" },
    { "GET", "/notes/", 404, "no such note\n" },
    { "PUT", "/notes", 405, "GET or POST\n" },
    { "DELETE", "/notes/2", 204, "" },
    { "GET", "/notes/2", 404, "no such note\n" },
    { "GET", "/notes", 200, "1\n" },
    { "GET", "/later", 200, "answered later\n" },
    { "GET", "/nowhere", 404, "no such page\n" },
    { "GET", "/", 404, "no such page\n" },
  };
  for (const auto &c : cases)
    {
      SCOPED_TRACE (std::string (c.method) + " " + c.target);
      r = http_fetch (port, { c.method, c.target, "", "", -1 });
      EXPECT_EQ (r.status, c.status) << r.error << r.body;
      EXPECT_EQ (r.body, c.body);
    }

  // One byte over the limit is refused, and exactly 4096 bytes are accepted next. That note gets
  // number 3, so neither the refused post used up a number nor was the deleted 2 given out again.
  r = http_fetch (port, { "POST", "/notes", std::string (4097, 'x'), "text/plain", -1 });
  EXPECT_EQ (r.status, 413) << r.body;
  EXPECT_EQ (r.body, "a note has at most 4096 bytes\n");
  r = http_fetch (port, { "POST", "/notes", std::string (4096, 'x'), "text/plain", -1 });
  EXPECT_EQ (r.status, 201) << r.body;
  EXPECT_EQ (r.body, "3\n");

  r = http_fetch (port, { "GET", "/status", "", "", -1 });
  EXPECT_EQ (r.status, 200);
  EXPECT_NE (r.body.find ("connections-accepted: "), std::string::npos) << r.body;

  nginx->stop ();
  int status = notes->stop (SIGTERM);
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "wait status " << status;
  EXPECT_FALSE (g_file_test (sock.c_str (), G_FILE_TEST_EXISTS));
}

// The README's "A minimal service" is examples/minimal.c as written, so the
// code a reader copies is the code this suite compiles and runs.
TEST (ExampleReadme, MinimalServiceIsTheExampleVerbatim)
{
  const std::string src = env_or_empty ("DOVRIK_SOURCE_ROOT");
  const std::string readme = read_file (src + "/README.md");
  const std::string file = read_file (src + "/examples/minimal.c");
  ASSERT_FALSE (file.empty ());
  size_t section = readme.find ("\n## A minimal service");
  ASSERT_NE (section, std::string::npos) << "README has no \"A minimal service\" section";
  size_t open = readme.find ("```c\n", section);
  ASSERT_NE (open, std::string::npos);
  // Past the five characters of the opening fence, to the first character of the code.
  open += 5;
  size_t close = readme.find ("\n```", open);
  ASSERT_NE (close, std::string::npos);
  // `close` is at the newline before the closing fence. The + 1 keeps that newline in the block,
  // as the file ends with one too: with open 100 and close 200 the block is characters 100 to 200.
  EXPECT_EQ (readme.substr (open, close + 1 - open), file);
}

// The guide's deferred answer is the example's own code, which the test
// above builds and runs through nginx.
TEST (ExampleReadme, AnsweringLaterIsTheExamplesCode)
{
  // Unlike the README's, this block is only an excerpt: it has to occur somewhere in hello.c as
  // one unbroken piece, indentation included.
  const std::string src = env_or_empty ("DOVRIK_SOURCE_ROOT");
  const std::string readme = read_file (src + "/docs/guide.md");
  const std::string file = read_file (src + "/examples/hello.c");
  size_t section = readme.find ("\n## Answering later");
  ASSERT_NE (section, std::string::npos) << "docs/guide.md has no \"Answering later\" section";
  size_t open = readme.find ("```c\n", section);
  ASSERT_NE (open, std::string::npos);
  open += 5;
  size_t close = readme.find ("\n```", open);
  ASSERT_NE (close, std::string::npos);
  const std::string block = readme.substr (open, close + 1 - open);
  EXPECT_NE (file.find (block), std::string::npos) << "not in examples/hello.c:\n" << block;
}

// The guide's short forms are the notes example's own code, block for
// block, which the suite above builds and runs through nginx.
TEST (ExampleReadme, ShortFormsAreTheNotesExamplesCode)
{
  const std::string src = env_or_empty ("DOVRIK_SOURCE_ROOT");
  const std::string guide = read_file (src + "/docs/guide.md");
  const std::string file = read_file (src + "/examples/notes.c");
  size_t at = guide.find ("\n## Short forms");
  ASSERT_NE (at, std::string::npos) << "docs/guide.md has no \"Short forms\" section";
  // Searching from at + 1 steps past this section's own heading. When no other section follows,
  // end is npos, and the loop runs to the end of the guide.
  const size_t end = guide.find ("\n## ", at + 1);
  int blocks = 0;
  while ((at = guide.find ("```c\n", at)) != std::string::npos && at < end)
    {
      at += 5;
      size_t close = guide.find ("\n```", at);
      ASSERT_NE (close, std::string::npos);
      const std::string block = guide.substr (at, close + 1 - at);
      EXPECT_NE (file.find (block), std::string::npos) << "not in examples/notes.c:\n" << block;
      blocks++;
      // Go on from the closing fence, so that each block is visited once and the search moves
      // forward.
      at = close;
    }
  // Without this, a section with no C block would pass with nothing compared.
  EXPECT_GT (blocks, 0);
}

// The guide's streamed answer is the example's own code too.
TEST (ExampleReadme, StreamingAnAnswerIsTheExamplesCode)
{
  // Again an excerpt that must be found unchanged in hello.c, so the guide and the example have to
  // be edited together.
  const std::string src = env_or_empty ("DOVRIK_SOURCE_ROOT");
  const std::string readme = read_file (src + "/docs/guide.md");
  const std::string file = read_file (src + "/examples/hello.c");
  size_t section = readme.find ("\n## Streaming an answer");
  ASSERT_NE (section, std::string::npos) << "docs/guide.md has no \"Streaming an answer\" section";
  size_t open = readme.find ("```c\n", section);
  ASSERT_NE (open, std::string::npos);
  open += 5;
  size_t close = readme.find ("\n```", open);
  ASSERT_NE (close, std::string::npos);
  const std::string block = readme.substr (open, close + 1 - open);
  EXPECT_NE (file.find (block), std::string::npos) << "not in examples/hello.c:\n" << block;
}

}  // namespace

namespace {

// scripts/demo, the README's first command, run as a user runs it: it
// builds, prints three curl commands that must work as printed, and stops
// everything on Ctrl-C, leaving nothing in its temporary directory.
TEST (DemoScript, ServesWhatItPrintsAndStopsOnCtrlC)
{
  const std::string src = env_or_empty ("DOVRIK_SOURCE_ROOT");
  TempDir tmp;
  const std::string log = tmp / "demo.log";
  // The script's TMPDIR is a directory of its own, with the log kept outside it, so that whatever
  // is found there at the end was left by the script.
  const std::string work = tmp / "work";
  ASSERT_EQ (mkdir (work.c_str (), 0755), 0);
  const int port = pick_free_port ();
  auto demo_child = start_logged ({ "/bin/bash", src + "/scripts/demo" }, log,
                                  { "PORT=" + std::to_string (port), "TMPDIR=" + work });
  ChildProcess &demo = *demo_child;
  // A first run builds the library and the example.
  ASSERT_TRUE (wait_until ([&] { return !demo.running () || read_file (log).find ("Press Ctrl-C") != std::string::npos; },
                           240000)
               && demo.running ())
      << read_file (log);

  // A command is a line that starts with two blanks and "curl "; substr (2) removes the
  // indentation. The script's output format is thus part of what is tested.
  std::vector<std::string> commands;
  std::istringstream lines (read_file (log));
  for (std::string line; std::getline (lines, line);)
    if (line.rfind ("  curl ", 0) == 0)
      commands.push_back (line.substr (2));
  ASSERT_EQ (commands.size (), 3u) << read_file (log);
  // Matched by position: the first command printed must give the first text, and so on, so
  // reordering the script's commands means reordering these.
  const char *const expect[] = { "<h1>Hello, World!</h1>", "some bytes", "QUERY_STRING=a=1\n" };
  for (size_t i = 0; i < commands.size (); i++)
    {
      SCOPED_TRACE (commands[i]);
      // A shell runs the command so that its quoting works as it would for the user. --silent
      // keeps curl's progress meter out of the joined output, --show-error still lets its error
      // messages through, and --max-time bounds a hanging request.
      CommandResult r = run_command ({ "/bin/bash", "-c", commands[i] + " --silent --show-error --max-time 20" });
      EXPECT_EQ (r.exit_code, 0) << r.out;
      EXPECT_NE (r.out.find (expect[i]), std::string::npos) << r.out;
    }

  int status = demo.stop (SIGINT, 30000);
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "wait status " << status << "\n" << read_file (log);
  // -mindepth 1 leaves out the directory itself, so empty output means an empty directory. An
  // error from find would show here too, since stderr is part of `out`.
  CommandResult left = run_command ({ "find", work, "-mindepth", "1" });
  EXPECT_EQ (left.out, "") << "left behind";
  // curl without --fail exits 0 for any HTTP answer, even an error page, so a non-zero code means
  // that no answer came at all.
  CommandResult again = run_command ({ "curl", "--silent", "--max-time", "5", "http://127.0.0.1:" + std::to_string (port) + "/hello" });
  EXPECT_NE (again.exit_code, 0) << "something still serves on the port";
}

// Occupies a port itself and then asks the script for that very one; it must give up with exit
// code 1 and name the port.
TEST (DemoScript, RefusesATakenPort)
{
  const std::string src = env_or_empty ("DOVRIK_SOURCE_ROOT");
  int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr {};
  addr.sin_family = AF_INET;
  // sin_port stays 0, which lets the kernel choose a free port at bind; getsockname below reads
  // back which one it was.
  addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ (bind (fd, reinterpret_cast<sockaddr *> (&addr), sizeof addr), 0);
  ASSERT_EQ (listen (fd, 1), 0);
  getsockname (fd, reinterpret_cast<sockaddr *> (&addr), &len);
  const int port = ntohs (addr.sin_port);
  CommandResult r = run_command ({ "/bin/bash", src + "/scripts/demo" }, { "PORT=" + std::to_string (port) });
  // Closed only after the script has ended, as the port has to stay taken for the whole of its
  // run.
  close (fd);
  EXPECT_EQ (r.exit_code, 1) << r.out;
  EXPECT_NE (r.out.find ("port " + std::to_string (port) + " on 127.0.0.1 is already in use"), std::string::npos) << r.out;
}

}  // namespace
