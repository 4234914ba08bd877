/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Several machines: two service hosts over TCP, each in a network namespace
// of its own joined to this one by a veth pair, behind one balancer here
// (nginx's upstream in one case, HAProxy's FastCGI backend in another),
// under wrk:
//  - the hosts restarted in turn lose no GET;
//  - a host cut off by a partition (nftables dropping everything in its
//    namespace) is taken out by the balancer's health rule, after which
//    the other answers every GET, and it serves again once the partition
//    heals;
//  - a peer at an address off a host's allowed list is closed unanswered
//    and counted.
// The balancers run the configurations docs/deploying.md shows, read from
// tests/e2e/several-hosts/, with only the addresses and the listening port
// put in.  Where this process may not make namespaces, the hosts listen
// on 127.0.0.2 and 127.0.0.3 instead and the partition is skipped.  Test
// traffic goes only to loopback and to the namespaces made here, which are
// removed (with their nftables tables) on every way out.  Counts are
// printed on "figure:" lines.
#include "deploy.h"
#include "fcgi_client.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <sstream>

using namespace e2e;

namespace {

constexpr char kIp[] = "/usr/sbin/ip";
constexpr char kNft[] = "/usr/sbin/nft";
constexpr char kHaproxy[] = "/usr/sbin/haproxy";
constexpr int kHostPort = 9000;
constexpr const char *kNames[2] = { "alpha", "beta" };

// The namespaces' names: "dvkh", this process's pid, a letter for the
// Network object (a namespace's going is not instant, so the next one must
// not reuse its names) and the host's digit; the veth ends add "h" (this
// side) and "n" (the namespace's), within the 15 characters an interface
// name may have.
constexpr char kNsPrefix[] = "dvkh";
// Only one process at a time picks a subnet and makes its links.
constexpr char kLockPath[] = "/tmp/dovrik-test-hosts.lock";

std::string
whoami_program ()
{
  return build_root () + "/examples/whoami";
}

std::string
command_line (const std::vector<std::string> &argv)
{
  std::string s;
  for (const auto &a : argv)
    s += (s.empty () ? "" : " ") + a;
  return s;
}

// Runs argv; false with what it said appended to *why when it failed.
bool
must (const std::vector<std::string> &argv, std::string *why)
{
  Ran r = run (argv);
  if (r.spawned && r.exit_code == 0)
    return true;
  *why += command_line (argv) + ": " + (r.spawned ? r.err : "cannot run: " + r.err) + "\n";
  return false;
}

// ---- The network --------------------------------------------------------------

// One host's place: where it listens, the balancer's address it allows,
// and another address of this side that it does not.
struct HostPlace {
  std::string ns;        // its network namespace; "" on loopback
  std::string address;   // where it listens
  int port = 0;
  std::string balancer;  // this side's address, the one its peers come from
  std::string outsider;  // another address of this side, off its list
  std::string allowed;   // its allowed list's entry
  std::string endpoint () const { return address + ":" + std::to_string (port); }
};

// Namespaces left by a run that was killed before it could remove them:
// their names carry the pid of a process that is gone.
void
remove_stale_namespaces ()
{
  DIR *d = opendir ("/run/netns");
  if (!d)
    return;
  std::vector<std::string> stale;
  while (dirent *e = readdir (d))
    {
      const std::string name = e->d_name;
      const std::size_t prefix = sizeof kNsPrefix - 1;
      if (name.rfind (kNsPrefix, 0) != 0 || name.size () < prefix + 3)
        continue;
      const std::string digits = name.substr (prefix, name.size () - prefix - 2);
      if (digits.find_first_not_of ("0123456789") != std::string::npos)
        continue;
      const pid_t pid = static_cast<pid_t> (std::stol (digits));
      if (kill (pid, 0) != 0 && errno == ESRCH)
        stale.push_back (name);
    }
  closedir (d);
  std::string ignored;
  for (const auto &name : stale)
    must ({ kIp, "netns", "delete", name }, &ignored);
}

// A /24 of 10.213.0.0/16 that no interface here has an address in.
int
free_subnet ()
{
  Ran r = run ({ kIp, "-o", "-4", "addr", "show" });
  for (int i = 0; i < 250; i++)
    {
      const int x = static_cast<int> ((getpid () + i) % 250) + 1;
      if (r.out.find ("inet 10.213." + std::to_string (x) + ".") == std::string::npos)
        return x;
    }
  return 0;
}

// Two hosts' places: two namespaces, each with a veth pair to this one
// (this side 10.213.X.(8i+1) and a second address 10.213.X.(8i+3) in
// 10.213.X.(8i)/29, the host 10.213.X.(8i+2)), or, where namespaces cannot
// be made, 127.0.0.2 and 127.0.0.3.  The first host allows the balancer's
// address, the second a network, 10.213.X.8/31, to have both forms run.
class Network {
 public:
  Network ()
  {
    const int lock = open (kLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0)
      flock (lock, LOCK_EX);
    remove_stale_namespaces ();
    static int made_before = 0;
    prefix_ = kNsPrefix + std::to_string (getpid ()) + static_cast<char> ('a' + made_before++ % 26);
    std::string why;
    const std::string first = prefix_ + "0";
    if (!must ({ kIp, "netns", "add", first }, &why))
      {
        why.erase (why.find_last_not_of (" \n") + 1);
        not_namespaced_ = "network namespaces cannot be made here (" + why + "); the hosts are on loopback";
        use_loopback ();
      }
    else
      {
        made_.push_back (first);
        const int x = free_subnet ();
        if (x == 0)
          error_ = "no free /24 in 10.213.0.0/16";
        for (int i = 0; i < 2 && error_.empty (); i++)
          if (!make_host (i, x, &why))
            error_ = why;
      }
    if (lock >= 0)
      close (lock);
  }

