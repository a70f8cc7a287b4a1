/*
 * Finds the table row for a call's command name and runs the command on the main thread, in an
 * async task or on the blocking pool. Each row holds a dispatch function, instantiated for one
 * argument type and one slot of the shared CommandBodies. That function makes the Reply, takes the
 * arguments out of the call, decodes them and runs the body, and errors along the way go back
 * through the same Reply. The slot is read at dispatch, so a body installed later serves only
 * later calls.
 */
#include "korvantis/commands/command_table.h"

#include <array>
#include <utility>

#include "korvantis/commands/bodies.h"
#include "korvantis/commands/file_commands.h"
#include "korvantis/commands/invoke_handler.h"
#include "korvantis/runtime/panic.h"
#include "korvantis/runtime/runtime.h"

namespace korvantis::commands {
namespace {

// Answers a command that has a row but an empty slot. A name with no row never gets here, as
// invoke_handler returns false for it.
Error not_available(std::string_view name) {
  return err("Command " + std::string(name) + " is not available in this build");
}

// Holds a pointer to the app, so the app must outlive the tasks and jobs that receive this.
CallInfo call_info(shell::AppHandle& app, const shell::Invocation& call) {
  return CallInfo{&app, call.command, call.webview_label, call.by_route};
}

// Uses a fresh reader for each call, so a failure recorded for one call cannot reach another. The
// row's name goes into the error texts.
template <class A>
Result<A> decode(const CommandEntry& entry, const Json& args, bool bytes_payload) {
  ArgReader reader(entry.name, args, bytes_payload);
  return A::decode(reader);
}

// A body that throws must still answer its caller; the failure reads like a
// failed job of the runtime.
template <class F>
Result<Json> run_guarded(F&& body) {
  try {
    return body();
  } catch (...) {
    // The exception is kept and thrown again to sort it by type: a Panic skips the hook here,
    // anything else is passed to it. Both are then answered with the same kind of text.
    auto error = std::current_exception();
    try {
      std::rethrow_exception(error);
    } catch (const Panic&) {
    } catch (...) {
      // The location passed on is this line, not the place that threw; only the message tells of
      // the origin.
      run_panic_hook(PanicInfo{panic_message(error), std::source_location::current()});
    }
    return err(runtime::describe_failure(error));
  }
}

// Runs the body on the main thread and answers with what it returns. When already there, the whole
// call is finished before this returns.
template <class A, MainBody<A> CommandBodies::*Slot>
void dispatch_main(const CommandEntry& entry, shell::AppHandle& app, shell::Invocation& call) {
  // Made outside the work and copied into it, so the call can still be answered below if the work
  // cannot be queued.
  Reply reply(call.responder);
  // Everything the work needs is copied or moved in, since it may run after the call object is
  // gone; call.args must not be read after this. The row is held by reference, which is sound
  // because the table is static.
  auto work = [&entry, reply, info = call_info(app, call), body = command_bodies().*Slot,
               args = std::move(call.args), bytes = call.bytes_payload] {
    Result<A> decoded = decode<A>(entry, args, bytes);
    // Arguments are checked before the slot, so a bad argument is reported even for a command with
    // no body.
    if (!decoded) return reply.answer(err(decoded.error()));
    if (!body) return reply.answer(not_available(entry.name));
    reply.answer(run_guarded([&] { return body(info, decoded.value()); }));
  };
  // The shell calls the handler on the main thread; should a call ever arrive
  // elsewhere, the body still runs there.
  if (app.is_main_thread()) {
    work();
  } else if (!app.run_on_main(work)) {
    // Reached only when the work was refused, so without this answer the caller would wait for
    // ever.
    reply.answer(err("Command " + std::string(entry.name) + " could not reach the main thread"));
  }
}

// Starts the task and makes sure a task that fails without answering still
// answers its caller (nothing else waits for it).
template <class F>
void start_task(const Reply& reply, F&& task) {
  // A failure after the body has answered is harmless, because Reply drops the second answer. A
  // task that ends well is not answered here: its body, or a job it started, must do that.
  runtime::spawn(std::forward<F>(task)).then([reply](Result<void> outcome) {
    if (!outcome.ok()) reply.answer(err(outcome.error()));
  });
}

// Starts a task that decodes the call's arguments and hands them, with the
// body from the command's slot, to run(info, body, args, reply). Arguments
// that do not decode, or an empty slot, answer at once.
template <class A, class Body, class Run>
void start_decoded(const CommandEntry& entry, shell::AppHandle& app, shell::Invocation& call, Body body, Run run) {
  // Only the captures are set up on the calling thread; decoding happens in the task. Errors found
  // there go straight to the Reply and run is not called.
  Reply reply(call.responder);
  // The lambda is mutable because it moves its captures on to run, so it can be executed only
  // once.
  start_task(reply, [&entry, reply, info = call_info(app, call), body = std::move(body), run,
                     args = std::move(call.args), bytes = call.bytes_payload]() mutable {
    Result<A> decoded = decode<A>(entry, args, bytes);
    if (!decoded) return reply.answer(err(decoded.error()));
    if (!body) return reply.answer(not_available(entry.name));
    run(std::move(info), std::move(body), std::move(decoded).value(), reply);
  });
}

// The body gets the Reply and answers for itself, perhaps after it returns. If it throws, the task
// fails and start_task answers.
template <class A, TaskBody<A> CommandBodies::*Slot>
void dispatch_task(const CommandEntry& entry, shell::AppHandle& app, shell::Invocation& call) {
  start_decoded<A>(entry, app, call, command_bodies().*Slot,
                   [](CallInfo info, TaskBody<A> body, A args, Reply reply) { body(info, std::move(args), reply); });
}

// Answers with the blocking job's outcome, or with the command's job-failure
// text when the job ended without one.
std::function<void(Result<Result<Json>>)> answer_job(const CommandEntry& entry, const Reply& reply) {
  // The outer Result tells whether the job ran to its end, the inner one is the command's own
  // answer. A file that cannot be opened is an inner error and passes unchanged; a job that failed
  // with text X is answered as "Async task failed: X" under that prefix.
  return [&entry, reply](Result<Result<Json>> joined) {
    if (!joined.ok()) return reply.answer(err(std::string(entry.job_failure_prefix) + joined.error()));
    reply.answer(std::move(joined).value());
  };
}

// The task only decodes and hands over, then ends without waiting for the job, so slow work does
// not hold up the async runtime. The answer comes from the job's continuation.
template <class A, BlockingBody<A> CommandBodies::*Slot>
void dispatch_blocking(const CommandEntry& entry, shell::AppHandle& app, shell::Invocation& call) {
  start_decoded<A>(entry, app, call, command_bodies().*Slot,
                   [&entry](CallInfo info, BlockingBody<A> body, A args, Reply reply) {
                     runtime::spawn_blocking([body = std::move(body), info = std::move(info),
                                              args = std::move(args)]() mutable { return body(info, std::move(args)); })
                         .then(answer_job(entry, reply));
                   });
}

// Here the body does not do the work: it returns a step function, which the pool calls until it
// yields a result, an empty optional meaning there is more to do. The body itself runs in the
// task, so if it throws, the answer lacks the job-failure prefix.
template <class A, SteppedBody<A> CommandBodies::*Slot>
void dispatch_blocking_steps(const CommandEntry& entry, shell::AppHandle& app, shell::Invocation& call) {
  start_decoded<A>(entry, app, call, command_bodies().*Slot,
                   [&entry](CallInfo info, SteppedBody<A> body, A args, Reply reply) {
                     runtime::global()
                         .spawn_blocking_steps(body(info, std::move(args)))
                         .then(answer_job(entry, reply));
                   });
}

using B = CommandBodies;
// Both prefixes go before the failure of the job itself, never before an error the body returned.
constexpr std::string_view kAsyncTaskFailed = "Async task failed: ";
constexpr std::string_view kAsyncChecksumFailed = "Async checksum task failed: ";

// In this code the dispatch pointer, not the RunsOn value, decides where a command runs, so the
// two must agree. The prefix is empty because dispatch_main never uses it.
constexpr CommandEntry main_cmd(std::string_view name, auto dispatch) {
  return CommandEntry{name, RunsOn::main_thread, {}, dispatch};
}
// The prefix is empty here too: a failing task is answered by start_task, which adds none.
constexpr CommandEntry task_cmd(std::string_view name, auto dispatch) {
  return CommandEntry{name, RunsOn::task, {}, dispatch};
}
// Serves both plain and stepped dispatch; an empty prefix leaves the runtime's failure text as it
// is.
constexpr CommandEntry blocking_cmd(std::string_view name, std::string_view prefix, auto dispatch) {
  return CommandEntry{name, RunsOn::blocking_pool, prefix, dispatch};
}

// The size must match the rows: one row too many does not compile, while one too few leaves an
// entry with an empty name. Argument type and slot must fit each other, which the template
// parameters check at compile time.
constexpr std::array<CommandEntry, 32> kCommands = {
    main_cmd("open_devtools", &dispatch_main<NoArgs, &B::open_devtools>),
    main_cmd("set_auth_state", &dispatch_main<SetAuthStateArgs, &B::set_auth_state>),
    main_cmd("show_main_window", &dispatch_main<NoArgs, &B::show_main_window>),
    main_cmd("hide_tray_window", &dispatch_main<NoArgs, &B::hide_tray_window>),
    main_cmd("toggle_main_window", &dispatch_main<NoArgs, &B::toggle_main_window>),
    main_cmd("prepare_for_exit", &dispatch_main<NoArgs, &B::prepare_for_exit>),
    main_cmd("prepare_oauth_loopback", &dispatch_main<StateArgs, &B::prepare_oauth_loopback>),
    main_cmd("cancel_oauth_loopback", &dispatch_main<NoArgs, &B::cancel_oauth_loopback>),
    blocking_cmd("wait_for_oauth_callback", kAsyncTaskFailed,
                 &dispatch_blocking<NoArgs, &B::wait_for_oauth_callback>),
    main_cmd("show_in_folder", &dispatch_main<PathArgs, &B::show_in_folder>),
    main_cmd("update_autostart", &dispatch_main<UpdateAutostartArgs, &B::update_autostart>),
    main_cmd("is_autostart_enabled", &dispatch_main<NoArgs, &B::is_autostart_enabled>),
    main_cmd("check_and_clear_panic_report",
             &dispatch_main<NoArgs, &B::check_and_clear_panic_report>),
    blocking_cmd("read_file_chunk", kAsyncTaskFailed,
                 &dispatch_blocking_steps<ReadFileChunkArgs, &B::read_file_chunk>),
    blocking_cmd("compute_file_checksum", kAsyncChecksumFailed,
                 &dispatch_blocking_steps<ChecksumArgs, &B::compute_file_checksum>),
    // The native-service runners answer a failed job with the runtime's
    // description alone.
    blocking_cmd("sync_app_group_auth", "",
                 &dispatch_blocking<SyncAppGroupAuthArgs, &B::sync_app_group_auth>),
    blocking_cmd("clear_app_group_auth", "", &dispatch_blocking<NoArgs, &B::clear_app_group_auth>),
    blocking_cmd("register_os_sync_root", "", &dispatch_blocking<PathArgs, &B::register_os_sync_root>),
    blocking_cmd("unregister_os_sync_root", "",
                 &dispatch_blocking<PathArgs, &B::unregister_os_sync_root>),
    blocking_cmd("register_macos_file_provider", "",
                 &dispatch_blocking<RegisterFileProviderArgs, &B::register_macos_file_provider>),
    blocking_cmd("unregister_macos_file_provider", "",
                 &dispatch_blocking<UnregisterFileProviderArgs, &B::unregister_macos_file_provider>),
    blocking_cmd("get_file_provider_status", "",
                 &dispatch_blocking<FileProviderDomainArgs, &B::get_file_provider_status>),
    blocking_cmd("retry_file_provider_uploads", "",
                 &dispatch_blocking<FileProviderDomainArgs, &B::retry_file_provider_uploads>),
    main_cmd("set_file_sync_badge", &dispatch_main<SetFileSyncBadgeArgs, &B::set_file_sync_badge>),
    main_cmd("get_file_sync_badge", &dispatch_main<PathArgs, &B::get_file_sync_badge>),
    task_cmd("get_vesper_status", &dispatch_task<NoArgs, &B::get_vesper_status>),
    task_cmd("inspect_media_url", &dispatch_task<InspectMediaUrlArgs, &B::inspect_media_url>),
    task_cmd("start_local_download",
             &dispatch_task<StartLocalDownloadArgs, &B::start_local_download>),
    task_cmd("get_local_task_status", &dispatch_task<TaskIdArgs, &B::get_local_task_status>),
    task_cmd("cancel_local_download", &dispatch_task<TaskIdArgs, &B::cancel_local_download>),
    task_cmd("capture_instagram_cookies", &dispatch_task<NoArgs, &B::capture_instagram_cookies>),
    task_cmd("cancel_instagram_login", &dispatch_task<NoArgs, &B::cancel_instagram_login>),
};

}  // namespace

// Built on first use, which the language makes thread-safe, and never freed, so it stays valid
// while the program shuts down. Only the two file commands are filled in here; other slots are set
// through the returned reference. No lock guards them, so set them before calls can arrive on
// another thread.
CommandBodies& command_bodies() {
  static CommandBodies* bodies = [] {
    auto* b = new CommandBodies();
    b->read_file_chunk = &read_file_chunk_command;
    b->compute_file_checksum = &compute_file_checksum_command;
    return b;
  }();
  return *bodies;
}

// The span views the static array, so it and pointers to its rows stay valid for the whole run.
std::span<const CommandEntry> command_table() { return kCommands; }

// Compares whole names, case included, in table order; if a name appeared twice, the first row
// would win.
const CommandEntry* find_command(std::string_view name) {
  for (const auto& entry : kCommands) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace korvantis::commands

namespace korvantis {

// True means the call was taken, not that the command succeeded, since errors travel through the
// Reply. On false the call is untouched and the shell can still answer it; after a dispatch its
// arguments have been moved out.
bool invoke_handler(shell::AppHandle& app, shell::Invocation& call) {
  const commands::CommandEntry* entry = commands::find_command(call.command);
  if (entry == nullptr) return false;
  entry->dispatch(*entry, app, call);
  return true;
}

}  // namespace korvantis
