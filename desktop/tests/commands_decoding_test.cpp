// Argument decoding of the command interface, through invoke_handler, with
// recording bodies plugged into the slots the rows need.
#include <atomic>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "fake_call.h"
#include "korvantis/commands/bodies.h"
#include "korvantis/commands/invoke_handler.h"

namespace korvantis::commands {
namespace {

using testing::make_call;

// Puts quotes round a present value, so an empty string prints as two quote marks and can't be
// taken for a missing one, which prints as a bare absent.
std::string show(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "absent"; }

// Counts calls of the recorders below and of nothing else: read_file_chunk, for one, has no
// recorder and leaves it at zero. It is atomic because a body may run on another thread than the
// test that reads it.
std::atomic<int> body_runs{0};

// Bodies that answer with what they were given.
void plug_recorders(CommandBodies& b) {
  // Bodies of this shape answer through their return value, while those that take a Reply return
  // nothing and answer through it. Each counts itself before answering, so the count is settled
  // once the test has its answer.
  b.set_auth_state = [](const CallInfo&, const SetAuthStateArgs& a) -> Result<Json> {
    ++body_runs;
    return Json(std::string("authenticated=") + (a.authenticated ? "true" : "false"));
  };
  // std::to_string promotes a bool to int, so flags print as 1 or 0 here and not as true or false;
  // the expected texts in the table depend on that.
  b.update_autostart = [](const CallInfo&, const UpdateAutostartArgs& a) -> Result<Json> {
    ++body_runs;
    return Json("enable=" + std::to_string(a.enable) + " startMinimized=" + std::to_string(a.start_minimized));
  };
  b.register_macos_file_provider = [](const CallInfo&, RegisterFileProviderArgs a) -> Result<Json> {
    ++body_runs;
    return Json("domainId=" + show(a.domain_id) + " displayName=" + show(a.display_name));
  };
  b.start_local_download = [](const CallInfo&, StartLocalDownloadArgs a, Reply reply) {
    ++body_runs;
    reply.answer(Json("value=" + a.value + " platform=" + show(a.platform) + " quality=" +
                      show(a.quality) + " limit=" + (a.limit ? std::to_string(*a.limit) : "absent")));
  };
  // The options are dumped as compact JSON without spaces, so {"limit":2} comes back in just that
  // form. A JSON null arrives as no options at all.
  b.inspect_media_url = [](const CallInfo&, InspectMediaUrlArgs a, Reply reply) {
    ++body_runs;
    reply.answer(Json("url=" + a.url + " options=" + (a.options ? a.options->dump() : "absent")));
  };
  // with_status is a plain value, not an optional, so a missing key, a null and an explicit false
  // all print withStatus=0.
  b.set_file_sync_badge = [](const CallInfo&, const SetFileSyncBadgeArgs& a) -> Result<Json> {
    ++body_runs;
    return Json("path=" + a.path + " status=" + a.status + " withStatus=" + std::to_string(a.with_status));
  };
  b.sync_app_group_auth = [](const CallInfo&, SyncAppGroupAuthArgs a) -> Result<Json> {
    ++body_runs;
    return Json("token=" + a.token + " serverUrl=" + a.server_url);
  };
}

// The table fills this struct by position, so reordering the fields means reordering the values in
// each row.
struct Row {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  const char* command;
  // Parsed on its own before the call, so it must be valid JSON even in the bytes payload rows. It
  // need not be an object: two rows pass an array and a bare string.
  const char* args;  // JSON text
  bool bytes_payload;
  // Expected: "not found", "ok:<resolved text>" or the rejection text.
  std::string expect;
};

// Test names in listings show the row, not its bytes.
inline void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Swaps recorders into the shared body table for the length of one row. Slots without a recorder
// keep what they held, which the rows about bodies that are not available rely on.
class Decoding : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    // The copy has to be taken before plugging, or TearDown would put the recorders back instead
    // of the earlier bodies.
    saved_ = command_bodies();
    plug_recorders(command_bodies());
    // The counter is shared by all rows of the process, so a row that ran a body would otherwise
    // spoil the zero check of a later rejection row.
    body_runs = 0;
  }
  // Runs after a failed ASSERT too, so a failing row doesn't leave its recorders to the tests that
  // follow.
  void TearDown() override { command_bodies() = saved_; }
  CommandBodies saved_;
};

