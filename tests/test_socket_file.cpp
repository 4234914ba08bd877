/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The Unix socket appears whole: a web server that looks at the path while
 * contexts come and go never finds it with another mode than 0770, and a
 * stale socket being replaced is never missing meanwhile; a creation that
 * fails leaves no temporary file beside the path. */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "service_fixture.h"

using namespace fcgitest;

namespace {

/* The names in @dir, "." and ".." left out. */
std::vector<std::string>
entries (const std::string &dir)
{
  std::vector<std::string> names;
  if (DIR *d = opendir (dir.c_str ()))
    {
      while (dirent *e = readdir (d))
        if (std::string (e->d_name) != "." && std::string (e->d_name) != "..")
          names.push_back (e->d_name);
      closedir (d);
    }
  return names;
}

/* A socket file at @path that nobody listens on any more, as a process
 * that was killed leaves it. */
void
leave_stale_socket (const std::string &path)
{
  int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf (a.sun_path, sizeof a.sun_path, "%s", path.c_str ());
  ASSERT_EQ (bind (fd, reinterpret_cast<sockaddr *> (&a), sizeof a), 0) << g_strerror (errno);
  close (fd);
  // The mode the library gives, so that only the new socket's could differ.
  ASSERT_EQ (chmod (path.c_str (), 0770), 0);
}

/* What a watcher saw of the path while contexts were made on it. */
struct Observed {
  std::atomic<long> looks{0};
  long present = 0;
  long wrong_mode = 0;  /* a socket there with a mode other than 0770 */
  long missing = 0;     /* nothing there while a stale socket was to be replaced */
  mode_t a_wrong_mode = 0;
};

/* Makes and releases contexts on @path @rounds times, a stale socket in
 * place before each (when @stale), while another thread stats the path as
 * fast as it can: a socket there must always have mode 0770, and with
 * @stale the path must never be missing from when the stale socket is
 * made until the context is released.  The umask would give a socket
 * bound in place mode 0777. */
void
watch_creations (const std::string &path, int rounds, bool stale, Observed &seen)
{
  std::atomic<bool> creating{false}, done{false};
  // Counts the rounds' ends: a look that spans one cannot tell a path
  // missing in a round from the gap between two rounds.
  std::atomic<long> ended{0};
  std::thread watcher ([&] {
      while (!done)
        {
          const long round = ended;
          if (!creating)
            {
              std::this_thread::yield ();
              continue;
            }
          struct stat st;
          seen.looks++;
          if (lstat (path.c_str (), &st) != 0)
            {
              // Looked again after the look: release may have removed the
              // file since the flag was read, and the next round may have
              // begun since.
              seen.missing += stale && creating && ended == round;
              continue;
            }
          seen.present++;
          if (S_ISSOCK (st.st_mode) && (st.st_mode & 07777) != 0770)
            {
              seen.wrong_mode++;
              seen.a_wrong_mode = st.st_mode & 07777;
            }
        }
    });
  mode_t old_umask = umask (0);
  for (int i = 0; i < rounds; i++)
    {
      if (stale)
        leave_stale_socket (path);
      creating = true;
      GError *error = nullptr;
      DovrikCtx *ctx = dovrik_create (path.c_str (), nullptr, nullptr, 1, &error);
      EXPECT_NE (ctx, nullptr) << error_text (error);
      g_clear_error (&error);
      // The watcher looks at each context's socket at least once, however
      // busy the machine.
      const long looked = seen.looks;
      for (int spin = 0; seen.looks < looked + 2 && spin < 100000; spin++)
        std::this_thread::yield ();
      creating = !stale;  // release removes the file
      ended++;
      dovrik_release (ctx);
    }
  umask (old_umask);
  done = true;
  watcher.join ();
}

TEST (SocketFile, NeverSeenWithTheUmasksMode)
{
  LogCapture logs;
  TempDir dir;
  Observed seen;
  watch_creations (dir / "s.sock", 300, false, seen);
  EXPECT_GT (seen.present, 0) << "the watcher never saw the socket: the test proves nothing";
  EXPECT_EQ (seen.wrong_mode, 0) << "seen with mode " << std::oct << seen.a_wrong_mode << " in "
                                 << std::dec << seen.present << " looks at the socket";
  EXPECT_EQ (entries (dir.path ()), std::vector<std::string> {});
}

TEST (SocketFile, StaleSocketIsReplacedWithoutThePathGoingMissing)
{
  LogCapture logs;
  TempDir dir;
  Observed seen;
  watch_creations (dir / "s.sock", 300, true, seen);
  EXPECT_GT (seen.looks.load (), 0);
  EXPECT_EQ (seen.missing, 0) << "of " << seen.looks << " looks";
  EXPECT_EQ (seen.wrong_mode, 0) << "seen with mode " << std::oct << seen.a_wrong_mode;
}

/* The checks on the path itself still hold: another listener's socket is
 * left alone, and nothing is left beside it. */
TEST (SocketFile, LiveSocketIsLeftAloneAndNothingIsLeftBesideIt)
{
  LogCapture logs;
  TempDir dir;
  const std::string path = dir / "s.sock";
  GError *error = nullptr;
  DovrikCtx *first = dovrik_create (path.c_str (), nullptr, nullptr, 1, &error);
  ASSERT_NE (first, nullptr) << error_text (error);
  DovrikCtx *second = dovrik_create (path.c_str (), nullptr, nullptr, 1, &error);
  EXPECT_EQ (second, nullptr);
  ASSERT_NE (error, nullptr);
  EXPECT_EQ (error->code, DOVRIK_ERROR_SOCKET_OPEN);
  EXPECT_EQ (std::string (error->message), "Failed to open socket for the FastCGI: " + path
                                               + ": another process is listening on it");
  g_clear_error (&error);
  EXPECT_EQ (entries (dir.path ()), std::vector<std::string> { "s.sock" });
  Connection c (path);
  EXPECT_TRUE (c.connected ()) << "the first context lost its socket";
  c.close ();
  dovrik_release (first);
  dovrik_release (second);
  EXPECT_EQ (entries (dir.path ()), std::vector<std::string> {});
}

/* Contexts made on one path at the same moment (a double start): one
 * gets it and the others are refused as for a live socket, whoever
 * renames last; and a context's release removes only the file it made. */
TEST (SocketFile, CreatorsRacingForOnePathOneWinsAndReleaseKeepsTheOthers)
{
  LogCapture logs;
  TempDir dir;
  const std::string path = dir / "s.sock";
  constexpr int kCreators = 4;
  for (int round = 0; round < 20; round++)
    {
      SCOPED_TRACE ("round " + std::to_string (round));
      std::atomic<int> ready { 0 };
      DovrikCtx *made[kCreators] = {};
      std::string why[kCreators];
      std::vector<std::thread> creators;
      for (int i = 0; i < kCreators; i++)
        creators.emplace_back ([&, i] {
          ready++;
          while (ready.load () < kCreators)
            std::this_thread::yield ();
          GError *error = nullptr;
          made[i] = dovrik_create (path.c_str (), nullptr, nullptr, 1, &error);
          if (error != nullptr)
            why[i] = error->message;
          g_clear_error (&error);
        });
      for (auto &t : creators)
        t.join ();
      int winners = 0;
      for (int i = 0; i < kCreators; i++)
        if (made[i] != nullptr)
          winners++;
        else
          EXPECT_EQ (why[i], "Failed to open socket for the FastCGI: " + path
                                 + ": another process is listening on it");
      EXPECT_EQ (winners, 1);
      {
        Connection c (path);
        EXPECT_TRUE (c.connected ()) << "the path reaches no live context";
      }
      EXPECT_EQ (entries (dir.path ()), std::vector<std::string> { "s.sock" });
      for (DovrikCtx *ctx : made)
        dovrik_release (ctx);
      EXPECT_EQ (entries (dir.path ()), std::vector<std::string> {});
    }

  // A file another context put at the path after this one's is not this
  // one's to remove.
  GError *error = nullptr;
  DovrikCtx *first = dovrik_create (path.c_str (), nullptr, nullptr, 1, &error);
  ASSERT_NE (first, nullptr) << error_text (error);
  ASSERT_EQ (unlink (path.c_str ()), 0);
  DovrikCtx *second = dovrik_create (path.c_str (), nullptr, nullptr, 1, &error);
  ASSERT_NE (second, nullptr) << error_text (error);
  dovrik_release (first);
  {
    Connection c (path);
    EXPECT_TRUE (c.connected ()) << "releasing the first removed the second's socket";
  }
  dovrik_release (second);
  EXPECT_EQ (entries (dir.path ()), std::vector<std::string> {});
}

/* As nobody, giving the socket to root fails after it was bound: the error
 * is the one for the path, and the temporary file is gone too. */
TEST (SocketFile, FailedOwnershipLeavesNoTemporaryFile)
{
  if (getuid () != 0)
    GTEST_SKIP () << "dropping to nobody needs root";
  LogCapture logs;
  TempDir dir;
  ASSERT_EQ (chmod (dir.path ().c_str (), 0777), 0);
  const std::string path = dir / "s.sock";
  std::string result;
  ASSERT_TRUE (run_as_nobody (
      [&] {
        GError *error = nullptr;
        DovrikCtx *ctx = dovrik_create (path.c_str (), "root", nullptr, -1, &error);
        dovrik_release (ctx);
        std::string out = error ? std::to_string (error->code) + " " + error->message : "created";
        g_clear_error (&error);
        return out + "\n" + std::to_string (getgid ());
      },
      &result))
      << result;
  const std::string gid = result.substr (result.rfind ('\n') + 1);
  EXPECT_EQ (result.substr (0, result.rfind ('\n')),
             "6 Failed to set ownership uid=0 gid=" + gid + " for socket " + path + ": "
                 + g_strerror (EPERM));
  EXPECT_EQ (entries (dir.path ()), std::vector<std::string> {});
}

} // namespace
