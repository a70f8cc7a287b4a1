// The answer channel of one call, shared by everything that may answer it (the
// body, the failure path of its task). The first answer goes to the caller;
// later ones are dropped, so a call is answered exactly once.
#pragma once

#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>
#include <shell/invoke.h>

#include "korvantis/runtime/result.h"

namespace korvantis::commands {

using Json = nlohmann::json;

class Reply {
 public:
  explicit Reply(std::shared_ptr<shell::Responder> responder);

  // Success resolves the call with the value, failure rejects it with the text.
  // A value that cannot be serialised (text that is not UTF-8) is answered as
  // a failure with the serialiser's error text.
  void answer(Result<Json> outcome) const;
  bool answered() const;

 private:
  struct State {
    std::shared_ptr<shell::Responder> responder;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> state_;
};

}  // namespace korvantis::commands
