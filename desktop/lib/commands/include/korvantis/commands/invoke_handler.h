// The command handler installed into the shell: takes every call of the
// thirty-two commands and answers it exactly once.
#pragma once

#include <shell/app.h>
#include <shell/invoke.h>

namespace korvantis {

// Answers false, without answering the call, when its name matches none of the
// commands (the shell then answers "Command {name} not found"). Otherwise the
// call is taken: main-thread commands are answered before this returns, the
// others from the async runtime later.
bool invoke_handler(shell::AppHandle& app, shell::Invocation& call);

}  // namespace korvantis
