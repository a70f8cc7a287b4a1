// The bodies of the thirty-two commands, one slot per command. The dispatcher
// decodes the arguments and runs the slot's body where the command runs (main
// thread, runtime task, blocking pool); an empty slot answers
// "Command {name} is not available in this build". A later unit plugs its body
// in with one line at start-up, on the main thread, before the first call:
//
//   commands::command_bodies().set_auth_state = &set_auth_state;
//
// Bodies are copied out of the slot when a call is dispatched, so tasks never
// read the registry itself.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <shell/app.h>

#include "korvantis/commands/args.h"
#include "korvantis/commands/reply.h"
#include "korvantis/runtime/result.h"

namespace korvantis::commands {

// What a body knows of its call. The application handle lives as long as the
// process, so tasks may keep the pointer.
struct CallInfo {
  shell::AppHandle* app = nullptr;
  std::string command;
  std::string webview_label;  // the calling window's label
  // The call came through the app scheme's route: a byte answer may be a
  // binary value, which reaches the page as the answer's body, unencoded.
  bool by_route = false;
};

// Runs on the main thread inside the handler; its outcome is the answer.
template <class A>
using MainBody = std::function<Result<Json>(const CallInfo&, const A&)>;
// Runs as a task on a runtime worker and answers through the reply whenever it
// is done; it must not block (hand waits to the blocking pool).
template <class A>
using TaskBody = std::function<void(const CallInfo&, A, Reply)>;
// Runs on the blocking pool; its outcome is the answer.
template <class A>
using BlockingBody = std::function<Result<Json>(const CallInfo&, A)>;
// Long blocking work, done in turns on the blocking pool: each call of the
// step does a bounded piece and answers the outcome once there is one; until
// then it answers nothing and runs again after the jobs that are waiting for
// their first turn.
using Step = std::function<std::optional<Result<Json>>()>;
template <class A>
using SteppedBody = std::function<Step(const CallInfo&, A)>;

// A blocking body as one single step.
template <class A>
SteppedBody<A> in_one_step(BlockingBody<A> body) {
  return [body = std::move(body)](const CallInfo& info, A args) -> Step {
    return [body, info, args = std::move(args)]() -> std::optional<Result<Json>> { return body(info, args); };
  };
}

struct CommandBodies {
  MainBody<NoArgs> open_devtools;
  MainBody<SetAuthStateArgs> set_auth_state;
  MainBody<NoArgs> show_main_window;
  MainBody<NoArgs> hide_tray_window;
  MainBody<NoArgs> toggle_main_window;
  MainBody<NoArgs> prepare_for_exit;
  MainBody<StateArgs> prepare_oauth_loopback;
  MainBody<NoArgs> cancel_oauth_loopback;
  BlockingBody<NoArgs> wait_for_oauth_callback;
  MainBody<PathArgs> show_in_folder;
  MainBody<UpdateAutostartArgs> update_autostart;
  MainBody<NoArgs> is_autostart_enabled;
  MainBody<NoArgs> check_and_clear_panic_report;
  SteppedBody<ReadFileChunkArgs> read_file_chunk;
  SteppedBody<ChecksumArgs> compute_file_checksum;
  BlockingBody<SyncAppGroupAuthArgs> sync_app_group_auth;
  BlockingBody<NoArgs> clear_app_group_auth;
  BlockingBody<PathArgs> register_os_sync_root;
  BlockingBody<PathArgs> unregister_os_sync_root;
  BlockingBody<RegisterFileProviderArgs> register_macos_file_provider;
  BlockingBody<UnregisterFileProviderArgs> unregister_macos_file_provider;
  BlockingBody<FileProviderDomainArgs> get_file_provider_status;
  BlockingBody<FileProviderDomainArgs> retry_file_provider_uploads;
  MainBody<SetFileSyncBadgeArgs> set_file_sync_badge;
  MainBody<PathArgs> get_file_sync_badge;
  TaskBody<NoArgs> get_vesper_status;
  TaskBody<InspectMediaUrlArgs> inspect_media_url;
  TaskBody<StartLocalDownloadArgs> start_local_download;
  TaskBody<TaskIdArgs> get_local_task_status;
  TaskBody<TaskIdArgs> cancel_local_download;
  TaskBody<NoArgs> capture_instagram_cookies;
  TaskBody<NoArgs> cancel_instagram_login;
};

// The process-wide slots, with the bodies of this library already in place
// (the local file read and checksum).
CommandBodies& command_bodies();

}  // namespace korvantis::commands
