// Page scripts the shell injects at document start, and the text that
// delivers one event to a page.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace shell {

// Defines window.__KORVANTIS_EVENTS__ (emit/listen) unless the page's own
// bridge module has already done so.
const std::string& events_script();

// JavaScript that delivers one event; the payload is spliced as a JSON literal.
std::string emit_script(const std::string& event, const nlohmann::json& payload);

}  // namespace shell
