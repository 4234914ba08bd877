/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* ceiling: the least an event-driven FastCGI responder can do per request
 * on this machine, so that benchmarks can say how far the threaded server
 * and libdovrik are from what the kernel allows.  No libfcgi, no GLib: one
 * thread per CPU, each with its own epoll set, parsing the records itself
 * and answering with one write.
 *
 *   ceiling --socket PATH [--threads N]     (default: one per CPU we may run on)
 *
 * Paths: /upload counts the body and answers its length; every other path
 * gets /hello's answer, framed byte for byte as libfcgi frames it (one
 * STDOUT record padded to 8 bytes, the empty STDOUT record, END_REQUEST),
 * so that only the serving differs from the other benchmark servers.
 * FCGI_KEEP_CONN is honoured.  SIGTERM or SIGINT removes the socket and
 * exits.
 *
 * It bounds designs that wait in epoll, not every design: with no more
 * connections than threads, a thread blocked in read() on its own kept
 * connection needs two system calls per request where this needs three
 * (epoll_wait, read, send), so the threaded server can beat it there.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "bench-responses.h"
#include "bench-server.h"

/* Same backlog as libdovrik's listener and the threaded server, so that
 * no server queues more connections in the kernel than the others. */
#define BACKLOG 10

#define FCGI_VERSION_1 1
#define FCGI_BEGIN_REQUEST 1
#define FCGI_END_REQUEST 3
#define FCGI_PARAMS 4
#define FCGI_STDIN 5
#define FCGI_STDOUT 6
#define FCGI_KEEP_CONN 1
#define FCGI_HEADER_LEN 8

/* Above this a PARAMS stream is not a request we are meant to serve. */
#define MAX_PARAMS (1 << 20)

static int listen_fd = -1;

/* One per thread.  conns counts the connections in its epoll set, so
 * that a new one can go to the thread with the fewest. */
struct worker {
  int ep;
  atomic_int conns;
};

static struct worker *workers;
static int n_workers;

struct conn {
  int fd;
  struct worker *owner;    /* the only thread that touches it */
  unsigned char hdr[FCGI_HEADER_LEN];
  size_t hdr_len;          /* header bytes of the current record so far */
  size_t content_left;     /* then its content, then its padding */
  size_t padding_left;
  unsigned char begin[8];  /* BEGIN_REQUEST body */
  size_t begin_len;
  /* The request under way. */
  uint16_t id;
  int keep;
  int params_done;
  int upload;
  unsigned long long body_bytes;
  char *params;
  size_t params_len, params_cap;
};

enum verdict { KEEP_READING, CLOSE };

static void
put_header (unsigned char *p, int type, uint16_t id, size_t len, size_t padding)
{
  p[0] = FCGI_VERSION_1;
  p[1] = (unsigned char) type;
  p[2] = (unsigned char) (id >> 8);
  p[3] = (unsigned char) (id & 0xff);
  p[4] = (unsigned char) ((len >> 8) & 0xff);
  p[5] = (unsigned char) (len & 0xff);
  p[6] = (unsigned char) padding;
  p[7] = 0;
}

/* Writes all of buf.  The answers are a few hundred bytes, so a short
 * write only happens when the peer has stopped reading; then waiting for
 * it in this thread is simpler than keeping the rest for the epoll loop,
 * and costs nothing in the runs we measure. */
static int
write_all (int fd, const unsigned char *buf, size_t len)
{
  while (len > 0) {
    ssize_t n = send (fd, buf, len, MSG_NOSIGNAL);
    if (n > 0) {
      buf += n;
      len -= (size_t) n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd p = { fd, POLLOUT, 0 };
      if (poll (&p, 1, 10000) <= 0)
        return -1;
    } else {
      return -1;
    }
  }
  return 0;
}

