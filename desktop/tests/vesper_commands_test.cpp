// The daemon commands and the health check against a scripted loopback
// server: wire format, every error text, task-id encoding, time-outs.
#include <chrono>
#include <mutex>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvantis/vesper/commands.h"
#include "korvantis/vesper/health.h"
#include "captured_log.h"
#include "korvantis/vesper/log.h"
#include "stub_http_server.h"

using namespace korvantis::vesper;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vesper_testing::StubHttpServer;
using vesper_testing::StubRequest;
using vesper_testing::StubResponse;

namespace {

// Builds a scripted answer. An empty reason is replaced by the usual phrase for the status, and
// only a body starting with "{" is labelled as JSON, so "[1]" or an HTML page goes out without a
// Content-Type.
StubResponse answer(int status, std::string body, std::string reason = "") {
  StubResponse r;
  r.status = status;
  r.reason = reason.empty() ? vesper_testing::reason_for(status) : reason;
  r.body = std::move(body);
  if (!r.body.empty() && r.body[0] == '{') r.headers.push_back({"Content-Type", "application/json"});
  return r;
}

// The record carries the stub's own port, so commands given it reach that server, and the fixed
// token is what the Authorization check expects.
VesperState record_for(const StubHttpServer& server) { return VesperState::make("tok-123", std::nullopt, server.port()); }

}  // namespace

