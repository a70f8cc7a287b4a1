/*
 * Supplies the JavaScript that carries shell events into the page. events_script installs a hub on
 * the window, and each emit_script result calls that hub, so the first has to run before the
 * second can have an effect.
 */
#include "shell/scripts.h"

namespace shell {

// Running it again changes nothing if the object exists. An event without listeners is queued, up
// to 256, and later ones are dropped; listen does not replay the queue. The static string keeps
// the returned reference valid.
const std::string& events_script() {
  // The page's bridge module may replace this object; until it loads, events
  // reach whatever listeners were registered here.
  static const std::string script = R"JS((function () {
  if (window.__KORVANTIS_EVENTS__) return;
  var handlers = new Map();
  var hub = {
    queue: [],
    emit: function (name, payload) {
      var set = handlers.get(name);
      if (!set || set.size === 0) {
        // Held for the page's bridge module while it has not loaded yet.
        if (window.__KORVANTIS_EVENTS__ === hub && hub.queue.length < 256) hub.queue.push([name, payload]);
        return;
      }
      Array.from(set).forEach(function (fn) {
        try { fn({ event: name, payload: payload }); } catch (e) { console.error(e); }
      });
    },
    listen: function (name, fn) {
      var set = handlers.get(name);
      if (!set) { set = new Set(); handlers.set(name, set); }
      set.add(fn);
      return function () { set.delete(fn); };
    },
    // The names heard here, for the page's bridge module when it tells the shell its own.
    heard: function () {
      var names = [];
      handlers.forEach(function (set, name) { if (set.size > 0) names.push(name); });
      return names;
    }
  };
  window.__KORVANTIS_EVENTS__ = hub;
})();)JS";
  return script;
}

std::string emit_script(const std::string& event, const nlohmann::json& payload) {
  const auto literal = [](const nlohmann::json& v) {
    // Escaping to ASCII keeps line separators and other special characters out of the source text;
    // invalid UTF-8 is replaced instead of throwing.
    return v.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  };
  // Without a hub the statement does nothing, and that event is not queued.
  return "window.__KORVANTIS_EVENTS__&&window.__KORVANTIS_EVENTS__.emit(" + literal(event) + "," +
         literal(payload) + ");";
}

}  // namespace shell
