#include "shell/facilities/fprintd_biometry.h"

#include <gio/gio.h>

#include <string>
#include <utility>

namespace shell::facilities {
namespace {

constexpr const char* kService = "net.reactivated.Fprint";
constexpr const char* kManagerPath = "/net/reactivated/Fprint/Manager";
constexpr const char* kManagerIface = "net.reactivated.Fprint.Manager";
constexpr const char* kDeviceIface = "net.reactivated.Fprint.Device";
constexpr const char* kErrorPrefix = "net.reactivated.Fprint.Error.";

std::string coded(const char* code, const std::string& sentence) { return std::string(code) + ": " + sentence; }

// A failed bus call: the remote error's name (empty when the error did not
// come from the other side, as with a time-out) and the message.
struct CallError {
  std::string name;
  std::string message;
  bool is(const char* fprint_error) const { return name == std::string(kErrorPrefix) + fprint_error; }
};

CallError take_error(GError* error) {
  CallError out;
  if (error == nullptr) return {"", "unknown error"};
  if (gchar* remote = g_dbus_error_get_remote_error(error)) {
    out.name = remote;
    g_free(remote);
    g_dbus_error_strip_remote_error(error);
  }
  out.message = error->message;
  g_error_free(error);
  return out;
}

using Reply = std::function<void(GVariant* reply, const CallError* error)>;

// One method call; `then` runs on the caller's main context with the reply (owned by the call) or the error.
void call(GDBusConnection* bus, const std::string& peer, const std::string& path, const char* iface, const char* method,
          GVariant* args, const char* reply_type, int timeout_ms, Reply then) {
  auto* box = new Reply(std::move(then));
  g_dbus_connection_call(
      bus, peer.c_str(), path.c_str(), iface, method, args, reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
      G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* fn = static_cast<Reply*>(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply != nullptr) {
          (*fn)(reply, nullptr);
          g_variant_unref(reply);
        } else {
          CallError e = take_error(error);
          (*fn)(nullptr, &e);
        }
        delete fn;
      },
      box);
}

using Connected = std::function<void(GDBusConnection* bus, const std::string& error)>;

// A connection of its own to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set).
// Not the process-wide one: that one ends the process when the bus goes away.
void connect_system_bus(Connected then) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) return then(nullptr, take_error(error).message);
  auto* box = new Connected(std::move(then));
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        auto* fn = static_cast<Connected*>(data);
        GError* e = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &e);
        if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
        (*fn)(bus, bus != nullptr ? std::string() : take_error(e).message);
        delete fn;
      },
      box);
  g_free(address);
}

void close_bus(GDBusConnection* bus) {
  if (bus == nullptr) return;
  g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
  g_object_unref(bus);
}

// Why there is no usable reader, from the error of asking for one.
BiometryStatus unavailable_from(const CallError& e) {
  if (e.is("NoSuchDevice")) return {false, 0, "No fingerprint reader was found", "no-reader"};
  if (e.is("NoEnrolledPrints")) return {false, 0, "No finger is enrolled for this user", "no-finger"};
  if (e.is("PermissionDenied")) return {false, 0, "The system does not allow the use of the fingerprint reader", "not-permitted"};
  return {false, 0, "The fingerprint service is not available: " + e.message, "no-service"};
}

// The sentence of a check that ended with the reader's final status.
std::optional<std::string> outcome_of(const std::string& result) {
  if (result == "verify-match") return std::nullopt;
  if (result == "verify-no-match") return coded(kBiometryNoMatch, "The finger did not match an enrolled fingerprint");
  if (result == "verify-disconnected") return coded(kBiometryUnavailable, "The fingerprint reader was disconnected");
  return coded(kBiometryFailed, "The fingerprint reader reported " + result);
}

// One check: connect, find the reader, claim it, verify, then stop and release
// it whatever the outcome. The first end (the reader's answer, a cancel, the
// time-out, the daemon leaving the bus) decides the answer; a step still on
// its way finishes first, so the reader is never left claimed.
class Check : public std::enable_shared_from_this<Check> {
 public:
  Check(FprintdOptions options, BiometryProgress progress, std::function<void(std::optional<std::string>)> done)
      : options_(options), progress_(std::move(progress)), done_(std::move(done)) {}