TEST(VesperCommands, WithoutARecordEveryCommandFailsAndSendsNothing) {
  StubHttpServer server([](const StubRequest&) { return answer(200, "{}"); });
  // The commands take an optional record; an empty one has to end in the same error text for all
  // five calls.
  std::optional<VesperState> none;
  std::vector<JsonResult> results;
  results.push_back(get_vesper_status(none));
  results.push_back(inspect_media_url(none, "https://x/y", std::nullopt));
  results.push_back(start_local_download(none, {"https://x/y", {}, {}, {}}));
  results.push_back(get_local_task_status(none, "t"));
  results.push_back(cancel_local_download(none, "t"));
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Vesper daemon is not running");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(VesperCommands, RequestsCarryTokenMethodPathAndSortedCompactBodies) {
  StubHttpServer server([](const StubRequest&) { return answer(200, R"({"ok":true})"); });
  VesperState state = record_for(server);

  struct Case {
    const char* name;
    // The call is stored and run later, inside the loop, so that the request at index i belongs to
    // case i.
    std::function<JsonResult()> call;
    // Bodies are compared as text, so key order and the absence of spaces matter. A missing
    // platform becomes "auto", but an empty one is sent as it is; a limit of 0 is dropped just
    // like a missing one. Missing and null options both become {}.
    std::string method, target, body;
  };
  std::vector<Case> cases = {
      {"download, value only", [&] { return start_local_download(state, {"https://v/1", {}, {}, {}}); }, "POST",
       "/api/download", R"({"mode":"auto","platform":"auto","quality":"best","value":"https://v/1"})"},
      {"download, limit 5 first", [&] { return start_local_download(state, {"v", "yt", "720p", 5u}); }, "POST",
       "/api/download", R"({"limit":5,"mode":"auto","platform":"yt","quality":"720p","value":"v"})"},
      {"download, limit 0 left out, empty platform kept",
       [&] { return start_local_download(state, {"v", std::string(), {}, 0u}); }, "POST", "/api/download",
       R"({"mode":"auto","platform":"","quality":"best","value":"v"})"},
      {"inspect, no options", [&] { return inspect_media_url(state, "https://v/2", std::nullopt); }, "POST",
       "/api/inspect", R"({"options":{},"url":"https://v/2"})"},
      {"inspect, null options", [&] { return inspect_media_url(state, "u", Json(nullptr)); }, "POST", "/api/inspect",
       R"({"options":{},"url":"u"})"},
      {"inspect, options sorted at depth",
       [&] { return inspect_media_url(state, "u", Json::parse(R"({"b":1,"a":{"d":1,"c":[{"z":1,"y":2}]}})")); },
       "POST", "/api/inspect", R"({"options":{"a":{"c":[{"y":2,"z":1}],"d":1},"b":1},"url":"u"})"},
      {"task status", [&] { return get_local_task_status(state, "abc123"); }, "GET", "/api/tasks/abc123", ""},
      {"cancel", [&] { return cancel_local_download(state, "abc123"); }, "DELETE", "/api/tasks/abc123", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    JsonResult r = cases[i].call();
    ASSERT_TRUE(r) << r.error();
    auto reqs = server.requests();
    // The server keeps the requests of earlier cases, so a count of i + 1 shows that this call
    // sent exactly one request, without a repeat.
    ASSERT_EQ(reqs.size(), i + 1);
    const StubRequest& req = reqs.back();
    EXPECT_EQ(req.method, cases[i].method);
    EXPECT_EQ(req.target, cases[i].target);
    EXPECT_EQ(req.body, cases[i].body);
    // The stub stores header names in lower case. A missing header makes at() throw, which also
    // fails the test.
    EXPECT_EQ(req.headers.at("authorization"), "Bearer tok-123");
    if (!cases[i].body.empty()) {
      EXPECT_EQ(req.headers.at("content-type"), "application/json");
    }
  }
}

// The commands read answers in different orders. Inspect and download parse the body first, so an
// HTML page with status 500 is a parse failure, not a refusal. Status and cancel look at the code
// first, and a successful cancel yields null without parsing its body.
TEST(VesperCommands, AnswersAndErrorTexts) {
  struct Case {
    const char* name;
    StubResponse response;
    std::function<JsonResult(const VesperState&)> call;
    std::optional<std::string> value;  // expected success value, compact
    // Inspect takes its text from "message" and download from "error", each with a fixed fallback
    // when that key is absent. An empty "error" is passed on as an empty text. For status and
    // cancel the phrase comes from the code itself, so 599 gives "<unknown status code>" although
    // the server sent "Odd".
    std::string error;                 // expected error text, or its start when ending in "*"
  };
  auto inspect = [](const VesperState& s) { return inspect_media_url(s, "u", std::nullopt); };
  auto download = [](const VesperState& s) { return start_local_download(s, {"v", {}, {}, {}}); };
  auto status = [](const VesperState& s) { return get_local_task_status(s, "t"); };
  auto cancel = [](const VesperState& s) { return cancel_local_download(s, "t"); };
  std::vector<Case> cases = {
      {"inspect 2xx handed back", answer(201, R"({"title":"x"})"), inspect, R"({"title":"x"})", ""},
      {"inspect refused with message", answer(400, R"({"message":"No media here"})"), inspect, {}, "No media here"},
      {"inspect refused with only error", answer(400, R"({"error":"nope"})"), inspect, {}, "Failed to inspect URL"},
      {"inspect refused, message not a text", answer(400, R"({"message":5})"), inspect, {}, "Failed to inspect URL"},
      {"inspect HTML page", answer(500, "<html>oops</html>"), inspect, {}, "Failed to parse JSON: *"},
      {"inspect 200 empty body", answer(200, ""), inspect, {}, "Failed to parse JSON: *"},
      {"download 2xx handed back", answer(200, R"({"task_id":"a1"})"), download, R"({"task_id":"a1"})", ""},
      {"download refused, empty error", answer(422, R"({"error":""})"), download, {}, ""},
      {"download refused, only message", answer(422, R"({"message":"m"})"), download, {}, "Failed to start download"},
      {"download refused, array body", answer(422, "[1]"), download, {}, "Failed to start download"},
      {"download not JSON", answer(200, "task a1"), download, {}, "Failed to parse JSON: *"},
      {"status 2xx handed back", answer(200, R"({"status":"downloading"})"), status, R"({"status":"downloading"})",
       ""},
      {"status 404", answer(404, R"({"error":"Task not found"})"), status, {}, "Task status HTTP 404 Not Found"},
      {"status unknown code", answer(599, "{}", "Odd"), status, {}, "Task status HTTP 599 <unknown status code>"},
      {"status body not JSON", answer(200, "nope"), status, {}, "Failed to parse task JSON: *"},
      {"cancel 204 no body", answer(204, ""), cancel, "null", ""},
      {"cancel 200 body ignored", answer(200, "not json"), cancel, "null", ""},
      {"cancel 404", answer(404, "{}"), cancel, {}, "Cancel task HTTP 404 Not Found"},
      {"cancel 500", answer(500, "{}"), cancel, {}, "Cancel task HTTP 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case keeps one scripted answer from reaching another case.
    StubHttpServer server([&](const StubRequest&) { return c.response; });
    JsonResult r = c.call(record_for(server));
    if (c.value) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r.value().dump(), *c.value);
    } else if (!c.error.empty() && c.error.back() == '*') {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error(), StartsWith(c.error.substr(0, c.error.size() - 1)));
      // c.error still includes the "*", so at least two characters must follow the prefix: "Failed
      // to parse JSON: *" has 23 characters and the error needs 24 or more.
      EXPECT_GT(r.error().size(), c.error.size()) << "the decode failure is described";
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(VesperCommands, TransportFailuresUseEachCommandsPrefix) {
  uint16_t closed_port;
  {
    // The inner scope destroys this server after its port is read, which leaves a port number on
    // which it no longer listens.
    StubHttpServer gone([](const StubRequest&) { return answer(200, "{}"); });
    closed_port = gone.port();
  }
  VesperState state = VesperState::make("t", std::nullopt, closed_port);
  struct Case {
    JsonResult result;
    std::string prefix;
  };
  // The four calls run while this list is built, so each entry already holds its finished result.
  std::vector<Case> cases = {
      {inspect_media_url(state, "u", std::nullopt), "Inspection request failed: "},
      {start_local_download(state, {"v", {}, {}, {}}), "Download request failed: "},
      {get_local_task_status(state, "t"), "Task poll failed: "},
      {cancel_local_download(state, "t"), "Cancel request failed: "},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result);
    EXPECT_THAT(c.result.error(), StartsWith(c.prefix));
    // Leaving out the first letter lets the check match both "Connect" and "connect".
    EXPECT_THAT(c.result.error(), HasSubstr("onnect")) << "names the connection failure";
  }
}

TEST(VesperCommands, TimeOutCoversTheWholeExchange) {
  StubHttpServer server([](const StubRequest&) {
    StubResponse r;
    // The stub never answers, so only the caller's own limits can end this exchange.
    r.silent = true;
    return r;
  });
  CallTimeouts short_limits{300ms, 300ms, 300ms, 300ms};
  auto started = std::chrono::steady_clock::now();
  JsonResult r = inspect_media_url(record_for(server), "u", std::nullopt, short_limits);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("Inspection request failed: Timeout was reached"));
  // The bound is far above the 300 ms limit, so a slow machine still passes while a call that
  // ignores its limits does not.
  EXPECT_LT(took, 5s);
  server.stop();
}

// Letters, digits and "-_.~" stay as they are and other bytes become %XX, so "é" turns into its
// two UTF-8 bytes, %C3%A9. An id that is just "." or ".." has its dots encoded too, because URL
// handling would otherwise fold it away. In "../download" the encoded slash already keeps the id
// in one segment, and its dots remain. Encoded CR and LF cannot end the request line.
TEST(VesperCommands, TaskIdsStayOneEncodedPathSegment) {
  StubHttpServer server([](const StubRequest&) { return answer(200, "{}"); });
  VesperState state = record_for(server);
  struct Case {
    std::string id, target;
  };
  std::vector<Case> cases = {
      {"plain-id_1.2~x", "/api/tasks/plain-id_1.2~x"},
      {"..", "/api/tasks/%2E%2E"},
      {".", "/api/tasks/%2E"},
      {"../download", "/api/tasks/..%2Fdownload"},
      {"a/b", "/api/tasks/a%2Fb"},
      {"x?y=1#z", "/api/tasks/x%3Fy%3D1%23z"},
      {"sp ace%\r\nHost: evil", "/api/tasks/sp%20ace%25%0D%0AHost%3A%20evil"},
      {"é", "/api/tasks/%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(task_path(c.id), c.target);
    ASSERT_TRUE(get_local_task_status(state, c.id));
    ASSERT_TRUE(cancel_local_download(state, c.id));
    auto reqs = server.requests();
    // Each round sends the status request and then the cancel, so they are the last two entries in
    // the list.
    EXPECT_EQ(reqs[reqs.size() - 2].target, c.target) << "sent exactly, without dot-segment folding";
    EXPECT_EQ(reqs.back().target, c.target);
  }
}

TEST(VesperStatus, ReportsReadyFlagAndPort) {
  // No server runs here: both the port and the flag come from the record alone.
  VesperState state = VesperState::make("t", std::nullopt, 52134);
  EXPECT_EQ(get_vesper_status(state).value().dump(), R"({"is_running":false,"port":52134})");
  // The lock is held by a temporary that ends with this statement, so the next command can take it
  // again.
  state.inner->lock().value()->ready = true;
  EXPECT_EQ(get_vesper_status(state).value().dump(), R"({"is_running":true,"port":52134})");
}

TEST(VesperHealthCheck, BecomesReadyOnTheFirst2xxWithoutAuthorization) {
  auto started = std::chrono::steady_clock::now();
  StubHttpServer server([&](const StubRequest&) {
    // The server answers 503 for the first 400 ms after started and 200 afterwards, which forces
    // several probes before success.
    return std::chrono::steady_clock::now() - started < 400ms ? answer(503, "") : answer(200, "{}");
  });
  VesperState state = record_for(server);
  // The capture has to exist before the check starts, or the line it logs would be missed.
  CapturedLog log;
  vesper_health_check(state, server.port(), {500ms, 50ms, 5000ms});
  // The check returns only once it is finished, so the flag can be read straight away.
  EXPECT_TRUE(state.inner->lock().value()->ready);
  auto lines = log.lines();
  // Failed probes are not logged; only the final outcome is.
  ASSERT_EQ(lines.size(), 1u);
  // The pattern wants a time below one second with two decimals, so success has to follow soon
  // after the 400 ms of refusals.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("^\\[Vesper\\] Daemon ready and healthy on port " +
                                                    std::to_string(server.port()) + " in 0\\.[0-9]{2}s!$")))
      << lines[0];
  auto reqs = server.requests();
  ASSERT_GE(reqs.size(), 2u) << "503 answers are retried";
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/api/health");
    EXPECT_EQ(r.headers.count("authorization"), 0u);
  }
}

