/*
 * Fills the command table with bodies that call the daemon functions. Status is answered on the
 * calling thread, while the commands that make an HTTP exchange run on the blocking pool and reply
 * from its continuation. The registered record is looked up when the command arrives, and the
 * captured handle keeps it alive until the exchange is over, even if the slot is released
 * meanwhile.
 */
#include "korvantis/vesper/register.h"

#include <utility>

#include "korvantis/runtime/runtime.h"
#include "korvantis/vesper/commands.h"

namespace korvantis::vesper {
namespace {

using commands::CallInfo;
using commands::Reply;

// Runs a daemon exchange on the blocking pool and answers with its outcome.
template <class F>
void answer_from_blocking_pool(Reply reply, F exchange) {
  // Two results are nested: the outer one tells whether the pool task itself completed, the inner
  // one is the command's own answer and passes through unchanged, error or not.
  runtime::spawn_blocking(std::move(exchange)).then([reply](Result<JsonResult> outcome) {
    if (outcome) {
      reply.answer(std::move(outcome).value());
    } else {
      reply.answer(err("Async task failed: " + outcome.error()));
    }
  });
}

}  // namespace

void register_vesper_commands(commands::CommandBodies& bodies) {
  bodies.get_vesper_status = [](const CallInfo&, commands::NoArgs, Reply reply) {
    reply.answer(get_vesper_status(registered_vesper_state()));
  };
  bodies.inspect_media_url = [](const CallInfo&, commands::InspectMediaUrlArgs args, Reply reply) {
    answer_from_blocking_pool(std::move(reply), [state = registered_vesper_state(), args = std::move(args)] {
      return inspect_media_url(state, args.url, args.options);
    });
  };
  bodies.start_local_download = [](const CallInfo&, commands::StartLocalDownloadArgs args, Reply reply) {
    answer_from_blocking_pool(std::move(reply), [state = registered_vesper_state(), args = std::move(args)] {
      return start_local_download(state, DownloadArgs{args.value, args.platform, args.quality, args.limit});
    });
  };
  bodies.get_local_task_status = [](const CallInfo&, commands::TaskIdArgs args, Reply reply) {
    answer_from_blocking_pool(std::move(reply), [state = registered_vesper_state(), id = std::move(args.task_id)] {
      return get_local_task_status(state, id);
    });
  };
  bodies.cancel_local_download = [](const CallInfo&, commands::TaskIdArgs args, Reply reply) {
    answer_from_blocking_pool(std::move(reply), [state = registered_vesper_state(), id = std::move(args.task_id)] {
      return cancel_local_download(state, id);
    });
  };
}

}  // namespace korvantis::vesper