  ~Network ()
  {
    // Deleting a namespace deletes its end of the veth pair, the pair with
    // it, and its nftables tables.
    std::string ignored;
    for (const auto &link : links_)
      must ({ kIp, "link", "delete", link }, &ignored);
    for (const auto &ns : made_)
      must ({ kIp, "netns", "delete", ns }, &ignored);
  }

  Network (const Network &) = delete;
  Network &operator= (const Network &) = delete;

  bool ok () const { return error_.empty (); }
  const std::string &error () const { return error_; }
  bool namespaced () const { return not_namespaced_.empty (); }
  const std::string &not_namespaced () const { return not_namespaced_; }
  const HostPlace &host (int i) const { return hosts_[i]; }

  // Drops every packet that reaches host i's namespace, or lets them
  // through again.
  bool cut (int i, std::string *why)
  {
    return must ({ kIp, "netns", "exec", hosts_[i].ns, kNft, "add table inet dovrik_partition; "
                   "add chain inet dovrik_partition input { type filter hook input priority 0; policy drop; }" },
                 why);
  }
  bool heal (int i, std::string *why)
  {
    return must ({ kIp, "netns", "exec", hosts_[i].ns, kNft, "delete table inet dovrik_partition" }, why);
  }

 private:
  void use_loopback ()
  {
    for (int i = 0; i < 2; i++)
      {
        HostPlace &h = hosts_[i];
        h.address = "127.0.0." + std::to_string (2 + i);
        h.port = pick_free_port ();
        h.balancer = "127.0.0.1";
        h.outsider = "127.0.0." + std::to_string (4 + i);
        h.allowed = i == 0 ? "127.0.0.1" : "127.0.0.0/31";
      }
  }

  bool make_host (int i, int x, std::string *why)
  {
    HostPlace &h = hosts_[i];
    h.ns = prefix_ + std::to_string (i);
    if (i > 0)
      {
        if (!must ({ kIp, "netns", "add", h.ns }, why))
          return false;
        made_.push_back (h.ns);
      }
    const std::string net = "10.213." + std::to_string (x) + ".";
    const int base = 8 * i;
    h.address = net + std::to_string (base + 2);
    h.port = kHostPort;
    h.balancer = net + std::to_string (base + 1);
    h.outsider = net + std::to_string (base + 3);
    h.allowed = i == 0 ? h.balancer : net + std::to_string (base) + "/31";
    const std::string here = h.ns + "h", there = h.ns + "n";
    if (!must ({ kIp, "link", "add", here, "type", "veth", "peer", "name", there, "netns", h.ns }, why))
      return false;
    links_.push_back (here);
    // The balancer's address first: it is the one this side's connects to
    // the host's /29 come from, the outsider's is secondary.
    return must ({ kIp, "addr", "add", h.balancer + "/29", "dev", here }, why)
           && must ({ kIp, "addr", "add", h.outsider + "/29", "dev", here }, why)
           && must ({ kIp, "link", "set", here, "up" }, why)
           && must ({ kIp, "-n", h.ns, "addr", "add", h.address + "/29", "dev", there }, why)
           && must ({ kIp, "-n", h.ns, "link", "set", there, "up" }, why)
           && must ({ kIp, "-n", h.ns, "link", "set", "lo", "up" }, why);
  }

