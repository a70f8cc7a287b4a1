// Bridge messages read from the engine's values must be the JSON the page
// meant: the same as JSON.stringify followed by a parse, for every plain value.
#include "jsc_json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Json = nlohmann::json;

class JscJson : public ::testing::Test {
 protected:
  void SetUp() override { context_ = jsc_context_new(); }
  void TearDown() override { g_object_unref(context_); }

  // The parentheses make a leading brace read as an object literal instead of a block. The fixture
  // keeps each value in values_ and releases it, so tests must not unref what they get.
  JSCValue* eval(const std::string& code) {
    JSCValue* v = jsc_context_evaluate(context_, ("(" + code + ")").c_str(), -1);
    values_.push_back(v);
    return v;
  }

  // What the text route gives: the engine's JSON text, parsed.
  Json via_text(JSCValue* v) {
    char* text = jsc_value_to_json(v, 0);
    // The engine gives no text for undefined, which counts as null here.
    Json j = text != nullptr ? Json::parse(text) : Json();
    g_free(text);
    return j;
  }

  // Runs after TearDown, so the values are released after the fixture has dropped its own
  // reference to the context.
  ~JscJson() override {
    for (JSCValue* v : values_) g_object_unref(v);
  }

  JSCContext* context_ = nullptr;
  std::vector<JSCValue*> values_;
};

TEST_F(JscJson, PlainValuesMatchTheTextRoute) {
  for (const char* code : {
           "null", "true", "false", "0", "-0", "7", "-7", "1.5", "-2.25", "9007199254740993", "18446744073709551615",
           "18446744073709551616", "1e21", "-9223372036854775808", "NaN", "Infinity", "''", "'caf\\u00e9 \\u{1F600}'",
           "'quote \" backslash \\\\ line\\nend'", "[]", "[1, 'a', null, undefined, () => 1, [2, [3]]]",
           "({})", "({b: 1, a: {c: [true]}, skip: undefined, f() {}})",
           "({plugin: 'fs', op: 'write', args: {rid: 5, data: {$bytes: 'QQ=='}}})",
           "({length: 3, 0: 'x'})", "new Uint8Array([1, 2])", "new Uint8Array([3]).buffer",
       }) {
    JSCValue* v = eval(code);
    std::optional<Json> direct = shell::gtk::json_of_value(v);
    ASSERT_TRUE(direct.has_value()) << code;
    EXPECT_EQ(*direct, via_text(v)) << code;
    // nlohmann compares numbers across types, so 7 equals 7.0; only the type check catches an
    // integer that came back as a double.
    EXPECT_EQ(direct->type(), via_text(v).type()) << code;
  }
}

TEST_F(JscJson, StringsKeepEveryByteAndLargeOnesArriveWhole) {
  std::optional<Json> nul = shell::gtk::json_of_value(eval("'a\\u0000b'"));
  ASSERT_TRUE(nul.has_value());
  // The explicit length 3 is needed: built from the literal alone, the expected string would end
  // at the NUL after "a".
  EXPECT_EQ(nul->get<std::string>(), std::string("a\0b", 3));
  std::optional<Json> big = shell::gtk::json_of_value(eval("({data: 'x'.repeat(12 * 1024 * 1024)})"));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ((*big)["data"].get_ref<const std::string&>().size(), 12u * 1024 * 1024);
}

TEST_F(JscJson, CyclesAndRunawayNestingAreNoMessage) {
  // The cycle is not detected as such: the walk follows self until the depth passes 128.
  EXPECT_FALSE(shell::gtk::json_of_value(eval("(() => { const o = {}; o.self = o; return o })()")).has_value());
  // 500 nested arrays pass the limit of 128 and fail; with 100, the inner 1 is converted at depth
  // 100 and fits.
  EXPECT_FALSE(shell::gtk::json_of_value(eval("(() => { let o = 1; for (let i = 0; i < 500; i++) o = [o]; return o })()")).has_value());
  EXPECT_TRUE(shell::gtk::json_of_value(eval("(() => { let o = 1; for (let i = 0; i < 100; i++) o = [o]; return o })()")).has_value());
}

}  // namespace
