/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Context lifecycle: what creation makes and refuses, what release takes
 * down and waits for, several contexts in one process, and the signal
 * dispositions a service keeps. */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "service_fixture.h"

using namespace fcgitest;

namespace {

/* A description of every entry below @root (type, mode, owner, size and
 * contents of regular files), to show that a failed call changed nothing. */
std::string
snapshot (const std::string &root)
{
  // Keyed by path, so the text comes out sorted and two snapshots compare equal whatever order
  // readdir returns the names in.
  std::map<std::string, std::string> entries;
  // A named std::function rather than a plain lambda, because the body calls itself for
  // subdirectories.
  std::function<void (const std::string &)> walk = [&] (const std::string &dir) {
    DIR *d = opendir (dir.c_str ());
    // A directory that can't be opened adds nothing from below it, but its own line was already
    // recorded by the call that found it.
    if (!d)
      return;
    while (struct dirent *e = readdir (d))
      {
        std::string name = e->d_name;
        // Following "." or ".." would recurse without end or climb out of the root.
        if (name == "." || name == "..")
          continue;
        std::string p = dir + "/" + name;
        struct stat st;
        // lstat describes a symbolic link as a link, so the walk does not go through it; a link to
        // a sibling directory is one line, not a second copy of that directory. An entry that
        // vanishes in between is skipped.
        if (lstat (p.c_str (), &st) != 0)
          continue;
        std::ostringstream o;
        // The octal mode carries the type bits too: a regular file with mode 0644 prints as
        // 100644. Times are left out, so making and removing an entry inside a directory still
        // gives an equal snapshot.
        o << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid;
        if (S_ISREG (st.st_mode))
          {
            std::ifstream f (p);
            o << " [" << std::string (std::istreambuf_iterator<char> (f), {}) << "]";
          }
        // The key is relative to the root, such as "/s.sock", and a directory's own line is stored
        // before its contents are visited.
        entries[p.substr (root.size ())] = o.str ();
        if (S_ISDIR (st.st_mode))
          walk (p);
      }
    closedir (d);
  };
  walk (root);
  std::string out;
  for (const auto &[k, v] : entries)
    out += k + " " + v + "\n";
  return out;
}

/* A socket that listens at @path, as another service would. */
int
listen_at (const std::string &path)
{
  // The caller owns the returned descriptor. Closing it leaves the socket file on disk, which is
  // how the stale socket case is made.
  int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The address was zeroed and one byte is held back, so the path stays NUL-terminated; a longer
  // path would be cut short.
  strncpy (a.sun_path, path.c_str (), sizeof a.sun_path - 1);
  if (bind (fd, reinterpret_cast<sockaddr *> (&a), sizeof a) != 0 || listen (fd, 1) != 0)
    {
      close (fd);
      return -1;
    }
  return fd;
}

// The kernel completes a Unix stream connection from the listen backlog, so this succeeds against
// listen_at's socket although nobody calls accept on it.
bool
can_connect (const std::string &path)
{
  Connection c (path, 2000);
  return c.connected ();
}

/* The listening descriptor this process holds for @path, or -1. */
/* Whether a listener bound as @bound serves @path: bound there, or under
 * the hidden temporary name beside it that the socket was renamed from. */
bool
bound_for (const std::string &bound, const std::string &path)
{
  // The directory part keeps its slash. For "/t/s.sock" it is "/t/", so "/t/.abc" matches, while
  // "/t/." is too short and "/t/.d/x" has a further slash. A path without a slash gives npos + 1 =
  // 0 and so an empty directory part.
  const std::string dir = path.substr (0, path.rfind ('/') + 1);
  return bound == path
         || (bound.size () > dir.size () + 1 && bound.compare (0, dir.size (), dir) == 0
             && bound[dir.size ()] == '.' && bound.find ('/', dir.size ()) == std::string::npos);
}

// Works from the open descriptors, not from the file on disk, since the flags the tests check
// belong to the descriptor. If several match, the last one visited wins.
int
find_listener (const std::string &path)
{
  int found = -1;
  for_each_open_fd ([&] (int fd) {
      sockaddr_un a{};
      socklen_t len = sizeof a;
      int accepting = 0;
      socklen_t alen = sizeof accepting;
      // getsockname fails on descriptors that are not sockets, which ends the test early. An
      // accepted connection reports the same bound path as its listener, so SO_ACCEPTCONN is what
      // tells the two apart.
      if (getsockname (fd, reinterpret_cast<sockaddr *> (&a), &len) == 0
          && a.sun_family == AF_UNIX && bound_for (a.sun_path, path)
          && getsockopt (fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &alen) == 0 && accepting)
        found = fd;
    });
  return found;
}

/* Whether this process holds any Internet socket (a TCP listener made from a
 * path with ":digits" would be one). */
bool
has_inet_socket ()
{
  // sockaddr_storage has room for either Internet family, so one call covers IPv4 and IPv6.
  bool found = false;
  for_each_open_fd ([&] (int fd) {
      sockaddr_storage a{};
      socklen_t len = sizeof a;
      if (getsockname (fd, reinterpret_cast<sockaddr *> (&a), &len) == 0
          && (a.ss_family == AF_INET || a.ss_family == AF_INET6))
        found = true;
    });
  return found;
}

// A failed lstat is recorded as a non-fatal failure and the zeroed struct is returned, so the
// caller goes on and its own checks then compare against zeros.
struct stat
stat_of (const std::string &path)
{
  struct stat st {};
  EXPECT_EQ (lstat (path.c_str (), &st), 0) << path;
  return st;
}

// Uses lstat, so a dangling symbolic link counts as existing. Whatever error lstat gives is read
// as absence, including a missing parent directory.
bool
exists (const std::string &path)
{
  struct stat st;
  return lstat (path.c_str (), &st) == 0;
}

/* Serves "/" with "ok" and checks one request gets it. */
void
expect_serves (DovrikCtx *ctx, const std::string &sock, const char *what)
{
  // The callback is passed as a C function pointer and so can't capture. A static string is
  // reachable without a capture and outlives this function, which matters because the context
  // keeps the callback after it returns.
  static std::string ok = "Status: 200 OK\r\n\r\nok";
  dovrik_add_path (ctx, "/", [] (DovrikRequest *r, gpointer) -> gboolean {
      return dovrik_write_response (r, ok.c_str (), -1, nullptr) > 0;
    }, nullptr, nullptr);
  Response r = run_client ([&] { return request (sock, cgi ("GET", "/")); });
  EXPECT_EQ (r.body (), "ok") << what;
}

/* Whether @text holds @n as a whole number (not as part of another). */
bool
names_number (const std::string &text, long n)
{
  // A match must not touch another digit, nor follow a minus sign. Looking for 0, "10" is refused
  // because of the 1 before it; looking for -2, "-20" is refused because of the 0 after it;
  // looking for 2, "-2" is refused because of its sign.
  std::string s = std::to_string (n);
  // Stepping on by one character lets a later proper match count after an earlier one was refused.
  for (std::size_t at = text.find (s); at != std::string::npos; at = text.find (s, at + 1))
    {
      bool before_ok = at == 0 || !(g_ascii_isdigit (text[at - 1]) || text[at - 1] == '-');
      std::size_t end = at + s.size ();
      bool after_ok = end == text.size () || !g_ascii_isdigit (text[end]);
      if (before_ok && after_ok)
        return true;
    }
  return false;
}

// The umask belongs to the whole process. Restoring it in the destructor covers the early return
// of a failed ASSERT too, so a later test does not inherit the changed mask.
class UmaskGuard {
 public:
  explicit UmaskGuard (mode_t m) : old_ (umask (m)) {}
  ~UmaskGuard () { umask (old_); }

