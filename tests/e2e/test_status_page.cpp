/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The example's status page behind nginx, kept private as docs/errors.md shows:
// `allow 127.0.0.1; deny all;` on its location.  A client from 127.0.0.1
// gets it, never cached; one from 127.0.0.2 (another loopback address,
// which the client binds to) gets nginx's 403 and reaches nothing, nor
// does "//dovrik-status" get it, whether nginx merges slashes or not.  The
// counters it shows match what curl and wrk sent.
#include "deploy.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace e2e;

namespace {

constexpr char kStatusPath[] = "/dovrik-status";

std::string
status_conf (const std::string &sock, int port, bool merge_slashes = true)
{
  std::ostringstream c;
  c << "  upstream hello {\n"
    << "    server unix:" << sock << " max_fails=0;\n"
    << "    keepalive 8;\n"
    << "  }\n"
    << "  server {\n"
    << "    listen 127.0.0.1:" << port << ";\n"
    << (merge_slashes ? "" : "    merge_slashes off;\n")
    << "    location = " << kStatusPath << " {\n"
    << "      allow 127.0.0.1;\n"
    << "      deny all;\n"
    << "      fastcgi_pass hello;\n"
    << "      fastcgi_keep_conn on;\n"
    << fastcgi_params ()
    << "    }\n"
    << "    location / {\n"
    << "      fastcgi_pass hello;\n"
    << "      fastcgi_keep_conn on;\n"
    << fastcgi_params ()
    << "    }\n"
    << "  }\n";
  return c.str ();
}

struct Fetched {
  int status = 0;
  std::string headers;  // as curl wrote them
  std::string body;
  std::string error;
};

// One GET with curl from the given local address; the path goes as
// written ("//x" stays "//x").
Fetched
curl_get (const TempDir &dir, const std::string &from, const std::string &url)
{
  const std::string headers = dir / "headers.txt";
  Ran r = run ({ "curl", "--silent", "--show-error", "--max-time", "20", "--path-as-is", "--interface", from,
                 "--dump-header", headers, "--write-out", "\n%{http_code}", url });
  Fetched f;
  if (r.exit_code != 0)
    {
      f.error = "curl exited " + std::to_string (r.exit_code) + ": " + r.err;
      return f;
    }
  std::size_t nl = r.out.rfind ('\n');
  f.status = std::atoi (r.out.c_str () + nl + 1);
  f.body = r.out.substr (0, nl);
  f.headers = read_file (headers);
  return f;
}

// The "name: value" lines of the text page.
std::map<std::string, long long>
parse_page (const std::string &body)
{
  std::map<std::string, long long> values;
  std::istringstream lines (body);
  for (std::string line; std::getline (lines, line);)
    {
      std::size_t colon = line.rfind (": ");
      if (colon != std::string::npos)
        values[line.substr (0, colon)] = std::atoll (line.c_str () + colon + 2);
    }
  return values;
}

class StatusPage : public ::testing::Test {
 protected:
  virtual bool merge_slashes () const { return true; }
  void SetUp () override
  {
    ASSERT_EQ (access ("/usr/bin/curl", X_OK), 0) << "curl is not installed (scripts/test installs it)";
    const std::string program = build_root () + "/examples/hello";
    sock_ = dir_ / "run/hello.sock";
    hello_ = std::make_unique<Instance> (
        std::vector<std::string> { program, "--socket", sock_, "--threads", "4", "--status", kStatusPath }, -1,
        dir_ / "hello.log");
    ASSERT_TRUE (hello_->start ()) << hello_->log ();
    nginx_ = std::make_unique<ConfiguredNginx> (
        [this] (int port) { return status_conf (sock_, port, merge_slashes ()); });
    ASSERT_TRUE (nginx_->start ()) << nginx_->error ();
    base_ = "http://127.0.0.1:" + std::to_string (nginx_->port ());
  }
  void TearDown () override
  {
    if (nginx_)
      nginx_->stop ();
    if (hello_)
      {
        EXPECT_TRUE (Instance::clean (hello_->stop ())) << hello_->log ();
      }
  }

