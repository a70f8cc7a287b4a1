// The contract between the web-view shell and the application's command
// handler. The shell receives a call from a web view, checks it against the
// permission grant, and hands it to the installed handler; the handler answers
// through the call's responder exactly once, from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace shell {

using Json = nlohmann::json;

class AppHandle;

// One-shot answer channel of a call. Thread-safe; the shell carries the answer
// to the main thread and delivers it to the calling web view only. Calls after
// the first are ignored.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(Json value) = 0;
  virtual void reject(std::string error) = 0;
};

struct Invocation {
  std::string command;         // compared exactly, case-sensitively
  Json args;                   // the caller's JSON value (normally an object)
  bool bytes_payload = false;  // the call carried raw bytes instead of JSON
  // The call came through the app scheme's route, whose answer is a body of
  // its own: a command may answer bytes as a binary value, sent as they are.
  bool by_route = false;
  std::string webview_label;   // "main" or "tray" (the calling web view's window)
  std::shared_ptr<Responder> responder;
};

// Returns false when the call is not taken (the name matches no command); the
// handler must then not answer it, and the shell answers
// "Command {name} not found".
using InvokeHandler = std::function<bool(AppHandle& app, Invocation& call)>;

}  // namespace shell
