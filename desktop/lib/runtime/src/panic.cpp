/*
 * Reports a failure through one process-wide hook, then raises it as an exception. The hook runs
 * before the throw, so the report comes out even when nobody catches the Panic. Code that caught
 * something as an exception_ptr can get its text back afterwards.
 */
#include "korvantis/runtime/panic.h"

#include <cstdio>
#include <mutex>

namespace korvantis {
namespace {

std::mutex& hook_mutex() {
  // Never deleted, so a panic during static destruction still finds a live mutex.
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

PanicHook& hook_slot() {
  static PanicHook* hook = new PanicHook();
  return *hook;
}

void default_hook(const PanicInfo& info) {
  std::fprintf(stderr, "[Korvantis] panic at %s:%u:%u: %s\n", info.location.file_name(),
               static_cast<unsigned>(info.location.line()),
               static_cast<unsigned>(info.location.column()),
               info.message ? info.message->c_str() : "(payload that is not text)");
  std::fflush(stderr);
}

}  // namespace

void set_panic_hook(PanicHook hook) {
  std::lock_guard<std::mutex> lock(hook_mutex());
  hook_slot() = std::move(hook);
}

void run_panic_hook(const PanicInfo& info) {
  PanicHook hook;
  {
    // Copied under the lock and called outside it: a hook that itself calls set_panic_hook does
    // not deadlock.
    std::lock_guard<std::mutex> lock(hook_mutex());
    hook = hook_slot();
  }
  if (hook) {
    hook(info);
  } else {
    default_hook(info);
  }
}

void panic(std::string message, std::source_location location) {
  PanicInfo info{std::move(message), location};
  run_panic_hook(info);
  throw Panic(std::move(info.message), location);
}

std::optional<std::string> panic_message(std::exception_ptr error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    return p.message();
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace korvantis
