// The program's one assembly function: installs the panic hook, registers the
// facilities and hooks, builds the configuration on a thread of its own,
// builds the application and runs its event loop, then ends the process with
// the loop's exit code.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <shell/backend.h>
#include <shell/builder.h>

#include "korvantis/config/app_config.h"

namespace korvantis {

// Stack size of the thread that builds the configuration.
inline constexpr std::size_t kConfigThreadStack = 8u * 1024u * 1024u;
// Exit status when building the configuration panicked, and of every other
// fatal stop: the panic report is written, then the process ends with it
// (never by SIGABRT, which leaves a core dump where the system keeps them).
inline constexpr int kConfigPanicExitCode = 101;

struct RunOptions {
  std::vector<std::string> args;  // the program's arguments, without its name
  // Makes the toolkit backend; the default is GTK.
  std::function<std::unique_ptr<shell::Backend>(bool automation)> make_backend;
  // Builds the configuration record; the default builds it for the process's deployment.
  std::function<config::AppConfig()> build_config;
  // Receives the builder after registration (tests read the order there).
  std::function<void(const shell::AppBuilder&)> on_assembled;
  shell::RunEventCallback on_run_event;
  // End the process (flush, _exit) instead of returning the code.
  bool end_process = true;
  // The daemon, credential re-sync, File Provider registration and their
  // command bodies (off in tests of the start-up itself).
  bool native_services = false;
  // Where the single-instance lock lives; nothing: no single-instance check.
  std::optional<std::string> instance_dir;
  std::string program_path;  // argv[0], handed over with the arguments
};

// Keeps the arguments main() received, for app_main().
void set_process_arguments(int argc, char** argv);

// Assembles and runs the application; returns its exit code only when
// options.end_process is false.
int run_with(RunOptions options);

[[noreturn]] void run();
void app_main();

// Maps the configuration record onto what the shell reads.
shell::WindowSpec window_spec(const config::WindowConfig& window);

}  // namespace korvantis
