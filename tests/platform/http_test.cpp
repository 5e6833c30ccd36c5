// http_test.cpp - HttpGet against loopback HTTP and HTTPS servers started here.
#include "platform/http.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../support/http_server.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "sandbox.h"

namespace {

using namespace std::chrono_literals;
using platform::HttpError;
using platform::HttpGet;
using platform::HttpRequest;
using testsupport::HttpAnswer;
using testsupport::HttpServer;

// Each test gets a fresh sandbox, and the servers write under its "server" folder; Get builds the
// request that every test starts from and then changes field by field.
class HttpTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE here stops the test before its body runs when the sandbox could not be made.
  void SetUp() override {
    // Loopback requests never go through a proxy of the machine's.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      unsetenv(name);
    }
    ASSERT_TRUE(sandbox.ok());
  }
  // Runs after every test, passed or failed, handing an empty path to SetHttpCaFileForTests so the
  // certificate trusted in the HTTPS test is not the setting the next test starts with.
  void TearDown() override { platform::SetHttpCaFileForTests(""); }

  // The only header set is User-Agent, which the first test checks arrives alone beside Host; the
  // 5 s connect and 10 s total limits keep a failing case short, and tests that need longer raise
  // totalTimeout themselves.
  HttpRequest Get(const std::string& url) {
    HttpRequest request;
    request.url = url;
    request.headers = {{"User-Agent", "Quorvane 2.13"}};
    request.connectTimeout = 5s;
    request.totalTimeout = 10s;
    return request;
  }

  platform_test::Sandbox sandbox;
};

TEST_F(HttpTest, AnswersCarryStatusAndBodyAndRequestsOnlyTheUserAgent) {
  HttpServer server(sandbox / "server");
  server.Route("/ok", {200, "GOOD CONNECTION"});
  server.Route("/gone", {404, "<html>no such page</html>"});

  platform::HttpResult ok = HttpGet(Get(server.Base() + "/ok"));
  EXPECT_EQ(ok.error, HttpError::None) << ok.errorText;
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "GOOD CONNECTION");

  platform::HttpResult gone = HttpGet(Get(server.Base() + "/gone"));
  EXPECT_EQ(gone.error, HttpError::None);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "<html>no such page</html>");

  // Nothing of the client's own beyond the User-Agent: Host is HTTP's.
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/ok");
  // The header list is exact and ordered, so any header the client adds by itself (Accept, for
  // one) fails this check.
  EXPECT_EQ(requests[0].headers,
            (std::vector<std::string>{"Host: 127.0.0.1:" + std::to_string(server.Port()), "User-Agent: Quorvane 2.13"}));
}

TEST_F(HttpTest, FailuresComeBackWithStatusZeroAndTheirKind) {
  HttpServer server(sandbox / "server");
  server.Route("/close", {200, "", "close"});
  server.Route("/big", {200, "0123456789", "answer", 200});
  server.Route("/redirect", {302, "moved"});

  struct Case {
    std::string name;
    std::string url;
    size_t maxBody;
    HttpError error;
    long announced;
  };
  // announcedStatus keeps the status line the server sent even when the result is a failure: the
  // over-cap case saw 200 before its body passed the cap, while a closed connection and a refused
  // scheme never got one, so both stay 0.
  const std::vector<Case> cases = {
      {"closed without an answer", server.Base() + "/close", 1024, HttpError::Other, 0},
      {"body over the cap", server.Base() + "/big", 1999, HttpError::TooLarge, 200},
      {"a scheme other than http and https", "ftp://127.0.0.1:" + std::to_string(server.Port()) + "/x", 1024,
       HttpError::BadUrl, 0},
      {"a file address", "file:///etc/passwd", 1024, HttpError::BadUrl, 0},
  };
  for (const Case& c : cases) {
    HttpRequest request = Get(c.url);
    request.maxBodyBytes = c.maxBody;
    platform::HttpResult result = HttpGet(request);
    EXPECT_EQ(result.status, 0) << c.name;
    EXPECT_EQ(result.body, "") << c.name;
    EXPECT_EQ(result.error, c.error) << c.name << ": " << result.errorText;
    EXPECT_EQ(result.announcedStatus, c.announced) << c.name;
  }

  // A body exactly at the cap is taken; a redirect is an answer, not followed.
  HttpRequest atCap = Get(server.Base() + "/big");
  // The /big body is 2000 bytes: a cap of 1999 is one short and gives TooLarge, while 2000 takes
  // the whole body.
  atCap.maxBodyBytes = 2000;
  EXPECT_EQ(HttpGet(atCap).body.size(), 2000u);
  EXPECT_EQ(HttpGet(Get(server.Base() + "/redirect")).status, 302);

  // A refused connection.
  const std::string base = server.Base();
  // The address is read while the server still runs; after Stop nothing listens on that port, so
  // the connect itself fails.
  server.Stop();
  platform::HttpResult refused = HttpGet(Get(base + "/ok"));
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.error, HttpError::Connect) << refused.errorText;
}

