/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "harness.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>

namespace e2e {

using Clock = std::chrono::steady_clock;

// Runs a real web server in front of a library service hosted in this process, and fetches pages
// through it over loopback. Each WebServer subclass supplies a command line and a configuration;
// start () picks a port, writes the configuration, launches the child and waits until the port
// accepts. http_fetch sends one request to that port, the server forwards it to the Unix socket,
// and a serve_* callback registered by Service answers. Server and service are tied together by
// the socket path alone. Service::stop has to end its main loop thread before it releases the
// library context.
static int
remaining_ms (Clock::time_point deadline)
{
  auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now ()).count ();
  return left > 0 ? static_cast<int> (left) : 0;
}

// ---- Ports ------------------------------------------------------------------

int
pick_free_port ()
{
  // Binding to port 0 makes the kernel choose a free port, which getsockname then reads back.
  // Closing the socket gives up the claim on the number, so callers must cope with losing it, as
  // WebServer::start does by retrying. 0 means failure.
  int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return 0;
  sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind (fd, reinterpret_cast<sockaddr *> (&addr), sizeof addr) == 0
      && getsockname (fd, reinterpret_cast<sockaddr *> (&addr), &len) == 0)
    port = ntohs (addr.sin_port);
  close (fd);
  return port;
}

std::unique_ptr<ChildProcess>
start_logged (const std::vector<std::string> &argv, const std::string &log_path,
              const std::vector<std::string> &extra_env)
{
  fcgitest::SpawnOptions options;
  options.log_path = log_path;
  options.extra_env = extra_env;
  options.end_signal = SIGTERM;
  return std::make_unique<ChildProcess> (argv, options);
}

// ---- Web servers --------------------------------------------------------------

WebServer::WebServer (std::string socket_file, ServerOptions options)
  : socket_file_ (std::move (socket_file)), options_ (options)
{
}

WebServer::~WebServer ()
{
  stop ();
}

// Success shows only that something listens on the port, not that it is our child; start ()
// therefore checks that the child is running as well.
static bool
port_accepts (int port)
{
  int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  addr.sin_port = htons (static_cast<uint16_t> (port));
  bool ok = connect (fd, reinterpret_cast<sockaddr *> (&addr), sizeof addr) == 0;
  close (fd);
  return ok;
}

bool
WebServer::start ()
{
  // command () is called with an empty configuration path just to learn the program's path, which
  // is its first element.
  const std::string binary = command ("")[0];
  if (access (binary.c_str (), X_OK) != 0)
    {
      error_ = binary + " is not installed (Debian package " + package ()
               + "; scripts/test installs it with nginx-light, lighttpd and apache2)";
      return false;
    }
  // Another process may take the port between the probe and the server's
  // bind; then the server exits and we try another one.
  for (int attempt = 0; attempt < 5; attempt++)
    {
      // The port must be chosen before config () runs, because the configuration text contains
      // port_. Each attempt writes the file anew.
      port_ = pick_free_port ();
      if (port_ == 0)
        continue;
      std::string conf = prefix_ / (name () + ".conf");
      write_file (conf, config ());
      child_ = start_logged (command (conf), prefix_ / "server.log");
      // Also stops waiting when the child exits, so a lost port or a rejected configuration leads
      // straight to the next attempt instead of using up the whole wait.
      bool up = wait_until ([this] { return !child_->running () || port_accepts (port_); }, 15000);
      if (up && child_->running ())
        return true;
      // A child that is still running but never accepted is killed here, so that it can't hold
      // files in prefix_ during the next attempt.
      child_->stop (SIGKILL, 2000);
      child_.reset ();
    }
  error_ = name () + " did not start; its log:\n" + log ();
  return false;
}

void
WebServer::stop ()
{
  // The child is dropped once stopped, which makes a second call, such as the destructor's after
  // an explicit stop, do nothing.
  if (child_)
    {
      child_->stop (stop_signal ());
      child_.reset ();
    }
}

std::string
WebServer::log () const
{
  return read_file (prefix_ / "server.log") + read_file (prefix_ / "error.log");
}

Nginx::Nginx (const std::string &socket_file, ServerOptions options)
  : WebServer (socket_file, options)
{
}

std::string
Nginx::name () const
{
  return options_.keep_conn ? "nginx-keepconn" : "nginx";
}

// "daemon off" keeps nginx in the foreground, so the process we started is the master and watching
// or signalling it reaches the server. -e puts the error log under prefix_ even before the
// configuration has been read.
std::vector<std::string>
Nginx::command (const std::string &conf) const
{
  return { "/usr/sbin/nginx", "-p", prefix_.path (), "-e", prefix_ / "error.log",
           "-c", conf, "-g", "daemon off;" };
}

// TERM is nginx's fast shutdown: kept upstream connections are closed at
// once.
int
Nginx::stop_signal () const
{
  return SIGTERM;
}

// 502 for a refused connect or a connection closed without a response.
bool
Nginx::is_refusal (int status) const
{
  return status == 502 || status == 503;
}