  std::array<HostPlace, 2> hosts_;
  std::string prefix_;
  std::vector<std::string> made_;   // namespaces
  std::vector<std::string> links_;  // this side's veth ends
  std::string error_;
  std::string not_namespaced_;
};

// The example whoami in host i's place, its name its answer to "/", with
// the options docs/deploying.md gives it and `extra`.
std::unique_ptr<Instance>
make_host (const Network &net, int i, const TempDir &dir, const std::vector<std::string> &extra = {},
           std::vector<std::string> env = {})
{
  const HostPlace &h = net.host (i);
  std::vector<std::string> argv;
  if (!h.ns.empty ())
    argv = { kIp, "netns", "exec", h.ns };
  for (const std::string &a : { whoami_program (), std::string ("--name"), std::string (kNames[i]),
                                std::string ("--listen"), h.endpoint (), std::string ("--allow"), h.allowed })
    argv.push_back (a);
  argv.insert (argv.end (), extra.begin (), extra.end ());
  return std::make_unique<Instance> (argv, -1, dir / (std::string (kNames[i]) + ".log"), env,
                                     std::string ("Serving ") + kNames[i] + " on");
}

// ---- The balancers -----------------------------------------------------------

// A configuration as docs/deploying.md shows it, with the test's values
// put in for the document's: every one of `values` must be there, so that
// a change to the file that loses one fails here rather than running
// something else.
std::string
configuration (const std::string &file, const std::vector<std::pair<std::string, std::string>> &values,
               std::string *why)
{
  std::string text = read_file (source_root () + "/tests/e2e/several-hosts/" + file);
  if (text.empty ())
    *why += "cannot read " + file + "\n";
  for (const auto &[from, to] : values)
    {
      if (text.find (from) == std::string::npos)
        *why += file + " has no \"" + from + "\"\n";
      for (std::size_t at = text.find (from); at != std::string::npos; at = text.find (from, at + to.size ()))
        text.replace (at, from.size (), to);
    }
  return text;
}

std::vector<std::pair<std::string, std::string>>
host_values (const Network &net)
{
  return { { "10.0.0.2:9000", net.host (0).endpoint () }, { "10.0.0.3:9000", net.host (1).endpoint () } };
}

class HaProxy : public WebServer {
 public:
  explicit HaProxy (const Network &net) : WebServer ("", ServerOptions {}), net_ (net) {}
  std::string name () const override { return "haproxy"; }
  bool is_refusal (int status) const override { return status == 502 || status == 503 || status == 504; }
  // What configuration () said of the file, from the last start.
  mutable std::string config_error;

 protected:
  std::vector<std::string> command (const std::string &conf) const override
  {
    return { kHaproxy, "-db", "-f", conf };
  }
  std::string package () const override { return "haproxy"; }
  int stop_signal () const override { return SIGTERM; }
  // A global section of the test's own (Debian's haproxy.cfg has one),
  // then the document's configuration.
  std::string config () const override
  {
    auto values = host_values (net_);
    values.push_back ({ "bind :8081", "bind 127.0.0.1:" + std::to_string (port_) });
    config_error.clear ();
    return "global\n    pidfile " + prefix_ / "haproxy.pid" + "\n\n"
           + configuration ("haproxy.cfg", values, &config_error);
  }