 private:
  mode_t old_;
};

// gtest builds a new fixture object for each test, so messages and files don't carry over. The log
// capture is declared first and is therefore constructed before the temporary directory and
// destroyed after it.
class LifecycleTest : public ::testing::Test {
 protected:
  LogCapture logs_;
  TempDir tmp_;
};

} // namespace

/* ---- Refused creation ------------------------------------------------------ */

TEST_F (LifecycleTest, NullOrEmptySocketFileIsAPreconditionFailure)
{
  // A broken precondition is the caller's mistake: it is reported as a critical log message and
  // the GError stays unset, unlike the runtime failures in the table below. The second call passes
  // valid names, so the empty path is the one thing wrong with it.
  GError *error = nullptr;
  EXPECT_EQ (dovrik_create (nullptr, nullptr, nullptr, -1, &error), nullptr);
  EXPECT_EQ (dovrik_create ("", "root", "root", -1, &error), nullptr);
  EXPECT_EQ (error, nullptr);
  auto lines = logs_.lines ();
  ASSERT_EQ (lines.size (), 2u);
  EXPECT_EQ (lines[0].level, G_LOG_LEVEL_CRITICAL);
  EXPECT_EQ (lines[0].text, fcgitest::assertion ("dovrik_create", "socket_file"));
  EXPECT_EQ (lines[1].text, fcgitest::assertion ("dovrik_create", "*socket_file"));
}

// One row of the refusal table: how to prepare the disk, what to pass to dovrik_create, and what
// error must come back. Both functions take the temporary directory because its path is known only
// once the test runs.
struct CreateFailure {
  const char *name;
  /* Prepares the temporary dir; returns the socket_file to pass. */
  std::function<std::string (const TempDir &)> setup;
  // A null name means that no owner or group is asked for; an empty string is a different input
  // and is refused.
  const char *username;
  const char *groupname;
  int max_threads;
  int code;
  /* The exact message, from the temporary dir; or a prefix when
   * prefix_only (the reason after it is the system's or ours). */
  std::function<std::string (const TempDir &)> message;
  // The default lets rows that expect an exact message leave this field out.
  bool prefix_only = false;
};

/* Names a case in gtest's messages instead of dumping its bytes. */
inline void
PrintTo (const CreateFailure &c, std::ostream *os)
{
  *os << c.name;
}

// Joins the per-test directory and log capture with a table row, so a row can plant files without
// affecting another.
class CreationFailure : public LifecycleTest,
                        public ::testing::WithParamInterface<CreateFailure> {};

// Each refusal must leave three things as they were: the files, the number of open descriptors,
// and the log, since the failure is reported through the GError alone.
TEST_P (CreationFailure, ReportsItsCodeAndChangesNothing)
{
  const CreateFailure &c = GetParam ();
  std::string sock = c.setup (tmp_);
  // Taken after setup, so the files a row plants belong to the expected state, and a creation that
  // altered or removed them would show up.
  std::string before = snapshot (tmp_.path ());
  int fds = open_fd_count ();

  GError *error = nullptr;
  DovrikCtx *ctx = dovrik_create (sock.c_str (), c.username, c.groupname, c.max_threads, &error);
  EXPECT_EQ (ctx, nullptr);
  // Normally this is a release of null, which must be harmless. Should creation wrongly succeed,
  // the EXPECT above lets the test reach this line and take the context down.
  dovrik_release (ctx);
  ASSERT_NE (error, nullptr);
  EXPECT_EQ (error->domain, DOVRIK_ERROR);
  EXPECT_EQ (error->code, c.code);
  std::string expected = c.message (tmp_);
  if (c.prefix_only)
    EXPECT_EQ (std::string (error->message).substr (0, expected.size ()), expected)
        << fcgitest::error_text (error);
  else
    EXPECT_EQ (error->message, expected);
  g_clear_error (&error);

  EXPECT_EQ (snapshot (tmp_.path ()), before) << "a failed creation changed the disk";
  EXPECT_EQ (open_fd_count (), fds) << "a failed creation kept a descriptor";
  EXPECT_TRUE (logs_.texts ().empty ());
}

namespace {

// The parent directory does not exist, so a creation that made it before refusing the names or
// thread count would be caught by the snapshot.
std::string
in_missing_dir (const TempDir &d)
{
  return d / "missing/s.sock";
}

std::string
text (const char *s)
{
  return s;
}

// The text after this prefix is not pinned down, so the rows that use it set prefix_only.
const char kOpenFailed[] = "Failed to open socket for the FastCGI: ";

} // namespace