std::string
Nginx::config () const
{
  std::ostringstream c;
  const std::string p = prefix_.path ();
  // Workers must reach the 0770 socket, which root owns when the tests
  // run as root, unless the test gives it to the workers' user's group.
  if (geteuid () == 0)
    c << "user " << (options_.worker_user.empty () ? "root" : options_.worker_user) << ";\n";
  c << "worker_processes 1;\n";
  if (options_.rlimit_nofile > 0)
    c << "worker_rlimit_nofile " << options_.rlimit_nofile << ";\n";
  c << "pid " << p << "/nginx.pid;\n"
    << "error_log " << p << "/error.log warn;\n"
    << "events { worker_connections " << options_.worker_connections << "; }\n"
    << "http {\n"
    << "  access_log off;\n"
    << "  client_body_temp_path " << p << "/client_body;\n"
    << "  fastcgi_temp_path " << p << "/fastcgi;\n"
    << "  proxy_temp_path " << p << "/proxy;\n"
    << "  uwsgi_temp_path " << p << "/uwsgi;\n"
    << "  scgi_temp_path " << p << "/scgi;\n"
    << http_body () << "}\n";
  return c.str ();
}

std::string
Nginx::http_body () const
{
  std::ostringstream c;
  // Above the library's 10485760, so the library is what answers 413.
  c << "  client_max_body_size 20m;\n";
  // Without kept connections fastcgi_pass names the socket directly. With them it has to name an
  // upstream block, because that is where nginx accepts the keepalive directive.
  std::string pass = "unix:" + socket_file_;
  if (options_.keep_conn)
    {
      // max_fails=0 stops nginx from marking the only backend as unavailable after failures, so
      // each request gets its own connection attempt. Reuse needs both the keepalive pool here and
      // fastcgi_keep_conn below.
      c << "  upstream dovrik {\n"
        << "    server unix:" << socket_file_ << " max_fails=0;\n"
        << "    keepalive " << options_.keepalive << ";\n"
        << "  }\n";
      pass = "dovrik";
    }
  c << "  server {\n"
    << "    listen 127.0.0.1:" << port_;
  if (options_.listen_backlog > 0)
    c << " backlog=" << options_.listen_backlog;
  c << ";\n"
    << "    location / {\n"
    << "      fastcgi_pass " << pass << ";\n"
    << "      fastcgi_keep_conn " << (options_.keep_conn ? "on" : "off") << ";\n"
    << "      fastcgi_request_buffering " << (options_.request_buffering ? "on" : "off") << ";\n";
  if (options_.read_timeout_s > 0)
    c << "      fastcgi_read_timeout " << options_.read_timeout_s << "s;\n";
  c << fastcgi_params ()
    << "    }\n"
    << "  }\n";
  return c.str ();
}

std::string
fastcgi_params (const char *indent)
{
  static const char *const lines[] = {
    "fastcgi_param QUERY_STRING $query_string;",
    "fastcgi_param REQUEST_METHOD $request_method;",
    "fastcgi_param CONTENT_TYPE $content_type;",
    "fastcgi_param CONTENT_LENGTH $content_length;",
    "fastcgi_param SCRIPT_NAME $fastcgi_script_name;",
    "fastcgi_param REQUEST_URI $request_uri;",
    "fastcgi_param DOCUMENT_URI $document_uri;",
    "fastcgi_param SERVER_PROTOCOL $server_protocol;",
    "fastcgi_param GATEWAY_INTERFACE CGI/1.1;",
    "fastcgi_param REMOTE_ADDR $remote_addr;",
    "fastcgi_param SERVER_PORT $server_port;",
  };
  std::string out;
  for (const char *l : lines)
    out += std::string (indent) + l + "\n";
  return out;
}

namespace {

class Lighttpd : public WebServer {
 public:
  Lighttpd (const std::string &socket_file, ServerOptions options)
    : WebServer (socket_file, options)
  {
  }
  std::string name () const override { return "lighttpd"; }