TEST_F(HttpTest, ServersThatNeverAnswerOrStallEndWithinTheBounds) {
  HttpServer server(sandbox / "server");
  server.Route("/hang", {200, "", "hang"});
  server.Route("/trickle", {200, "", "trickle"});

  HttpRequest hang = Get(server.Base() + "/hang");
  // The 1900 ms floor shows the request waited for its 2 s limit rather than failing early, with
  // 100 ms of slack for timer rounding.
  hang.totalTimeout = 2s;
  auto started = std::chrono::steady_clock::now();
  platform::HttpResult hung = HttpGet(hang);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(hung.status, 0);
  EXPECT_EQ(hung.error, HttpError::Timeout) << hung.errorText;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 20s);

  HttpRequest trickle = Get(server.Base() + "/trickle");
  trickle.totalTimeout = 60s;
  // The total limit of 60 s is far above the 30 s bound checked below, so only the 2 s stall limit
  // can end this request in time.
  trickle.stallTimeout = 2s;
  started = std::chrono::steady_clock::now();
  platform::HttpResult stalled = HttpGet(trickle);
  took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(stalled.status, 0);
  EXPECT_EQ(stalled.error, HttpError::Timeout) << stalled.errorText;
  EXPECT_LT(took, 30s);

  // A request cancelled from outside ends at once.
  HttpRequest cancelled = Get(server.Base() + "/hang");
  cancelled.totalTimeout = 60s;
  // The callback answers true from the start, so the request ends well before its 60 s limit.
  cancelled.cancelled = [] { return true; };
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(HttpGet(cancelled).error, HttpError::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// The whole request's limit holds on the process clock too, so a test (or a
// clock that jumps) ends a request that never gets an answer without waiting
// for it in real time.
TEST_F(HttpTest, TheTotalLimitIsReadOnTheProcessClock) {
  HttpServer server(sandbox / "server");
  server.Route("/hang", {200, "", "hang"});
  platform::ManualClock clock;
  platform::SetClock(&clock);
  // If the clock's jump does not end the request, setting abandon lets the cancel callback end it,
  // so join below still returns and the test fails on its checks instead of hanging.
  std::atomic<bool> abandon{false};  // ends the request when the limit does not
  HttpRequest hang = Get(server.Base() + "/hang");
  hang.totalTimeout = std::chrono::hours(1);
  hang.cancelled = [&abandon] { return abandon.load(); };
  platform::HttpResult result;
  std::atomic<bool> done{false};
  std::thread request([&] {
    result = HttpGet(hang);
    done = true;
  });
  // The clock is advanced only after the server has the request, so the jump lands while the
  // request waits for an answer, not before it starts.
  EXPECT_TRUE(testsupport::WaitFor([&] { return !server.Requests().empty(); })) << "the request never came";
  // Two hours is past the one-hour limit; real time barely moves, so only the process clock can
  // end the request here.
  clock.Advance(std::chrono::hours(2));
  EXPECT_TRUE(testsupport::WaitFor([&] { return done.load(); })) << "the request outlived its limit";
  abandon = true;
  request.join();
  // The process clock is put back only after join, once the request thread no longer reads it.
  platform::SetClock(nullptr);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.error, HttpError::Timeout) << result.errorText;
  // The text gives the limit in whole seconds: one hour is 3600.
  EXPECT_EQ(result.errorText, "the request did not end within 3600 seconds");
}