// The rows also fix which check wins: with both names empty the user error is reported, not the
// group one. Rows about names and thread counts use a path that could otherwise be served, so
// nothing else in them can fail first.
INSTANTIATE_TEST_SUITE_P (
    Table, CreationFailure,
    ::testing::Values (
        CreateFailure{"EmptyUsername", in_missing_dir, "", nullptr, -1, DOVRIK_ERROR_USER,
                      [] (const TempDir &) { return text ("Username string is empty"); }},
        CreateFailure{"BothNamesEmptyReportsTheUser", in_missing_dir, "", "", -1,
                      DOVRIK_ERROR_USER,
                      [] (const TempDir &) { return text ("Username string is empty"); }},
        CreateFailure{"EmptyGroupname", in_missing_dir, nullptr, "", -1, DOVRIK_ERROR_GROUP,
                      [] (const TempDir &) { return text ("Groupname string is empty"); }},
        CreateFailure{"UnknownUser", in_missing_dir, "dovrik-no-such-user", nullptr, -1,
                      DOVRIK_ERROR_USER,
                      [] (const TempDir &) {
                        return text ("Failed to get user dovrik-no-such-user: User doesn't exist");
                      }},
        CreateFailure{"UnknownGroupAfterAKnownUser", in_missing_dir, "root",
                      "dovrik-no-such-group", -1, DOVRIK_ERROR_GROUP,
                      [] (const TempDir &) {
                        // "root" is a known user, so the lookup gets past the user and it is the
                        // group that fails.
                        return text ("Failed to get group dovrik-no-such-group: Group doesn't exist");
                      }},
        CreateFailure{"DirectoryPathIsARegularFile",
                      [] (const TempDir &d) {
                        // The directory part of the path is itself this file. Its contents go into
                        // the snapshot, so truncating it would be noticed as well as removing it.
                        write_file (d / "file", "keep me");
                        return d / "file/s.sock";
                      },
                      nullptr, nullptr, -1, DOVRIK_ERROR_SOCKET_DIR,
                      [] (const TempDir &) { return text ("Socket path exists, but not as a directory"); }},
        CreateFailure{"DirectoryCannotBeMade",
                      [] (const TempDir &d) {
                        // Here the directory is missing and can't be made, because its parent is a
                        // regular file; that gives ENOTDIR. The message must name the directory,
                        // not the socket path.
                        write_file (d / "file", "keep me");
                        return d / "file/sub/s.sock";
                      },
                      nullptr, nullptr, -1, DOVRIK_ERROR_SOCKET_DIR,
                      [] (const TempDir &d) {
                        return "Failed to create directory path " + (d / "file/sub") + ": "
                               + g_strerror (ENOTDIR);
                      }},
        CreateFailure{"PathOfOneHundredAndEightBytes",
                      [] (const TempDir &d) {
                        std::string p = d / "";
                        // Pads to 108 bytes whatever the length of the temporary path: with a
                        // 20-byte prefix it adds 88. sun_path holds 108 bytes on Linux, which
                        // leaves no room for the NUL; 107 bytes is the accepted case further down.
                        return p + std::string (108 - p.size (), 'x');
                      },
                      nullptr, nullptr, -1, DOVRIK_ERROR_SOCKET_OPEN,
                      [] (const TempDir &) { return text (kOpenFailed); }, true},
        CreateFailure{"PathFarTooLong",
                      [] (const TempDir &d) { return (d / std::string (2000, 'y')); },
                      nullptr, nullptr, -1, DOVRIK_ERROR_SOCKET_OPEN,
                      [] (const TempDir &) { return text (kOpenFailed); }, true},
        CreateFailure{"RegularFileAtTheSocketPath",
                      [] (const TempDir &d) {
                        // A leftover socket may be replaced, but an ordinary file may not; the
                        // snapshot would show changed contents.
                        write_file (d / "s.sock", "precious");
                        return d / "s.sock";
                      },
                      nullptr, nullptr, -1, DOVRIK_ERROR_SOCKET_OPEN,
                      [] (const TempDir &) { return text (kOpenFailed); }, true},
        CreateFailure{"DirectoryAtTheSocketPath",
                      [] (const TempDir &d) {
                        mkdir ((d / "s.sock").c_str (), 0700);
                        return d / "s.sock";
                      },
                      nullptr, nullptr, -1, DOVRIK_ERROR_SOCKET_OPEN,
                      [] (const TempDir &) { return text (kOpenFailed); }, true},
        CreateFailure{"ZeroThreads", in_missing_dir, nullptr, nullptr, 0,
                      DOVRIK_ERROR_THREAD_POOL,
                      [] (const TempDir &) { return text ("Failed to create request thread pool: "); },
                      true},
        CreateFailure{"MinusTwoThreads", in_missing_dir, nullptr, nullptr, -2,
                      DOVRIK_ERROR_THREAD_POOL,
                      [] (const TempDir &) { return text ("Failed to create request thread pool: "); },
                      true},
        CreateFailure{"MostNegativeThreads", in_missing_dir, nullptr, nullptr, INT_MIN,
                      DOVRIK_ERROR_THREAD_POOL,
                      [] (const TempDir &) { return text ("Failed to create request thread pool: "); },
                      true}),
    fcgitest::CaseName ());

// The table checks only the start of the thread pool message, so this test makes sure that the
// refused number is in the rest of it. A whole-number match is needed because 0 would otherwise be
// found inside something like 1000.
TEST_F (LifecycleTest, RefusedThreadCountsAreNamedInTheMessage)
{
  for (int n : {0, -2, -1000})
    {
      GError *error = nullptr;
      EXPECT_EQ (dovrik_create ((tmp_ / "s.sock").c_str (), nullptr, nullptr, n, &error), nullptr);
      ASSERT_NE (error, nullptr);
      EXPECT_TRUE (names_number (error->message, n)) << fcgitest::error_text (error);
      g_clear_error (&error);
    }
}

// The counterpart of the stale socket test: someone is listening here, so the path must not be
// taken over. The listener lives in the test process itself.
TEST_F (LifecycleTest, ALiveSocketAtThePathIsLeftServing)
{
  std::string sock = tmp_ / "s.sock";
  int other = listen_at (sock);
  ASSERT_GE (other, 0);
  GError *error = nullptr;
  EXPECT_EQ (dovrik_create (sock.c_str (), nullptr, nullptr, -1, &error), nullptr);
  ASSERT_NE (error, nullptr);
  EXPECT_EQ (error->code, DOVRIK_ERROR_SOCKET_OPEN);
  // rfind with position 0 tries a match at the very start and nowhere else, so a result of 0 means
  // the message begins with the prefix.
  EXPECT_EQ (std::string (error->message).rfind (kOpenFailed, 0), 0u) << fcgitest::error_text (error);
  g_clear_error (&error);
  // Checking that the file exists would not be enough: it could have been replaced by another
  // socket. A connection proves that something still listens there.
  EXPECT_TRUE (can_connect (sock)) << "the other service lost its socket";
  close (other);
}

