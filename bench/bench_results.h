// Figures of a benchmark for the table that scripts/run-bench prints at the
// end. Each call appends one JSON line to the file named by
// KORVANTIS_BENCH_RESULTS (nothing happens when it is unset, as when a
// benchmark runs on its own); the line carries the benchmark's name from
// KORVANTIS_BENCH_NAME. A figure and its reference are in the same unit; the
// ratio is figure / reference. Pass a NaN reference for a figure without one.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

namespace korvantis::bench {

inline void append_result(nlohmann::json line) {
  const char* path = std::getenv("KORVANTIS_BENCH_RESULTS");
  if (path == nullptr || *path == '\0') return;
  const char* name = std::getenv("KORVANTIS_BENCH_NAME");
  line["bench"] = name != nullptr ? name : "";
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
}

// target: text such as "<= 1.3x" (on the ratio) or ">= 300 MB/s" (on the value).
inline void record(const std::string& group, const std::string& figure, double value, const std::string& unit,
                   double reference, const std::string& reference_name, const std::string& target = "") {
  auto number = [](double x) { return std::isfinite(x) ? nlohmann::json(x) : nlohmann::json(nullptr); };
  const bool ratio = std::isfinite(value) && std::isfinite(reference) && reference != 0;
  append_result({{"group", group},
                 {"figure", figure},
                 {"value", number(value)},
                 {"unit", unit},
                 {"reference", number(reference)},
                 {"reference_name", reference_name},
                 {"ratio", ratio ? nlohmann::json(value / reference) : nlohmann::json(nullptr)},
                 {"target", target}});
}

// The benchmark measured nothing here, and why.
inline void skipped(const std::string& reason) { append_result({{"skipped", reason}}); }

}  // namespace korvantis::bench
