// What the facilities need of the desktop: dialogs, notifications, the
// clipboard, launching URIs, the file manager, window queries, the secret
// store and biometry. The GTK files implement them for the real program; the
// fakes (fakes.h) script them for tests. Every callback runs on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell::facilities {

using Json = nlohmann::json;

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct MessageDialog {
  std::string title;
  std::string message;
  std::string kind = "info";     // info, warning, error
  std::string buttons = "Ok";    // Ok, OkCancel, YesNo
  std::string ok_label;          // empty: the toolkit's own
  std::string cancel_label;
};

struct FileDialog {
  bool save = false;
  bool directory = false;
  bool multiple = false;
  std::string title;
  std::string default_path;  // a folder to start in, or (save) a proposed file
  std::vector<FileFilter> filters;
};

class DialogService {
 public:
  virtual ~DialogService() = default;
  // done(true) when the user accepted (OK / Yes).
  virtual void message(const std::string& window, const MessageDialog& dialog, std::function<void(bool)> done) = 0;
  // done with the chosen paths; empty when cancelled.
  virtual void pick(const std::string& window, const FileDialog& dialog,
                    std::function<void(std::vector<std::string>)> done) = 0;
};

struct Notification {
  std::string title;
  std::string body;
  std::string icon;  // as the page names it; see notification_icon
};

// The icon a notification server is given for the one a page names. A file
// (an absolute path to a regular file, or a file URI) and a theme icon name
// stay as they are. The page's own images ("app-icon.png", "/logo.png", an
// address of the page's scheme or of the web) mean the application's icon:
// no server can load them, so they become its installed theme name, and so
// does no icon at all.
std::string notification_icon(const std::string& requested, const std::string& app_icon);

class NotificationService {
 public:
  virtual ~NotificationService() = default;
  // done(error, id): error set when no notification service answered.
  virtual void notify(const Notification& n, std::function<void(std::optional<std::string>, std::uint32_t)> done) = 0;
  virtual void close(std::uint32_t id) = 0;
};

class ClipboardService {
 public:
  virtual ~ClipboardService() = default;
  virtual void read_text(std::function<void(std::optional<std::string>)> done) = 0;
  virtual void write_text(const std::string& text) = 0;
};

// Opens a URI (http, https, mailto, tel, file) in its default application.
class UriLauncher {
 public:
  virtual ~UriLauncher() = default;
  virtual std::optional<std::string> launch(const std::string& uri) = 0;  // error text
};

// The desktop's file manager, for showing an item selected in its folder.
class FileManager {
 public:
  virtual ~FileManager() = default;
  // False when no file manager offers that (then the caller opens the folder).
  virtual bool show_item(const std::string& file_uri) = 0;
};

// The user's trash (the freedesktop trash), so that a removal the program
// makes can be undone from the file manager.
class TrashService {
 public:
  virtual ~TrashService() = default;
  // Moves the file or folder (with its contents) to the trash; answers an
  // error text, and then the item is left where it was.
  virtual std::optional<std::string> trash(const std::string& path) = 0;
};

// Window operations and queries of the web views' windows, by label.
class WindowService {
 public:
  virtual ~WindowService() = default;
  // The operation's answer, an error text (a string inside `error`), or
  // nullopt when the operation is not offered.
  virtual std::optional<Json> call(const std::string& label, const std::string& op, const Json& args,
                                   std::string& error) = 0;
};

// Secret data behind the biometric check, by domain and name.
class SecretData {
 public:
  virtual ~SecretData() = default;
  // Whether the item exists; never reads (or unlocks) the secret itself.
  virtual std::optional<std::string> has(const std::string& domain, const std::string& name, bool& found) = 0;
  virtual std::optional<std::string> get(const std::string& domain, const std::string& name,
                                         std::optional<std::string>& data) = 0;
  virtual std::optional<std::string> set(const std::string& domain, const std::string& name,
                                         const std::string& data) = 0;
  virtual std::optional<std::string> remove(const std::string& domain, const std::string& name) = 0;
};

struct BiometryStatus {
  bool available = false;
  int type = 0;  // 0 none, 1 automatic, 2 fingerprint (touch), 3 face, 4 iris
  std::string error;   // why it is unavailable, in a sentence
  std::string reason;  // the same as a word the page words for the user: no-service, no-reader, no-finger, not-permitted
};

// What a running check tells the user: "waiting" once the reader waits for a
// finger, then each request for another try ("retry-scan", "swipe-too-short",
// "finger-not-centered", "remove-and-retry").
using BiometryProgress = std::function<void(const std::string& step)>;

// A failed check's error text starts with one of these words, then ": " and
// a sentence. The page tells a cancel by the first (and says nothing then),
// and words the others in the user's language.
inline constexpr const char* kBiometryCancelled = "userCancel";
inline constexpr const char* kBiometryNoMatch = "biometryNoMatch";        // the finger did not match
inline constexpr const char* kBiometryTimeout = "biometryTimeout";        // no finger came in time
inline constexpr const char* kBiometryBusy = "biometryBusy";              // another check or program holds the reader
inline constexpr const char* kBiometryUnavailable = "biometryUnavailable";  // no service, reader or enrolled finger
inline constexpr const char* kBiometryFailed = "biometryFailed";          // the reader or its service failed

class BiometryBackend {
 public:
  virtual ~BiometryBackend() = default;
  virtual void status(std::function<void(BiometryStatus)> done) = 0;
  // done(error): nullopt when the user passed the check. One check runs at a time.
  virtual void authenticate(const std::string& reason, BiometryProgress progress,
                            std::function<void(std::optional<std::string>)> done) = 0;
  // Ends the running check as cancelled by the user; nothing when none runs.
  virtual void cancel() = 0;
};

// The one biometry backend of a desktop without any: unavailable, every check fails.
std::shared_ptr<BiometryBackend> no_biometry();

// Fetches a URL. Runs on a worker thread; on_total gets the announced length
// (0 when unknown) before the first chunk. Answers an error text or nullopt.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual std::optional<std::string> get(const std::string& url, const std::function<void(std::uint64_t)>& on_total,
                                         const std::function<bool(const char*, std::size_t)>& on_chunk) = 0;
};

// libcurl, with time-outs.
std::shared_ptr<HttpClient> curl_http_client();

struct Services {
  std::shared_ptr<DialogService> dialogs;
  std::shared_ptr<NotificationService> notifications;
  std::shared_ptr<ClipboardService> clipboard;
  std::shared_ptr<UriLauncher> launcher;
  std::shared_ptr<FileManager> file_manager;
  std::shared_ptr<WindowService> windows;
  std::shared_ptr<SecretData> secrets;
  std::shared_ptr<BiometryBackend> biometry;
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<TrashService> trash;
};

}  // namespace shell::facilities