 protected:
  std::vector<std::string> command (const std::string &conf) const override
  {
    return { "/usr/sbin/lighttpd", "-D", "-f", conf };
  }
  std::string package () const override { return "lighttpd"; }
  int stop_signal () const override { return SIGTERM; }
  // 503 while the backend is disabled after a refused connect; 500 for a
  // connection closed without a response ("response not received").
  bool is_refusal (int status) const override { return status == 500 || status == 503; }
  std::string config () const override
  {
    const std::string p = prefix_.path ();
    mkdir ((p + "/htdocs").c_str (), 0755);
    mkdir ((p + "/upload").c_str (), 0755);
    std::ostringstream c;
    c << "server.modules = ( \"mod_fastcgi\" )\n"
      << "server.document-root = \"" << p << "/htdocs\"\n"
      << "server.upload-dirs = ( \"" << p << "/upload\" )\n"
      << "server.errorlog = \"" << p << "/error.log\"\n"
      << "server.bind = \"127.0.0.1\"\n"
      << "server.port = " << port_ << "\n"
      // In KiB; above the library's limit so that the library answers 413.
      << "server.max-request-size = 20480\n"
      // An answer goes on to the client as it comes, not when it ends:
      // what a flushed answer (an event stream) needs.
      << "server.stream-response-body = 2\n"
      << "fastcgi.server = ( \"/\" => ( ( \"socket\" => \"" << socket_file_ << "\",\n"
      << "    \"check-local\" => \"disable\",\n"
      // A refused connect takes the backend out for this long; keep it
      // short so the service is reachable again soon after a burst.
      << "    \"disable-time\" => 1 ) ) )\n";
    return c.str ();
  }
};

// Debian's apache2 as its own foreground process: the event MPM with one
// child process (as nginx runs one worker), mod_proxy_fcgi in front of the
// socket, nothing of /etc/apache2.
class Apache : public WebServer {
 public:
  Apache (const std::string &socket_file, ServerOptions options)
    : WebServer (socket_file, options)
  {
  }
  std::string name () const override
  {
    return options_.keep_conn ? "apache-reuse" : "apache";
  }
  // Apache refuses to run its children as root, so when the tests run as
  // root they run as www-data, as Debian's do, and the socket is given to
  // that group.
  std::string socket_group () const override { return geteuid () == 0 ? "www-data" : ""; }

 protected:
  std::vector<std::string> command (const std::string &conf) const override
  {
    return { "/usr/sbin/apache2", "-d", prefix_.path (), "-f", conf, "-DFOREGROUND" };
  }
  std::string package () const override { return "apache2"; }
  // TERM stops at once: the parent ends its children and their backend
  // connections.
  int stop_signal () const override { return SIGTERM; }
  // 503 for a refused connect and for a connection closed without a
  // response ("Error dispatching request").
  bool is_refusal (int status) const override { return status == 503; }
  std::string config () const override
  {
    // Without authn_core and authz_core every request fails ("couldn't
    // check user"), even with no access rules at all.
    static const char *const modules[] = {
      "mpm_event", "authn_core", "authz_core", "env", "proxy", "proxy_fcgi",
    };
    const std::string p = prefix_.path ();
    std::ostringstream c;
    c << "ServerRoot " << p << "\n"
      << "ServerName 127.0.0.1\n"
      << "Listen 127.0.0.1:" << port_ << "\n"
      << "PidFile " << p << "/apache.pid\n"
      << "DefaultRuntimeDir " << p << "\n"
      << "ErrorLog " << p << "/error.log\n"
      << "LogLevel warn\n";
    for (const char *m : modules)
      c << "LoadModule " << m << "_module /usr/lib/apache2/modules/mod_" << m << ".so\n";
    if (geteuid () == 0)
      c << "User www-data\n"
        << "Group www-data\n";
    // One child with a thread for every request the tests send at once:
    // which child (and so which pool of kept backend connections) serves
    // a request is then never a matter of chance.
    c << "StartServers 1\n"
      << "ServerLimit 1\n"
      << "ThreadsPerChild 64\n"
      << "MaxRequestWorkers 64\n"
      << "MinSpareThreads 1\n"
      << "MaxSpareThreads 64\n"
      // Apache checks no body limit of its own for a request it proxies
      // (LimitRequestBody is not applied to them), so the library is what
      // answers 413.  A chunked body longer than the 16 KiB Apache reads
      // ahead is passed on as it comes, with no CONTENT_LENGTH, and the
      // library's body limit never sees its length; with proxy-sendcl
      // Apache reads it whole first (as nginx and lighttpd do) and
      // declares it.
      << "SetEnv proxy-sendcl 1\n"
      // A plain FastCGI responder: none of the changes made for PHP-FPM.
      << "ProxyFCGIBackendType GENERIC\n"
      // retry=0: a refused connect (a full backlog in a burst) must not
      // take the backend out for the default 60 s.  flushpackets=on: each
      // record goes on to the client as it comes, as a flushed answer (an
      // event stream) needs.
      << "ProxyPass \"/\" \"unix:" << socket_file_ << "|fcgi://localhost/\" retry=0 flushpackets=on"
      << (options_.keep_conn ? " enablereuse=on" : "") << "\n";
    return c.str ();
  }
};
}  // namespace

// These names use underscores where name () of the servers uses hyphens ("nginx_keepconn" against
// "nginx-keepconn"), so the two are not interchangeable.
std::string
server_kind_name (ServerKind kind)
{
  switch (kind)
    {
    case ServerKind::NginxKeepOff: return "nginx";
    case ServerKind::NginxKeepOn: return "nginx_keepconn";
    case ServerKind::Lighttpd: return "lighttpd";
    case ServerKind::ApacheReuseOff: return "apache";
    case ServerKind::ApacheReuseOn: return "apache_reuse";
    }
  return "unknown";
}