TEST_P(Decoding, AnswersAsTheTableSays) {
  const Row& row = GetParam();
  testing::FakeApp app;
  auto call = make_call(row.command, Json::parse(row.args), row.bytes_payload);
  // The result tells only whether the command name was taken. Bad arguments still count as taken
  // and show up as a rejected answer.
  bool taken = invoke_handler(app, call.invocation);

  if (row.expect == "not found") {
    EXPECT_FALSE(taken);
    // Looks at the recorded answers without waiting, since none is expected and a wait could only
    // run out.
    EXPECT_TRUE(call.responder->answers().empty()) << "a call that is not taken must not be answered";
    return;
  }
  // Stops the row here, because waiting for the answer of a call that was not taken makes no
  // sense.
  ASSERT_TRUE(taken);
  // Waiting serves commands that answer inside the handler as well as those that answer later from
  // another thread.
  auto answer = call.responder->wait();
  ASSERT_TRUE(answer.has_value()) << "no answer";
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test. Any other text is taken as the expected rejection.
  if (row.expect.rfind("ok:", 0) == 0) {
    ASSERT_TRUE(answer->resolved) << answer->error;
    // Drops the three characters of the prefix and compares with a JSON string, so
    // "ok:authenticated=true" expects the string "authenticated=true". A row can't expect an
    // object or null as its value this way.
    EXPECT_EQ(answer->value, Json(row.expect.substr(3)));
  } else {
    ASSERT_FALSE(answer->resolved) << answer->value.dump();
    EXPECT_EQ(answer->error, row.expect);
    // Decoding must finish before the body starts. The check has force for commands with a
    // recorder; for the others the count is zero anyway.
    EXPECT_EQ(body_runs.load(), 0) << "the body ran despite bad arguments";
  }
  EXPECT_EQ(call.responder->answers().size(), 1u);
}