TEST_F(HttpTest, HttpsChecksTheCertificate) {
  auto [cert, key] = testsupport::MakeTestCertificate(sandbox.Folder("tls"));
  HttpServer server(sandbox / "server", cert, key);
  server.Route("/ok", {200, "GOOD CONNECTION"});

  // Not trusted: refused, no body.
  platform::HttpResult untrusted = HttpGet(Get(server.Base(true) + "/ok"));
  EXPECT_EQ(untrusted.status, 0);
  EXPECT_EQ(untrusted.error, HttpError::Tls) << untrusted.errorText;

  // Trusting the test certificate as the CA file turns the same request from a TLS failure into a
  // 200.
  platform::SetHttpCaFileForTests(cert.string());
  platform::HttpResult trusted = HttpGet(Get(server.Base(true) + "/ok"));
  EXPECT_EQ(trusted.error, HttpError::None) << trusted.errorText;
  EXPECT_EQ(trusted.status, 200);
  EXPECT_EQ(trusted.body, "GOOD CONNECTION");

  // The certificate names 127.0.0.1, not "localhost": the host name is checked.
  platform::HttpResult wrongName = HttpGet(Get("https://localhost:" + std::to_string(server.Port()) + "/ok"));
  EXPECT_EQ(wrongName.status, 0);
  // Only some error is required, not HttpError::Tls in particular.
  EXPECT_NE(wrongName.error, HttpError::None);
}

TEST_F(HttpTest, ASettingLibcurlRefusesEndsTheRequestBeforeItIsSent) {
  HttpServer server(sandbox / "server");
  server.Route("/ok", {200, "GOOD CONNECTION"});
  struct Case {
    const char* name;
    void (*change)(HttpRequest&);
    const char* option;
  };
  // Each change makes libcurl reject one option while the request is set up; errorText must start
  // with "libcurl refused " followed by that option's name.
  const Case cases[] = {
      {"an address over libcurl's 8 MB", [](HttpRequest& r) { r.url += "?" + std::string(8'000'001, 'a'); },
       "CURLOPT_URL"},
      {"a body limit beyond libcurl's range", [](HttpRequest& r) { r.maxBodyBytes = SIZE_MAX; },
       "CURLOPT_MAXFILESIZE_LARGE"},
  };
  for (const Case& c : cases) {
    HttpRequest request = Get(server.Base() + "/ok");
    c.change(request);
    const platform::HttpResult result = HttpGet(request);
    EXPECT_EQ(result.status, 0) << c.name;
    EXPECT_EQ(result.error, HttpError::Other) << c.name;
    EXPECT_EQ(result.errorText.rfind(std::string("libcurl refused ") + c.option + ": ", 0), 0u)
        << c.name << ": " << result.errorText;
  }
  // An empty request list shows each refusal came before anything reached the server.
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HeaderSafeTest, DropsControlCharactersAndCutsAtACharacterBoundary) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  // A cut is by bytes, but it never splits a character: "ab" followed by the two bytes of "é" cut
  // at 3 would end inside "é", so it drops back to "ab", while a cut at 4 keeps all of it.
  const std::vector<Case> cases = {
      {"2.14", 64, "2.14"},
      {"2.14\r\nBcc: victim@example.test", 64, "2.14Bcc: victim@example.test"},
      {"a\tb\x01" "c\x7f" "d\n", 64, "abcd"},
      {"abcdef", 3, "abc"},
      {"ab\xc3\xa9" "cd", 3, "ab"},  // the cut would split "é"
      {"ab\xc3\xa9" "cd", 4, "ab\xc3\xa9"},
      {"", 5, ""},
      // Valid UTF-8 only: each byte outside a well-formed sequence becomes U+FFFD.
      {"a\xff" "b", 64, "a" + r + "b"},
      {"a\x80" "b\xc3", 64, "a" + r + "b" + r},                   // a stray continuation, a cut sequence
      {"\xc0\xaf\xe0\x80\xaf", 64, r + r + r + r + r},             // overlong forms
      {"\xed\xa0\x80\xf4\x90\x80\x80", 64, r + r + r + r + r + r + r},  // a surrogate, above U+10FFFF
      {"\xf0\x9f\x98\x80\xe2\x82\xac", 64, "\xf0\x9f\x98\x80\xe2\x82\xac"},  // kept
      // C1 controls and the Unicode line and paragraph separators go too.
      {"a\xc2\x85" "b\xc2\x9f" "c\xe2\x80\xa8" "d\xe2\x80\xa9" "e\xc2\xa0" "f", 64, "abcde\xc2\xa0" "f"},
      {"\xff\xff", 4, r},  // never cut inside a replacement
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::HeaderSafe(c.in, c.max), c.want) << c.in;
    // Every expected output must itself be valid UTF-8 that ValidUtf8 returns unchanged, so
    // HeaderSafe's results hold up if they are cleaned again.
    EXPECT_EQ(platform::ValidUtf8(c.want), c.want) << c.in;
  }
}

}  // namespace
