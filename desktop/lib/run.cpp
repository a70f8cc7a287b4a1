#include "run.h"

#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <source_location>
#include <vector>

#include <shell/core.h>
#include <shell/gtk.h>

#include "app_icon.h"
#include "app_state.h"
#include "facilities.h"
#include "menus.h"
#include "state_commands.h"
#include "tray.h"
#include "window_rules.h"
#include "korvantis/config/csp.h"
#include "korvantis/config/deployment.h"
#include "korvantis/config/grant.h"
#include "korvantis/config/page_config.h"
#include "korvantis/runtime/panic.h"
#include "panic_report.h"
#include "setup.h"

#include "korvantis/assets/assets.h"
#include "korvantis/commands/invoke_handler.h"
#include "korvantis/vesper/register.h"
#include "platform_sync/native_commands.h"
#include "korvantis/web_import_auth/register_gtk.h"
#include <shell/single_instance.h>

namespace korvantis {
namespace {

std::vector<std::string>& process_arguments() {
  static auto* args = new std::vector<std::string>();
  return *args;
}

std::string& program_path() {
  static auto* path = new std::string();
  return *path;
}

[[noreturn]] void end_after_panic() {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(kConfigPanicExitCode);
}

// A fatal stop: a panic of the main thread, which ends the process.
[[noreturn]] void fatal_stop(const std::string& message,
                             std::source_location location = std::source_location::current()) {
  run_panic_hook(PanicInfo{message, location});
  end_after_panic();
}

// Everything below HOME (web storage, credentials, settings) is written
// relative to it, so an empty or relative HOME would put the user's data
// under whatever folder the program was started in. The user's home from the
// password database takes its place; without one, HOME counts as unset.
void settle_home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '/') return;
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    ::setenv("HOME", found->pw_dir, 1);
  } else {
    ::unsetenv("HOME");
  }
}

struct ConfigJob {
  std::function<config::AppConfig()> build;
  std::optional<config::AppConfig> result;
  bool panicked = false;
};

void* build_config_on_thread(void* data) {
  auto* job = static_cast<ConfigJob*>(data);
  try {
    job->result = job->build();
  } catch (const Panic&) {
    job->panicked = true;  // the hook has already recorded it
  } catch (...) {
    run_panic_hook(PanicInfo{panic_message(std::current_exception()), std::source_location::current()});
    job->panicked = true;
  }
  return nullptr;
}