  void start(std::function<void()> on_finished) {
    on_finished_ = std::move(on_finished);
    auto self = shared_from_this();
    timer_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(options_.timeout.count()), &Check::on_timeout,
                                new std::weak_ptr<Check>(self), &Check::drop_weak);
    in_flight_ = true;
    connect_system_bus([self](GDBusConnection* bus, const std::string& error) {
      self->in_flight_ = false;
      self->bus_ = bus;
      if (bus == nullptr && !self->ended_) {
        return self->end(coded(kBiometryUnavailable, "The system bus is not available: " + error));
      }
      if (self->ended_) return self->wind_down();
      self->find_reader();
    });
  }

  void end(std::optional<std::string> outcome) {
    if (ended_) return;
    ended_ = true;
    outcome_ = std::move(outcome);
    if (timer_ != 0) {
      g_source_remove(timer_);
      timer_ = 0;
    }
    if (!in_flight_) wind_down();
  }

 private:
  // One step of the check. `record` notes what the call changed on the
  // daemon's side, whatever happened meanwhile; `then` runs only while the
  // check goes on, else the winding down does.
  void step(const std::string& peer, const std::string& path, const char* iface, const char* method, GVariant* args,
            const char* reply_type, std::function<void(const CallError*)> record, std::function<void(GVariant*)> then) {
    auto self = shared_from_this();
    in_flight_ = true;
    call(bus_, peer, path, iface, method, args, reply_type, static_cast<int>(options_.call_timeout.count()),
         [self, record = std::move(record), then = std::move(then)](GVariant* reply, const CallError* error) {
           self->in_flight_ = false;
           if (record) record(error);
           if (self->ended_) return self->wind_down();
           if (error != nullptr) return self->end(failure_of(*error));
           then(reply);
         });
  }

  static std::string failure_of(const CallError& e) {
    if (e.is("AlreadyInUse")) return coded(kBiometryBusy, "The fingerprint reader is in use by another application");
    // The daemon's own failures; anything else (no daemon, no reader, no
    // finger, not allowed, no answer) leaves nothing to check with.
    if (e.name.rfind(kErrorPrefix, 0) == 0 && !e.is("NoSuchDevice") && !e.is("NoEnrolledPrints") && !e.is("PermissionDenied")) {
      return coded(kBiometryFailed, "The fingerprint service failed: " + e.message);
    }
    return coded(kBiometryUnavailable, unavailable_from(e).error);
  }

  // Asked by the daemon's well-known name, so that the bus starts it when it
  // is not running.
  void find_reader() {
    auto self = shared_from_this();
    step(kService, kManagerPath, kManagerIface, "GetDefaultDevice", nullptr, "(o)", nullptr, [self](GVariant* reply) {
      const gchar* path = nullptr;
      g_variant_get(reply, "(&o)", &path);
      self->device_ = path;
      self->find_daemon();
    });
  }

  // Every later call goes to the daemon's unique name, and only its signals
  // count: any program on the bus can send a signal named like the daemon's.
  void find_daemon() {
    auto self = shared_from_this();
    step("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
         g_variant_new("(s)", kService), "(s)", nullptr, [self](GVariant* reply) {
           const gchar* owner = nullptr;
           g_variant_get(reply, "(&s)", &owner);
           self->peer_ = owner;
           self->listen();
           self->claim();
         });
  }

  void listen() {
    signal_ = g_dbus_connection_signal_subscribe(bus_, peer_.c_str(), kDeviceIface, "VerifyStatus", device_.c_str(), nullptr,
                                                 G_DBUS_SIGNAL_FLAGS_NONE, &Check::on_status,
                                                 new std::weak_ptr<Check>(shared_from_this()), &Check::drop_weak);
    // The daemon leaving the bus ends the check at once, not at the time-out.
    watch_ = g_bus_watch_name_on_connection(bus_, kService, G_BUS_NAME_WATCHER_FLAGS_NONE, &Check::on_appeared,
                                            &Check::on_vanished, new std::weak_ptr<Check>(shared_from_this()),
                                            &Check::drop_weak);
  }

  void claim() {
    auto self = shared_from_this();
    step(peer_, device_, kDeviceIface, "Claim", g_variant_new("(s)", ""), nullptr,
         [self](const CallError* error) { self->claimed_ = error == nullptr; }, [self](GVariant*) { self->verify(); });
  }

  void verify() {
    auto self = shared_from_this();
    step(peer_, device_, kDeviceIface, "VerifyStart", g_variant_new("(s)", "any"), nullptr,
         [self](const CallError* error) { self->verifying_ = error == nullptr; },
         [self](GVariant*) {
           if (self->progress_) self->progress_("waiting");
         });
  }

  // Stops the verification and releases the reader (as far as this check got
  // with them), then answers. Errors of these calls change nothing: the
  // daemon also releases the reader when this connection closes.
  void wind_down() {
    if (in_flight_ || finished_) return;
    // (The check has ended, so each of these steps comes back here.)
    const bool reachable = bus_ != nullptr && !vanished_;
    if (reachable && verifying_) {
      verifying_ = false;
      return step(peer_, device_, kDeviceIface, "VerifyStop", nullptr, nullptr, nullptr, nullptr);
    }
    if (reachable && claimed_) {
      claimed_ = false;
      return step(peer_, device_, kDeviceIface, "Release", nullptr, nullptr, nullptr, nullptr);
    }
    auto self = shared_from_this();
    finished_ = true;
    if (signal_ != 0) g_dbus_connection_signal_unsubscribe(bus_, signal_);
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    signal_ = watch_ = 0;
    close_bus(bus_);
    bus_ = nullptr;
    // The backend is free for the next check before the caller hears this one's outcome.
    auto finished = std::move(on_finished_);
    auto done = std::move(done_);
    if (finished) finished();
    if (done) done(std::move(outcome_));
  }

  void on_reader_status(const std::string& result, bool final) {
    if (ended_) return;
    static const char* const kRetries[] = {"verify-retry-scan", "verify-swipe-too-short", "verify-finger-not-centered",
                                           "verify-remove-and-retry"};
    for (const char* retry : kRetries) {
      if (result == retry && !final) {
        if (progress_) progress_(result.substr(std::string("verify-").size()));
        return;
      }
    }
    end(outcome_of(result));
  }

  static void on_status(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        gpointer data) {
    auto self = static_cast<std::weak_ptr<Check>*>(data)->lock();
    if (!self || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sb)"))) return;
    const gchar* result = nullptr;
    gboolean done = FALSE;
    g_variant_get(params, "(&sb)", &result, &done);
    self->on_reader_status(result, done != FALSE);
  }

  // Another owner of the daemon's name is another daemon: it holds nothing of this check.
  static void on_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    auto self = static_cast<std::weak_ptr<Check>*>(data)->lock();
    if (self && self->peer_ != owner) on_vanished(nullptr, nullptr, data);
  }

  static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto self = static_cast<std::weak_ptr<Check>*>(data)->lock();
    if (!self || self->vanished_) return;
    // Whatever the daemon held for this connection went with it.
    self->vanished_ = true;
    self->end(coded(kBiometryUnavailable, "The fingerprint service stopped"));
  }

  static gboolean on_timeout(gpointer data) {
    if (auto self = static_cast<std::weak_ptr<Check>*>(data)->lock()) {
      self->timer_ = 0;
      self->end(coded(kBiometryTimeout, "No finger was placed on the reader in time"));
    }
    return G_SOURCE_REMOVE;
  }

  static void drop_weak(gpointer data) { delete static_cast<std::weak_ptr<Check>*>(data); }

  FprintdOptions options_;
  BiometryProgress progress_;
  std::function<void(std::optional<std::string>)> done_;
  std::function<void()> on_finished_;
  GDBusConnection* bus_ = nullptr;
  std::string peer_;  // the daemon's unique name
  std::string device_;
  guint timer_ = 0;
  guint signal_ = 0;
  guint watch_ = 0;
  bool in_flight_ = false;
  bool claimed_ = false;
  bool verifying_ = false;
  bool vanished_ = false;
  bool ended_ = false;
  bool finished_ = false;
  std::optional<std::string> outcome_;
};

