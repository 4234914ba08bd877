/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The end-to-end part of the kit: real web servers (nginx, lighttpd,
// Apache) started as children on a free loopback port, a small HTTP
// client, and the library serving in this process with a thread running
// the default main loop.  The soak test (suite 'soak') uses it too.
#pragma once

#include <dovrik.h>

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "system.h"

namespace e2e {

using fcgitest::ChildProcess;
using fcgitest::read_file;
using fcgitest::wait_until;
using fcgitest::write_file;

// The kit's temporary directory, open to a web server's workers that run
// as another user (Apache's as www-data).
class TempDir : public fcgitest::TempDir {
 public:
  TempDir () : fcgitest::TempDir (0755) {}
};

// A loopback port nobody listened on a moment ago.
int pick_free_port ();

// A child with stdout and stderr appended to log_path.  One still running
// at the end gets SIGTERM (SIGKILL after 10 s), so that a web server or a
// script ends its own children.
std::unique_ptr<ChildProcess> start_logged (const std::vector<std::string> &argv, const std::string &log_path,
                                            const std::vector<std::string> &extra_env = {});

// ---- Web servers ----------------------------------------------------------

struct ServerOptions {
  // nginx: fastcgi_keep_conn on, upstream keepalive; Apache: enablereuse=on
  bool keep_conn = false;
  int keepalive = 8;        // nginx upstream pool size when keep_conn is set
  bool request_buffering = true;  // nginx: off passes each body on as it comes
  // nginx's room for connections: worker_connections, worker_rlimit_nofile
  // (0: the process's own), the listen backlog (0: nginx's own) and
  // fastcgi_read_timeout in seconds (0: nginx's 60).
  int worker_connections = 1024;
  int rlimit_nofile = 0;
  int listen_backlog = 0;
  int read_timeout_s = 0;
  // nginx started by root: the user its workers run as ("": root, whom
  // every socket lets in, so a socket's owner and mode are never tried).
  std::string worker_user;
};

class WebServer {
 public:
  virtual ~WebServer ();
  virtual std::string name () const = 0;
  // Starts on a free port and waits until it accepts; false (with the
  // reason in error ()) when it could not.
  bool start ();
  void stop ();
  bool running () const { return child_ != nullptr; }
  int port () const { return port_; }
  pid_t pid () const { return child_ ? child_->pid () : -1; }
  const std::string &error () const { return error_; }
  std::string log () const;
  // Whether status is how this server says the service refused or dropped
  // a request (as opposed to an answer from the service itself).
  virtual bool is_refusal (int status) const = 0;
  // The group the server's workers run in when it is not this process's
  // (Apache will not run them as root): the service gives its socket to
  // it.  "" for this process's own group.
  virtual std::string socket_group () const { return ""; }

 protected:
  WebServer (std::string socket_file, ServerOptions options);
  virtual std::vector<std::string> command (const std::string &conf) const = 0;
  // The Debian package that has command ()[0], for the message when the
  // binary is missing.
  virtual std::string package () const = 0;
  virtual std::string config () const = 0;
  virtual int stop_signal () const = 0;

  std::string socket_file_;
  ServerOptions options_;
  TempDir prefix_;
  int port_ = 0;

 private:
  std::unique_ptr<ChildProcess> child_;
  std::string error_;
};

// nginx as the tests run it: one worker, everything under its own prefix.
class Nginx : public WebServer {
 public:
  Nginx (const std::string &socket_file, ServerOptions options);
  std::string name () const override;
  bool is_refusal (int status) const override;

 protected:
  std::vector<std::string> command (const std::string &conf) const override;
  std::string package () const override { return "nginx-light"; }
  int stop_signal () const override;
  std::string config () const override;
  // What goes inside http { } after the settings every nginx of the tests
  // has (temporary paths under its prefix, no access log): by default one
  // server on port_ that passes every request to socket_file_.
  virtual std::string http_body () const;
};

// nginx with the test's own upstreams and server block: `body` gets the
// port nginx listens on and returns what goes inside http { }.
class ConfiguredNginx : public Nginx {
 public:
  using Body = std::function<std::string (int port)>;
  explicit ConfiguredNginx (Body body, ServerOptions options = {})
    : Nginx ("", std::move (options)), body_ (std::move (body))
  {
  }

 protected:
  std::string http_body () const override { return body_ (port_); }

 private:
  Body body_;
};

// The parameters every location passes: what the library and the example
// read, as Debian's fastcgi_params names them.
std::string fastcgi_params (const char *indent = "      ");

enum class ServerKind { NginxKeepOff, NginxKeepOn, Lighttpd, ApacheReuseOff, ApacheReuseOn };
std::string server_kind_name (ServerKind kind);
std::unique_ptr<WebServer> make_server (ServerKind kind, const std::string &socket_file);
// nginx with options of the caller's choosing.
std::unique_ptr<WebServer> make_nginx (const std::string &socket_file, ServerOptions options);

// ---- HTTP client ----------------------------------------------------------

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::string body;
  std::string content_type;
  long long declared_length = -1;  // send this Content-Length instead
  // A slow client: the head at once, then the body pace_bytes at a time,
  // pace_gap_ms apart (0: all at once).
  size_t pace_bytes = 0;
  int pace_gap_ms = 0;
  // Send the body with Transfer-Encoding: chunked instead of a
  // Content-Length (pacing then counts the encoded bytes).
  bool chunked = false;
};

struct HttpResponse {
  int status = 0;            // 0: no response; error says why
  std::string error;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header (const std::string &name) const;  // "" when absent
};

// One request on a new connection ("Connection: close"), bounded by
// timeout_ms for the whole exchange.
HttpResponse http_fetch (int port, const HttpRequest &request, int timeout_ms = 60000);

// Runs fn (0 .. count-1) on `parallel` threads, each taking the next index.
void run_parallel (int parallel, int count, const std::function<void (int)> &fn);

// ---- Server-Sent Events ---------------------------------------------------

// The monotonic clock in ms, as g_get_monotonic_time () reads it in any
// process of this machine: what the /events streams stamp their events
// with, so that a client compares the two directly.
double monotonic_ms ();

// One event of an /events stream ("id: N", "data: tick N at T ms"): T is
// when the service wrote it, arrived_ms when the client had it whole,
// both on monotonic_ms ()'s clock.
struct StreamedEvent {
  long id = -1;
  long long written_ms = 0;
  double arrived_ms = 0;
};

// An HTTP answer taken in as it comes: the head, then the body (chunked
// or read to the close), cut into events at each blank line.
class EventStreamReader {
 public:
  // Takes bytes received at arrived_ms and appends the events they
  // complete to events; false once the answer is not an event stream
  // of that form (error () says why).
  bool feed (const char *data, size_t n, double arrived_ms);
  bool has_head () const { return has_head_; }
  int status () const { return status_; }
  // The chunked body's last chunk came: the service ended the stream.
  bool ended () const { return ended_; }
  const std::string &error () const { return error_; }
  std::vector<StreamedEvent> events;

 private:
  bool fail (const std::string &why);
  bool take_body (double arrived_ms);
  std::string raw_;   // received, not yet taken into body_
  std::string body_;  // decoded, not yet cut into events
  bool has_head_ = false;
  bool chunked_ = false;
  bool ended_ = false;
  size_t chunk_left_ = 0;
  int status_ = 0;
  std::string error_;
};

// GET target on a new connection and read its event stream until `count`
// events came (or the stream ended, or timeout_ms passed; error says
// why), then close.
std::vector<StreamedEvent> fetch_events (int port, const std::string &target, size_t count, int timeout_ms,
                                         std::string *error);

// ---- The library, serving in this process ----------------------------------

// The fixed 400 and 413 pages the library writes, as a web server passes
// their bodies on.
extern const char kPage400Body[];
extern const char kPage413Body[];

// Paths registered by Service, answered with text that carries the
// request's own id (from ?id=) so that a response can never be taken for
// another request's:
//   /q?id=N&name=X      200 "id=N method=M name=X\n"; malformed query: FALSE
//   /echo?id=N          200, body echoed; Content-Type of the request
//   /false?mode=empty   returns FALSE having written nothing
//   /false?mode=full    writes a whole 200 response, then returns FALSE
//   /slow?id=N          sleeps 5 ms, then like /q
//   /body?id=N&mode=M   M = read | ignore | half: reads all, none or half of
//                       the body; 200 "id=N read=BYTES\n"
//   /events?count=N     deferred: a Server-Sent Events stream of N events
//                       (3 unless given), one every 100 ms from a timeout on
//                       the main loop, each flushed, with the
//                       `X-Accel-Buffering: no` the example sends; it ends
//                       early when the client leaves
class Service {
 public:
  // socket_group: the group to give the socket ("" for this process's).
  Service (const std::string &socket_file, int max_threads, const std::string &socket_group = "");
  ~Service ();
  Service (const Service &) = delete;
  Service &operator= (const Service &) = delete;

  bool ok () const { return ctx_ != nullptr; }
  const std::string &error () const { return error_; }
  const std::string &socket_file () const { return socket_file_; }
  DovrikCtx *ctx () const { return ctx_; }
  void stop ();

 private:
  std::string socket_file_;
  std::string error_;
  DovrikCtx *ctx_ = nullptr;
  GMainLoop *loop_ = nullptr;
  std::thread thread_;
};

// Requests the library dropped by its queue rule so far in this process.
// Those warnings are counted instead of printed: a burst makes dozens.
int dropped_requests ();

std::string expected_q (int id, const std::string &method, const std::string &name);

}  // namespace e2e