/* ---- What creation makes ---------------------------------------------------- */

TEST_F (LifecycleTest, StaleSocketIsReplaced)
{
  std::string sock = tmp_ / "s.sock";
  int old = listen_at (sock);
  ASSERT_GE (old, 0);
  close (old); /* the file stays behind, with nobody listening */
  ASSERT_TRUE (exists (sock));

  // The disk looks the same as in the live socket case; the difference is that a connection to
  // this file would now be refused.
  GError *error = nullptr;
  DovrikCtx *ctx = dovrik_create (sock.c_str (), nullptr, nullptr, -1, &error);
  ASSERT_NE (ctx, nullptr) << fcgitest::error_text (error);
  expect_serves (ctx, sock, "on the replaced socket");
  dovrik_release (ctx);
}

TEST_F (LifecycleTest, LongestUsablePathIsAccepted)
{
  /* 107 bytes and its NUL fill a Unix socket address exactly. */
  std::string sock = tmp_ / "";
  // With a temporary prefix of 20 bytes this adds 87. Serving a request afterwards shows that the
  // full name was bound and not a shortened one, since the client connects to the same 107 bytes.
  sock += std::string (107 - sock.size (), 'z');
  GError *error = nullptr;
  DovrikCtx *ctx = dovrik_create (sock.c_str (), nullptr, nullptr, -1, &error);
  ASSERT_NE (ctx, nullptr) << fcgitest::error_text (error);
  expect_serves (ctx, sock, "at 107 bytes");
  dovrik_release (ctx);
  EXPECT_FALSE (exists (sock));
}

TEST_F (LifecycleTest, ListenerIsCloseOnExecNonBlockingAndUnixOnly)
{
  /* A colon followed by digits is part of the file name, never a port. */
  std::string sock = tmp_ / "a:9000";
  GError *error = nullptr;
  DovrikCtx *ctx = dovrik_create (sock.c_str (), nullptr, nullptr, -1, &error);
  ASSERT_NE (ctx, nullptr) << fcgitest::error_text (error);

  EXPECT_TRUE (S_ISSOCK (stat_of (sock).st_mode));
  EXPECT_FALSE (has_inet_socket ());
  // The file on disk says nothing about descriptor flags, so the listener is looked up among the
  // open descriptors. The lookup also accepts a hidden temporary name, since a rename does not
  // change the address that the socket reports.
  int fd = find_listener (sock);
  ASSERT_GE (fd, 0) << "no listening socket bound to " << sock;
  EXPECT_TRUE (fcntl (fd, F_GETFD) & FD_CLOEXEC) << "a service's children would inherit it";
  EXPECT_TRUE (fcntl (fd, F_GETFL) & O_NONBLOCK) << "accept could block the main loop";
  expect_serves (ctx, sock, "on a path with a colon");
  dovrik_release (ctx);
  EXPECT_FALSE (exists (sock));
}

// The masks are octal, so 0751 & ~mask gives 0751 for 022, 0750 for 027 and 0700 for 077. Both
// missing levels are made with that mode, yet release removes only the one that holds the socket.
TEST_F (LifecycleTest, MadeDirectoryHasModeLessUmaskAndIsRemovedAtRelease)
{
  for (mode_t mask : {022, 027, 077})
    {
      SCOPED_TRACE (mask);
      // Must be in place before creation. It goes out of scope with each round, so every mask
      // starts from the original value.
      UmaskGuard guard (mask);
      // to_string writes the mask in decimal, so the parents are p18, p23 and p63. Distinct names
      // matter because the parents are kept, and an existing one would not be made with the new
      // mask.
      std::string parent = tmp_ / ("p" + std::to_string (mask));
      std::string dir = parent + "/run";
      std::string sock = dir + "/s.sock";
      GError *error = nullptr;
      DovrikCtx *ctx = dovrik_create (sock.c_str (), nullptr, nullptr, -1, &error);
      ASSERT_NE (ctx, nullptr) << fcgitest::error_text (error);

      EXPECT_EQ (stat_of (dir).st_mode & 07777, 0751 & ~mask);
      EXPECT_EQ (stat_of (parent).st_mode & 07777, 0751 & ~mask);
      /* The socket's mode is set, not left to the umask. */
      EXPECT_EQ (stat_of (sock).st_mode & 07777, 0770u);
      EXPECT_TRUE (S_ISSOCK (stat_of (sock).st_mode));

      dovrik_release (ctx);
      EXPECT_FALSE (exists (sock));
      EXPECT_FALSE (exists (dir)) << "the made directory stays";
      EXPECT_TRUE (exists (parent)) << "parents made along the way are kept";
    }
  EXPECT_TRUE (logs_.texts ().empty ());
}

TEST_F (LifecycleTest, ExistingDirectoryIsUsedUnchangedAndKept)
{
  std::string real = tmp_ / "real";
  ASSERT_EQ (mkdir (real.c_str (), 0705), 0);
  // mkdir's mode is cut by the umask, so chmod sets it exactly. 0705 differs from the 0751 used
  // for made directories, so a creation that reset the mode would be seen.
  ASSERT_EQ (chmod (real.c_str (), 0705), 0);
  ASSERT_EQ (symlink (real.c_str (), (tmp_ / "link").c_str ()), 0);

  /* Directly, and through a symbolic link, which counts as a directory. */
  for (const std::string &dir : {real, tmp_ / "link"})
    {
      SCOPED_TRACE (dir);
      // Taken for each spelling of the directory before the context exists. An equal snapshot
      // after release means that the socket is gone while the directory, its mode and the link
      // remain.
      std::string before = snapshot (tmp_.path ());
      GError *error = nullptr;
      DovrikCtx *ctx = dovrik_create ((dir + "/s.sock").c_str (), nullptr, nullptr, -1, &error);
      ASSERT_NE (ctx, nullptr) << fcgitest::error_text (error);
      EXPECT_EQ (stat_of (real).st_mode & 07777, 0705u);
      dovrik_release (ctx);
      EXPECT_EQ (snapshot (tmp_.path ()), before);
    }
  EXPECT_TRUE (logs_.texts ().empty ());
}

