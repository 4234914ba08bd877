/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Contexts that listen on TCP: the address forms, the allowed clients (a
 * refused peer is closed before a byte is read, and counted), the forms
 * that do not parse, and the sockets systemd passes (adopted by address or
 * by name, warned about when no context takes them).  Every connection
 * goes to loopback; 127.0.0.2 is a second source address on Linux's
 * loopback.  The passed sockets' cases run tcp_child as a fresh process,
 * as the activation tests run theirs. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "child_process.h"
#include "service_fixture.h"

using namespace fcgitest;

namespace {

/* Whether this host has an IPv6 loopback to bind to. */
bool
have_ipv6_loopback ()
{
  int fd = socket (AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind (fd, reinterpret_cast<sockaddr *> (&a), sizeof a) == 0;
  close (fd);
  return ok;
}

/* The port of "HOST:PORT" or "[HOST]:PORT". */
std::string
port_of (const std::string &address)
{
  return address.substr (address.rfind (':') + 1);
}

/* A listening TCP socket on 127.0.0.1 at a free port, as a socket unit
 * makes it (backlog 16); its "127.0.0.1:PORT" in *address. */
int
tcp_listener (std::string *address)
{
  int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (fd < 0 || bind (fd, reinterpret_cast<sockaddr *> (&a), sizeof a) != 0
      || listen (fd, 16) != 0 || getsockname (fd, reinterpret_cast<sockaddr *> (&a), &length) != 0)
    {
      ADD_FAILURE () << "tcp listener: " << g_strerror (errno);
      if (fd >= 0)
        close (fd);
      return -1;
    }
  *address = "127.0.0.1:" + std::to_string (ntohs (a.sin_port));
  return fd;
}

/* A listening Unix stream socket at @path. */
int
unix_listener (const std::string &path)
{
  int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf (a.sun_path, sizeof a.sun_path, "%s", path.c_str ());
  if (fd < 0 || bind (fd, reinterpret_cast<sockaddr *> (&a), sizeof a) != 0 || listen (fd, 16) != 0)
    {
      ADD_FAILURE () << "unix listener at " << path << ": " << g_strerror (errno);
      if (fd >= 0)
        close (fd);
      return -1;
    }
  return fd;
}

/* An option (TCP_NODELAY, SO_KEEPALIVE) of the accepted connections of the
 * listener on @port in this process: -1 when none was found, else the
 * lowest value seen, as 0 or 1. */
int
option_of_accepted (int port, int level, int name)
{
  int seen = -1;
  for_each_open_fd ([&] (int fd) {
      sockaddr_storage a{};
      socklen_t length = sizeof a;
      int listening = 0, nodelay = 0;
      socklen_t size = sizeof listening;
      if (getsockname (fd, reinterpret_cast<sockaddr *> (&a), &length) != 0
          || (a.ss_family != AF_INET && a.ss_family != AF_INET6))
        return;
      int local = ntohs (a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in &> (a).sin_port
                                                : reinterpret_cast<sockaddr_in6 &> (a).sin6_port);
      if (local != port || getsockopt (fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0
          || listening)
        return;
      size = sizeof nodelay;
      if (getsockopt (fd, level, name, &nodelay, &size) == 0)
        seen = seen < 0 ? (nodelay != 0) : std::min (seen, int (nodelay != 0));
    });
  return seen;
}

/* ---- Serving over TCP, and who is let in --------------------------------- */

/* One connection of a case: from @source (empty: the kernel's choice) to
 * the context's port on @to ("127.0.0.1" or "::1"), and whether it is
 * served or closed before any answer. */
struct Attempt {
  const char *source;
  const char *to;
  bool served;
};

struct ListenCase {
  const char *name;
  const char *address;
  std::vector<const char *> allowed;  /* empty: NULL, loopback only */
  bool needs_ipv6;
  const char *reported;  /* what dovrik_get_address starts with, before the port */
  std::vector<Attempt> attempts;
};

void
PrintTo (const ListenCase &c, std::ostream *os)
{
  *os << c.name;
}

class TcpListen : public ::testing::TestWithParam<ListenCase> {
 protected:
  void SetUp () override
  {
    if (GetParam ().needs_ipv6 && !have_ipv6_loopback ())
      GTEST_SKIP () << "this host has no IPv6 loopback";
  }
  void TearDown () override { dovrik_release (ctx_); }

  LogCapture logs_;
  DovrikCtx *ctx_ = nullptr;
};

/* "to" as an address of the context's port. */
std::string
target (const char *to, const std::string &port)
{
  return strchr (to, ':') != nullptr ? "[" + std::string (to) + "]:" + port
                                     : std::string (to) + ":" + port;
}

TEST_P (TcpListen, ServesTheAllowedAndClosesTheOthersUnread)
{
  const ListenCase &c = GetParam ();
  std::vector<const gchar *> allowed (c.allowed.begin (), c.allowed.end ());
  allowed.push_back (nullptr);
  GError *error = nullptr;
  ctx_ = dovrik_create_for_address (c.address, c.allowed.empty () ? nullptr : allowed.data (), 2,
                                    &error);
  ASSERT_NE (ctx_, nullptr) << error_text (error);

  gchar *reported = dovrik_get_address (ctx_);
  const std::string address = reported;
  g_free (reported);
  const std::string port = port_of (address);
  // "*" is IPv4 alone on a host without IPv6.
  const std::string reported_as =
      std::string (c.reported) == "[::]:" && !have_ipv6_loopback () ? "0.0.0.0:" : c.reported;
  EXPECT_EQ (address.rfind (reported_as, 0), 0u) << address;
  EXPECT_NE (port, "0") << "the port the kernel picked is reported";

  // The loopback-only default says so once, at creation, naming the
  // context and how to allow others.
  const std::string loopback_only =
      address + " serves loopback peers only (127.0.0.0/8 and ::1): list the addresses of the "
                "web servers in allowed_clients to serve others";
  EXPECT_EQ (logs_.count (loopback_only), c.allowed.empty () ? 1u : 0u);

  std::atomic<int> calls{0};
  auto answer = [] (DovrikRequest *r, gpointer data) -> gboolean {
    (*static_cast<std::atomic<int> *> (data))++;
    return reply_ok (r, "over tcp");
  };
  ASSERT_TRUE (dovrik_add_path (ctx_, "/a", answer, &calls, nullptr));
  ASSERT_TRUE (dovrik_add_path (
      ctx_, "/nodelay",
      [] (DovrikRequest *r, gpointer p) -> gboolean {
        auto *port_text = static_cast<const std::string *> (p);
        const int listener = std::stoi (*port_text);
        return reply_ok (r, std::to_string (option_of_accepted (listener, IPPROTO_TCP, TCP_NODELAY)) + " " +
                                std::to_string (option_of_accepted (listener, SOL_SOCKET, SO_KEEPALIVE)));
      },
      const_cast<std::string *> (&port), nullptr));

  int served = 0, refused = 0;
  for (const Attempt &a : c.attempts)
    {
      SCOPED_TRACE (std::string ("from ") + (*a.source ? a.source : "(any)") + " to " + a.to);
      Response r = run_client ([&] {
          Connection conn = Connection::tcp (target (a.to, port), a.source);
          EXPECT_TRUE (conn.connected ()) << g_strerror (conn.connect_errno ());
          conn.send_request (cgi ("GET", "/a"));
          return conn.read_response ();
        });
      if (a.served)
        {
          served++;
          EXPECT_EQ (r.status (), 200) << r.out;
          EXPECT_EQ (r.body (), "over tcp");
        }
      else
        {
          refused++;
          EXPECT_TRUE (r.closed_silently ()) << "got " << r.bytes_received << " bytes";
        }
    }
  EXPECT_EQ (calls.load (), served) << "a refused peer reached a callback";
  EXPECT_EQ (dovrik_get_counter (ctx_, DOVRIK_COUNTER_REFUSED_PEERS), guint64 (refused));
  EXPECT_EQ (dovrik_get_counter (ctx_, DOVRIK_COUNTER_CONNECTIONS_ACCEPTED), guint64 (served));

  // Each refusal is one debug line, under the library's domain, naming the
  // connection by its serial number (every connection gets one, in the
  // order they came) and its peer's address.
  std::vector<std::string> refusals;
  for (const std::string &line : logs_.debug_texts ())
    if (line.find ("): refused, not among the allowed clients") != std::string::npos)
      refusals.push_back (line);
  ASSERT_EQ (refusals.size (), size_t (refused));
  std::size_t next = 0;
  for (std::size_t i = 0; i < c.attempts.size (); i++)
    if (!c.attempts[i].served)
      {
        const std::string &line = refusals[next++];
        // Without a source of its own, the peer is the loopback it went to.
        const Attempt &a = c.attempts[i];
        const std::string from = *a.source ? std::string (a.source)
                                 : strchr (a.to, ':') ? "[" + std::string (a.to) + "]"
                                                      : std::string (a.to);
        EXPECT_EQ (line.rfind ("connection " + std::to_string (i + 1) + " (" + from + ":", 0), 0u)
            << line;
      }

  // An accepted connection has TCP_NODELAY and keepalive (asked while it
  // is served).
  for (const Attempt &a : c.attempts)
    if (a.served)
      {
        Response r = run_client ([&] {
            Connection conn = Connection::tcp (target (a.to, port), a.source);
            conn.send_request (cgi ("GET", "/nodelay"));
            return conn.read_response ();
          });
        EXPECT_EQ (r.body (), "1 1") << "TCP_NODELAY and SO_KEEPALIVE of the accepted connection";
        break;
      }
}

INSTANTIATE_TEST_SUITE_P (
    Table, TcpListen,
    ::testing::Values (
        ListenCase{"ipv4_loopback", "127.0.0.1:0", {}, false, "127.0.0.1:",
                   {{"", "127.0.0.1", true}, {"127.0.0.2", "127.0.0.1", true}}},
        ListenCase{"localhost_is_ipv4_loopback", "localhost:0", {}, false, "127.0.0.1:",
                   {{"", "127.0.0.1", true}}},
        ListenCase{"ipv6_loopback", "[::1]:0", {}, true, "[::1]:", {{"", "::1", true}}},
        // Every address, IPv4 peers too (as IPv4-mapped ones, which match
        // the IPv4 loopback entry).
        ListenCase{"any_address_takes_both_families", "*:0", {}, false, "[::]:",
                   {{"", "127.0.0.1", true}, {"127.0.0.2", "127.0.0.1", true}}},
        ListenCase{"any_address_takes_ipv6_peers", "*:0", {}, true, "[::]:",
                   {{"", "::1", true}, {"", "127.0.0.1", true}}},
        ListenCase{"refused_peer_is_closed_unread", "127.0.0.1:0", {"127.0.0.2"}, false,
                   "127.0.0.1:",
                   {{"127.0.0.1", "127.0.0.1", false}, {"127.0.0.2", "127.0.0.1", true},
                    {"127.0.0.1", "127.0.0.1", false}}},
        ListenCase{"network_entry_admits_its_addresses", "127.0.0.1:0", {"127.0.0.0/30"},
                   false, "127.0.0.1:",
                   {{"127.0.0.2", "127.0.0.1", true}, {"127.0.0.3", "127.0.0.1", true},
                    {"127.0.0.4", "127.0.0.1", false}}},
        ListenCase{"several_entries_and_a_network_not_on_a_byte_boundary", "127.0.0.1:0",
                   {"10.1.2.3", "127.0.0.8/29", "fd00::/8"}, false, "127.0.0.1:",
                   {{"127.0.0.15", "127.0.0.1", true}, {"127.0.0.16", "127.0.0.1", false},
                    {"127.0.0.7", "127.0.0.1", false}}},
        ListenCase{"ipv4_peer_on_an_ipv6_listener_matches_ipv4_entries", "*:0",
                   {"127.0.0.2"}, false, "[::]:",
                   {{"127.0.0.2", "127.0.0.1", true}, {"127.0.0.1", "127.0.0.1", false}}},
        ListenCase{"ipv4_mapped_entry_is_the_ipv4_network", "127.0.0.1:0",
                   {"::ffff:127.0.0.2/128"}, false, "127.0.0.1:",
                   {{"127.0.0.2", "127.0.0.1", true}, {"127.0.0.1", "127.0.0.1", false}}},
        ListenCase{"ipv6_peer_outside_its_entries", "[::1]:0", {"fd00::/8"}, true, "[::1]:",
                   {{"", "::1", false}}},
        ListenCase{"ipv6_peer_admitted_by_its_entry", "[::1]:0", {"::1"}, true, "[::1]:",
                   {{"", "::1", true}}}),
    CaseName ());

/* ---- Forms that do not parse, and sockets that cannot be opened ----------- */

struct WrongCase {
  const char *name;
  const char *address;
  std::vector<const char *> allowed;
  int code;
  const char *message;  /* the whole message */
};

void
PrintTo (const WrongCase &c, std::ostream *os)
{
  *os << c.name;
}

class TcpWrongForm : public ::testing::TestWithParam<WrongCase> {};

/* Refused with its code and a message that quotes what was wrong; nothing
 * is left open (an allowed-clients entry is checked before a port is
 * bound). */
TEST_P (TcpWrongForm, FailsWithItsCodeAndQuotesIt)
{
  const WrongCase &c = GetParam ();
  LogCapture logs;
  g_main_context_default ();
  end_idle_pool_threads ();
  const int fds = open_fd_count ();
  std::vector<const gchar *> allowed (c.allowed.begin (), c.allowed.end ());
  allowed.push_back (nullptr);
  GError *error = nullptr;
  DovrikCtx *ctx = dovrik_create_for_address (c.address, allowed.data (), 2, &error);
  EXPECT_EQ (ctx, nullptr);
  dovrik_release (ctx);
  ASSERT_NE (error, nullptr);
  EXPECT_EQ (error->domain, DOVRIK_ERROR);
  EXPECT_EQ (error->code, c.code);
  EXPECT_EQ (std::string (error->message), c.message);
  g_clear_error (&error);
  EXPECT_EQ (open_fd_count (), fds);
  EXPECT_EQ (logs.count (), 0u) << logs.texts ()[0];
}

INSTANTIATE_TEST_SUITE_P (
    Table, TcpWrongForm,
    ::testing::Values (
        WrongCase{"empty", "", {}, DOVRIK_ERROR_ADDRESS,
                  "Invalid address \"\": it is empty; give HOST:PORT, [IPV6]:PORT, *:PORT or "
                  "systemd:NAME"},
        WrongCase{"no_port", "127.0.0.1", {}, DOVRIK_ERROR_ADDRESS,
                  "Invalid address \"127.0.0.1\": there is no port (HOST:PORT, [IPV6]:PORT, "
                  "*:PORT or systemd:NAME)"},
        WrongCase{"ipv6_without_port", "[::1]", {}, DOVRIK_ERROR_ADDRESS,
                  "Invalid address \"[::1]\": there is no port (HOST:PORT, [IPV6]:PORT, "
                  "*:PORT or systemd:NAME)"},
        WrongCase{"empty_port", "127.0.0.1:", {}, DOVRIK_ERROR_ADDRESS,
                  "Invalid address \"127.0.0.1:\": the port is not a number from 0 to 65535"},
        WrongCase{"port_65536", "127.0.0.1:65536", {}, DOVRIK_ERROR_ADDRESS,
                  "Invalid address \"127.0.0.1:65536\": the port is not a number from 0 to "
                  "65535"},
        WrongCase{"signed_port", "127.0.0.1:+80", {}, DOVRIK_ERROR_ADDRESS,
                  "Invalid address \"127.0.0.1:+80\": the port is not a number from 0 to 65535"},
        WrongCase{"ipv6_unclosed", "[::1:9000", {}, DOVRIK_ERROR_ADDRESS,
                  "Invalid address \"[::1:9000\": the IPv6 address is not closed by ']'"},
        WrongCase{"ipv6_without_brackets", "::1:9000", {}, DOVRIK_ERROR_ADDRESS,
                  "Invalid address \"::1:9000\": \"::1\" is not a numeric IPv4 address, \"*\" "
                  "or \"localhost\" (an IPv6 address goes in brackets)"},
        WrongCase{"bracketed_ipv4", "[127.0.0.1]:80", {}, DOVRIK_ERROR_ADDRESS,
                  "Invalid address \"[127.0.0.1]:80\": \"127.0.0.1\" is not a numeric IPv6 "
                  "address"},
        WrongCase{"host_name", "example.org:80", {}, DOVRIK_ERROR_ADDRESS,
                  "Invalid address \"example.org:80\": \"example.org\" is not a numeric IPv4 "
                  "address, \"*\" or \"localhost\" (an IPv6 address goes in brackets)"},
        WrongCase{"garbage", "garbage", {}, DOVRIK_ERROR_ADDRESS,
                  "Invalid address \"garbage\": there is no port (HOST:PORT, [IPV6]:PORT, "
                  "*:PORT or systemd:NAME)"},
        WrongCase{"systemd_without_a_name", "systemd:", {}, DOVRIK_ERROR_ADDRESS,
                  "Invalid address \"systemd:\": a socket systemd passes is named by 1 to 255 "
                  "characters, no colon"},
        WrongCase{"prefix_33", "127.0.0.1:0", {"10.0.0.0/8", "1.2.3.4/33"}, DOVRIK_ERROR_ADDRESS,
                  "Invalid allowed client \"1.2.3.4/33\": the prefix length is not a number from "
                  "0 to 32"},
        WrongCase{"ipv6_prefix_129", "127.0.0.1:0", {"::1/129"}, DOVRIK_ERROR_ADDRESS,
                  "Invalid allowed client \"::1/129\": the prefix length is not a number from 0 "
                  "to 128"},
        WrongCase{"empty_prefix", "127.0.0.1:0", {"10.0.0.0/"}, DOVRIK_ERROR_ADDRESS,
                  "Invalid allowed client \"10.0.0.0/\": the prefix length is not a number from "
                  "0 to 32"},
        WrongCase{"allowed_garbage", "127.0.0.1:0", {"web1"}, DOVRIK_ERROR_ADDRESS,
                  "Invalid allowed client \"web1\": \"web1\" is not a numeric IPv4 or IPv6 "
                  "address (a network is ADDRESS/PREFIXLEN)"},
        WrongCase{"empty_allowed_entry", "127.0.0.1:0", {""}, DOVRIK_ERROR_ADDRESS,
                  "Invalid allowed client \"\": \"\" is not a numeric IPv4 or IPv6 address (a "
                  "network is ADDRESS/PREFIXLEN)"},
        WrongCase{"address_not_of_this_host", "192.0.2.1:0", {}, DOVRIK_ERROR_SOCKET_OPEN,
                  "Failed to open socket for the FastCGI: 192.0.2.1:0: Cannot assign requested "
                  "address"},
        WrongCase{"no_socket_passed_by_that_name", "systemd:web", {}, DOVRIK_ERROR_SOCKET_OPEN,
                  "Failed to open socket for the FastCGI: systemd:web: systemd passed no socket "
                  "named \"web\""}),
    CaseName ());

TEST (TcpCreate, PortInUseIsASocketError)
{
  LogCapture logs;
  std::string taken;
  int fd = tcp_listener (&taken);
  ASSERT_GE (fd, 0);
  GError *error = nullptr;
  DovrikCtx *ctx = dovrik_create_for_address (taken.c_str (), nullptr, 2, &error);
  EXPECT_EQ (ctx, nullptr);
  dovrik_release (ctx);
  ASSERT_NE (error, nullptr);
  EXPECT_EQ (error->code, DOVRIK_ERROR_SOCKET_OPEN);
  EXPECT_EQ (std::string (error->message),
             "Failed to open socket for the FastCGI: " + taken + ": Address already in use");
  g_clear_error (&error);
  close (fd);
}

TEST (TcpCreate, NullAddressIsAPreconditionFailure)
{
  LogCapture logs;
  EXPECT_EQ (dovrik_create_for_address (nullptr, nullptr, 2, nullptr), nullptr);
  EXPECT_EQ (logs.count (assertion ("dovrik_create_for_address", "address")), 1u);
  EXPECT_EQ (dovrik_get_address (nullptr), nullptr);
  EXPECT_EQ (logs.count (assertion ("dovrik_get_address", "ctx")), 1u);
}

/* A Unix context's address is its path; its debug lines name the
 * connection and "unix" with the peer's pid. */
TEST (TcpCreate, UnixContextReportsItsPathAndItsPeersPid)
{
  Service svc;
  ASSERT_TRUE (svc.ok ()) << error_text (svc.create_error ());
  gchar *address = dovrik_get_address (svc.ctx ());
  EXPECT_EQ (std::string (address), svc.socket_path ());
  g_free (address);
  Response r = svc.request (cgi ("GET", "/nowhere"));
  EXPECT_EQ (r.status (), 400);
  std::vector<std::string> debug = svc.logs ().debug_texts ();
  ASSERT_EQ (debug.size (), 1u);
  EXPECT_EQ (debug[0], "connection 1 (unix pid " + std::to_string (getpid ())
                           + "): no callback is registered for the path /nowhere");
}

/* The debug lines of a TCP connection name it by its serial number and
 * its peer's address and port. */
TEST (TcpCreate, DebugLinesNameTheConnectionAndItsPeer)
{
  LogCapture logs;
  GError *error = nullptr;
  DovrikCtx *ctx = dovrik_create_for_address ("127.0.0.1:0", nullptr, 2, &error);
  ASSERT_NE (ctx, nullptr) << error_text (error);
  gchar *address = dovrik_get_address (ctx);
  const std::string port = port_of (address);
  g_free (address);
  std::vector<std::string> sources;
  run_client ([&] {
      for (int i = 0; i < 2; i++)
        {
          Connection conn = Connection::tcp ("127.0.0.1:" + port, "127.0.0.2");
          sockaddr_in local{};
          socklen_t length = sizeof local;
          getsockname (conn.fd (), reinterpret_cast<sockaddr *> (&local), &length);
          sources.push_back ("127.0.0.2:" + std::to_string (ntohs (local.sin_port)));
          conn.send_request (cgi ("GET", "/nowhere"));
          EXPECT_EQ (conn.read_response ().status (), 400);
        }
    });
  dovrik_release (ctx);
  std::vector<std::string> debug = logs.debug_texts ();
  ASSERT_EQ (debug.size (), 2u);
  for (int i = 0; i < 2; i++)
    EXPECT_EQ (debug[i], "connection " + std::to_string (i + 1) + " (" + sources[i]
                             + "): no callback is registered for the path /nowhere");
}

/* ---- Sockets systemd passes -------------------------------------------- */

enum class Passed { Tcp, Unix };

struct PassedCase {
  const char *name;
  Passed passed;
  const char *fdname;  /* LISTEN_FDNAMES, or "" for none */
  /* What the child is asked for: "ADDRESS" for the passed TCP socket's
   * own address, "PORT0" for a new port, or the literal address. */
  const char *ask;
  bool adopted;  /* the passed socket serves the child's context */
};

void
PrintTo (const PassedCase &c, std::ostream *os)
{
  *os << c.name;
}

class TcpPassed : public ::testing::TestWithParam<PassedCase> {
 protected:
  void SetUp () override
  {
    program_ = g_getenv ("DOVRIK_TCP_CHILD") ? g_getenv ("DOVRIK_TCP_CHILD") : "";
    ASSERT_FALSE (program_.empty ()) << "DOVRIK_TCP_CHILD must name the tcp_child program";
  }
  void TearDown () override
  {
    if (fd_ >= 0)
      close (fd_);
  }

  std::string program_;
  TempDir tmp_;
  int fd_ = -1;
};

/* Two rounds in one process: the passed socket is adopted again after
 * release (it stays open, as systemd holds it), and one nobody takes is
 * warned about exactly once. */
TEST_P (TcpPassed, IsAdoptedWhenAskedForElseWarnedAboutOnce)
{
  const PassedCase &c = GetParam ();
  std::string tcp_address;
  const std::string path = tmp_ / "passed.sock";
  fd_ = c.passed == Passed::Tcp ? tcp_listener (&tcp_address) : unix_listener (path);
  ASSERT_GE (fd_, 0);
  std::string ask = c.ask;
  if (ask == "ADDRESS")
    ask = tcp_address;
  else if (ask == "PORT0")
    ask = "127.0.0.1:0";

  SpawnOptions options;
  options.listen_fd = fd_;
  options.fdname = c.fdname;
  options.stderr_to_pipe = true;
  ChildProcess child ({ program_, ask, "--rounds", "2" }, options);
  ASSERT_TRUE (child.started ());

  int warnings = 0, loopback_only = 0;
  // The child's lines with GLib's warnings and messages among them (each
  // after a blank line), which are counted and skipped.
  auto next_line = [&] {
    for (;;)
      {
        std::string line = child.read_line ();
        if (line.find ("served by no context") != std::string::npos)
          {
            warnings++;
            EXPECT_NE (line.find ("passed by systemd as descriptor 3"), std::string::npos) << line;
            EXPECT_NE (line.find (c.passed == Passed::Tcp ? tcp_address : path), std::string::npos)
                << line;
            continue;
          }
        if (line.find ("serves loopback peers only") != std::string::npos)
          {
            loopback_only++;
            continue;
          }
        if (!line.empty ())
          return line;
        if (!child.running ())
          return line;
      }
  };

  for (int round = 1; round <= 2; round++)
    {
      SCOPED_TRACE ("round " + std::to_string (round));
      const std::string ready = next_line ();
      const std::string expect_address =
          !c.adopted ? "127.0.0.1:" : c.passed == Passed::Tcp ? tcp_address : path;
      const std::string prefix = "ready " + std::to_string (round) + " " + expect_address;
      ASSERT_EQ (ready.rfind (prefix, 0), 0u) << ready;
      // The socket unit's backlog is the one reported for an adopted socket.
      EXPECT_EQ (ready.substr (ready.rfind (' ') + 1), c.adopted ? "backlog=16" : "backlog=10")
          << ready;
      const std::string served_at = ready.substr (std::string ("ready 1 ").size (),
                                                  ready.rfind (' ') - std::string ("ready 1 ").size ());
      Response r = c.passed == Passed::Unix && c.adopted
                       ? request (path, cgi ("GET", "/hello"))
                       : [&] {
                           Connection conn = Connection::tcp (served_at);
                           conn.send_request (cgi ("GET", "/hello"));
                           return conn.read_response ();
                         }();
      EXPECT_EQ (r.body (), "round " + std::to_string (round) + " pid "
                                + std::to_string (child.pid ()) + "\n")
          << r.out;
      EXPECT_EQ (next_line (), "released " + std::to_string (round));
    }
  EXPECT_EQ (child.exit_code (), 0);
  EXPECT_EQ (warnings, c.adopted ? 0 : 1);
  // Each TCP context without a list says once that it serves loopback
  // alone; a Unix socket's file mode says who may connect.
  EXPECT_EQ (loopback_only, c.adopted && c.passed == Passed::Unix ? 0 : 2);
}

INSTANTIATE_TEST_SUITE_P (
    Table, TcpPassed,
    ::testing::Values (
        PassedCase{"tcp_bound_to_the_address", Passed::Tcp, "", "ADDRESS", true},
        PassedCase{"tcp_by_name", Passed::Tcp, "web", "systemd:web", true},
        PassedCase{"unix_by_name", Passed::Unix, "web", "systemd:web", true},
        PassedCase{"tcp_on_another_port_is_left_and_warned_about", Passed::Tcp, "", "PORT0",
                   false},
        PassedCase{"unix_nobody_asked_for_is_warned_about", Passed::Unix, "other", "PORT0",
                   false}),
    CaseName ());

/* G_MESSAGES_DEBUG=dovrik shows the library's debug lines, under its
 * domain: here the refusal of a peer, with its address. */
TEST (TcpDebugDomain, ShowsTheRefusalsAlone)
{
  const char *program = g_getenv ("DOVRIK_TCP_CHILD");
  ASSERT_NE (program, nullptr);
  SpawnOptions options;
  options.stderr_to_pipe = true;
  options.extra_env = { "G_MESSAGES_DEBUG=dovrik" };
  ChildProcess child ({ program, "127.0.0.1:0", "--allow", "127.0.0.2" }, options);
  ASSERT_TRUE (child.started ());
  std::string ready;
  while (ready.rfind ("ready 1 ", 0) != 0 && child.running ())
    ready = child.read_line ();
  ASSERT_EQ (ready.rfind ("ready 1 127.0.0.1:", 0), 0u) << ready;
  const std::string address = ready.substr (8, ready.rfind (' ') - 8);
  std::string refused_from;
  {
    Connection refused = Connection::tcp (address, "127.0.0.1");
    ASSERT_TRUE (refused.connected ());
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname (refused.fd (), reinterpret_cast<sockaddr *> (&local), &length);
    refused_from = "127.0.0.1:" + std::to_string (ntohs (local.sin_port));
    EXPECT_TRUE (refused.read_response ().closed_silently ());
  }
  Connection served = Connection::tcp (address, "127.0.0.2");
  served.send_request (cgi ("GET", "/hello"));
  EXPECT_EQ (served.read_response ().status (), 200);
  std::vector<std::string> debug;
  // Read to the child's last line: it may have exited already, with its
  // lines still in the pipe.
  for (std::string line = child.read_line (); !line.empty () && line.rfind ("released", 0) != 0;
       line = child.read_line ())
    if (line.find ("DEBUG") != std::string::npos)
      debug.push_back (line);
  ASSERT_EQ (debug.size (), 1u);
  EXPECT_NE (debug[0].find ("): dovrik-DEBUG: "), std::string::npos) << debug[0];
  EXPECT_NE (debug[0].find (": connection 1 (" + refused_from
                            + "): refused, not among the allowed clients"),
             std::string::npos)
      << debug[0];
  EXPECT_EQ (child.exit_code (), 0);
}

/* A name that is not among the passed sockets fails, and says so. */
TEST (TcpPassedName, UnknownNameFailsWithTheName)
{
  const char *program = g_getenv ("DOVRIK_TCP_CHILD");
  ASSERT_NE (program, nullptr);
  std::string address;
  int fd = tcp_listener (&address);
  ASSERT_GE (fd, 0);
  SpawnOptions options;
  options.listen_fd = fd;
  options.fdname = "web";
  ChildProcess child ({ program, "systemd:api" }, options);
  ASSERT_TRUE (child.started ());
  EXPECT_EQ (child.read_line (), "error 1 Failed to open socket for the FastCGI: systemd:api: "
                                 "systemd passed no socket named \"api\"");
  EXPECT_EQ (child.exit_code (), 1);
  close (fd);
}

} // namespace