TEST(VesperHealthCheck, WhichStatusesCountAsHealthy) {
  struct Case {
    int status;
    bool healthy;
  };
  // The cases 299 and 300 sit on either side of the upper limit of the healthy range.
  for (const auto& c : std::vector<Case>{{204, true}, {299, true}, {300, false}, {503, false}}) {
    SCOPED_TRACE(c.status);
    StubHttpServer server([&](const StubRequest&) { return answer(c.status, "", "X"); });
    VesperState state = record_for(server);
    CapturedLog log;
    // An unhealthy status uses up the whole 400 ms deadline, since the check keeps trying until
    // then.
    vesper_health_check(state, server.port(), {300ms, 50ms, 400ms});
    EXPECT_EQ(state.inner->lock().value()->ready, c.healthy);
    ASSERT_EQ(log.lines().size(), 1u);
    // Both outcomes log a single line, so its start tells success from the warning.
    EXPECT_EQ(log.lines()[0].find("[Vesper] Daemon ready") == 0, c.healthy);
  }
}

TEST(VesperHealthCheck, ADaemonThatNeverAnswersGetsOneWarningAfterTheDeadline) {
  StubHttpServer server([](const StubRequest&) {
    StubResponse r;
    r.silent = true;
    return r;
  });
  VesperState state = record_for(server);
  CapturedLog log;
  auto started = std::chrono::steady_clock::now();
  vesper_health_check(state, server.port(), {200ms, 50ms, 800ms});
  auto took = std::chrono::steady_clock::now() - started;
  // The text is compared whole and is the same for the short limits passed here.
  EXPECT_THAT(log.lines(), ElementsAre("[Vesper] Warning: Daemon did not respond to health check within 10s."));
  EXPECT_FALSE(state.inner->lock().value()->ready);
  // The third limit, 800 ms, is the overall deadline: the check may not give up earlier, even
  // though each probe ends sooner.
  EXPECT_GE(took, 800ms);
  EXPECT_LT(took, 3s) << "each probe is abandoned after its own limit";
  server.stop();
}