config::AppConfig build_config_with_big_stack(std::function<config::AppConfig()> build) {
  ConfigJob job{std::move(build), std::nullopt, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigThreadStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &build_config_on_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal_stop(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (job.panicked || !job.result) {
    std::fprintf(stderr, "[Korvantis] creating the generated application context panicked\n");
    end_after_panic();
  }
  return std::move(*job.result);
}

bool has_argument(const std::vector<std::string>& args, const char* flag) {
  for (const std::string& a : args) {
    if (a == flag) return true;
  }
  return false;
}

shell::AssetSource embedded_assets(std::vector<std::string> script_hashes) {
  shell::AssetSource source;
  for (std::string& h : assets::AssetSet::embedded().page_script_hashes("/index.html")) {
    script_hashes.push_back(std::move(h));
  }
  source.lookup = [](std::string_view path) -> std::optional<shell::Asset> {
    assets::ServedAsset served = assets::AssetSet::embedded().serve(path);
    return shell::Asset{std::move(served.body), std::move(served.content_type)};
  };
  source.apply_nonce = [](std::string_view html, std::string_view nonce) {
    return assets::substitute_style_nonce(std::string(html), nonce);
  };
  source.policy = [hashes = std::move(script_hashes)](std::string_view nonce) {
    return config::content_security_policy(nonce, hashes);
  };
  return source;
}

}  // namespace

shell::WindowSpec window_spec(const config::WindowConfig& w) {
  shell::WindowSpec s;
  s.label = w.label;
  s.title = w.title;
  s.url = w.url;
  s.width = w.width;
  s.height = w.height;
  s.min_width = w.min_width;
  s.min_height = w.min_height;
  s.max_width = w.max_width;
  s.max_height = w.max_height;
  s.x = w.x;
  s.y = w.y;
  s.center = w.center;
  s.resizable = w.resizable;
  s.maximizable = w.maximizable;
  s.minimizable = w.minimizable;
  s.closable = w.closable;
  s.fullscreen = w.fullscreen;
  s.maximized = w.maximized;
  s.focus = w.focus;
  s.focusable = w.focusable;
  s.visible = w.visible;
  s.decorations = w.decorations;
  s.transparent = w.transparent;
  s.always_on_top = w.always_on_top;
  s.skip_taskbar = w.skip_taskbar;
  s.dark_theme = w.theme == config::Theme::Dark;
  s.shadow = w.shadow;
  s.drag_drop_enabled = w.drag_drop_enabled;
  s.hidden_title = w.hidden_title;
  s.create = w.create;
  // The tray's page loads when the tray is first opened: a tray never opened
  // holds no page, and its scripts do not compete with the main window's
  // first view in the web process the two share.
  s.load_when_shown = w.label == "tray";
  return s;
}

void set_process_arguments(int argc, char** argv) {
  auto& args = process_arguments();
  program_path() = argc > 0 ? argv[0] : "";
  args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
}

int run_with(RunOptions options) {
  // 1. Nothing runs before the hook, so it sees every later failure.
  set_panic_hook(&panic_hook);
  std::set_terminate([] {
    run_panic_hook(PanicInfo{panic_message(std::current_exception()), std::source_location::current()});
    end_after_panic();
  });

  const bool automation = has_argument(options.args, "--automation");
  // WebKit opens an inspector listener whenever this is set; only a driven
  // run may have one.
  if (!automation) unsetenv("WEBKIT_INSPECTOR_SERVER");

  // 2.–6. The builder, the facilities in order, and the three hooks.
  shell::AppBuilder builder;
  builder.on_fatal([](const std::string& message) { fatal_stop(message); });
  register_facilities(builder);
  builder.invoke_handler(&invoke_handler);
  builder.on_menu_event(&on_menu_event);
  SetupServices services = options.native_services ? native_setup_services() : SetupServices{};
  builder.setup([args = options.args, services](shell::AppHandle& app) { return setup_app(app, args, services); });

  // The command bodies, once, on this (the main) thread before any call.
  register_state_commands();
  if (options.native_services) {
    platform_sync::register_native_service_commands(commands::command_bodies(), IS_AUTHENTICATED);
    // The sync folder's icon is the installed icon file, found at registration.
    auto& register_root = commands::command_bodies().register_os_sync_root;
    register_root = [inner = std::move(register_root)](const commands::CallInfo& call, commands::PathArgs a) {
      wait_for_app_icon();
      return inner(call, std::move(a));
    };
    vesper::register_vesper_commands();
  }
  if (options.native_services) web_import_auth::register_web_import_auth_commands();
  if (options.on_assembled) options.on_assembled(builder);

  // 7. The configuration, on its own thread with a large stack.
  std::function<config::AppConfig()> build = options.build_config;
  if (!build) build = [] { return config::build_app_config(config::deployment()); };
  config::AppConfig app_config = build_config_with_big_stack(std::move(build));

  // 8. The application: windows, scheme, grant and page scripts for the shell.
  shell::ShellConfig shell_config;
  shell_config.identifier = app_config.identity.identifier;
  shell_config.product_name = app_config.identity.product_name;
  shell_config.version = app_config.identity.version;
  shell_config.icon_name = kAppIconName;
  for (const config::WindowConfig& w : app_config.windows) shell_config.windows.push_back(window_spec(w));
  shell_config.facility_config = facility_configuration(app_config);
  shell_config.grant = [](std::string_view facility, std::string_view op, std::string_view label) {
    return config::is_operation_allowed(config::CallSource{label, true}, facility, op);
  };
  shell_config.page_scripts.push_back(config::page_config_script(config::deployment()));
  std::vector<std::string> hashes;
  for (const std::string& script : shell::collect_page_scripts(builder, shell_config)) {
    hashes.push_back(config::script_hash(script));
  }
  shell_config.assets = embedded_assets(std::move(hashes));

  std::unique_ptr<shell::Backend> backend;
  if (options.make_backend) {
    backend = options.make_backend(automation);
  } else {
    shell::GtkOptions gtk;
    gtk.automation = automation;
    const char* console = std::getenv("KORVANTIS_WEBVIEW_CONSOLE");
    gtk.console_to_stdout = console != nullptr && std::strcmp(console, "1") == 0;
    shell_config.install_icon = &install_app_icon;
    backend = shell::make_gtk_backend(gtk);
  }

  // 9.–10. Run the loop on this thread; the shell flushes web storage first.
  shell::RunEventCallback run_events = options.on_run_event;
  if (!run_events) run_events = &on_run_event;
  shell::Core core(std::move(builder), std::move(shell_config), std::move(backend), run_events);

  // One instance per user: a later launch hands over and ends before any
  // window of its own exists.
  if (options.instance_dir) {
    shell::single_instance::Handover self;
    self.argv.push_back(options.program_path);
    self.argv.insert(self.argv.end(), options.args.begin(), options.args.end());
    if (char* cwd = ::getcwd(nullptr, 0)) {
      self.cwd = cwd;
      std::free(cwd);
    }
    shell::AppHandle* app = &core;
    shell::single_instance::Acquired acquired = shell::single_instance::acquire(
        *options.instance_dir, self,
        [app](shell::single_instance::Handover h) { on_second_instance(*app, h.argv, h.cwd); });
    if (acquired.handed_over) {
      if (!options.end_process) return 0;
      std::fflush(stdout);
      std::fflush(stderr);
      _exit(0);
    }
    if (!acquired.primary) std::fprintf(stderr, "[Korvantis] single instance unavailable: %s\n", acquired.error.c_str());
    shell::single_instance::hold_for_process(std::move(acquired.primary));
  }

  const int code = core.run();
  // The icon belongs to the shell that made it.
  release_tray_icon();
  shell::single_instance::release_for_process();
  if (options.end_process) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
  }
  return code;
}

void run() {
  // Before anything reads HOME, the single-instance lock's name included.
  settle_home();
  RunOptions options;
  options.args = process_arguments();
  options.program_path = program_path();
  options.native_services = true;
  options.instance_dir = shell::single_instance::default_dir();
  run_with(std::move(options));
  _exit(0);  // not reached: run_with ends the process
}

void app_main() { run(); }

}  // namespace korvantis