 private:
  const Network &net_;
};

enum class Kind { Nginx, HaProxy };

std::string
kind_name (const ::testing::TestParamInfo<Kind> &info)
{
  return info.param == Kind::Nginx ? "nginx" : "haproxy";
}

// ---- Load ------------------------------------------------------------------------

// A wrk script for GET /: counts the 200s from each host by the name in
// the body (host1, host2), the non-2xx answers and any other 2xx (wrong).
std::string
hosts_script ()
{
  std::ostringstream s;
  s << "local threads = {}\n"
    << "local names = { \"host " << kNames[0] << "\\n\", \"host " << kNames[1] << "\\n\" }\n"
    << R"lua(function setup(thread) table.insert(threads, thread) end
function init(args) host1 = 0; host2 = 0; non2xx = 0; wrong = 0; first_bad = "" end
function response(status, headers, body)
  if status == 200 and body == names[1] then host1 = host1 + 1
  elseif status == 200 and body == names[2] then host2 = host2 + 1
  else
    if status < 200 or status > 299 then non2xx = non2xx + 1 else wrong = wrong + 1 end
    if first_bad == "" then first_bad = status .. ":" .. string.sub(body, 1, 60) end
  end
end
function done(summary, latency, requests)
  local a, b, n, w, fb = 0, 0, 0, 0, ""
  for _, t in ipairs(threads) do
    a = a + t:get("host1"); b = b + t:get("host2"); n = n + t:get("non2xx"); w = w + t:get("wrong")
    if fb == "" then fb = t:get("first_bad") end
  end
  local e = summary.errors
  io.write(string.format("wrk-result requests=%d host1=%d host2=%d non2xx=%d wrong=%d connect=%d read=%d write=%d timeout=%d status=%d\n",
    summary.requests, a, b, n, w, e.connect, e.read, e.write, e.timeout, e.status))
  if fb ~= "" then io.write("wrk-first-bad " .. fb .. "\n") end
end
)lua";
  return s.str ();
}

// What one wrk run through the balancer got.
struct Tally {
  bool ran = false;
  long requests = 0;
  long answered[2] = { 0, 0 };  // right 200s from each host
  long failed = 0;              // non-2xx, wrong 2xx and socket errors
  std::string output;
};

// One wrk thread, eight connections: load enough for every case (kept
// connections in flight at each restart and at the cut) without taking
// more of the machine than the other suites leave.
constexpr int kConnections = 8;
// Well above the longest a GET may wait when a host goes silent: the
// balancer's timeout on it (3 s) and a connect to the other.
constexpr int kWrkTimeoutS = 10;

class Load {
 public:
  Load (const TempDir &dir, int port, int seconds, const std::string &tag)
    : wrk_ (dir, hosts_script (), kConnections, seconds, "http://127.0.0.1:" + std::to_string (port) + "/", 1,
            kWrkTimeoutS, tag)
  {
  }
  Tally finish ()
  {
    Tally t;
    t.ran = wrk_.finish ();
    t.output = wrk_.output;
    if (!t.ran)
      return t;
    t.requests = wrk_.n["requests"];
    t.answered[0] = wrk_.n["host1"];
    t.answered[1] = wrk_.n["host2"];
    t.failed = wrk_.n["non2xx"] + wrk_.n["wrong"] + wrk_.socket_errors ();
    return t;
  }

 private:
  Wrk wrk_;
};

void
print_figure (const std::string &balancer, const std::string &what, const Tally &t)
{
  printf ("figure: %s, %s: %ld GETs, %ld from %s, %ld from %s, %ld failed\n", balancer.c_str (), what.c_str (),
          t.requests, t.answered[0], kNames[0], t.answered[1], kNames[1], t.failed);
  fflush (stdout);
}

// ---- The fixture -----------------------------------------------------------

