/*
 * A detached thread keeps a Pusher-protocol websocket open and turns its messages into item
 * changes for an observer. ChangeListener and that thread share one State, which lives as long as
 * either holds it. run() repeats listen_once(), which reads the token, endpoint and account, opens
 * the socket, subscribes, and sends later payloads through drive_changes_in() to changed().
 * Between connections run() sleeps in pause(), which the destructor can cut short. `mutex` serves
 * sleeping and finishing, while `calls` serialises the observer.
 */
#include "change_listener.h"

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "fileprovider/log.h"
#include "websocket.h"

namespace korvantis {

namespace fp = fileprovider;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Exceptions are off, so malformed text gives a discarded value. That is not an object, and the
// callers' is_object() checks turn it away.
json parsed(std::string_view text) { return json::parse(text.begin(), text.end(), nullptr, false); }

// The channel protocol carries an event's data as JSON text, now and then as an object.
json data_of(const json& message) {
  auto it = message.find("data");
  if (it == message.end()) return json::object();
  if (it->is_string()) return parsed(it->get<std::string>());
  return *it;
}

// Takes 42 and "42" alike; "-42", "4.2", an empty text or null give nothing.
std::optional<int64_t> whole_number(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    // At most 18 digits pass, and those always fit in int64_t, so stoll cannot throw.
    if (!s.empty() && s.find_first_not_of("0123456789") == std::string::npos && s.size() < 19) return std::stoll(s);
  }
  return std::nullopt;
}

std::chrono::milliseconds backoff(int failures) {
  using namespace std::chrono_literals;
  static constexpr std::chrono::milliseconds steps[] = {1s, 2s, 5s, 10s, 30s, 60s};
  // One failure gives 1 s, three give 5 s, six or more give 60 s. Without max(), 0 failures would
  // wrap around in size_t and pick the longest step.
  return steps[std::min<size_t>(static_cast<size_t>(std::max(failures, 1)) - 1, std::size(steps) - 1)];
}

}  // namespace

ItemChanges drive_changes_in(std::string_view message) {
  const json m = parsed(message);
  if (!m.is_object() || !m.contains("event") || !m.at("event").is_string()) return {};
  std::string event = m.at("event").get<std::string>();
  // Drops a namespace in front of the name: "App\Events\DriveEntryMoved" becomes
  // "DriveEntryMoved".
  if (auto slash = event.rfind('\\'); slash != std::string::npos) event.erase(0, slash + 1);
  if (!event.starts_with("DriveEntry")) return {};
  const json data = data_of(m);
  if (!data.is_object()) return {};
  // One entry, or several under "entries".
  std::vector<json> entries;
  if (auto list = data.find("entries"); list != data.end() && list->is_array()) {
    for (const auto& e : *list) entries.push_back(e);
  } else {
    entries.push_back(data);
  }
  ItemChanges out;
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    auto id = whole_number(e, "id");
    // "id" wins over "entry_id". An entry with neither is skipped, and the rest of the message
    // still counts.
    if (!id) id = whole_number(e, "entry_id");
    if (!id) continue;
    const auto parent = whole_number(e, "parent_id");
    // {"id":7,"parent_id":"3"} gives the pair 7 and 3; with parent_id null or missing, the second
    // is the root container.
    out.emplace_back(fp::ItemIdentifier(std::to_string(*id)),
                     parent ? fp::ItemIdentifier(std::to_string(*parent)) : fp::ItemIdentifier::root_container());
  }
  return out;
}

