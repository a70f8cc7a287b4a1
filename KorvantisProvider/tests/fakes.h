#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>

#include "appgroup/group_stores.h"
#include "handover.h"
#include "http_transport.h"
#include "network_service.h"
#include "secrets/fake_secret_store.h"

namespace korvantis::testing {

// An empty view passes, so the length has to be checked by the caller. The case is strict: "aB"
// fails whichever way upper is set.
inline bool is_hex(std::string_view s, bool upper) {
  for (char c : s) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f');
    if (!digit && !letter) return false;
  }
  return true;
}

// The 36-character form of a random UUID in upper case.
inline bool is_upper_uuid(std::string_view s) {
  // Comes first because the indexing and substr calls below rely on 36 characters being there.
  if (s.size() != 36) return false;
  for (size_t dash : {8u, 13u, 18u, 23u}) {
    if (s[dash] != '-') return false;
  }
  // The groups start at 0, 9, 14, 19 and 24. Position 14 holds the version digit, which is 4 for a
  // random UUID; the digit at 19 is checked as hex and no further.
  return is_hex(s.substr(0, 8), true) && is_hex(s.substr(9, 4), true) && s[14] == '4' &&
         is_hex(s.substr(14, 4), true) && is_hex(s.substr(19, 4), true) && is_hex(s.substr(24), true);
}

inline HttpResponse json_response(long status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpResponse r;
  r.status = status;
  r.body.assign(body.begin(), body.end());
  r.headers = std::move(headers);
  return r;
}

// Answers requests from a handler and records every request it was sent.
class FakeTransport final : public HttpTransport {
 public:
  using Handler = std::function<fileprovider::Result<HttpResponse>(const HttpRequest&)>;

  void set_handler(Handler h) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(h);
  }

  fileprovider::Result<HttpResponse> send(const HttpRequest& request) override {
    Handler h;
    {
      // The lock covers the bookkeeping and is released before the handler runs. A handler may
      // therefore call requests() or set_handler() without deadlock, but parallel sends can run it
      // at the same time, so it must guard its own state.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      h = handler_;
    }
    // The request has already been recorded at this point, even though nobody set a handler.
    if (!h) return json_response(500, "");
    return h(request);
  }

  fileprovider::Result<HttpResponse> download(const HttpRequest& request,
                                              const std::filesystem::path& destination) override {
    // Going through send() records downloads in the same log. A failed result returns before the
    // destination is touched, while an HTTP error status still has its body written there.
    auto r = send(request);
    if (!r) return r;
    std::ofstream(destination, std::ios::binary)
        .write(reinterpret_cast<const char*>(r.value().body.data()), static_cast<std::streamsize>(r.value().body.size()));
    // The bytes are now in the file, so the response carries status and headers without them.
    r.value().body.clear();
    return r;
  }

  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<HttpRequest> requests_;
};

// A service over temporary stores, a fake keyring and a fake transport.
class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "provider-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real directory name
    // afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    scratch = pattern;
    std::filesystem::create_directories(scratch / "tmp");
    previous_tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    // temp_directory_path() follows TMPDIR, so temporary files made during the test land where
    // files_in_tmp can count them.
    setenv("TMPDIR", (scratch / "tmp").c_str(), 1);
    stores = std::make_shared<appgroup::GroupStores>(scratch / "data");
    secret = std::make_shared<secrets::FakeSecretStore>();
    transport = std::make_shared<FakeTransport>();
    FileProviderNetworkService::Dependencies deps;
    deps.configuration.defaultBaseUrl = "http://service.test/api/client/v1/";
    deps.configuration.desktopSigningSecret = "test-signing-key-0123456789abcd";
    // The fixture keeps its own pointers to the same objects, so a test can change or inspect them
    // after the service is built.
    deps.stores = stores;
    deps.secrets = secret;
    deps.transport = transport;
    service = std::make_shared<FileProviderNetworkService>(deps);
  }
  void TearDown() override {
    // An unset TMPDIR was remembered as an empty string, hence the unset here.
    if (previous_tmpdir.empty()) unsetenv("TMPDIR");
    else setenv("TMPDIR", previous_tmpdir.c_str(), 1);
    std::filesystem::remove_all(scratch);
  }

  void sign_in(const std::string& token = "token-1") {
    // A failed assertion returns from sign_in and marks the test as failed, but the calling test
    // body goes on.
    ASSERT_EQ(appgroup::handover::hand_over_credentials(*stores, *secret, "", token, "", "http://service.test"), 0);
  }

  size_t files_in_tmp() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(scratch / "tmp"),
                                             std::filesystem::directory_iterator()));
  }

  std::filesystem::path scratch;
  std::string previous_tmpdir;
  std::shared_ptr<appgroup::GroupStores> stores;
  std::shared_ptr<secrets::FakeSecretStore> secret;
  std::shared_ptr<FakeTransport> transport;
  std::shared_ptr<FileProviderNetworkService> service;
};

// Plain concatenation without escaping: name must already be valid inside a JSON string, and extra
// is raw members without a leading comma. entry_json(1, "a") gives
// {"id":1,"name":"a","type":"file"}.
inline std::string entry_json(int64_t id, const std::string& name, const std::string& type = "file",
                              const std::string& extra = "") {
  return R"({"id":)" + std::to_string(id) + R"(,"name":")" + name + R"(","type":")" + type + "\"" +
         (extra.empty() ? "" : "," + extra) + "}";
}

// Waits for a number of completions from task threads.
class Countdown {
 public:
  explicit Countdown(int n) : left_(n) {}
  void hit() {
    std::lock_guard lock(m_);
    --left_;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(m_);
    // The predicate is tested before sleeping, so hits that came before wait() count, and extra
    // hits below zero do no harm. Returns false if the count is still above zero after 20 seconds.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return left_ <= 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int left_;
};

}  // namespace korvantis::testing
