#pragma once

#include <functional>
#include <string>

namespace fileprovider::log {

// The two outlets a provider writes diagnostics to: the system log (errors) and
// its standard output. Lines never carry secrets.
void system(const std::string& line);
void standard_output(const std::string& line);

struct Sinks {
  std::function<void(const std::string&)> system;
  std::function<void(const std::string&)> standard_output;
};
// Replaces the outlets (tests capture lines this way); returns the previous ones.
Sinks set_sinks(Sinks sinks);

}  // namespace fileprovider::log