TEST_F (LifecycleTest, SocketFileWithoutADirectoryPart)
{
  /* Its directory is ".", which is never made or removed. */
  char *old_cwd = g_get_current_dir ();
  // The working directory is shared by the whole process, so it has to be put back before the
  // temporary directory is deleted.
  ASSERT_EQ (chdir (tmp_.path ().c_str ()), 0);
  GError *error = nullptr;
  DovrikCtx *ctx = dovrik_create ("s.sock", nullptr, nullptr, -1, &error);
  // EXPECT rather than ASSERT from here on: an early return would skip the chdir back and the
  // frees at the end.
  EXPECT_NE (ctx, nullptr) << (error ? error->message : "");
  if (ctx)
    expect_serves (ctx, tmp_ / "s.sock", "at a relative path");
  // Release runs while the temporary directory is still current, so the relative name "s.sock"
  // still means the same file. The check below uses the full path.
  dovrik_release (ctx);
  EXPECT_TRUE (exists (tmp_.path ()));
  EXPECT_FALSE (exists (tmp_ / "s.sock"));
  EXPECT_EQ (chdir (old_cwd), 0);
  g_free (old_cwd);
  g_clear_error (&error);
}

TEST_F (LifecycleTest, ReleaseReportsOnlyWhatItCouldNotRemove)
{
  /* A socket someone else deleted is no news; a made directory that is no
   * longer empty is kept, with a warning. */
  std::string dir = tmp_ / "run";
  std::string sock = dir + "/s.sock";
  GError *error = nullptr;
  DovrikCtx *ctx = dovrik_create (sock.c_str (), nullptr, nullptr, -1, &error);
  ASSERT_NE (ctx, nullptr) << fcgitest::error_text (error);
  // Both disturbances happen while the context is alive. The single message expected after release
  // is about the directory, so the missing socket must have been passed over in silence.
  ASSERT_EQ (unlink (sock.c_str ()), 0);
  write_file (dir + "/left-behind", "x");
  dovrik_release (ctx);
  EXPECT_TRUE (exists (dir + "/left-behind"));
  EXPECT_EQ (logs_.texts (), std::vector<std::string>{"Failed to remove socket directory " + dir
                                                      + ": " + g_strerror (ENOTEMPTY)});

  // Cleared so that the check below sees only what releasing null logs, which must be nothing.
  logs_.clear ();
  dovrik_release (nullptr);
  EXPECT_TRUE (logs_.texts ().empty ());
}

/* ---- Owners ------------------------------------------------------------------ */

TEST_F (LifecycleTest, SocketAndMadeDirectoryGetTheChosenOwner)
{
  if (getuid () != 0)
    GTEST_SKIP () << "giving files to other users needs root";
  struct passwd *pw = getpwnam ("nobody");
  struct group *gr = getgrnam ("nogroup");
  if (!pw || !gr)
    GTEST_SKIP () << "no nobody/nogroup on this machine";
  // Copied out at once, because getpwnam and getgrnam return storage that a later lookup may
  // overwrite, and the creations below look names up too.
  uid_t nobody = pw->pw_uid;
  gid_t nogroup = gr->gr_gid;
  // If the process already ran with that group, the case that names only a user would expect the
  // same gid whether or not the group was wrongly changed.
  ASSERT_NE (getgid (), nogroup) << "the user-only case needs a real gid other than nogroup";

  // The names to pass, with the owner the socket and its directory must end up with; a null name
  // leaves that half at the process's own id.
  struct Case {
    const char *user, *group;
    uid_t uid;
    gid_t gid;
  };
  /* A user alone never brings its primary group: the real gid stays. */
  const Case cases[] = {
      {nullptr, nullptr, getuid (), getgid ()},
      {"nobody", nullptr, nobody, getgid ()},
      {nullptr, "nogroup", getuid (), nogroup},
      {"nobody", "nogroup", nobody, nogroup},
  };
  int i = 0;
  for (const Case &c : cases)
    {
      SCOPED_TRACE (std::string (c.user ? c.user : "-") + "/" + (c.group ? c.group : "-"));
      // A new parent, p0 to p3, for each case, so the directory is made every time and its
      // ownership really is set by this creation.
      std::string parent = tmp_ / ("p" + std::to_string (i++));
      std::string dir = parent + "/run";
      std::string sock = dir + "/s.sock";
      GError *error = nullptr;
      DovrikCtx *ctx = dovrik_create (sock.c_str (), c.user, c.group, -1, &error);
      ASSERT_NE (ctx, nullptr) << fcgitest::error_text (error);
      struct stat s = stat_of (sock), d = stat_of (dir), p = stat_of (parent);
      EXPECT_EQ (s.st_uid, c.uid);
      EXPECT_EQ (s.st_gid, c.gid);
      // Checked here as well, since changing the owner must not cost the socket its mode.
      EXPECT_EQ (s.st_mode & 07777, 0770u);
      EXPECT_EQ (d.st_uid, c.uid);
      EXPECT_EQ (d.st_gid, c.gid);
      EXPECT_EQ (p.st_uid, getuid ()) << "parents keep the process's ownership";
      EXPECT_EQ (p.st_gid, getgid ());
      dovrik_release (ctx);
    }
}