class SeveralHosts : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp () override
  {
    ASSERT_EQ (access (kWrk, X_OK), 0) << "wrk is not installed (scripts/test installs it)";
    ASSERT_EQ (access (whoami_program ().c_str (), X_OK), 0) << whoami_program ();
    ASSERT_TRUE (net_.ok ()) << net_.error ();
    if (!net_.namespaced ())
      printf ("note: %s\n", net_.not_namespaced ().c_str ());
    for (int i = 0; i < 2; i++)
      {
        hosts_[i] = make_host (net_, i, dir_);
        ASSERT_TRUE (hosts_[i]->start ()) << kNames[i] << " did not start:\n" << hosts_[i]->log ();
      }
    if (GetParam () == Kind::Nginx)
      {
        balancer_ = std::make_unique<ConfiguredNginx> ([this] (int port) {
          auto values = host_values (net_);
          values.push_back ({ "listen 8080;", "listen 127.0.0.1:" + std::to_string (port) + ";" });
          values.push_back ({ "include fastcgi_params;", "include /etc/nginx/fastcgi_params;" });
          config_error_.clear ();
          return configuration ("nginx-site.conf", values, &config_error_);
        });
        ASSERT_TRUE (balancer_->start ()) << balancer_->error ();
        ASSERT_EQ (config_error_, "");
      }
    else
      {
        ASSERT_EQ (access (kHaproxy, X_OK), 0) << "haproxy is not installed (scripts/test installs it)";
        auto haproxy = std::make_unique<HaProxy> (net_);
        HaProxy *h = haproxy.get ();
        balancer_ = std::move (haproxy);
        ASSERT_TRUE (balancer_->start ()) << balancer_->error ();
        ASSERT_EQ (h->config_error, "");
      }
    ASSERT_TRUE (answered_by_each ()) << "both hosts did not answer through " << balancer_->name () << ":\n"
                                      << balancer_->log () << hosts_[0]->log () << hosts_[1]->log ();
  }

  void TearDown () override
  {
    // The balancer first, so that it does not log the hosts' going; the
    // network goes last, with the fixture.
    if (balancer_)
      balancer_->stop ();
    for (auto &h : hosts_)
      if (h)
        h->stop ();
  }

  // GET / through the balancer until each host has answered once (10 s
  // at most).
  bool answered_by_each (int only = -1)
  {
    bool seen[2] = { false, false };
    wait_until ([&] {
      HttpRequest get;
      HttpResponse r = http_fetch (balancer_->port (), get, 5000);
      for (int i = 0; i < 2; i++)
        if (r.status == 200 && r.body == std::string ("host ") + kNames[i] + "\n")
          seen[i] = true;
      return only >= 0 ? seen[only] : seen[0] && seen[1];
    }, 10000, 50);
    return only >= 0 ? seen[only] : seen[0] && seen[1];
  }

  // Whether the balancer's log says its health rule took host i out.
  bool says_down (int i)
  {
    const std::string log = balancer_->log ();
    if (GetParam () == Kind::HaProxy)
      return log.find (std::string ("hello_hosts/app") + std::to_string (i + 1) + " is DOWN") != std::string::npos;
    std::istringstream lines (log);
    for (std::string line; std::getline (lines, line);)
      if (line.find ("upstream server temporarily disabled") != std::string::npos
          && line.find ("\"fastcgi://" + net_.host (i).endpoint () + "\"") != std::string::npos)
        return true;
    return false;
  }

  Network net_;  // first made, last removed
  TempDir dir_;
  std::unique_ptr<Instance> hosts_[2];
  std::unique_ptr<WebServer> balancer_;
  std::string config_error_;  // what configuration () said of nginx's file
};

// The hosts stopped (SIGTERM, wait for the exit) and started again in
// turn, four times 2.5 s apart under 8 connections: while one is away the
// balancer sends its GETs to the other, and resends those that met a
// kept connection the stopping one closed.  The gap is longer than the
// time a failed host stays out (nginx's fail_timeout, 1 s), so the two
// are never out at once.
TEST_P (SeveralHosts, RestartedInTurnLoseNoGet)
{
  constexpr int kRestarts = 4;
  Load load (dir_, balancer_->port (), 12, "restarts");
  g_usleep (1000 * 1000);
  int restarts = 0, clean = 0;
  for (int r = 0; r < kRestarts; r++)
    {
      Instance &h = *hosts_[r % 2];
      if (Instance::clean (h.stop ()))
        clean++;
      if (!h.start ())
        break;
      restarts++;
      g_usleep (2500 * 1000);
    }
  Tally t = load.finish ();
  ASSERT_TRUE (t.ran) << t.output;
  print_figure (balancer_->name (), "hosts restarted in turn", t);
  EXPECT_EQ (restarts, kRestarts) << hosts_[0]->log () << hosts_[1]->log ();
  EXPECT_EQ (clean, kRestarts) << "a stop did not end in exit status 0";
  EXPECT_GT (t.requests, 500) << t.output;
  EXPECT_EQ (t.failed, 0) << t.output << "\n" << balancer_->log ();
  EXPECT_GT (t.answered[0], 0) << t.output;
  EXPECT_GT (t.answered[1], 0) << t.output;
}

