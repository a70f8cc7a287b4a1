/*
 * Writes the embedded icon files and then the desktop entry for the user, and lets other threads
 * wait for that work to end. The two steps fail independently: an icon error is logged and the
 * entry is still attempted. A mutex-guarded count of running installs links install_app_icon to
 * wait_for_app_icon.
 */
#include "app_icon.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "autostart.h"

namespace korvantis {

namespace {

std::mutex install_mutex;
std::condition_variable install_ended;
int installs_running = 0;

}  // namespace

shell::facilities::ApplicationEntry application_entry(const std::string& program) {
  // The windows' class is the program's name as GTK derives it.
  return {kAutostartAppName, {program}, kAppIconName, kAutostartAppName, {"Network", "FileTransfer"}};
}

bool install_app_icon() {
  {
    // Held only to change the count, so waiters and overlapping installs are not blocked during
    // the disk writes.
    std::lock_guard lock(install_mutex);
    ++installs_running;
  }
  std::size_t written = 0;
  if (auto error = shell::facilities::install_theme_icons(shell::facilities::user_icon_theme_dir(), kAppIconName,
                                                          embedded_app_icons(), &written)) {
    std::fprintf(stderr, "[Korvantis] The application icon was not installed: %s\n", error->c_str());
  }
  Result<std::string> program = choose_program_path(default_autostart_paths());
  if (!program) {
    std::fprintf(stderr, "[Korvantis] The application entry was not installed: %s\n", program.error().c_str());
  } else if (auto error = shell::facilities::install_application_entry(application_entry(program.value()))) {
    std::fprintf(stderr, "[Korvantis] The application entry was not installed: %s\n", error->c_str());
  }
  {
    std::lock_guard lock(install_mutex);
    --installs_running;
  }
  // With two overlapping installs, the first to end leaves the count at 1, so woken waiters sleep
  // again.
  install_ended.notify_all();
  return written > 0;
}

void wait_for_app_icon() {
  std::unique_lock lock(install_mutex);
  install_ended.wait(lock, [] { return installs_running == 0; });
}

}  // namespace korvantis