TEST_F (LifecycleTest, OwnershipFaultsAsAnUnprivilegedUser)
{
  /* Run as nobody, the process may not give anything to root: a directory
   * it had to make fails with code 5 and is removed again, one that existed
   * fails with code 6; neither leaves a socket behind. */
  if (getuid () != 0)
    GTEST_SKIP () << "dropping to nobody needs root";
  // Lets the unprivileged user create entries here, so the first two paths get as far as the
  // change of owner. The "locked" directory stays root's with 0755, so the third fails earlier, at
  // making its directory.
  ASSERT_EQ (chmod (tmp_.path ().c_str (), 0777), 0);
  std::string locked = tmp_ / "locked";
  ASSERT_EQ (mkdir (locked.c_str (), 0755), 0);

  std::string result;
  ASSERT_TRUE (run_as_nobody (
      [&] {
        // The outcomes come back as a single string, one line per path in the order of the list,
        // and are compared in the parent with the usual macros.
        std::string out;
        for (const std::string &sock :
             {tmp_ / "new/s.sock", tmp_ / "s.sock", locked + "/new/s.sock"})
          {
            GError *error = nullptr;
            DovrikCtx *ctx = dovrik_create (sock.c_str (), "root", nullptr, -1, &error);
            dovrik_release (ctx);
            out += error ? std::to_string (error->code) + " " + error->message : "created";
            out += "\n";
            g_clear_error (&error);
          }
        // The gid in effect while running as nobody goes last. The expected messages need it: no
        // group was asked for, so the message shows the process's own gid next to uid 0 for root.
        out += std::to_string (getgid ());
        return out;
      },
      &result))
      << result;

  std::istringstream lines (result);
  std::string made, existing, denied, gid;
  std::getline (lines, made);
  std::getline (lines, existing);
  std::getline (lines, denied);
  std::getline (lines, gid);
  std::string ids = "uid=0 gid=" + gid;
  // The leading numbers are the error codes that the lambda wrote: 5 for a made directory, 6 for
  // the socket, and 4 for a directory that could not be made.
  EXPECT_EQ (made, "5 Failed to set ownership " + ids + " of socket directory "
                       + (tmp_ / "new") + ": " + g_strerror (EPERM));
  EXPECT_EQ (existing, "6 Failed to set ownership " + ids + " for socket "
                           + (tmp_ / "s.sock") + ": " + g_strerror (EPERM));
  EXPECT_EQ (denied, "4 Failed to create directory path " + locked + "/new: "
                         + g_strerror (EACCES));
  EXPECT_FALSE (exists (tmp_ / "new")) << "the directory made for the socket stays";
  EXPECT_FALSE (exists (tmp_ / "s.sock"));
  EXPECT_FALSE (exists (locked + "/new"));
}

/* ---- Release and running requests ------------------------------------------- */

namespace {

// The context gets a single worker, so one blocked callback makes every further request wait in
// the queue. The fixture can also tell from outside when release has begun, by watching the
// listener's descriptor.
class ReleaseTest : public LifecycleTest {
 protected:
  void SetUp () override
  {
    sock_ = tmp_ / "s.sock";
    g_main_context_default ();  // GLib's own wakeup descriptor, made once
    // Idle pool threads from earlier tests may still hold descriptors. They are ended before
    // counting, or their later exit would shift the number that the test compares with.
    end_idle_pool_threads ();
    fds_before_create_ = open_fd_count ();
    GError *error = nullptr;
    ctx_ = dovrik_create (sock_.c_str (), nullptr, nullptr, 1, &error);
    ASSERT_NE (ctx_, nullptr) << fcgitest::error_text (error);
    listener_ = find_listener (sock_);
    ASSERT_GE (listener_, 0);
    // The number alone can't show that the listener was closed, since a closed descriptor's number
    // may be reused at once. What the descriptor refers to is remembered and compared instead.
    listener_target_ = fd_target (listener_);
  }
  // A test that has already called release is not released twice, because ctx_ is null by then.
  void TearDown () override { release (); }
  /* Releases, then joins the opener while what it opens still exists. */
  void release ()
  {
    // The order matters. The opener waits for the listener to close, so joining it first would
    // stall until its 20 second limit passed.
    dovrik_release (ctx_);
    ctx_ = nullptr;
    if (opener_.joinable ())
      opener_.join ();
  }

  /* Opens @latch once release has closed the listener: from then on release
   * is under way, and whatever it waits for must finish after that. */
  void open_when_release_begins (Latch &latch)
  {
    opener_ = std::thread ([this, &latch] {
        // The latch is opened when this limit passes too, so a listener that stays open leads to a
        // late result and not to a callback that is stuck for good.
        auto deadline = std::chrono::steady_clock::now () + std::chrono::seconds (20);
        while (fd_target (listener_) == listener_target_
               && std::chrono::steady_clock::now () < deadline)
          std::this_thread::sleep_for (std::chrono::milliseconds (1));
        latch.open ();
      });
  }

  std::string sock_;
  int fds_before_create_ = -1;
  DovrikCtx *ctx_ = nullptr;
  int listener_ = -1;
  std::string listener_target_;
  std::thread opener_;
};

// Shared by the worker that runs the callback and the test thread that watches it, hence the
// atomics. It must outlive the release, because callbacks may still use it until then.
struct BlockingHandler {
  Latch latch;
  std::atomic<int> calls{0};
  std::atomic<bool> finished{false};
  /* Set: the callback registers a path once the latch opens. */
  DovrikCtx *ctx = nullptr;
  std::atomic<bool> added{false};
};

gboolean
block_then_answer (DovrikRequest *r, gpointer data)
{
  auto *h = static_cast<BlockingHandler *> (data);
  // Counted before the wait, so a count of 1 tells the test that the worker is inside the callback
  // and occupied.
  h->calls++;
  // Later callbacks use the same latch, which is opened once, so they count on it staying open and
  // pass straight through.
  h->latch.wait (20000);
  /* A callback still running while release stops the pool may use the
   * path table: it is torn down only after the last callback returns. */
  if (h->ctx)
    h->added = dovrik_add_path (h->ctx, "/during-release", block_then_answer, h, nullptr);
  gboolean ok = reply_ok (r, "late");
  // Set after the reply, as the last step, so a release that returned early would find it still
  // false.
  h->finished = true;
  return ok;
}

} // namespace