// alpha's namespace drops everything under load.  The GETs that were on
// their way to it wait out the balancer's timeout and go to beta; once
// the health rule has taken alpha out (nginx: max_fails=1, its log's
// "temporarily disabled"; HAProxy: two failed checks, "is DOWN"), beta
// answers every GET.  Healed, alpha answers again beside beta.
TEST_P (SeveralHosts, PartitionedHostIsTakenOutAndComesBack)
{
  if (!net_.namespaced ())
    GTEST_SKIP () << "no partition without network namespaces: " << net_.not_namespaced ();
  std::string why;
  bool noticed = false;
  {
    Load cut (dir_, balancer_->port (), 8, "cut");
    g_usleep (500 * 1000);
    ASSERT_TRUE (net_.cut (0, &why)) << why;
    const gint64 cut_at = g_get_monotonic_time ();
    noticed = wait_until ([this] { return says_down (0); }, 7000, 50);
    const gint64 noticed_ms = (g_get_monotonic_time () - cut_at) / 1000;
    Tally t = cut.finish ();
    ASSERT_TRUE (t.ran) << t.output;
    print_figure (balancer_->name (), "alpha cut off under load (reported)", t);
    if (noticed)
      printf ("figure: %s took alpha out %" G_GINT64_FORMAT " ms after the cut\n", balancer_->name ().c_str (),
              noticed_ms);
  }
  ASSERT_TRUE (noticed) << balancer_->name () << " did not take alpha out:\n" << balancer_->log ();

  Load off (dir_, balancer_->port (), 3, "cut-off");
  Tally t = off.finish ();
  ASSERT_TRUE (t.ran) << t.output;
  print_figure (balancer_->name (), "alpha taken out", t);
  EXPECT_GT (t.requests, 100) << t.output;
  EXPECT_EQ (t.failed, 0) << t.output << "\n" << balancer_->log ();
  EXPECT_EQ (t.answered[0], 0) << t.output;
  EXPECT_EQ (t.answered[1], t.requests) << t.output;

  ASSERT_TRUE (net_.heal (0, &why)) << why;
  ASSERT_TRUE (answered_by_each (0)) << "alpha did not answer again once healed:\n" << balancer_->log ();
  Load healed (dir_, balancer_->port (), 3, "healed");
  t = healed.finish ();
  ASSERT_TRUE (t.ran) << t.output;
  print_figure (balancer_->name (), "healed", t);
  EXPECT_GT (t.requests, 100) << t.output;
  EXPECT_EQ (t.failed, 0) << t.output << "\n" << balancer_->log ();
  EXPECT_GT (t.answered[0], 0) << t.output;
  EXPECT_GT (t.answered[1], 0) << t.output;
}

INSTANTIATE_TEST_SUITE_P (Balancers, SeveralHosts, ::testing::Values (Kind::Nginx, Kind::HaProxy), kind_name);

// A peer at another address of this side, off a host's list (alpha lists
// one address, beta a network), is closed before a byte of answer and
// counted, and the host logs its address at debug level; the listed
// address is served as before.
TEST (AllowedClients, PeerOffTheListIsClosedAndCounted)
{
  ASSERT_EQ (access (whoami_program ().c_str (), X_OK), 0) << whoami_program ();
  Network net;
  ASSERT_TRUE (net.ok ()) << net.error ();
  if (!net.namespaced ())
    printf ("note: %s\n", net.not_namespaced ().c_str ());
  TempDir dir;
  for (int i = 0; i < 2; i++)
    {
      SCOPED_TRACE (kNames[i]);
      const HostPlace &h = net.host (i);
      auto host = make_host (net, i, dir, { "--status", "/status" }, { "G_MESSAGES_DEBUG=dovrik" });
      ASSERT_TRUE (host->start ()) << host->log ();

      auto refused = fcgitest::Connection::tcp (h.endpoint (), h.outsider, 5000);
      ASSERT_TRUE (refused.connected ()) << g_strerror (refused.connect_errno ());
      refused.send_request (fcgitest::cgi ("GET", "/"));
      fcgitest::Response r = refused.read_response ();
      EXPECT_TRUE (r.closed_silently ()) << "got " << r.bytes_received << " bytes: " << r.out;

      auto listed = fcgitest::Connection::tcp (h.endpoint (), h.balancer, 5000);
      ASSERT_TRUE (listed.connected ()) << g_strerror (listed.connect_errno ());
      listed.send_request (fcgitest::cgi ("GET", "/status"));
      r = listed.read_response ();
      EXPECT_EQ (r.status (), 200) << r.out;
      EXPECT_NE (r.body ().find ("refused-peers: 1\n"), std::string::npos) << r.body ();

      EXPECT_TRUE (wait_until ([&] { return host->log ().find (h.outsider) != std::string::npos; }, 5000))
        << "no line names " << h.outsider << ":\n" << host->log ();
      EXPECT_TRUE (Instance::clean (host->stop ()));
    }
}

}  // namespace