/* content is at most a few hundred bytes: one STDOUT record holds it. */
static int
answer (struct conn *c, const char *content, size_t n)
{
  unsigned char buf[FCGI_HEADER_LEN * 3 + 8 + 512 + 8];
  size_t padding = (8 - n % 8) % 8;
  unsigned char *p = buf;

  if (n > 512)
    return -1;
  put_header (p, FCGI_STDOUT, c->id, n, padding);
  p += FCGI_HEADER_LEN;
  memcpy (p, content, n);
  p += n;
  memset (p, 0, padding);
  p += padding;
  put_header (p, FCGI_STDOUT, c->id, 0, 0);
  p += FCGI_HEADER_LEN;
  put_header (p, FCGI_END_REQUEST, c->id, 8, 0);
  p += FCGI_HEADER_LEN;
  memset (p, 0, 8);  /* appStatus 0, FCGI_REQUEST_COMPLETE, reserved */
  p += 8;
  return write_all (c->fd, buf, (size_t) (p - buf));
}

static size_t
pair_length (const unsigned char **p, const unsigned char *end, int *ok)
{
  size_t n;
  if (*p >= end) {
    *ok = 0;
    return 0;
  }
  if (!(**p & 0x80))
    return *(*p)++;
  if (end - *p < 4) {
    *ok = 0;
    return 0;
  }
  n = ((size_t) ((*p)[0] & 0x7f) << 24) | ((size_t) (*p)[1] << 16) | ((size_t) (*p)[2] << 8) |
      (*p)[3];
  *p += 4;
  return n;
}

/* Only the path matters here: REQUEST_URI as the web servers send it, or
 * DOCUMENT_URI / SCRIPT_NAME when it is missing. */
static int
path_is_upload (const struct conn *c)
{
  const unsigned char *p = (const unsigned char *) c->params;
  const unsigned char *end = p + c->params_len;
  const unsigned char *path = NULL;
  size_t path_len = 0;
  int rank = 0;

  while (p < end) {
    int ok = 1;
    size_t nlen = pair_length (&p, end, &ok);
    size_t vlen = pair_length (&p, end, &ok);
    int r = 0;
    if (!ok || nlen > (size_t) (end - p) || vlen > (size_t) (end - p) - nlen)
      break;
    if (nlen == 11 && memcmp (p, "REQUEST_URI", 11) == 0)
      r = 3;
    else if (nlen == 12 && memcmp (p, "DOCUMENT_URI", 12) == 0)
      r = 2;
    else if (nlen == 11 && memcmp (p, "SCRIPT_NAME", 11) == 0)
      r = 1;
    if (r > rank) {
      rank = r;
      path = p + nlen;
      path_len = vlen;
    }
    p += nlen + vlen;
  }
  if (path) {
    const unsigned char *q = memchr (path, '?', path_len);
    if (q)
      path_len = (size_t) (q - path);
  }
  return path && path_len == 7 && memcmp (path, "/upload", 7) == 0;
}

static void
next_request (struct conn *c)
{
  c->id = 0;
  c->keep = 0;
  c->params_done = 0;
  c->upload = 0;
  c->body_bytes = 0;
  c->params_len = 0;
}

static enum verdict
finish_request (struct conn *c)
{
  int keep = c->keep;
  int rc;

  if (c->upload) {
    char text[sizeof BENCH_UPLOAD_HEAD + 24];
    int n = snprintf (text, sizeof text, BENCH_UPLOAD_HEAD "%llu\n", c->body_bytes);
    rc = answer (c, text, (size_t) n);
  } else {
    rc = answer (c, BENCH_HELLO_RESPONSE, sizeof BENCH_HELLO_RESPONSE - 1);
  }
  if (rc < 0 || !keep)
    return CLOSE;
  next_request (c);
  return KEEP_READING;
}

/* A record is complete: act on what it ends. */
static enum verdict
record_done (struct conn *c)
{
  int type = c->hdr[1];
  size_t len = ((size_t) c->hdr[4] << 8) | c->hdr[5];

  c->hdr_len = 0;
  if (type == FCGI_BEGIN_REQUEST) {
    if (c->begin_len < 8)
      return CLOSE;
    next_request (c);
    c->id = (uint16_t) ((c->hdr[2] << 8) | c->hdr[3]);
    c->keep = (c->begin[2] & FCGI_KEEP_CONN) != 0;
  } else if (type == FCGI_PARAMS && len == 0) {
    c->params_done = 1;
    c->upload = path_is_upload (c);
  } else if (type == FCGI_STDIN && len == 0) {
    if (!c->params_done)
      return CLOSE;
    return finish_request (c);
  }
  return KEEP_READING;
}

