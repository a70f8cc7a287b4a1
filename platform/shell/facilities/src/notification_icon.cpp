#include <sys/stat.h>

#include "shell/facilities/services.h"

namespace shell::facilities {

std::string notification_icon(const std::string& requested, const std::string& app_icon) {
  if (requested.rfind("file://", 0) == 0) return requested;
  if (!requested.empty() && requested[0] == '/') {
    struct stat st {};
    if (::stat(requested.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return requested;
    return app_icon;
  }
  // A theme name ("dialog-information") has no extension and no path.
  if (!requested.empty() && requested.find_first_of("./:") == std::string::npos) return requested;
  return app_icon;
}

}  // namespace shell::facilities
