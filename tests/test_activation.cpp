/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Socket activation: a context adopts the listening socket systemd passed
 * for its path.  Whether sockets were passed belongs to the process, so
 * each case runs the activation_child program as a fresh process that gets
 * the test's socket at descriptor 3 with LISTEN_PID and LISTEN_FDS set,
 * while the test holds the socket as systemd does.  The last case checks
 * the example's systemd units with systemd-analyze. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "service_fixture.h"

using namespace fcgitest;

namespace {

/* activation_child started with a socket at descriptor 3; its stdout and
 * stderr come back line by line.  Not started when DOVRIK_ACTIVATION_CHILD
 * is not set. */
class ActivatedChild : public ChildProcess {
 public:
  ActivatedChild (const std::vector<std::string> &args, int listen_fd, SpawnOptions options = {})
    : ChildProcess (argv (args), passing (listen_fd, std::move (options)))
  {
  }

 private:
  static std::vector<std::string> argv (const std::vector<std::string> &args)
  {
    const char *program = g_getenv ("DOVRIK_ACTIVATION_CHILD");
    if (!program)
      return {};
    std::vector<std::string> all = { program };
    all.insert (all.end (), args.begin (), args.end ());
    return all;
  }
  static SpawnOptions passing (int listen_fd, SpawnOptions options)
  {
    options.listen_fd = listen_fd;
    options.stderr_to_pipe = true;
    return options;
  }
};

/* A socket of @type bound to @path, listening when asked. */
int
unix_socket (int type, const std::string &path, bool listening)
{
  int fd = socket (AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf (a.sun_path, sizeof a.sun_path, "%s", path.c_str ());
  if (fd < 0 || bind (fd, reinterpret_cast<sockaddr *> (&a), sizeof a) != 0
      || (listening && listen (fd, 16) != 0))
    {
      ADD_FAILURE () << "socket at " << path << ": " << g_strerror (errno);
      if (fd >= 0)
        close (fd);
      return -1;
    }
  return fd;
}

/* A loopback IPv4 socket of @type on a free port, listening when it is a
 * stream socket. */
int
inet_socket (int type)
{
  int fd = socket (AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  if (fd < 0 || bind (fd, reinterpret_cast<sockaddr *> (&a), sizeof a) != 0
      || (type == SOCK_STREAM && listen (fd, 16) != 0))
    {
      ADD_FAILURE () << "inet socket: " << g_strerror (errno);
      if (fd >= 0)
        close (fd);
      return -1;
    }
  return fd;
}

struct FileState {
  bool exists = false;
  ino_t ino = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

FileState
file_state (const std::string &path)
{
  FileState s;
  struct stat st;
  if (lstat (path.c_str (), &st) == 0)
    s = { true, st.st_ino, st.st_mode, st.st_uid, st.st_gid };
  return s;
}

bool
connects (const std::string &path)
{
  Connection c (path, 2000);
  return c.connected ();
}

class ActivationTest : public ::testing::Test {
 protected:
  void SetUp () override
  {
    ASSERT_NE (g_getenv ("DOVRIK_ACTIVATION_CHILD"), nullptr)
        << "DOVRIK_ACTIVATION_CHILD must name the activation_child program";
    dir_ = tmp_ / "run";
    ASSERT_EQ (mkdir (dir_.c_str (), 0750), 0);
    sock_ = dir_ + "/s.sock";
  }
  void TearDown () override
  {
    for (int fd : fds_)
      close (fd);
  }
  int hold (int fd)
  {
    if (fd >= 0)
      fds_.push_back (fd);
    return fd;
  }
  /* A listening stream socket at sock_, with a mode of its own so that a
   * chmod by the library would show. */
  int hold_listener ()
  {
    int fd = hold (unix_socket (SOCK_STREAM, sock_, true));
    chmod (sock_.c_str (), 0640);
    return fd;
  }

  TempDir tmp_;
  std::string dir_;
  std::string sock_;
  std::vector<int> fds_;
};

} // namespace

TEST_F (ActivationTest, AdoptedSocketServesARealRequestAndStaysAfterRelease)
{
  int fd = hold_listener ();
  ASSERT_GE (fd, 0);
  const FileState sock_before = file_state (sock_);
  const FileState dir_before = file_state (dir_);

  ActivatedChild child ({ sock_ }, fd);
  ASSERT_TRUE (child.started ());
  ASSERT_EQ (child.read_line (), "ready 1 fd3=nonblock:1,cloexec:1 backlog=16");
  Response r = request (sock_, cgi ("GET", "/hello"));
  EXPECT_EQ (r.status (), 200) << r.out;
  EXPECT_EQ (r.body (), "round 1 pid " + std::to_string (child.pid ()) + "\n");
  EXPECT_EQ (child.read_line (), "released 1 fd3=open");
  EXPECT_EQ (child.exit_code (), 0);

  // Neither the socket nor its directory was touched: same file, mode and
  // owner; and it still listens, on the descriptor the test holds.
  const FileState sock_after = file_state (sock_);
  const FileState dir_after = file_state (dir_);
  ASSERT_TRUE (sock_after.exists) << "release removed the adopted socket";
  EXPECT_EQ (sock_after.ino, sock_before.ino);
  EXPECT_EQ (sock_after.mode, sock_before.mode);
  EXPECT_EQ (sock_after.uid, sock_before.uid);
  EXPECT_EQ (sock_after.gid, sock_before.gid);
  ASSERT_TRUE (dir_after.exists) << "release removed the adopted socket's directory";
  EXPECT_EQ (dir_after.mode, dir_before.mode);
  EXPECT_TRUE (connects (sock_));
}

TEST_F (ActivationTest, SecondCreateInTheSameProcessAdoptsAgain)
{
  int fd = hold_listener ();
  ASSERT_GE (fd, 0);
  ActivatedChild child ({ sock_, "--rounds", "2" }, fd);
  ASSERT_TRUE (child.started ());
  for (int round = 1; round <= 2; round++)
    {
      SCOPED_TRACE ("round " + std::to_string (round));
      ASSERT_EQ (child.read_line (), "ready " + std::to_string (round) + " fd3=nonblock:1,cloexec:1 backlog=16");
      Response r = request (sock_, cgi ("GET", "/hello"));
      EXPECT_EQ (r.status (), 200) << r.out;
      EXPECT_EQ (r.body (), "round " + std::to_string (round) + " pid " + std::to_string (child.pid ()) + "\n");
      EXPECT_EQ (child.read_line (), "released " + std::to_string (round) + " fd3=open");
      EXPECT_TRUE (file_state (sock_).exists);
      EXPECT_TRUE (file_state (dir_).exists);
    }
  EXPECT_EQ (child.exit_code (), 0);
}

TEST_F (ActivationTest, SecondLiveContextOnTheAdoptedSocketIsRefused)
{
  int fd = hold_listener ();
  ASSERT_GE (fd, 0);
  ActivatedChild child ({ sock_, "--twice" }, fd);
  ASSERT_TRUE (child.started ());
  EXPECT_EQ (child.read_line (),
             "second error 1 Failed to open socket for the FastCGI: " + sock_
                 + ": another context of this process already serves the socket systemd passed for it");
  ASSERT_EQ (child.read_line (), "ready 1 fd3=nonblock:1,cloexec:1 backlog=16");
  Response r = request (sock_, cgi ("GET", "/hello"));
  EXPECT_EQ (r.status (), 200) << r.out;
  EXPECT_EQ (child.read_line (), "released 1 fd3=open");
  EXPECT_EQ (child.exit_code (), 0);
}

namespace {

enum class Passed { UnixDatagram, UnixSeqpacket, UnixNotListening, OtherSpelling, Tcp, Udp, Pipe };

struct MisfitCase {
  const char *name;
  Passed passed;
  bool named;          /* LISTEN_FDNAMES gives the socket's path */
  const char *reason;  /* after "<path>: descriptor 3 passed by systemd " */
};

void
PrintTo (const MisfitCase &c, std::ostream *os)
{
  *os << c.name;
}

class ActivationMisfit : public ActivationTest,
                         public ::testing::WithParamInterface<MisfitCase> {};

} // namespace

TEST_P (ActivationMisfit, IsRefusedWithCodeOneAndAReason)
{
  const MisfitCase &c = GetParam ();
  std::string path = sock_;
  int fd = -1;
  switch (c.passed)
    {
    case Passed::UnixDatagram: fd = hold (unix_socket (SOCK_DGRAM, sock_, false)); break;
    case Passed::UnixSeqpacket: fd = hold (unix_socket (SOCK_SEQPACKET, sock_, true)); break;
    case Passed::UnixNotListening: fd = hold (unix_socket (SOCK_STREAM, sock_, false)); break;
    case Passed::OtherSpelling:
      fd = hold (unix_socket (SOCK_STREAM, sock_, true));
      path = dir_ + "/./s.sock";
      break;
    case Passed::Tcp: fd = hold (inet_socket (SOCK_STREAM)); break;
    case Passed::Udp: fd = hold (inet_socket (SOCK_DGRAM)); break;
    case Passed::Pipe:
      {
        int p[2];
        ASSERT_EQ (pipe2 (p, O_CLOEXEC), 0);
        hold (p[1]);
        fd = hold (p[0]);
        break;
      }
    }
  ASSERT_GE (fd, 0);
  const FileState before = file_state (sock_);

  SpawnOptions options;
  if (c.named)
    options.fdname = path;
  ActivatedChild child ({ path }, fd, options);
  ASSERT_TRUE (child.started ());
  const std::string line = child.read_line ();
  const std::string expected = "error 1 Failed to open socket for the FastCGI: " + path + ": descriptor 3 ";
  EXPECT_EQ (line.substr (0, expected.size ()), expected) << line;
  EXPECT_NE (line.find (c.reason), std::string::npos) << line;
  EXPECT_EQ (child.exit_code (), 1);

  // Nothing at the path was replaced or removed.
  const FileState after = file_state (sock_);
  EXPECT_EQ (after.exists, before.exists);
  EXPECT_EQ (after.ino, before.ino);
}

INSTANTIATE_TEST_SUITE_P (
    Passed, ActivationMisfit,
    ::testing::Values (
        MisfitCase{ "unix_datagram", Passed::UnixDatagram, false,
                    "passed by systemd is a datagram socket, not a stream socket" },
        MisfitCase{ "unix_seqpacket", Passed::UnixSeqpacket, false,
                    "passed by systemd is a sequenced-packet socket, not a stream socket" },
        MisfitCase{ "unix_not_listening", Passed::UnixNotListening, false,
                    "passed by systemd is not listening" },
        MisfitCase{ "other_spelling_of_the_path", Passed::OtherSpelling, false,
                    "is bound as \"" },
        MisfitCase{ "tcp_named_for_the_path", Passed::Tcp, true,
                    "under that name is a TCP socket, not a Unix-domain socket" },
        MisfitCase{ "udp_named_for_the_path", Passed::Udp, true,
                    "under that name is a UDP socket, not a Unix-domain socket" },
        MisfitCase{ "pipe_named_for_the_path", Passed::Pipe, true,
                    "under that name is not a socket" }),
    fcgitest::CaseName ());

namespace {

struct OtherSocketCase {
  const char *name;
  bool tcp;  /* a TCP socket without a name, else a Unix socket elsewhere */
};

void
PrintTo (const OtherSocketCase &c, std::ostream *os)
{
  *os << c.name;
}

class ActivationOtherSocket : public ActivationTest,
                              public ::testing::WithParamInterface<OtherSocketCase> {};

} // namespace

// A path that is not among the passed sockets is made as without
// activation: its directory made and removed, the socket file made with
// mode 0770 and removed; the passed socket is left alone.
TEST_P (ActivationOtherSocket, PathNotAmongThemIsMadeAsToday)
{
  const std::string other = dir_ + "/other.sock";
  int fd = hold (GetParam ().tcp ? inet_socket (SOCK_STREAM) : unix_socket (SOCK_STREAM, other, true));
  ASSERT_GE (fd, 0);
  const std::string made_dir = tmp_ / "made";
  const std::string made = made_dir + "/m.sock";

  ActivatedChild child ({ made }, fd);
  ASSERT_TRUE (child.started ());
  // sd_listen_fds marked the passed descriptor close-on-exec; it was not
  // adopted, so it stays blocking.
  ASSERT_EQ (child.read_line (), "ready 1 fd3=nonblock:0,cloexec:1 backlog=10");
  const FileState s = file_state (made);
  EXPECT_TRUE (S_ISSOCK (s.mode));
  EXPECT_EQ (s.mode & 07777, 0770u);
  Response r = request (made, cgi ("GET", "/hello"));
  EXPECT_EQ (r.status (), 200) << r.out;
  // The passed socket nobody took is warned about once, when the loop
  // first ran (GLib puts a blank line before a warning).
  std::string line = child.read_line ();
  if (line.empty ())
    line = child.read_line ();
  EXPECT_NE (line.find ("passed by systemd as descriptor 3 (named \"unknown\") is served by no "
                        "context"),
             std::string::npos)
      << line;
  EXPECT_EQ (child.read_line (), "released 1 fd3=open");
  EXPECT_EQ (child.exit_code (), 0);
  EXPECT_FALSE (file_state (made).exists);
  EXPECT_FALSE (file_state (made_dir).exists);
  if (!GetParam ().tcp)
    {
      EXPECT_TRUE (file_state (other).exists);
    }
}

INSTANTIATE_TEST_SUITE_P (
    Passed, ActivationOtherSocket,
    ::testing::Values (OtherSocketCase{ "unix_socket_elsewhere", false },
                       OtherSocketCase{ "tcp_socket_without_a_name", true }),
    fcgitest::CaseName ());

namespace {

struct ListenPidCase {
  const char *name;
  ListenPid listen_pid;
};

void
PrintTo (const ListenPidCase &c, std::ostream *os)
{
  *os << c.name;
}

class ActivationListenPid : public ActivationTest,
                            public ::testing::WithParamInterface<ListenPidCase> {};

} // namespace

// Variables not meant for this process change nothing: the socket at the
// path is not adopted, so creation goes the usual way and finds another
// process listening there.
TEST_P (ActivationListenPid, OfAnotherProcessChangesNothing)
{
  int fd = hold_listener ();
  ASSERT_GE (fd, 0);
  SpawnOptions options;
  options.listen_pid = GetParam ().listen_pid;
  ActivatedChild child ({ sock_ }, fd, options);
  ASSERT_TRUE (child.started ());
  EXPECT_EQ (child.read_line (), "error 1 Failed to open socket for the FastCGI: " + sock_
                                     + ": another process is listening on it");
  EXPECT_EQ (child.exit_code (), 1);
  EXPECT_TRUE (file_state (sock_).exists);
}

INSTANTIATE_TEST_SUITE_P (
    Env, ActivationListenPid,
    ::testing::Values (ListenPidCase{ "pid_of_another_process", ListenPid::Other },
                       ListenPidCase{ "no_listen_pid", ListenPid::Unset }),
    fcgitest::CaseName ());

namespace {

struct OwnerCase {
  const char *name;
  const char *option;
  const char *value;
  const char *line;  /* the child's whole error line */
};

void
PrintTo (const OwnerCase &c, std::ostream *os)
{
  *os << c.name;
}

class ActivationOwner : public ActivationTest,
                        public ::testing::WithParamInterface<OwnerCase> {};

} // namespace

TEST_P (ActivationOwner, ErrorsAreStillReported)
{
  int fd = hold_listener ();
  ASSERT_GE (fd, 0);
  const OwnerCase &c = GetParam ();
  ActivatedChild child ({ sock_, c.option, c.value }, fd);
  ASSERT_TRUE (child.started ());
  EXPECT_EQ (child.read_line (), c.line);
  EXPECT_EQ (child.exit_code (), 1);
  EXPECT_TRUE (file_state (sock_).exists);
}

INSTANTIATE_TEST_SUITE_P (
    UserAndGroup, ActivationOwner,
    ::testing::Values (
        OwnerCase{ "empty_user", "--user", "", "error 2 Username string is empty" },
        OwnerCase{ "unknown_user", "--user", "no-such-user-dovrik",
                   "error 2 Failed to get user no-such-user-dovrik: User doesn't exist" },
        OwnerCase{ "empty_group", "--group", "", "error 3 Groupname string is empty" },
        OwnerCase{ "unknown_group", "--group", "no-such-group-dovrik",
                   "error 3 Failed to get group no-such-group-dovrik: Group doesn't exist" }),
    fcgitest::CaseName ());

// An existing user and group are accepted and not applied: the socket
// keeps the owner the socket unit gave it.
TEST_F (ActivationTest, KnownUserAndGroupAreNotApplied)
{
  int fd = hold_listener ();
  ASSERT_GE (fd, 0);
  const FileState before = file_state (sock_);
  ActivatedChild child ({ sock_, "--user", "nobody", "--group", "nogroup" }, fd);
  ASSERT_TRUE (child.started ());
  ASSERT_EQ (child.read_line (), "ready 1 fd3=nonblock:1,cloexec:1 backlog=16");
  Response r = request (sock_, cgi ("GET", "/hello"));
  EXPECT_EQ (r.status (), 200) << r.out;
  EXPECT_EQ (child.read_line (), "released 1 fd3=open");
  EXPECT_EQ (child.exit_code (), 0);
  const FileState after = file_state (sock_);
  EXPECT_EQ (after.uid, before.uid);
  EXPECT_EQ (after.gid, before.gid);
  EXPECT_EQ (after.mode, before.mode);
}

// (The example's systemd units are checked as installed, by e2e-units.)