std::unique_ptr<WebServer>
make_server (ServerKind kind, const std::string &socket_file)
{
  ServerOptions kept;
  kept.keep_conn = true;
  kept.keepalive = 8;
  switch (kind)
    {
    case ServerKind::NginxKeepOff: return std::make_unique<Nginx> (socket_file, ServerOptions {});
    case ServerKind::NginxKeepOn: return std::make_unique<Nginx> (socket_file, kept);
    case ServerKind::Lighttpd: return std::make_unique<Lighttpd> (socket_file, ServerOptions {});
    case ServerKind::ApacheReuseOff: return std::make_unique<Apache> (socket_file, ServerOptions {});
    case ServerKind::ApacheReuseOn: return std::make_unique<Apache> (socket_file, kept);
    }
  return nullptr;
}

std::unique_ptr<WebServer>
make_nginx (const std::string &socket_file, ServerOptions options)
{
  return std::make_unique<Nginx> (socket_file, options);
}

// ---- HTTP client --------------------------------------------------------------

std::string
HttpResponse::header (const std::string &name) const
{
  // The first match wins when a header repeats, and letter case is ignored. A missing header and
  // an empty one both give "".
  for (const auto &h : headers)
    if (g_ascii_strcasecmp (h.first.c_str (), name.c_str ()) == 0)
      return h.second;
  return "";
}

// For "5\r\nhello\r\n0\r\n\r\n" the size line ends at offset 1, the data starts at 3, and pos
// moves to 3 + 5 + 2 = 10, where the size 0 ends the body. strtoul stops at the first character
// that is not hexadecimal, so a chunk extension after ";" is ignored. Input that ends before the
// zero chunk returns false, with the chunks decoded so far left in out.
static bool
decode_chunked (const std::string &in, std::string &out)
{
  size_t pos = 0;
  out.clear ();
  for (;;)
    {
      size_t eol = in.find ("\r\n", pos);
      if (eol == std::string::npos)
        return false;
      unsigned long size = strtoul (in.substr (pos, eol - pos).c_str (), nullptr, 16);
      pos = eol + 2;
      if (size == 0)
        return true;
      if (pos + size > in.size ())
        return false;
      out.append (in, pos, size);
      pos += size + 2;
    }
}

// The status line and the header lines of a head (without its blank
// line) into r's headers; the status, or 0 with r.error set.
static int
parse_head (const std::string &head_text, HttpResponse &r)
{
  std::istringstream head (head_text);
  std::string line;
  std::getline (head, line);
  int status = 0;
  if (sscanf (line.c_str (), "HTTP/%*d.%*d %d", &status) != 1)
    {
      r.error = "bad status line: " + line;
      return 0;
    }
  while (std::getline (head, line))
    {
      if (!line.empty () && line.back () == '\r')
        line.pop_back ();
      size_t colon = line.find (':');
      if (colon == std::string::npos)
        continue;
      std::string value = line.substr (colon + 1);
      value.erase (0, value.find_first_not_of (' '));
      r.headers.emplace_back (line.substr (0, colon), value);
    }
  return status;
}

static void
parse_response (const std::string &raw, HttpResponse &r)
{
  size_t head_end = raw.find ("\r\n\r\n");
  if (head_end == std::string::npos)
    {
      r.error = raw.empty () ? "connection closed with no response" : "incomplete response head";
      return;
    }
  const int status = parse_head (raw.substr (0, head_end), r);
  if (status == 0)
    return;
  std::string body = raw.substr (head_end + 4);
  if (g_ascii_strcasecmp (r.header ("Transfer-Encoding").c_str (), "chunked") == 0)
    {
      if (!decode_chunked (body, r.body))
        {
          r.error = "truncated chunked body";
          return;
        }
    }
  else
    {
      std::string cl = r.header ("Content-Length");
      if (!cl.empty ())
        {
          size_t n = strtoull (cl.c_str (), nullptr, 10);
          if (body.size () < n)
            {
              r.error = "truncated body";
              return;
            }
          body.resize (n);
        }
      r.body = std::move (body);
    }
  r.status = status;
}

// The body as chunks of 64 KiB, the last one shorter, then the empty
// chunk that ends it.
static std::string
chunked_encoding (const std::string &body)
{
  constexpr size_t kChunk = 65536;
  std::string out;
  char size_line[32];
  // 70000 bytes become a chunk of 65536 (size line "10000") and one of 4464 ("1170"). An empty
  // body skips the loop and consists of the ending chunk alone.
  for (size_t at = 0; at < body.size (); at += kChunk)
    {
      const size_t n = std::min (kChunk, body.size () - at);
      snprintf (size_line, sizeof size_line, "%zx\r\n", n);
      out.append (size_line).append (body, at, n).append ("\r\n");
    }
  return out + "0\r\n\r\n";
}

