/*
 * Turns page requests into desktop actions: each handler factory returns a lambda that keeps its
 * service or options by capture, compares the operation name with those it knows, reads the JSON
 * arguments and answers through the call's responder. A lambda returns true once it has taken the
 * operation, even when it rejects it, and false, without answering, when the operation is not its
 * own. Some services answer through callbacks, so those branches return true before an answer is
 * certain to exist. Restarting spans two steps: a helper process that waits for this one is
 * started first, then the application is asked to exit.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <strings.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "arg.h"
#include "shell/facilities/autostart_entry.h"
#include "shell/facilities/facilities.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the relaunched
// instance inherits the present environment.
extern char** environ;

namespace shell::facilities {

// For facility "dialog" and operation "print" this gives "Command plugin:dialog|print not found".
std::string not_found_text(const FacilityCall& call) {
  return "Command plugin:" + call.facility + "|" + call.op + " not found";
}

namespace {

// Stands in where there is no sensor, so that biometry_handler needs no null check. Both callbacks
// run before the call returns, and the progress callback is never used, so no prompt event reaches
// the page.
class NoBiometry final : public BiometryBackend {
 public:
  void status(std::function<void(BiometryStatus)> done) override {
    done({false, 0, "No biometric sensor is available on this device", "no-reader"});
  }
  void authenticate(const std::string&, BiometryProgress, std::function<void(std::optional<std::string>)> done) override {
    // The constant goes in front of the readable text, so the error begins with a fixed code
    // followed by a colon, as the itemNotFound error below does.
    done(std::string(kBiometryUnavailable) + ": No biometric sensor is available on this device");
  }
  // Nothing can be pending here, since authenticate has already reported its result by the time it
  // returns.
  void cancel() override {}
};

// Tolerates malformed input instead of failing: a missing or non-array "filters" gives an empty
// list, and extensions that are not strings are dropped. For example, {"name": "Images",
// "extensions": ["png", 7]} becomes the filter Images with just png. A filter left without
// extensions is still kept.
std::vector<FileFilter> filters_of(const Json& args) {
  std::vector<FileFilter> out;
  const Json& filters = arg_at(args, "filters");
  if (!filters.is_array()) return out;
  for (const Json& f : filters) {
    FileFilter filter;
    filter.name = str_arg(f, "name");
    const Json& ext = arg_at(f, "extensions");
    if (ext.is_array()) {
      for (const Json& e : ext) {
        if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
      }
    }
    out.push_back(std::move(filter));
  }
  return out;
}

}  // namespace

std::shared_ptr<BiometryBackend> no_biometry() { return std::make_shared<NoBiometry>(); }

FacilityHandler dialog_handler(std::shared_ptr<DialogService> dialogs) {
  return [dialogs](AppHandle&, FacilityCall& call) {
    // The callbacks below capture this copy, not the call, which is passed by reference and need
    // not live until the user closes the dialog.
    auto responder = call.responder;
    const Json& a = call.args;
    if (call.op == "message") {
      MessageDialog d;
      d.title = str_arg(a, "title");
      d.message = str_arg(a, "message");
      d.kind = str_arg(a, "kind", "info");
      d.buttons = str_arg(a, "buttons", "Ok");
      d.ok_label = str_arg(a, "okLabel");
      d.cancel_label = str_arg(a, "cancelLabel");
      // Checked before the dialog is shown, and the match is exact: "okcancel" is rejected. An
      // absent value has already become "Ok".
      if (d.buttons != "Ok" && d.buttons != "OkCancel" && d.buttons != "YesNo") {
        responder->reject("unknown dialog buttons: " + d.buttons);
        return true;
      }
      dialogs->message(call.webview_label, d, [responder](bool accepted) { responder->resolve(accepted); });
      return true;
    }
    if (call.op == "open" || call.op == "save") {
      FileDialog d;
      d.save = call.op == "save";
      // A save dialog names one file, so directory and multiple are forced to false for it
      // whatever the page sent.
      d.directory = !d.save && bool_arg(a, "directory");
      d.multiple = !d.save && bool_arg(a, "multiple");
      d.title = str_arg(a, "title");
      d.default_path = str_arg(a, "defaultPath");
      d.filters = filters_of(a);
      // Copied out of the local d so that the callback can choose the shape of its answer without
      // referring to d.
      const bool multiple = d.multiple;
      dialogs->pick(call.webview_label, d, [responder, multiple](std::vector<std::string> paths) {
        // The answer has three shapes: null when nothing was picked, an array when multiple was
        // asked for, even with one path in it, and otherwise a plain string.
        if (paths.empty()) return responder->resolve(nullptr);
        if (multiple) return responder->resolve(Json(paths));
        responder->resolve(paths.front());
      });
      return true;
    }
    return false;
  };
}

FacilityHandler notification_handler(std::shared_ptr<NotificationService> notifications) {
  return [notifications](AppHandle&, FacilityCall& call) {
    auto responder = call.responder;
    const std::string& op = call.op;
    if (op == "notify" || op == "show") {
      // The page sends either {options: {...}} or the options themselves.
      const Json& o = arg_at(call.args, "options").is_object() ? arg_at(call.args, "options") : call.args;
      Notification n{str_arg(o, "title"), str_arg(o, "body"), str_arg(o, "icon")};
      if (n.title.empty()) {
        responder->reject("A notification needs a title");
        return true;
      }
      notifications->notify(n, [responder](std::optional<std::string> error, std::uint32_t id) {
        // An error takes precedence and the id is then ignored. On success the page receives the
        // id, the kind of value that "cancel" takes in its "notifications" array.
        if (error) return responder->reject(*error);
        responder->resolve(id);
      });
      return true;
    }
    if (op == "cancel") {
      const Json& ids = arg_at(call.args, "notifications");
      if (ids.is_array()) {
        // Entries that are not unsigned integers are skipped, and the operation resolves with null
        // even if nothing was closed.
        for (const Json& id : ids) {
          if (is_uint(id)) notifications->close(id.get<std::uint32_t>());
        }
      }
      responder->resolve(nullptr);
      return true;
    }
    // The desktop asks no permission of its own.
    if (op == "is_permission_granted") return responder->resolve(true), true;
    if (op == "permission_state" || op == "request_permission" || op == "check_permissions") {
      return responder->resolve("granted"), true;
    }
    return false;
  };
}

// Only these schemes leave the application; anything else (javascript:,
// custom handlers, relative links) is refused before it reaches the desktop.
static bool allowed_uri(const std::string& uri) {
  static const char* kSchemes[] = {"http://", "https://", "mailto:", "tel:", "file://"};
  for (const char* s : kSchemes) {
    if (uri.size() > std::strlen(s) && strncasecmp(uri.c_str(), s, std::strlen(s)) == 0) return true;
  }
  return false;
}

std::string file_uri(const std::string& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out = "file://";
  // The bytes are taken as unsigned because std::isalnum is undefined for negative values other
  // than EOF, and because the shift must give an index from 0 to 15.
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("/-._~!$&'()*+,;=:@", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

FacilityHandler opener_handler(std::shared_ptr<UriLauncher> launcher) {
  return [launcher](AppHandle&, FacilityCall& call) {
    if (call.op != "open") return false;
    std::string target = str_arg(call.args, "url");
    // "url" wins when both are given; "path" is read only if "url" is empty.
    if (target.empty()) target = str_arg(call.args, "path");
    std::string uri = target;
    // Must come before the scheme check, which an absolute path would fail. A relative path such
    // as "notes.txt" is not converted and is therefore refused. The rejection quotes target, the
    // text as the page sent it.
    if (!target.empty() && target[0] == '/') uri = file_uri(target);
    if (!allowed_uri(uri)) {
      call.responder->reject("Not allowed to open: " + target + " (only http, https, mailto, tel and files open)");
      return true;
    }
    if (std::optional<std::string> error = launcher->launch(uri)) {
      call.responder->reject(*error);
    } else {
      call.responder->resolve(nullptr);
    }
    return true;
  };
}

FacilityHandler biometry_handler(std::shared_ptr<BiometryBackend> biometry, std::shared_ptr<SecretData> secrets) {
  return [biometry, secrets](AppHandle& app, FacilityCall& call) {
    auto responder = call.responder;
    const Json& a = call.args;
    const std::string domain = str_arg(a, "domain");
    const std::string name = str_arg(a, "name");
    const std::string reason = str_arg(a, "reason");
    // Gives the operations one rule for answering: an error rejects and the value is dropped,
    // otherwise the value resolves, null by default.
    const auto answer = [responder](std::optional<std::string> error, Json value = nullptr) {
      if (error) return responder->reject(*error);
      responder->resolve(std::move(value));
    };
    // The check, told to the page while it runs: there is no system prompt
    // here, so the page draws one (with its cancel) from these events. Only a
    // check that showed its prompt takes it down (a refused second check must
    // not take down the first one's).
    const auto check = [biometry, app = &app, reason](std::function<void(std::optional<std::string>)> then) {
      // Shared by the two callbacks: the progress callback sets it, and the final one reads it to
      // decide whether "ended" has to be sent. A plain captured bool would be a separate copy in
      // each.
      auto shown = std::make_shared<bool>(false);
      biometry->authenticate(
          reason,
          [app, reason, shown](const std::string& step) {
            *shown = true;
            app->emit("biometry-prompt", Json{{"step", step}, {"reason", reason}});
          },
          [app, shown, then = std::move(then)](std::optional<std::string> error) {
            // Sent before the result is passed on, so the prompt's end is announced before the
            // operation's answer.
            if (*shown) app->emit("biometry-prompt", Json{{"step", "ended"}});
            then(std::move(error));
          });
    };
    if (call.op == "status") {
      biometry->status([responder](BiometryStatus s) {
        Json out{{"isAvailable", s.available}, {"biometryType", s.type}};
        if (!s.available) {
          out["error"] = s.error;
          out["reason"] = s.reason;
        }
        responder->resolve(out);
      });
      return true;
    }
    if (call.op == "authenticate") {
      check([answer](std::optional<std::string> error) { answer(std::move(error)); });
      return true;
    }
    if (call.op == "cancel") {
      biometry->cancel();
      responder->resolve(nullptr);
      return true;
    }
    // Unknown operations leave here, so that the domain and name test applies only to the four
    // data operations and the last else below can only mean get_data.
    if (call.op != "has_data" && call.op != "get_data" && call.op != "set_data" && call.op != "remove_data") {
      return false;
    }
    if (domain.empty() || name.empty()) {
      responder->reject("The secret data needs a domain and a name");
      return true;
    }
    if (call.op == "has_data") {
      bool found = false;
      std::optional<std::string> error = secrets->has(domain, name, found);
      answer(error, found);
    } else if (call.op == "remove_data") {
      answer(secrets->remove(domain, name));
    } else if (call.op == "set_data") {
      // Data is kept only once the user passed a check on this device's reader,
      // which will guard reading it back.
      check([answer, secrets, domain, name, data = str_arg(a, "data")](std::optional<std::string> error) {
        if (error) return answer(std::move(error));
        answer(secrets->set(domain, name, data));
      });
    } else {
      // No prompt for an item that is not there; reading is what the check guards.
      bool found = false;
      std::optional<std::string> error = secrets->has(domain, name, found);
      if (!error && !found) error = "itemNotFound: The item could not be found in the secret store";
      if (error) {
        answer(std::move(error));
        return true;
      }
      check([answer, secrets, domain, name](std::optional<std::string> error) {
        if (error) return answer(std::move(error));
        std::optional<std::string> data;
        if (std::optional<std::string> e = secrets->get(domain, name, data)) return answer(std::move(e));
        // A read that reports no error but yields no data resolves with null instead of rejecting.
        answer(std::nullopt, data ? Json(*data) : Json(nullptr));
      });
    }
    return true;
  };
}

FacilityHandler clipboard_handler(std::shared_ptr<ClipboardService> clipboard) {
  return [clipboard](AppHandle&, FacilityCall& call) {
    auto responder = call.responder;
    if (call.op == "read_text") {
      clipboard->read_text([responder](std::optional<std::string> text) {
        // A missing text rejects, while an empty string counts as text and resolves.
        if (!text) return responder->reject("The clipboard holds no text");
        responder->resolve(*text);
      });
      return true;
    }
    if (call.op == "write_text") {
      const Json& text = arg_at(call.args, "text");
      // Tested on the raw JSON so that an empty string can still be written, while a missing or
      // non-string value is rejected.
      if (!text.is_string()) {
        responder->reject("write_text needs a text");
        return true;
      }
      clipboard->write_text(text.get<std::string>());
      responder->resolve(nullptr);
      return true;
    }
    return false;
  };
}

// Starts a shell that waits for this process to end and then runs the same executable with the
// same arguments. Returns an error text if the waiter could not be started; success means only
// that it was, not that the new instance runs.
std::optional<std::string> relaunch_after_exit() {
  std::vector<std::string> args;
  {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    bool first = true;
    // The arguments in this file are separated by NUL bytes, so spaces and empty arguments
    // survive. The first entry, the name the program was started with, is skipped because the
    // resolved executable path replaces it.
    while (std::getline(in, arg, '\0')) {
      if (!first) args.push_back(arg);
      first = false;
    }
  }
  std::error_code ec;
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return ec.message();
  // The waiter holds no lock of ours, so the new instance starts only once
  // this one (and its single-instance lock) is gone.
  const std::string script =
      "pid=$1; shift; while kill -0 \"$pid\" 2>/dev/null; do sleep 0.1; done; exec \"$@\"";
  // After the script, sh takes the next word as $0 and the process id as $1. The shift drops the
  // id, so "$@" is the executable followed by its arguments, with no further quoting needed.
  std::vector<std::string> argv{"sh", "-c", script, "korvantis-relaunch", std::to_string(getpid()), exe};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  // These pointers refer to the strings inside argv, so argv must be complete before this loop and
  // stay unchanged until the spawn.
  for (std::string& s : argv) raw.push_back(s.data());
  raw.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/bin/sh", nullptr, nullptr, raw.data(), environ);
  // posix_spawn returns its error number directly, so the text is made from rc and not from errno.
  if (rc != 0) return std::string("cannot relaunch: ") + std::strerror(rc);
  return std::nullopt;
}

FacilityHandler process_handler(ProcessOptions options) {
  return [options](AppHandle& app, FacilityCall& call) {
    if (call.op == "exit") {
      const Json& code = arg_at(call.args, "code");
      int value = 0;
      // The range is tested in the wider type before narrowing to int: 2147483648 is rejected, not
      // wrapped. A null code keeps the default of 0, and 1.5 or "1" is rejected.
      if (code.is_number_integer() && code.get<long long>() >= INT_MIN && code.get<long long>() <= INT_MAX) {
        value = code.get<int>();
      } else if (!code.is_null()) {
        call.responder->reject("exit needs an integer code");
        return true;
      }
      // Answered before the exit is requested, since afterwards the page may no longer be there to
      // receive it.
      call.responder->resolve(nullptr);
      app.exit(value);
      return true;
    }
    if (call.op == "restart") {
      // The relaunch is arranged while this process still runs, and a failure rejects and keeps
      // the application open. With no relaunch function set, "restart" just exits with 0.
      if (options.relaunch) {
        if (std::optional<std::string> error = options.relaunch()) {
          call.responder->reject(*error);
          return true;
        }
      }
      call.responder->resolve(nullptr);
      app.exit(0);
      return true;
    }
    return false;
  };
}

FacilityHandler autostart_handler(AutostartOptions options) {
  return [options](AppHandle&, FacilityCall& call) {
    if (call.op == "enable") {
      // The program path is asked for at the time of enabling, not when the handler is built; the
      // fixed arguments follow it.
      std::vector<std::string> command{options.program()};
      command.insert(command.end(), options.args.begin(), options.args.end());
      if (std::optional<std::string> error = write_autostart_entry(options.app_name, command, options.icon_name)) {
        call.responder->reject(*error);
      } else {
        call.responder->resolve(nullptr);
      }
      return true;
    }
    if (call.op == "disable") {
      remove_autostart_entry(options.app_name);
      // Success is judged by whether the entry is still there, so disabling an entry that never
      // existed also resolves.
      if (autostart_entry_exists(options.app_name)) {
        call.responder->reject("The start-at-login entry could not be removed: " + autostart_entry_path(options.app_name));
      } else {
        call.responder->resolve(nullptr);
      }
      return true;
    }
    if (call.op == "is_enabled") {
      call.responder->resolve(autostart_entry_exists(options.app_name));
      return true;
    }
    return false;
  };
}

FacilityHandler app_handler(AppInfo info) {
  return [info](AppHandle&, FacilityCall& call) {
    const std::string& op = call.op;
    if (op == "name") return call.responder->resolve(info.name), true;
    if (op == "version") return call.responder->resolve(info.version), true;
    if (op == "identifier") return call.responder->resolve(info.identifier), true;
    if (op == "shell_version") return call.responder->resolve(info.shell_version), true;
    if (op == "bundle_type") return call.responder->resolve(nullptr), true;  // not a packaged bundle
    if (op == "supports_multiple_windows") return call.responder->resolve(true), true;
    if (op == "register_listener" || op == "remove_listener") return call.responder->resolve(nullptr), true;
    return false;
  };
}

FacilityHandler event_handler() {
  return [](AppHandle& app, FacilityCall& call) {
    const std::string& op = call.op;
    if (op == "emit" || op == "emit_to") {
      const std::string event = str_arg(call.args, "event");
      if (event.empty()) {
        call.responder->reject("An event needs a name");
        return true;
      }
      // The shell delivers events to the pages that listen to them; the
      // answer says whether any page may hear it, so that a page need not
      // keep sending what nobody hears.
      app.emit(event, arg_at(call.args, "payload"));
      call.responder->resolve(Json(app.heard(event)));
      return true;
    }
    // Pages listen through their own event hub, whose bridge tells the core the
    // names a page listens to; these operations have nothing to add.
    if (op == "listen" || op == "unlisten") return call.responder->resolve(nullptr), true;
    return false;
  };
}

FacilityHandler window_handler(std::shared_ptr<WindowService> windows) {
  return [windows](AppHandle&, FacilityCall& call) {
    // Without a label the operation applies to the window of the calling page.
    std::string label = str_arg(call.args, "label", call.webview_label);
    if (call.op == "current" || call.op == "get_all") {
      call.responder->resolve(call.op == "current" ? Json(call.webview_label) : Json::array({"main", "tray"}));
      return true;
    }
    // Without a window service only "current" and "get_all" are answered; the rest go unclaimed.
    if (!windows) return false;
    std::string error;
    std::optional<Json> value = windows->call(label, call.op, call.args, error);
    // The error is tested first and wins over any value. No error and no value means the service
    // does not know the operation, so it is reported as not handled.
    if (!error.empty()) {
      call.responder->reject(error);
      return true;
    }
    if (!value) return false;
    call.responder->resolve(std::move(*value));
    return true;
  };
}

FacilityHandler webview_handler(std::shared_ptr<WindowService> windows) {
  return [windows](AppHandle&, FacilityCall& call) {
    if (call.op == "get_all") {
      call.responder->resolve(Json::array({Json{{"label", "main"}, {"windowLabel", "main"}},
                                           Json{{"label", "tray"}, {"windowLabel", "tray"}}}));
      return true;
    }
    if ((call.op != "position" && call.op != "size") || !windows) return false;
    // Each web view fills its window.
    std::string error;
    std::optional<Json> value = windows->call(str_arg(call.args, "label", call.webview_label),
                                              call.op == "position" ? "inner_position" : "inner_size", call.args, error);
    if (!error.empty()) return call.responder->reject(error), true;
    if (!value) return false;
    call.responder->resolve(std::move(*value));
    return true;
  };
}

}  // namespace shell::facilities
