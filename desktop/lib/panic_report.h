// The panic report: the process-wide panic hook writes one line to standard
// error and a compact JSON report into the user's temporary directory; the
// next start of the web UI collects it with check_and_clear_panic_report.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "korvantis/runtime/panic.h"
#include "korvantis/runtime/result.h"

namespace korvantis {

inline constexpr const char* kPanicReportFileName = "korvantis_desktop_panic.json";
// The `type` of every report and the label of the standard-error line.
inline constexpr const char* kPanicReportType = "desktop_native_panic";
inline constexpr const char* kPanicLineMarker = "[Korvantis native panic]";
// Used when the payload is not text (26 characters).
inline constexpr const char* kUnrecognisedPayload = "unrecognised panic payload";

// TMPDIR when set, else the per-user runtime directory, else /tmp.
std::string panic_temp_dir();
std::string panic_report_path();

// The report's text: {"location","payload","timestamp","type"} in that order.
std::string panic_report_json(const PanicInfo& info, std::int64_t timestamp);

// The hook `run` installs first. Never fails; the report is written to a
// private temporary file and renamed into place, so concurrent panics leave
// one whole report.
void panic_hook(const PanicInfo& info);

// The report's text (then deleted), or null.
Result<nlohmann::json> check_and_clear_panic_report();

}  // namespace korvantis