// The path is registered from inside the callback once release is under way, so this also covers
// use of the path table while the context is being taken down.
TEST_F (ReleaseTest, WaitsForTheRunningCallback)
{
  BlockingHandler h;
  h.ctx = ctx_;
  ASSERT_TRUE (dovrik_add_path (ctx_, "/b", block_then_answer, &h, nullptr));
  Connection c (sock_);
  ASSERT_TRUE (c.send_request (cgi ("GET", "/b")));
  // Without this, release could begin before the request had reached its callback, and the test
  // would prove nothing about waiting.
  ASSERT_TRUE (pump_until ([&] { return h.calls == 1; }));

  /* The client reads and hangs up at once, as a web server does, so the
   * finished request does not linger waiting for it. */
  Response r;
  // Reading needs its own thread, because the test thread is about to block in release until the
  // callback is done.
  std::thread reader ([&] {
      r = c.read_response ();
      c.close ();
    });
  open_when_release_begins (h.latch);
  release ();
  EXPECT_TRUE (h.finished) << "release returned while a callback still ran";
  EXPECT_TRUE (h.added);
  // The response is written by the reader thread, so it may be looked at only after the join.
  reader.join ();
  EXPECT_EQ (r.body (), "late") << "the running request is completed";
  EXPECT_FALSE (exists (sock_));
}

// Requests already accepted when release begins are served before it
// returns: a service restarted under socket activation loses none of them.
TEST_F (ReleaseTest, ServesQueuedRequestsBeforeItReturns)
{
  BlockingHandler h;
  ASSERT_TRUE (dovrik_add_path (ctx_, "/b", block_then_answer, &h, nullptr));
  {
    // An inner scope, so the clients' own descriptors are closed before the count at the end; they
    // live in this process and would be counted.
    std::vector<std::unique_ptr<Connection>> clients;
    for (int i = 0; i < 4; i++)
      {
        clients.push_back (std::make_unique<Connection> (sock_));
        ASSERT_TRUE (clients.back ()->send_request (cgi ("GET", "/b")));
        // Lets the service take in each connection before the next is made, so they are accepted
        // when release begins and not left in the listen backlog.
        pump_until_idle ();
        if (i == 0)
          {
            // The first request has to occupy the only worker. The three after it can then do
            // nothing but queue.
            ASSERT_TRUE (pump_until ([&] { return h.calls == 1; }));
          }
      }

    Response first;
    std::thread reader ([&] {
        first = clients[0]->read_response ();
        clients[0]->close ();
      });
    open_when_release_begins (h.latch);
    release ();
    reader.join ();
    EXPECT_EQ (first.body (), "late");
    // Read only after release has returned: the answers must have been written by then, and the
    // kernel keeps the bytes for the client after the service closes its end.
    for (std::size_t i = 1; i < clients.size (); i++)
      {
        Response r = clients[i]->read_response ();
        EXPECT_EQ (r.body (), "late") << "queued client " << i << ": " << r.bytes_received
                                      << " bytes, timed out " << r.timed_out;
      }
  }
  // One call for the request that was running and three for the queued ones.
  EXPECT_EQ (h.calls, 4) << "every queued request reaches its callback";
  EXPECT_EQ (open_fd_count (), fds_before_create_)
      << "release left descriptors open (the clients are closed)";
}

/* ---- What release leaves ------------------------------------------------------- */

/* A context that served on four workers at once, over kept connections and
 * closed ones, leaves no descriptor behind the moment release returns.  GLib
 * keeps a freed pool's idle threads for a while and hands them to the next
 * pool, so a descriptor a worker thread held would outlive the context by
 * seconds, and the next context's workers would bring their own. */
TEST (ReleaseDescriptors, NoneLeftAfterServingOnSeveralWorkers)
{
  constexpr int kWorkers = 4;
  Service svc (ServiceConfig{"s.sock", nullptr, nullptr, kWorkers});
  ASSERT_TRUE (svc.ok ()) << fcgitest::error_text (svc.create_error ());

  // Each first request waits in its callback until all four are inside,
  // so four workers run at the same time.
  std::mutex lock;
  // Signalled by the last callback to arrive. The predicate is checked under the lock, so a
  // callback that comes in after the signal does not miss it.
  std::condition_variable all_in;
  int inside = 0;
  std::set<std::thread::id> workers;
  svc.handle ("/meet", [&] (DovrikRequest *r) {
      std::unique_lock<std::mutex> hold (lock);
      // Four distinct ids at the end prove four threads, where a count of calls could come from
      // one thread used repeatedly.
      workers.insert (std::this_thread::get_id ());
      if (++inside == kWorkers)
        all_in.notify_all ();
      // With fewer than four workers the missing callbacks could not start, so the waiting ones
      // would give up after 10 seconds and answer "alone" instead of hanging.
      bool met = all_in.wait_for (hold, std::chrono::seconds (10),
                                  [&] { return inside >= kWorkers; });
      // The lock is dropped before the reply, so that the workers write their answers at the same
      // time rather than in turn.
      hold.unlock ();
      return reply_ok (r, met ? "met" : "alone");
    });
  svc.handle ("/id", serve_id);

  // Two kept connections and two the service closes after one request.
  std::vector<std::unique_ptr<Connection>> conns;
  for (int i = 0; i < kWorkers; i++)
    conns.push_back (std::make_unique<Connection> (svc.socket_path ()));
  // Connections 0 and 2 are kept, 1 and 3 are closed by the service.
  auto keeps = [] (int i) { return i % 2 == 0; };

  auto [met, kept_answers, closed] = run_client ([&] {
      std::vector<Response> first (kWorkers);
      std::vector<std::thread> clients;
      // The four requests must be sent from separate threads: each answer waits for all four
      // requests to arrive, so sending and reading in turn would stall on the first.
      for (int i = 0; i < kWorkers; i++)
        clients.emplace_back ([&, i] {
            Options o;
            o.keep_conn = keeps (i);
            conns[i]->send_request (cgi ("GET", "/meet"), {}, o);
            first[i] = conns[i]->read_response ();
          });
      for (auto &t : clients)
        t.join ();
      int met_count = 0;
      for (const Response &r : first)
        met_count += r.body () == "met";

      // The kept ones carry more requests, then idle; the others end.
      int kept_ok = 0, ended = 0;
      for (int i = 0; i < kWorkers; i++)
        {
          if (!keeps (i))
            {
              bool end = false;
              // This connection did not ask to be kept, so the service must close it. The flag
              // records a real end of stream, as opposed to a read that gave up.
              conns[i]->read_until_close (&end);
              ended += end;
              continue;
            }
          for (int n = 0; n < 3; n++)
            {
              Options o;
              o.keep_conn = true;
              // Gives each request its own number, 0 to 2 on connection 0 and 20 to 22 on
              // connection 2, so an answer that reached the wrong request would not match.
              std::string id = std::to_string (i * 10 + n);
              conns[i]->send_request (cgi ("GET", "/id?id=" + id, {{"QUERY_STRING", "id=" + id}}),
                                      {}, o);
              kept_ok += conns[i]->read_response ().body () == "id=" + id;
            }
        }
      // And six connections of one request each, all at the same time.
      std::vector<std::thread> more;
      // Atomic because the six threads add to it at once; their ids, 100 to 105, don't overlap
      // those above.
      std::atomic<int> more_ok{0};
      for (int i = 0; i < 6; i++)
        more.emplace_back ([&, i] {
            std::string id = std::to_string (100 + i);
            Response r = request (svc.socket_path (),
                                  cgi ("GET", "/id?id=" + id, {{"QUERY_STRING", "id=" + id}}));
            more_ok += r.body () == "id=" + id;
          });
      for (auto &t : more)
        t.join ();
      return std::make_tuple (met_count, kept_ok + more_ok.load (), ended);
    });
  EXPECT_EQ (met, kWorkers) << "the first requests did not all run at once";
  EXPECT_EQ (workers.size (), static_cast<std::size_t> (kWorkers));
  // Two kept connections with three requests each, plus the six single ones, make 12.
  EXPECT_EQ (kept_answers, 2 * 3 + 6);
  EXPECT_EQ (closed, kWorkers / 2);
  // Client ends belong to this process too and would be counted, so those already finished are
  // closed here; the kept ones stay open to see what release does to them.
  for (int i = 0; i < kWorkers; i++)
    if (!keeps (i))
      conns[i]->close ();

  // Release ends the idle kept connections; the test's own ends are
  // closed once they see it, and nothing else may wait to be counted.
  svc.release ();
  for (int i = 0; i < kWorkers; i++)
    if (keeps (i))
      {
        bool end = false;
        // An idle connection must simply end: no stray bytes, and a true end of stream.
        EXPECT_EQ (conns[i]->read_until_close (&end), "");
        EXPECT_TRUE (end) << "kept connection " << i << " outlived the release";
        conns[i]->close ();
      }
  EXPECT_EQ (open_fd_count (), svc.fds_before_create ())
      << "descriptors open after release, against before dovrik_create";
  EXPECT_TRUE (svc.logs ().texts ().empty ());
}