/* Feeds bytes read from the connection through the record parser,
 * answering every request whose STDIN ends in them. */
static enum verdict
feed (struct conn *c, const unsigned char *p, size_t n)
{
  while (n > 0) {
    if (c->hdr_len < FCGI_HEADER_LEN) {
      size_t k = FCGI_HEADER_LEN - c->hdr_len;
      if (k > n)
        k = n;
      memcpy (c->hdr + c->hdr_len, p, k);
      c->hdr_len += k;
      p += k;
      n -= k;
      if (c->hdr_len < FCGI_HEADER_LEN)
        break;
      if (c->hdr[0] != FCGI_VERSION_1)
        return CLOSE;
      c->content_left = ((size_t) c->hdr[4] << 8) | c->hdr[5];
      c->padding_left = c->hdr[6];
      c->begin_len = 0;
    } else if (c->content_left > 0) {
      size_t k = c->content_left < n ? c->content_left : n;
      switch (c->hdr[1]) {
      case FCGI_BEGIN_REQUEST: {
        size_t room = sizeof c->begin - c->begin_len;
        memcpy (c->begin + c->begin_len, p, k < room ? k : room);
        c->begin_len += k < room ? k : room;
        break;
      }
      case FCGI_PARAMS:
        if (c->params_len + k > c->params_cap) {
          size_t cap = c->params_cap ? c->params_cap : 1024;
          char *grown;
          while (cap < c->params_len + k)
            cap *= 2;
          if (cap > MAX_PARAMS || !(grown = realloc (c->params, cap)))
            return CLOSE;
          c->params = grown;
          c->params_cap = cap;
        }
        memcpy (c->params + c->params_len, p, k);
        c->params_len += k;
        break;
      case FCGI_STDIN:
        c->body_bytes += k;
        break;
      default:
        break;  /* nothing else a web server sends matters here */
      }
      c->content_left -= k;
      p += k;
      n -= k;
    } else {
      size_t k = c->padding_left < n ? c->padding_left : n;
      c->padding_left -= k;
      p += k;
      n -= k;
    }
    if (c->hdr_len == FCGI_HEADER_LEN && c->content_left == 0 && c->padding_left == 0 &&
        record_done (c) == CLOSE)
      return CLOSE;
  }
  return KEEP_READING;
}

static void
conn_close (struct conn *c)
{
  close (c->fd);  /* also leaves the epoll set */
  atomic_fetch_sub_explicit (&c->owner->conns, 1, memory_order_relaxed);
  free (c->params);
  free (c);
}

/* One read and what follows from it.  Returns CLOSE when the connection
 * is gone (and freed). */
static enum verdict
conn_read (struct conn *c, unsigned char *buf, size_t size)
{
  ssize_t n;

  do
    n = read (c->fd, buf, size);
  while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    return KEEP_READING;
  if (n <= 0 || feed (c, buf, (size_t) n) == CLOSE) {
    conn_close (c);
    return CLOSE;
  }
  return KEEP_READING;
}

/* The thread with the fewest connections, this one when it is among
 * them.  EPOLLEXCLUSIVE wakes the first idle thread in the listener's
 * queue, which is mostly the same few: without this, eight kept
 * connections end up on three threads while the others sleep. */
static struct worker *
least_loaded (struct worker *self)
{
  struct worker *best = self;
  int least = atomic_load_explicit (&self->conns, memory_order_relaxed);
  int i;

  for (i = 0; i < n_workers && least > 0; i++) {
    int n = atomic_load_explicit (&workers[i].conns, memory_order_relaxed);
    if (n < least) {
      least = n;
      best = &workers[i];
    }
  }
  return best;
}