// Sends and receives in one poll loop, so an answer that arrives before the body is fully sent,
// such as a 413, is still collected. The whole exchange shares one deadline. Failures are reported
// in r.error, and the response is parsed only when that is empty.
HttpResponse
http_fetch (int port, const HttpRequest &request, int timeout_ms)
{
  HttpResponse r;
  auto deadline = Clock::now () + std::chrono::milliseconds (timeout_ms);

  std::ostringstream head;
  head << request.method << " " << request.target << " HTTP/1.1\r\n"
       << "Host: 127.0.0.1:" << port << "\r\n"
       << "Connection: close\r\n";
  if (!request.content_type.empty ())
    head << "Content-Type: " << request.content_type << "\r\n";
  // Chunked takes precedence over any length. declared_length can announce a size that differs
  // from the body actually sent, and a POST with an empty body still declares 0.
  if (request.chunked)
    head << "Transfer-Encoding: chunked\r\n";
  else if (request.declared_length >= 0)
    head << "Content-Length: " << request.declared_length << "\r\n";
  else if (!request.body.empty () || request.method == "POST")
    head << "Content-Length: " << request.body.size () << "\r\n";
  head << "\r\n";
  const std::string body = request.chunked ? chunked_encoding (request.body) : request.body;
  std::string out = head.str () + body;
  // What may go out so far: everything, or for a paced body the head and
  // one piece more every gap.
  const bool paced = request.pace_bytes > 0 && request.pace_gap_ms > 0;
  // With a 100-byte head, a 10000-byte body and pieces of 4000, allowed goes 4100, 8100, 10100. It
  // can start beyond out.size () when the body is shorter than one piece, which is why sendable is
  // clamped below.
  size_t allowed = paced ? out.size () - body.size () + request.pace_bytes : out.size ();
  auto next_piece = Clock::now () + std::chrono::milliseconds (request.pace_gap_ms);

  // Non-blocking, so that connecting is covered by the deadline too: EINPROGRESS is accepted, and
  // poll reports the outcome.
  int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    {
      r.error = "socket: " + std::string (g_strerror (errno));
      return r;
    }
  sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  addr.sin_port = htons (static_cast<uint16_t> (port));
  if (connect (fd, reinterpret_cast<sockaddr *> (&addr), sizeof addr) != 0 && errno != EINPROGRESS)
    {
      r.error = "connect: " + std::string (g_strerror (errno));
      close (fd);
      return r;
    }

  std::string raw;
  size_t sent = 0;
  char buf[65536];
  bool eof = false;
  while (!eof)
    {
      // Less than a millisecond left rounds down to 0 and counts as expired. Bytes received so far
      // are then discarded with the timeout error.
      int left = remaining_ms (deadline);
      if (left == 0)
        {
          r.error = "timed out after " + std::to_string (timeout_ms) + " ms";
          close (fd);
          return r;
        }
      if (paced && allowed < out.size ())
        {
          if (Clock::now () >= next_piece)
            {
              allowed = std::min (out.size (), allowed + request.pace_bytes);
              // Advances from the planned time rather than from now, so a late wakeup does not
              // shift the later pieces.
              next_piece += std::chrono::milliseconds (request.pace_gap_ms);
            }
          // Wakes poll in time for the next piece. The minimum of 1 ms avoids a busy loop when the
          // remaining time rounds down to 0.
          if (allowed < out.size ())
            left = std::min (left, std::max (1, remaining_ms (next_piece)));
        }
      const size_t sendable = std::min (allowed, out.size ());
      // POLLOUT is requested only while bytes may be sent; an idle socket is nearly always
      // writable, so poll would otherwise return at once throughout a pacing gap.
      pollfd p { fd, static_cast<short> (POLLIN | (sent < sendable ? POLLOUT : 0)), 0 };
      int n = poll (&p, 1, left);
      if (n < 0 && errno == EINTR)
        continue;
      // Hang-ups and errors also go through read, which returns any bytes still queued before it
      // reports EOF or the socket's error, a refused connect included.
      if (p.revents & (POLLIN | POLLHUP | POLLERR))
        {
          ssize_t got = read (fd, buf, sizeof buf);
          if (got > 0)
            raw.append (buf, static_cast<size_t> (got));
          else if (got == 0)
            eof = true;
          else if (errno != EAGAIN && errno != EINTR)
            {
              // A reset after a complete response still counts as one.
              if (raw.empty ())
                r.error = "read: " + std::string (g_strerror (errno));
              eof = true;
            }
        }
      if (!eof && (p.revents & POLLOUT) && sent < sendable)
        {
          ssize_t put = send (fd, out.data () + sent, sendable - sent, MSG_NOSIGNAL);
          if (put > 0)
            sent += static_cast<size_t> (put);
          else if (put < 0 && errno != EAGAIN && errno != EINTR)
            sent = out.size ();  // the server stopped reading; take its answer
        }
    }
  close (fd);
  if (r.error.empty ())
    parse_response (raw, r);
  return r;
}