  std::map<std::string, long long> status ()
  {
    Fetched f = curl_get (dir_, "127.0.0.1", base_ + kStatusPath);
    EXPECT_EQ (f.status, 200) << f.error << f.body;
    return parse_page (f.body);
  }

  TempDir dir_;
  std::string sock_;
  std::string base_;
  std::unique_ptr<Instance> hello_;
  std::unique_ptr<ConfiguredNginx> nginx_;
};

TEST_F (StatusPage, OnlyTheAllowedAddressGetsIt)
{
  Fetched text = curl_get (dir_, "127.0.0.1", base_ + kStatusPath);
  ASSERT_EQ (text.status, 200) << text.error << text.body;
  EXPECT_NE (text.headers.find ("Cache-Control: no-cache, no-store, must-revalidate\r\n"), std::string::npos)
      << text.headers;
  EXPECT_NE (text.headers.find ("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << text.headers;
  auto first = parse_page (text.body);
  EXPECT_EQ (first.count ("requests-answered"), 1u) << text.body;
  EXPECT_EQ (first.count ("limit queued-requests"), 1u) << text.body;

  Fetched json = curl_get (dir_, "127.0.0.1", base_ + kStatusPath + "?json");
  ASSERT_EQ (json.status, 200) << json.error << json.body;
  EXPECT_NE (json.headers.find ("Content-Type: application/json\r\n"), std::string::npos) << json.headers;
  EXPECT_NE (json.headers.find ("Cache-Control: no-cache, no-store, must-revalidate\r\n"), std::string::npos);
  EXPECT_EQ (json.body.rfind ("{\"uptime-seconds\": ", 0), 0u) << json.body;

  // From another address: nginx answers 403 itself, and nothing reaches
  // the service (only the status fetches around it are counted).
  auto before = status ();
  for (const char *path : { kStatusPath, "/dovrik-status?json" })
    {
      Fetched denied = curl_get (dir_, "127.0.0.2", base_ + path);
      EXPECT_EQ (denied.status, 403) << denied.error << denied.body;
      EXPECT_EQ (denied.body.find ("uptime-seconds"), std::string::npos) << denied.body;
    }
  // The rest is not private, and nginx did see the other address.
  Fetched other = curl_get (dir_, "127.0.0.2", base_ + "/env");
  EXPECT_EQ (other.status, 200) << other.error;
  EXPECT_NE (other.body.find ("REMOTE_ADDR=127.0.0.2\n"), std::string::npos) << other.body;
  auto after = status ();
  EXPECT_EQ (after["requests-answered"], before["requests-answered"] + 2) << "the status fetch and /env";
  for (const char *refused : { "refused-unknown-path", "refused-bad-request", "refused-by-callback" })
    EXPECT_EQ (after[refused], before[refused]) << refused;
}

// The exact location is what keeps the page private, so a doubled slash
// must not get around it: with nginx merging slashes (its default)
// "//dovrik-status" meets the same location and its 403; with
// `merge_slashes off` it falls to the general location and reaches the
// service as "//dovrik-status", which the service does not answer with
// the page.  Either way only 127.0.0.1 at the exact path gets it.
class StatusPageSlashes : public StatusPage, public ::testing::WithParamInterface<bool> {
 protected:
  bool merge_slashes () const override { return GetParam (); }
};

TEST_P (StatusPageSlashes, ADoubledSlashDoesNotGetAroundTheLocation)
{
  for (const char *path : { "//dovrik-status", "//dovrik-status?json", "//dovrik-status?openmetrics" })
    {
      SCOPED_TRACE (path);
      Fetched f = curl_get (dir_, "127.0.0.2", base_ + path);
      ASSERT_EQ (f.error, "");
      EXPECT_NE (f.status, 200) << f.body;
      if (merge_slashes ())
        {
          EXPECT_EQ (f.status, 403) << f.body;
        }
      EXPECT_EQ (f.body.find ("uptime-seconds"), std::string::npos) << f.body;
      EXPECT_EQ (f.body.find ("dovrik_"), std::string::npos) << f.body;
    }
  Fetched page = curl_get (dir_, "127.0.0.1", base_ + kStatusPath + "?openmetrics");
  ASSERT_EQ (page.status, 200) << page.error << page.body;
  EXPECT_NE (page.headers.find ("Content-Type: application/openmetrics-text; version=1.0.0; charset=utf-8\r\n"),
             std::string::npos)
      << page.headers;
  EXPECT_NE (page.body.find ("\n# EOF\n"), std::string::npos) << page.body;
  EXPECT_NE (page.body.find ("dovrik_instance_info{pid=\"" + std::to_string (hello_->pid ())), std::string::npos)
      << page.body;
}

INSTANTIATE_TEST_SUITE_P (MergeSlashes, StatusPageSlashes, ::testing::Values (true, false),
                          [] (const ::testing::TestParamInfo<bool> &row) {
                            return std::string (row.param ? "on" : "off");
                          });

// N GETs from curl, one unknown path, then wrk for two seconds: the
// counters move by what was sent.
TEST_F (StatusPage, CountersMatchWhatWasSent)
{
  constexpr int kGets = 50;
  auto before = status ();
  // One curl for all of them: one connection to nginx, one --output for
  // each URL.
  std::vector<std::string> argv = { "curl", "--silent", "--show-error", "--max-time", "60", "--write-out",
                                    "%{http_code}\n" };
  for (int i = 0; i <= kGets; i++)
    {
      argv.insert (argv.end (), { "--output", "/dev/null" });
      argv.push_back (base_ + (i < kGets ? "/hello?name=n" + std::to_string (i) : std::string ("/nowhere")));
    }
  Ran r = run (argv);
  ASSERT_EQ (r.exit_code, 0) << r.err;
  std::string want;
  for (int i = 0; i < kGets; i++)
    want += "200\n";
  EXPECT_EQ (r.out, want + "400\n");

  auto after = status ();
  // The status fetch before is answered after it was rendered, so it
  // shows here too.
  EXPECT_EQ (after["requests-answered"], before["requests-answered"] + kGets + 1);
  EXPECT_EQ (after["refused-unknown-path"], before["refused-unknown-path"] + 1);
  EXPECT_EQ (after["refused-bad-request"], before["refused-bad-request"]);
  EXPECT_EQ (after["dropped-queue-full"], 0);
  EXPECT_EQ (after["running"], 1) << "its own request";
  EXPECT_EQ (after["callbacks-running"], 1);
  EXPECT_EQ (after["queued"], 0);
  EXPECT_LE (after["idle-kept"], 8) << "nginx keeps at most its keepalive pool";
  EXPECT_LE (after["connections-accepted"], after["requests-answered"] + after["refused-unknown-path"])
      << "kept connections carry several requests each";

  ASSERT_EQ (access (kWrk, X_OK), 0) << "wrk is not installed (scripts/test installs it)";
  const std::string page = "<!DOCTYPE html>\n<html><body><h1>Hello, wrk!</h1></body></html>\n";
  Wrk wrk (dir_, wrk_script ("GET", "", page), 4, 2, base_ + "/hello?name=wrk");
  ASSERT_TRUE (wrk.finish ()) << wrk.output;
  EXPECT_EQ (wrk.n["ok"], wrk.n["requests"]) << wrk.output;
  EXPECT_EQ (wrk.socket_errors (), 0) << wrk.output;
  auto last = status ();
  // wrk counts what it got back; the service may have answered a few more
  // that wrk stopped waiting for at the end.
  EXPECT_GE (last["requests-answered"] - after["requests-answered"] - 1, wrk.n["requests"]);
  EXPECT_GT (wrk.n["requests"], 100) << wrk.output;
  printf ("figure: wrk sent %ld GETs in 2 s; requests-answered went up by %lld\n", wrk.n["requests"],
          last["requests-answered"] - after["requests-answered"] - 1);
}

}  // namespace