class FprintdBiometry final : public BiometryBackend {
 public:
  explicit FprintdBiometry(FprintdOptions options) : options_(options) {}

  void status(std::function<void(BiometryStatus)> done) override {
    const int ms = static_cast<int>(options_.call_timeout.count());
    connect_system_bus([done = std::move(done), ms](GDBusConnection* bus, const std::string& error) {
      if (bus == nullptr) return done({false, 0, "The system bus is not available: " + error, "no-service"});
      call(bus, kService, kManagerPath, kManagerIface, "GetDefaultDevice", nullptr, "(o)", ms,
           [bus, done, ms](GVariant* reply, const CallError* e) {
             if (e != nullptr) {
               close_bus(bus);
               return done(unavailable_from(*e));
             }
             const gchar* path = nullptr;
             g_variant_get(reply, "(&o)", &path);
             call(bus, kService, path, kDeviceIface, "ListEnrolledFingers", g_variant_new("(s)", ""), "(as)", ms,
                  [bus, done](GVariant* fingers, const CallError* e2) {
                    close_bus(bus);
                    if (e2 != nullptr) return done(unavailable_from(*e2));
                    GVariant* list = g_variant_get_child_value(fingers, 0);
                    const bool any = g_variant_n_children(list) > 0;
                    g_variant_unref(list);
                    if (!any) return done({false, 0, "No finger is enrolled for this user", "no-finger"});
                    done({true, 2, "", ""});
                  });
           });
    });
  }

  void authenticate(const std::string&, BiometryProgress progress,
                    std::function<void(std::optional<std::string>)> done) override {
    if (current_) return done(coded(kBiometryBusy, "Another fingerprint check is running"));
    current_ = std::make_shared<Check>(options_, std::move(progress), std::move(done));
    current_->start([this] { current_.reset(); });
  }

  void cancel() override {
    if (current_) current_->end(coded(kBiometryCancelled, "The fingerprint check was cancelled"));
  }

 private:
  FprintdOptions options_;
  std::shared_ptr<Check> current_;
};

}  // namespace

std::shared_ptr<BiometryBackend> fprintd_biometry(FprintdOptions options) {
  return std::make_shared<FprintdBiometry>(options);
}

}  // namespace shell::facilities