void
run_parallel (int parallel, int count, const std::function<void (int)> &fn)
{
  // Each thread takes the next index from this counter, so each i from 0 to count - 1 is handed
  // out once and fast threads take more of them. fn runs on several threads at once and must allow
  // for that. Joining before the return keeps the captured references valid.
  std::atomic<int> next { 0 };
  std::vector<std::thread> threads;
  for (int t = 0; t < parallel; t++)
    threads.emplace_back ([&] {
      for (int i = next++; i < count; i = next++)
        fn (i);
    });
  for (auto &t : threads)
    t.join ();
}

// ---- Server-Sent Events ---------------------------------------------------------

double
monotonic_ms ()
{
  timespec ts {};
  clock_gettime (CLOCK_MONOTONIC, &ts);
  return static_cast<double> (ts.tv_sec) * 1000 + static_cast<double> (ts.tv_nsec) / 1e6;
}

bool
EventStreamReader::fail (const std::string &why)
{
  if (error_.empty ())
    error_ = why;
  return false;
}

bool
EventStreamReader::feed (const char *data, size_t n, double arrived_ms)
{
  if (!error_.empty ())
    return false;
  raw_.append (data, n);
  if (!has_head_)
    {
      const size_t head_end = raw_.find ("\r\n\r\n");
      if (head_end == std::string::npos)
        return raw_.size () < 65536 || fail ("no end of the head in 64 KiB");
      HttpResponse head;
      status_ = parse_head (raw_.substr (0, head_end), head);
      if (status_ == 0)
        return fail (head.error);
      has_head_ = true;
      chunked_ = g_ascii_strcasecmp (head.header ("Transfer-Encoding").c_str (), "chunked") == 0;
      raw_.erase (0, head_end + 4);
      if (status_ != 200 || head.header ("Content-Type").rfind ("text/event-stream", 0) != 0)
        return fail ("not an event stream: " + std::to_string (status_) + " "
                     + head.header ("Content-Type") + " " + raw_.substr (0, 200));
    }
  return take_body (arrived_ms);
}

// Decodes what raw_ holds into body_, then cuts body_'s whole events off.
bool
EventStreamReader::take_body (double arrived_ms)
{
  if (!chunked_)
    {
      body_ += raw_;
      raw_.clear ();
    }
  while (chunked_ && !ended_ && !raw_.empty ())
    {
      if (chunk_left_ > 0)
        {
          const size_t take = std::min (chunk_left_, raw_.size ());
          body_.append (raw_, 0, take);
          raw_.erase (0, take);
          chunk_left_ -= take;
          continue;
        }
      const size_t eol = raw_.find ("\r\n");
      if (eol == std::string::npos)
        break;
      const std::string line = raw_.substr (0, eol);
      raw_.erase (0, eol + 2);
      if (line.empty ())  // the line end after a chunk's data
        continue;
      char *end = nullptr;
      chunk_left_ = strtoul (line.c_str (), &end, 16);
      if (end == line.c_str ())
        return fail ("bad chunk size line: " + line);
      ended_ = chunk_left_ == 0;
    }
  for (size_t blank; (blank = body_.find ("\n\n")) != std::string::npos;)
    {
      const std::string block = body_.substr (0, blank + 1);
      body_.erase (0, blank + 2);
      StreamedEvent e;
      long tick = -1;
      if (sscanf (block.c_str (), "id: %ld\ndata: tick %ld at %lld ms\n", &e.id, &tick, &e.written_ms) != 3
          || tick != e.id)
        return fail ("not an event of the stream: " + block);
      e.arrived_ms = arrived_ms;
      events.push_back (e);
    }
  return true;
}