std::optional<std::string> channel_url(const BroadcastEndpointDTO& endpoint, const std::string& service_url) {
  if (!endpoint.enabled || endpoint.appKey.empty()) return std::nullopt;
  std::string host = endpoint.host;
  if (host.empty()) {
    CURLU* u = curl_url();
    char* h = nullptr;
    if (u && curl_url_set(u, CURLUPART_URL, service_url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
      host = h;
    }
    // Both calls accept null, so a failed parse or allocation needs no path of its own.
    curl_free(h);
    curl_url_cleanup(u);
    if (host.empty()) return std::nullopt;
  } else if (host.find(':') != std::string::npos && host.front() != '[') {
    // The brackets keep the address's colons apart from the one before the port: ::1 becomes
    // [::1].
    host = "[" + host + "]";  // an IPv6 address
  }
  const int64_t port = endpoint.port.value_or(endpoint.tls ? 443 : 80);
  // Escaping keeps the key within one path segment: "a/b" goes in as "a%2Fb".
  char* key = curl_easy_escape(nullptr, endpoint.appKey.c_str(), static_cast<int>(endpoint.appKey.size()));
  std::string url = std::string(endpoint.tls ? "https://" : "http://") + host + ":" + std::to_string(port) + "/app/" +
                    (key ? key : "") + "?protocol=7&client=korvantis-provider&version=1.0";
  curl_free(key);
  return url;
}

struct ChangeListener::State {
  std::shared_ptr<const FileProviderNetworkService> service;
  fp::ChangeObserving::Observer observer;
  std::mutex mutex;
  std::condition_variable wake;
  // Atomic because the loops read it without `mutex`. The destructor still sets it under `mutex`,
  // so that pause() cannot miss the wake-up between its test and its sleep.
  std::atomic<bool> stopping{false};
  bool finished = false;
  std::mutex calls;  // held while the observer is called
  // The state last told to the observer, guarded by `calls`.
  bool listening = false;

  void run();
  bool listen_once();
  // Sleeps; false when stopping.
  bool pause(std::chrono::milliseconds how_long) {
    std::unique_lock lock(mutex);
    wake.wait_for(lock, how_long, [this] { return stopping.load(); });
    return !stopping;
  }
  void set_listening(bool on) {
    std::lock_guard lock(calls);
    // The observer hears of changes of state only; run() reports false after every attempt, and
    // repeated failures stay silent here.
    if (listening == on || stopping) return;
    listening = on;
    if (observer.listening) observer.listening(on);
  }
  void changed(const ItemChanges& changes) {
    std::lock_guard lock(calls);
    // `stopping` is tested under `calls`, which the destructor takes after setting it, so no call
    // can begin once the destructor has returned. The observer must not destroy the listener from
    // inside a call: the destructor would wait for a lock its own thread holds.
    if (!stopping && observer.changed) observer.changed(changes);
  }
};

ChangeListener::ChangeListener(std::shared_ptr<const FileProviderNetworkService> service,
                               fp::ChangeObserving::Observer observer)
    : state_(std::make_shared<State>()) {
  state_->service = std::move(service);
  state_->observer = std::move(observer);
  // The thread holds its own reference to the state, so it can finish a slow request after the
  // destructor has given up waiting. The service and observer must be in place before it starts.
  std::thread([state = state_] {
    state->run();
    std::lock_guard lock(state->mutex);
    state->finished = true;
    state->wake.notify_all();
  }).detach();
}

ChangeListener::~ChangeListener() {
  {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
    // Most often done at once; a request that hangs is not waited for to its end.
    state_->wake.wait_for(lock, std::chrono::seconds(2), [this] { return state_->finished; });
  }
  std::lock_guard lock(state_->calls);  // a call of the observer under way ends first
}

void ChangeListener::State::run() {
  int failures = 0;
  while (!stopping) {
    // A connection that got as far as subscribing clears the count, so the next pause is 1 s
    // again.
    if (listen_once()) failures = 0;
    set_listening(false);
    if (!pause(backoff(++failures))) break;
  }
}

// Runs one connection from start to end. The result says whether the subscription was confirmed,
// not how the connection ended.
bool ChangeListener::State::listen_once() {
  const auto token = service->authToken();
  if (!token) return false;  // signed out: asked again after the pause
  auto endpoint = service->fetchBroadcastEndpoint();
  if (!endpoint) {
    fp::log::info("[Korvantis] The broadcast channel's settings could not be read: " + endpoint.error().describe());
    return false;
  }
  const auto url = channel_url(endpoint.value(), service->baseUrl());
  if (!url) {
    // No channel: listings are renewed by age alone; asked again now and then.
    pause(std::chrono::minutes(5));
    // run() adds its usual backoff on top of these five minutes.
    return false;
  }
  auto account = service->fetchAccount();
  if (!account) return false;
  const std::string channel = "private-user." + std::to_string(account.value().id);

  auto opened = websocket::Connection::open(*url, std::chrono::seconds(15));
  if (!opened) {
    fp::log::info("[Korvantis] The broadcast channel is not reachable: " + opened.error().describe());
    return false;
  }
  auto& socket = *opened.value();
  bool subscribed = false;
  std::chrono::seconds activity_timeout{120};
  auto last_heard = Clock::now();
  auto token_checked = Clock::now();
  std::optional<Clock::time_point> pinged;
  websocket::Message message;
  while (!stopping) {
    // The short wait lets a quiet loop see `stopping` about four times a second, well within the
    // destructor's two seconds.
    const auto got = socket.receive(message, std::chrono::milliseconds(250));
    if (got == websocket::Connection::Received::closed) break;
    const auto now = Clock::now();
    if (got == websocket::Connection::Received::nothing) {
      // With the default timeout, a connection silent since 0 s is pinged just after 120 s and
      // dropped just after 150 s. Any message in between, not just a pong, clears the ping.
      if (pinged && now - *pinged > std::chrono::seconds(30)) break;  // no answer: the connection is dead
      if (!pinged && now - last_heard > activity_timeout) {
        if (!socket.send_text(R"({"event":"pusher:ping","data":{}})")) break;
        pinged = now;
      }
      // A sign-out or another account's sign-in ends this subscription.
      if (now - token_checked > std::chrono::seconds(30)) {
        token_checked = now;
        if (service->authToken() != token) break;
      }
      continue;
    }
    last_heard = now;
    pinged.reset();
    const json m = parsed(message.payload);
    if (!m.is_object() || !m.contains("event") || !m.at("event").is_string()) continue;
    const std::string event = m.at("event").get<std::string>();
    if (event == "pusher:connection_established") {
      const json data = data_of(m);
      if (!data.is_object() || !data.contains("socket_id") || !data.at("socket_id").is_string()) break;
      if (auto t = whole_number(data, "activity_timeout"); t && *t > 0) {
        // The server can shorten the timeout but not lengthen it: 30 gives 30 s, 300 stays at 120
        // s.
        activity_timeout = std::chrono::seconds(std::min<int64_t>(*t, 120));
      }
      // The authorisation is tied to this socket's id, so each new connection has to ask for its
      // own.
      auto auth = service->authorizeChannel(data.at("socket_id").get<std::string>(), channel);
      if (!auth) {
        fp::log::info("[Korvantis] The broadcast channel refused this account: " + auth.error().describe());
        break;
      }
      const json subscribe = {{"event", "pusher:subscribe"}, {"data", {{"auth", auth.value()}, {"channel", channel}}}};
      if (!socket.send_text(subscribe.dump())) break;
    } else if (event == "pusher_internal:subscription_succeeded") {
      subscribed = true;
      set_listening(true);
    } else if (event == "pusher:ping") {
      if (!socket.send_text(R"({"event":"pusher:pong","data":{}})")) break;
    } else if (event == "pusher:error") {
      fp::log::info("[Korvantis] The broadcast channel reported an error: " + data_of(m).dump());
      // Before the subscription an error ends the attempt; afterwards it is logged and listening
      // goes on.
      if (!subscribed) break;
    } else if (subscribed) {
      if (auto changes = drive_changes_in(message.payload); !changes.empty()) changed(changes);
    }
  }
  return subscribed;
}

}  // namespace korvantis