/* ---- Several contexts --------------------------------------------------------- */

TEST_F (LifecycleTest, ContextsServeSideBySideAndAfterAnotherIsReleased)
{
  std::string a_sock = tmp_ / "a.sock", b_sock = tmp_ / "b.sock", c_sock = tmp_ / "c.sock";
  GError *error = nullptr;
  DovrikCtx *a = dovrik_create (a_sock.c_str (), nullptr, nullptr, -1, &error);
  DovrikCtx *b = dovrik_create (b_sock.c_str (), nullptr, nullptr, 2, &error);
  ASSERT_NE (a, nullptr);
  ASSERT_NE (b, nullptr);
  expect_serves (a, a_sock, "A beside B");
  expect_serves (b, b_sock, "B beside A");

  // B's listener and workers must survive this. Anything the contexts share in the process may not
  // be torn down along with the first one.
  dovrik_release (a);
  expect_serves (b, b_sock, "B after A's release");
  dovrik_release (b);

  // Covers the other direction: once no context is left, a new one must still be able to start
  // from nothing.
  DovrikCtx *c = dovrik_create (c_sock.c_str (), nullptr, nullptr, -1, &error);
  ASSERT_NE (c, nullptr);
  expect_serves (c, c_sock, "a context made after every other was released");
  dovrik_release (c);
  EXPECT_TRUE (logs_.texts ().empty ());
}

/* ---- Signals of the service ---------------------------------------------------- */

namespace {

// Returns null if DOVRIK_TEST_CHILD is not set, so callers test the pointer before using it. The
// signals have to go to a separate process, as SIGTERM here would end the test run.
std::unique_ptr<ChildProcess>
start_child (const char *mode, const std::string &sock)
{
  const char *child = g_getenv ("DOVRIK_TEST_CHILD");
  if (!child)
    return nullptr;
  return std::make_unique<ChildProcess> (std::vector<std::string>{child, mode, sock});
}

} // namespace

TEST_F (LifecycleTest, ServiceWithDefaultSigtermStillDiesOfIt)
{
  auto p = start_child ("term-default", tmp_ / "s.sock");
  ASSERT_TRUE (p && p->started ()) << "DOVRIK_TEST_CHILD must name the dovrik_child program";
  // The signal is sent only after this line has been read, so it can't arrive while the child is
  // still starting.
  ASSERT_EQ (p->read_line (), "ready");
  ASSERT_TRUE (p->signal (SIGTERM));
  int status = p->wait (5000);
  ASSERT_NE (status, -1) << "SIGTERM did not stop the service";
  // Being killed by the signal is what counts. A library handler that caught SIGTERM and exited in
  // an orderly way would show up as WIFEXITED and fail here.
  EXPECT_TRUE (WIFSIGNALED (status) && WTERMSIG (status) == SIGTERM) << "status " << status;
}

TEST_F (LifecycleTest, ServiceKeepsItsOwnSigtermAndSigusr1Handlers)
{
  auto p = start_child ("own-handlers", tmp_ / "s.sock");
  ASSERT_TRUE (p && p->started ()) << "DOVRIK_TEST_CHILD must name the dovrik_child program";
  ASSERT_EQ (p->read_line (), "ready") << "a handler of the service was replaced";
  ASSERT_TRUE (p->signal (SIGUSR1));
  EXPECT_EQ (p->read_line (), "usr1");
  /* The service still serves after its own SIGUSR1. */
  Response r = request (tmp_ / "s.sock", cgi ("GET", "/nothing"));
  // The status matters less than that an answer comes: the signal did not stop the service from
  // handling requests.
  EXPECT_EQ (r.status (), 400);
  ASSERT_TRUE (p->signal (SIGTERM));
  int status = p->wait (5000);
  ASSERT_NE (status, -1);
  // Status 42 can come only from an exit of the program itself; a process killed by SIGTERM would
  // be reported as signalled, with no exit status.
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 42) << "status " << status;
}