// Numeric rows sit right at the limits. 4294967295 is the largest 32-bit value and passes as
// limit, while 4294967296 is refused. 18446744073709551616 is 2^64, one more than 64 bits hold, so
// the JSON parser yields a floating point number and the error speaks of a type, not a value.
// Arguments are decoded in a fixed order and the first failure answers: with path missing, offset
// -1 and size "x", only path is named. A body that is not available is reported after decoding, so
// a wrong taskId key wins over it.
const Row kRows[] = {
    {"misspelled_name", "open_devtool", "{}", false, "not found"},
    {"wrong_case_name", "Set_auth_state", R"({"authenticated":true})", false, "not found"},
    {"text_for_boolean", "set_auth_state", R"({"authenticated":"yes"})", false,
     "invalid args `authenticated` for command `set_auth_state`: invalid type: string \"yes\", "
     "expected a boolean"},
    {"null_for_required", "set_auth_state", R"({"authenticated":null})", false,
     "invalid args `authenticated` for command `set_auth_state`: invalid type: null, expected a boolean"},
    {"extra_keys_ignored", "set_auth_state", R"({"authenticated":true,"authenticatedX":"no","x":[1]})",
     false, "ok:authenticated=true"},
    {"empty_object_names_first_argument", "update_autostart", "{}", false,
     "invalid args `enable` for command `update_autostart`: command update_autostart missing "
     "required key enable"},
    {"camel_case_key", "update_autostart", R"({"enable":true,"start_minimized":true})", false,
     "invalid args `startMinimized` for command `update_autostart`: command update_autostart "
     "missing required key startMinimized"},
    {"both_booleans", "update_autostart", R"({"enable":true,"startMinimized":false})", false,
     "ok:enable=1 startMinimized=0"},
    {"optionals_missing", "register_macos_file_provider", "{}", false,
     "ok:domainId=absent displayName=absent"},
    {"optionals_null", "register_macos_file_provider", R"({"domainId":null,"displayName":null})",
     false, "ok:domainId=absent displayName=absent"},
    {"optional_wrong_type", "register_macos_file_provider", R"({"domainId":"D","displayName":5})",
     false,
     "invalid args `displayName` for command `register_macos_file_provider`: invalid type: integer "
     "5, expected a string"},
    {"optional_boolean_missing", "set_file_sync_badge", R"({"path":"p","status":"synced"})", false,
     "ok:path=p status=synced withStatus=0"},
    {"optional_boolean_null", "set_file_sync_badge", R"({"path":"p","status":"synced","withStatus":null})",
     false, "ok:path=p status=synced withStatus=0"},
    {"optional_boolean_given", "set_file_sync_badge", R"({"path":"p","status":"synced","withStatus":true})",
     false, "ok:path=p status=synced withStatus=1"},
    {"optional_boolean_wrong_type", "set_file_sync_badge", R"({"path":"p","status":"synced","withStatus":1})",
     false,
     "invalid args `withStatus` for command `set_file_sync_badge`: invalid type: integer 1, expected a "
     "boolean"},
    {"negative_offset", "read_file_chunk", R"({"path":"/nonexistent","offset":-1,"size":4})", false,
     "invalid args `offset` for command `read_file_chunk`: invalid value: integer -1, expected a "
     "non-negative integer"},
    {"fractional_offset", "read_file_chunk", R"({"path":"/nonexistent","offset":1.5,"size":4})", false,
     "invalid args `offset` for command `read_file_chunk`: invalid type: floating point 1.5, "
     "expected a non-negative integer"},
    {"whole_float_is_fractional", "read_file_chunk", R"({"path":"/nonexistent","offset":0,"size":2.0})",
     false,
     "invalid args `size` for command `read_file_chunk`: invalid type: floating point 2.0, expected "
     "a non-negative integer"},
    {"beyond_u64_is_not_an_integer", "read_file_chunk",
     R"({"path":"/nonexistent","offset":18446744073709551616,"size":1})", false,
     "invalid args `offset` for command `read_file_chunk`: invalid type: floating point "
     "1.8446744073709552e+19, expected a non-negative integer"},
    {"first_failing_argument_answers", "read_file_chunk", R"({"offset":-1,"size":"x"})", false,
     "invalid args `path` for command `read_file_chunk`: command read_file_chunk missing required key "
     "path"},
    {"limit_above_u32", "start_local_download", R"({"value":"v","limit":4294967296})", false,
     "invalid args `limit` for command `start_local_download`: invalid value: integer 4294967296, "
     "expected an integer from 0 to 4294967295"},
    {"limit_negative", "start_local_download", R"({"value":"v","limit":-1})", false,
     "invalid args `limit` for command `start_local_download`: invalid value: integer -1, expected "
     "an integer from 0 to 4294967295"},
    {"limit_null_is_absent", "start_local_download", R"({"value":"v","limit":null})", false,
     "ok:value=v platform=absent quality=absent limit=absent"},
    {"limit_at_u32_max", "start_local_download",
     R"({"value":"v","platform":"yt","quality":"720p","limit":4294967295})", false,
     "ok:value=v platform=\"yt\" quality=\"720p\" limit=4294967295"},
    {"optional_json_any_value", "inspect_media_url", R"({"url":"u","options":{"limit":2}})", false,
     R"(ok:url=u options={"limit":2})"},
    {"optional_json_null", "inspect_media_url", R"({"url":"u","options":null})", false,
     "ok:url=u options=absent"},
    {"second_text_missing", "sync_app_group_auth", R"({"token":"t"})", false,
     "invalid args `serverUrl` for command `sync_app_group_auth`: command sync_app_group_auth "
     "missing required key serverUrl"},
    {"array_args_have_no_keys", "set_auth_state", "[true]", false,
     "invalid args `authenticated` for command `set_auth_state`: command set_auth_state missing "
     "required key authenticated"},
    {"text_args_have_no_keys_optionals_absent", "register_macos_file_provider", R"("domainId")", false,
     "ok:domainId=absent displayName=absent"},
    {"bytes_payload", "read_file_chunk", "{}", true,
     "invalid args `path` for command `read_file_chunk`: command read_file_chunk expected a value "
     "for key path but the IPC call used a bytes payload"},
    {"bytes_payload_without_arguments", "show_main_window", "{}", true,
     "Command show_main_window is not available in this build"},
    {"body_not_landed_main", "is_autostart_enabled", "{}", false,
     "Command is_autostart_enabled is not available in this build"},
    {"body_not_landed_task", "get_vesper_status", "{}", false,
     "Command get_vesper_status is not available in this build"},
    {"body_not_landed_decodes_first", "get_local_task_status", R"({"task_id":"7"})", false,
     "invalid args `taskId` for command `get_local_task_status`: command get_local_task_status "
     "missing required key taskId"},
};

// Names each test after its row, for example Rows/Decoding.AnswersAsTheTableSays/limit_negative,
// so that a single row can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Rows, Decoding, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvantis::commands