std::vector<StreamedEvent>
fetch_events (int port, const std::string &target, size_t count, int timeout_ms, std::string *error)
{
  EventStreamReader reader;
  const auto deadline = Clock::now () + std::chrono::milliseconds (timeout_ms);
  auto failed = [&] (const std::string &why) {
    *error = why;
    return reader.events;
  };
  int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return failed ("socket: " + std::string (g_strerror (errno)));
  sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  addr.sin_port = htons (static_cast<uint16_t> (port));
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string (port)
                              + "\r\nAccept: text/event-stream\r\n\r\n";
  if (connect (fd, reinterpret_cast<sockaddr *> (&addr), sizeof addr) != 0
      || send (fd, request.data (), request.size (), MSG_NOSIGNAL) != static_cast<ssize_t> (request.size ()))
    {
      close (fd);
      return failed ("connect or send: " + std::string (g_strerror (errno)));
    }
  char buf[16384];
  while (reader.events.size () < count && !reader.ended ())
    {
      pollfd p { fd, POLLIN, 0 };
      const int left = remaining_ms (deadline);
      if (left == 0 || poll (&p, 1, left) == 0)
        {
          close (fd);
          return failed ("timed out after " + std::to_string (timeout_ms) + " ms with "
                         + std::to_string (reader.events.size ()) + " events");
        }
      const ssize_t got = read (fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        {
          close (fd);
          return failed ("closed after " + std::to_string (reader.events.size ()) + " events");
        }
      if (!reader.feed (buf, static_cast<size_t> (got), monotonic_ms ()))
        {
          close (fd);
          return failed (reader.error ());
        }
    }
  close (fd);
  if (reader.events.size () < count)
    return failed ("the stream ended after " + std::to_string (reader.events.size ()) + " events");
  return reader.events;
}

// ---- The library in this process ----------------------------------------------

const char kPage400Body[] =
  "<HTML><HEAD><TITLE>400 Bad Request, The request had bad syntax or was inherently "
  "impossible to be satisfied.</TITLE></HEAD>\n<BODY><H1>400 Bad Request</H1>\nThe request "
  "had bad syntax or was inherently impossible to be satisfied.\n</BODY></HTML>\n";
const char kPage413Body[] =
  "<HTML><HEAD><TITLE>413 Request Entity Too Large.</TITLE></HEAD>\n<BODY><H1>413 Request "
  "Entity Too Large</H1>\nThe server will not accept the request, because the request "
  "\nentity is too large.\n</BODY></HTML>\n";

// serve_q sends exactly this text, so a caller can compare a whole body and notice a reply that
// belongs to another request. For 7, GET and ann it is "id=7 method=GET name=ann" and a newline.
std::string
expected_q (int id, const std::string &method, const std::string &name)
{
  return "id=" + std::to_string (id) + " method=" + method + " name=" + name + "\n";
}

namespace {

// Owns the reference to the table that the library stores through &q.table, and drops it on each
// return path of a callback. Don't copy it: both copies would drop the same reference.
struct Query {
  GHashTable *table = nullptr;
  ~Query ()
  {
    if (table)
      g_hash_table_unref (table);
  }
  std::string get (const char *key) const
  {
    // A missing key, an empty value and a missing table all read as "".
    const char *v = table ? static_cast<const char *> (g_hash_table_lookup (table, key)) : nullptr;
    return v ? v : "";
  }
};

// A short write counts as failure. The size is passed as a gint, so data must not exceed what that
// type holds.
bool
write_all (DovrikRequest *request, const std::string &data)
{
  return dovrik_write_response (request, data.data (), static_cast<gint> (data.size ()), nullptr)
         == static_cast<gssize> (data.size ());
}

bool
reply_text (DovrikRequest *request, const std::string &text)
{
  return write_all (request, "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n" + text);
}

// A query that can't be read gives FALSE and no reply. A missing id becomes 0 through atoi.
gboolean
serve_q (DovrikRequest *request, gpointer)
{
  Query q;
  if (!dovrik_read_request_query_parameters (request, &q.table))
    return FALSE;
  return reply_text (request, expected_q (atoi (q.get ("id").c_str ()), request->method, q.get ("name")));
}

gboolean
serve_slow (DovrikRequest *request, gpointer data)
{
  // Holds the calling thread for 5 ms before giving the same answer as /q, so that simultaneous
  // requests overlap.
  g_usleep (5 * 1000);
  return serve_q (request, data);
}

// Collects at most limit bytes; SIZE_MAX stands for no limit. With a limit of 20000 the first read
// asks for 16384 bytes and the second for 3616. Any read shorter than asked ends the loop, so an
// error looks the same to the caller as the end of the body.
std::string
read_body (DovrikRequest *request, size_t limit)
{
  std::string body;
  char buf[16384];
  while (body.size () < limit)
    {
      gint want = static_cast<gint> (std::min (sizeof buf, limit - body.size ()));
      gssize n = dovrik_read_request_body (request, buf, want);
      if (n > 0)
        body.append (buf, static_cast<size_t> (n));
      if (n < want)
        break;
    }
  return body;
}

gboolean
serve_echo (DovrikRequest *request, gpointer)
{
  Query q;
  if (!dovrik_read_request_query_parameters (request, &q.table))
    return FALSE;
  std::string body = read_body (request, SIZE_MAX);
  // Content-Length is the number of bytes actually read, not the length the request declared, so a
  // body cut short on its way in shows up in the reply.
  std::string head = "Status: 200 OK\r\nContent-Type: "
                     + std::string (request->content_type ? request->content_type : "none")
                     + "\r\nX-Id: " + q.get ("id") + "\r\nContent-Length: "
                     + std::to_string (body.size ()) + "\r\n\r\n";
  return write_all (request, head) && write_all (request, body);
}

// Always returns FALSE, either with nothing written or, for mode=full, after a complete 200 reply,
// which covers a callback that reports failure too late to change the response.
gboolean
serve_false (DovrikRequest *request, gpointer)
{
  Query q;
  if (dovrik_read_request_query_parameters (request, &q.table) && q.get ("mode") == "full")
    reply_text (request, "partial\n");
  return FALSE;
}

gboolean
serve_body (DovrikRequest *request, gpointer)
{
  Query q;
  if (!dovrik_read_request_query_parameters (request, &q.table))
    return FALSE;
  // "half" reads content_length / 2 bytes, 500 of 1001 for example, and any mode other than "read"
  // or "half" reads none. The reply is then sent with the rest of the body still unread.
  std::string mode = q.get ("mode");
  size_t got = 0;
  if (mode == "read")
    got = read_body (request, SIZE_MAX).size ();
  else if (mode == "half")
    got = read_body (request, request->content_length / 2).size ();
  return reply_text (request, "id=" + q.get ("id") + " read=" + std::to_string (got) + "\n");
}

// One /events stream, sent from a timeout on the main loop as the
// example's is, so that what a web server does with a flushed answer is
// all that decides when each event reaches the client.
struct EventStream {
  DovrikRequest *request;
  long sent;
  long count;
};

gboolean
send_event (gpointer data)
{
  auto *stream = static_cast<EventStream *> (data);
  bool done = g_cancellable_is_cancelled (dovrik_request_get_cancellable (stream->request));
  if (!done)
    {
      const std::string event = "id: " + std::to_string (stream->sent) + "\ndata: tick "
                                + std::to_string (stream->sent) + " at "
                                + std::to_string (g_get_monotonic_time () / 1000) + " ms\n\n";
      done = !write_all (stream->request, event) || !dovrik_request_flush (stream->request, nullptr)
             || ++stream->sent == stream->count;
    }
  if (!done)
    return G_SOURCE_CONTINUE;
  dovrik_request_finish (stream->request);
  delete stream;
  return G_SOURCE_REMOVE;
}

gboolean
serve_events (DovrikRequest *request, gpointer)
{
  Query q;
  if (!dovrik_read_request_query_parameters (request, &q.table))
    return FALSE;
  const long count = q.get ("count").empty () ? 3 : atol (q.get ("count").c_str ());
  if (count < 1 || !dovrik_request_defer (request))
    return FALSE;
  write_all (request, "Status: 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                      "X-Accel-Buffering: no\r\n\r\n");
  g_timeout_add (100, send_event, new EventStream { request, 0, count });
  return TRUE;
}

// Shared by all Service objects in the process and never reset here, so compare the values before
// and after a step. It is atomic because log messages can come from any thread.
std::atomic<int> dropped { 0 };

void
count_drops (const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer data)
{
  // The count depends on this exact wording of the library's warning. If the text changes, drops
  // go to the default handler and are no longer counted. Matching messages are not printed.
  if (strstr (message, "Too many unprocessed HTTP requests, dropping request"))
    dropped++;
  else
    g_log_default_handler (domain, level, message, data);
}

// Runs as an idle callback on the thread that iterates the loop; G_SOURCE_REMOVE makes it run
// once.
gboolean
quit_loop (gpointer loop)
{
  g_main_loop_quit (static_cast<GMainLoop *> (loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int
dropped_requests ()
{
  return dropped.load ();
}

Service::Service (const std::string &socket_file, int max_threads, const std::string &socket_group)
  : socket_file_ (socket_file)
{
  static gsize handler_set = 0;
  if (g_once_init_enter (&handler_set))
    {
      g_log_set_handler (nullptr, G_LOG_LEVEL_WARNING, count_drops, nullptr);
      g_once_init_leave (&handler_set, 1);
    }
  GError *error = nullptr;
  ctx_ = dovrik_create (socket_file.c_str (), nullptr,
                        socket_group.empty () ? nullptr : socket_group.c_str (), max_threads, &error);
  if (!ctx_)
    {
      error_ = error ? error->message : "dovrik_create failed";
      g_clear_error (&error);
      return;
    }
  const struct {
    const char *path;
    DovrikRequestCallback callback;
  } paths[] = {
    { "/q", serve_q }, { "/slow", serve_slow }, { "/echo", serve_echo },
    { "/false", serve_false }, { "/body", serve_body }, { "/events", serve_events },
  };
  for (const auto &p : paths)
    dovrik_add_path (ctx_, p.path, p.callback, nullptr, nullptr);

  // The loop thread iterates the default main context; this thread only
  // creates and releases, after the loop thread has ended.
  loop_ = g_main_loop_new (nullptr, FALSE);
  thread_ = std::thread ([this] { g_main_loop_run (loop_); });
  wait_until ([this] { return g_main_loop_is_running (loop_); }, 5000);
}

void
Service::stop ()
{
  if (!ctx_)
    return;
  if (thread_.joinable ())
    {
      // Quitting goes through an idle source because g_main_loop_quit has no lasting effect on a
      // loop that has not started yet: g_main_loop_run would set the running flag again. A queued
      // source waits until the loop iterates.
      g_idle_add (quit_loop, loop_);
      thread_.join ();
    }
  // The join above must come first: until the thread has ended it still uses both the loop and the
  // context. Clearing ctx_ at the end lets the destructor call stop () again without effect.
  g_main_loop_unref (loop_);
  loop_ = nullptr;
  dovrik_release (ctx_);
  ctx_ = nullptr;
}

Service::~Service ()
{
  stop ();
}

}  // namespace e2e
