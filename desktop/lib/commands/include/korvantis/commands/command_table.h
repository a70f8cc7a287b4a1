// The thirty-two commands of the core: where each runs and how it is dispatched.
#pragma once

#include <span>
#include <string_view>

#include <shell/app.h>
#include <shell/invoke.h>

namespace korvantis::commands {

enum class RunsOn {
  main_thread,    // decoded and answered inside the handler, before it returns
  task,           // a task of the async runtime
  blocking_pool,  // a task whose work runs on the runtime's blocking pool
};

struct CommandEntry {
  std::string_view name;
  RunsOn runs_on;
  // For blocking-pool commands: the text put before the runtime's description
  // when the blocking job ends without a result (may be empty).
  std::string_view job_failure_prefix;
  void (*dispatch)(const CommandEntry& entry, shell::AppHandle& app, shell::Invocation& call);
};

std::span<const CommandEntry> command_table();

// The entry whose name equals name exactly (case-sensitive), or null.
const CommandEntry* find_command(std::string_view name);

}  // namespace korvantis::commands