/* Takes every connection waiting in the listener's queue. */
static void
accept_all (struct worker *self, unsigned char *buf, size_t size)
{
  for (;;) {
    struct epoll_event ev;
    struct conn *c;
    int fd = accept4 (listen_fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED)
        continue;
      return;  /* EAGAIN: none left, or another thread took it */
    }
    c = calloc (1, sizeof *c);
    if (!c) {
      close (fd);
      continue;
    }
    c->fd = fd;
    /* Under load the request is usually here by the time its connection
     * is accepted: serve it now, and a connection that is not kept never
     * enters an epoll set at all. */
    c->owner = self;
    atomic_fetch_add_explicit (&self->conns, 1, memory_order_relaxed);
    if (conn_read (c, buf, size) == CLOSE)
      continue;
    atomic_fetch_sub_explicit (&self->conns, 1, memory_order_relaxed);
    c->owner = least_loaded (self);
    atomic_fetch_add_explicit (&c->owner->conns, 1, memory_order_relaxed);
    /* From here on the owner's thread may see the connection's next event
     * at once: this thread must not touch c after adding it. */
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    if (epoll_ctl (c->owner->ep, EPOLL_CTL_ADD, fd, &ev) < 0)
      conn_close (c);
  }
}

static void *
serve (void *arg)
{
  struct worker *self = arg;
  unsigned char buf[BENCH_BODY_PIECE];
  struct epoll_event events[64];

  for (;;) {
    int i, n = epoll_wait (self->ep, events, (int) (sizeof events / sizeof events[0]), -1);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      perror ("epoll_wait");
      exit (1);
    }
    for (i = 0; i < n; i++) {
      struct conn *c = events[i].data.ptr;
      if (!c)
        accept_all (self, buf, sizeof buf);
      else
        (void) conn_read (c, buf, sizeof buf);
    }
  }
  return NULL;
}

static int
open_listener (const char *path)
{
  struct sockaddr_un addr;
  int fd;

  memset (&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (strlen (path) >= sizeof addr.sun_path) {
    fprintf (stderr, "socket path too long: %s\n", path);
    return -1;
  }
  strcpy (addr.sun_path, path);
  fd = socket (AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    perror ("socket");
    return -1;
  }
  /* A socket file left by an earlier run that was killed. */
  unlink (path);
  if (bind (fd, (struct sockaddr *) &addr, sizeof addr) < 0 || listen (fd, BACKLOG) < 0) {
    fprintf (stderr, "cannot listen on %s: %s\n", path, strerror (errno));
    close (fd);
    return -1;
  }
  chmod (path, 0770);
  return fd;
}

int
main (int argc, char **argv)
{
  const char *path = NULL;
  int threads = -1;  /* one per CPU */
  int i;
  sigset_t stop;

  bench_server_options (argc, argv, &path, &threads);
  if (threads == 0 || threads < -1)
    bench_usage (argv[0]);
  if (threads < 0) {
    cpu_set_t set;
    CPU_ZERO (&set);
    threads = sched_getaffinity (0, sizeof set, &set) == 0 ? CPU_COUNT (&set) : 1;
    if (threads < 1)
      threads = 1;
  }

  listen_fd = open_listener (path);
  if (listen_fd < 0)
    return 1;

  bench_block_stop_signals (&stop);
  n_workers = threads;
  workers = calloc ((size_t) threads, sizeof *workers);
  if (!workers) {
    unlink (path);
    return 1;
  }
  for (i = 0; i < threads; i++) {
    struct epoll_event ev;
    workers[i].ep = epoll_create1 (EPOLL_CLOEXEC);
    /* Every thread watches the one listener; EPOLLEXCLUSIVE wakes one of
     * them per connection instead of all (AF_UNIX has no SO_REUSEPORT to
     * give each its own queue). */
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = NULL;
    if (workers[i].ep < 0 || epoll_ctl (workers[i].ep, EPOLL_CTL_ADD, listen_fd, &ev) < 0) {
      perror ("epoll");
      unlink (path);
      return 1;
    }
  }
  for (i = 0; i < threads; i++) {
    pthread_t t;
    if (pthread_create (&t, NULL, serve, &workers[i]) != 0) {
      fprintf (stderr, "cannot start thread %d\n", i);
      unlink (path);
      return 1;
    }
    pthread_detach (t);
  }
  bench_serve_until_stopped (&stop, path);
}
