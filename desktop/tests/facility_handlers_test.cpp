/*
 * Calls the facility handlers the way a page does, with a facility name, an operation and JSON
 * arguments, and checks the value, error or refusal that comes back. Where a service stands behind
 * a handler, a fake takes its place: a test scripts the fake's next answers, makes the call, then
 * reads what the fake recorded. The autostart and path tests work on real temporary folders
 * instead, chosen through environment variables that have to be set before the calls. The icon and
 * Exec quoting rules are tested as plain functions, one table row per case.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <shell/facilities/autostart_entry.h>
#include <shell/facilities/facilities.h>
#include <shell/facilities/fakes.h>

#include "facility_test_app.h"

namespace {

namespace fs = std::filesystem;
using facility_test::call;
using facility_test::TestApp;
using shell::Json;
using namespace shell::facilities;

// The fake hands out scripted answers in order, so each list has to match the sequence of calls
// that follows it. An unknown button set is an error, not a fall back to some default.
TEST(DialogFacility, ConfirmAndPickersAnswerInThePageShapes) {
  auto dialogs = std::make_shared<FakeDialogs>();
  auto handler = dialog_handler(dialogs);
  TestApp app;
  dialogs->message_answers = {false};
  EXPECT_EQ(call(handler, app, "dialog", "message", {{"message", "Delete?"}, {"buttons", "OkCancel"}}).value(), false);
  EXPECT_EQ(dialogs->messages.back().buttons, "OkCancel");
  EXPECT_NE(call(handler, app, "dialog", "message", {{"buttons", "Maybe"}}).error().find("unknown dialog buttons"),
            std::string::npos);

  // One entry per picker call below: the two paths come back as an array because `multiple` was
  // asked for, the single path as a bare string, and the empty pick, a dismissed dialog, as null.
  dialogs->pick_answers = {{"/d/a", "/d/b"}, {"/d/only"}, {}};
  EXPECT_EQ(call(handler, app, "dialog", "open", {{"multiple", true}, {"defaultPath", "/d"}}).value(), Json({"/d/a", "/d/b"}));
  EXPECT_EQ(call(handler, app, "dialog", "open", {{"directory", true}, {"title", "Pick"}}).value(), "/d/only");
  EXPECT_EQ(call(handler, app, "dialog", "save", {{"defaultPath", "/d/x.txt"}}).value(), nullptr);
  // Asserted rather than expected, because entries 0 to 2 are indexed next and a shorter list
  // would be read past its end.
  ASSERT_EQ(dialogs->picks.size(), 3u);
  EXPECT_EQ(dialogs->picks[0].default_path, "/d");
  EXPECT_TRUE(dialogs->picks[1].directory);
  EXPECT_TRUE(dialogs->picks[2].save);
}

TEST(NotificationFacility, ShowsOrSaysWhyNot) {
  auto service = std::make_shared<FakeNotifications>();
  auto handler = notification_handler(service);
  TestApp app;
  // The fields are nested under `options` here and stand at the top level in the later call; the
  // handler has to read both shapes.
  EXPECT_EQ(call(handler, app, "notification", "notify", {{"options", {{"title", "Synced"}, {"body", "3 files"}}}}).value(), 1);
  EXPECT_EQ(service->shown.at(0).body, "3 files");
  EXPECT_EQ(call(handler, app, "notification", "is_permission_granted").value(), true);
  // The service's own failure text has to reach the page unchanged.
  service->failure = "Notifications are not available: no service";
  EXPECT_EQ(call(handler, app, "notification", "notify", {{"title", "x"}}).error(), "Notifications are not available: no service");
  // An operation the handler does not know makes it return false, which `call` stores in `taken`.
  EXPECT_FALSE(call(handler, app, "notification", "create_channel").taken);
}

// A notification server looks an icon up in the theme or reads a file; the
// page's own images mean the application's icon, which is in the theme.
TEST(NotificationFacility, ThePagesIconBecomesOneTheServerCanShow) {
  // The process id in the name keeps test processes running side by side from sharing, and
  // deleting, one file.
  const fs::path picture = fs::temp_directory_path() / ("korvantis-notify-" + std::to_string(::getpid()) + ".png");
  // The unnamed stream closes at the end of this statement, so the file exists with its content
  // before the cases run.
  std::ofstream(picture) << "png";
  struct Case {
    std::string requested, shown;
  } cases[] = {
      {"app-icon.png", "korvantis"},
      {"/app-icon.png", "korvantis"},  // the page's asset, not a file of the disk
      {"korvantis://localhost/logo.png", "korvantis"},
      {"https://example.test/icon.png", "korvantis"},
      {"", "korvantis"},
      {fs::temp_directory_path().string(), "korvantis"},  // a folder is no picture
      {picture.string(), picture.string()},
      {"file:///home/u/photo.jpg", "file:///home/u/photo.jpg"},
      {"dialog-information", "dialog-information"},
  };
  // The picture has to stay on disk until this loop is over: a path is passed on only when it
  // names an existing file, as the folder case shows by falling back to the theme name.
  for (const Case& c : cases) EXPECT_EQ(notification_icon(c.requested, "korvantis"), c.shown) << c.requested;
  fs::remove(picture);
}

// Allowed URLs reach the launcher exactly as given, even with an upper-case scheme, while an
// absolute path becomes a file URL with its space written as %20. Refused are other schemes, a web
// address without a host, and text such as "-R" that is neither a URL nor an absolute path.
TEST(OpenerFacility, OpensOnlyWebMailPhoneAndFiles) {
  auto launcher = std::make_shared<FakeLauncher>();
  auto handler = opener_handler(launcher);
  TestApp app;
  struct Case {
    const char* target;
    const char* launched;  // nullptr: refused
  } cases[] = {
      {"https://example.test/a?b=1", "https://example.test/a?b=1"},
      {"HTTP://example.test", "HTTP://example.test"},
      {"mailto:a@b.test", "mailto:a@b.test"},
      {"tel:+123", "tel:+123"},
      {"/home/u/My File.txt", "file:///home/u/My%20File.txt"},
      {"javascript:alert(1)", nullptr},
      {"smb://server/share", nullptr},
      {"-R", nullptr},
      {"https://", nullptr},
  };
  for (const Case& c : cases) {
    // The launcher is shared by all rows; without this the target of an earlier row would still be
    // listed and the emptiness check for a refused one would fail.
    launcher->launched.clear();
    auto a = call(handler, app, "opener", "open", {{"url", c.target}});
    if (c.launched) {
      EXPECT_EQ(launcher->launched, std::vector<std::string>{c.launched}) << c.target;
    } else {
      EXPECT_TRUE(launcher->launched.empty()) << c.target;
      EXPECT_NE(a.error().find("Not allowed to open"), std::string::npos) << c.target;
    }
  }
}

// In the scripted outcomes an empty optional is a passed check and a string is the error of a
// failed one. The steps build on each other: the item stored early on is the one read, queried and
// finally removed.
TEST(BiometryFacility, SecretsAreKeptAndReadOnlyAfterAPassedCheck) {
  auto bio = std::make_shared<ScriptedBiometry>();
  auto secrets = std::make_shared<FakeSecretData>();
  auto handler = biometry_handler(bio, secrets);
  TestApp app;
  const Json item{{"domain", "com.example"}, {"name", "vault_pin"}};

  bio->current = {false, 0, "No fingerprint reader was found", "no-reader"};
  EXPECT_EQ(call(handler, app, "biometry", "status").value(),
            Json({{"isAvailable", false}, {"biometryType", 0}, {"error", "No fingerprint reader was found"}, {"reason", "no-reader"}}));
  // With an empty error and reason the answer leaves both keys out instead of sending empty
  // strings, so the comparison is with an object of two keys.
  bio->current = {true, 2, "", ""};
  EXPECT_EQ(call(handler, app, "biometry", "status").value(), Json({{"isAvailable", true}, {"biometryType", 2}}));

  Json set = item;
  set["data"] = "sealed";
  set["reason"] = "Enable unlock";
  // A cancelled check keeps nothing; a passed one keeps the data.
  EXPECT_NE(call(handler, app, "biometry", "set_data", set).error().find("userCancel"), std::string::npos);
  // No outcome was scripted for the call above, which the fake answers as a cancelled check. The
  // store has to be empty still, so the data may be written only after the check has passed.
  EXPECT_TRUE(secrets->items.empty());
  bio->outcomes = {std::nullopt};
  // Tests that a value was answered at all, whatever it holds. `Answer::value()` would not show
  // this, as it replaces a missing value with a placeholder text.
  EXPECT_TRUE(call(handler, app, "biometry", "set_data", set).responder->value());
  EXPECT_EQ(call(handler, app, "biometry", "has_data", item).value(), true);
  EXPECT_EQ(secrets->reads, 0);  // "has" never reads the secret

  Json get = item;
  get["reason"] = "Unlock the vault";
  bio->outcomes = {std::string("biometryNoMatch: The finger did not match")};
  EXPECT_EQ(call(handler, app, "biometry", "get_data", get).error(), "biometryNoMatch: The finger did not match");
  // The count staying at 0 shows that the secret is not fetched first and then withheld: a failed
  // check ends the call before the store is read.
  EXPECT_EQ(secrets->reads, 0);
  bio->outcomes = {std::nullopt};
  EXPECT_EQ(call(handler, app, "biometry", "get_data", get).value(), "sealed");
  // Two stores and two reads, one cancelled or failed and one passed of each, make four checks in
  // this order. The status and has_data calls added none.
  EXPECT_EQ(bio->reasons, (std::vector<std::string>{"Enable unlock", "Enable unlock", "Unlock the vault", "Unlock the vault"}));
  // The page draws the prompt from the check's steps, each with its reason, and hides it at the end.
  const auto events = app.events();
  // The first two events belong to the cancelled set_data call, so the prompt is taken down after
  // a failed check as well.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], std::make_pair(std::string("biometry-prompt"), Json({{"step", "waiting"}, {"reason", "Enable unlock"}})));
  EXPECT_EQ(events[1], std::make_pair(std::string("biometry-prompt"), Json({{"step", "ended"}})));

  // An item that is not there is answered without a prompt.
  Json other = get;
  other["name"] = "other";
  // `rfind(prefix, 0) == 0` is true only when the text starts with the prefix; the rest of the
  // message is left open.
  EXPECT_EQ(call(handler, app, "biometry", "get_data", other).error().rfind("itemNotFound: ", 0), 0u);
  // Still the four checks from before, so the missing item was noticed before the reader was
  // asked.
  EXPECT_EQ(bio->reasons.size(), 4u);

  // A check refused before the reader waited shows no prompt and takes none down.
  bio->waits = false;
  bio->outcomes = {std::string("biometryBusy: Another fingerprint check is running")};
  // Earlier calls have already filled the event list, so the check compares its length before and
  // after.
  const std::size_t before = app.events().size();
  EXPECT_EQ(call(handler, app, "biometry", "authenticate", {{"reason", "Unlock"}}).error().rfind("biometryBusy: ", 0), 0u);
  EXPECT_EQ(app.events().size(), before);

  EXPECT_TRUE(call(handler, app, "biometry", "cancel").responder->value());
  EXPECT_EQ(bio->cancels, 1);
  EXPECT_TRUE(call(handler, app, "biometry", "remove_data", item).responder->value());
  EXPECT_EQ(call(handler, app, "biometry", "has_data", item).value(), false);
  EXPECT_NE(call(handler, app, "biometry", "has_data", {{"name", "x"}}).error().find("domain and a name"), std::string::npos);
  // The same secrets are used with a backend that has no biometry, so the refusal comes from the
  // missing reader and not from the store.
  auto without_biometry = biometry_handler(no_biometry(), secrets);
  EXPECT_EQ(call(without_biometry, app, "biometry", "authenticate", {{"reason", "r"}}).error().rfind("biometryUnavailable: ", 0), 0u);
}

TEST(ClipboardFacility, WritesAndReadsText) {
  auto clip = std::make_shared<FakeClipboard>();
  auto handler = clipboard_handler(clip);
  TestApp app;
  // An empty clipboard is answered with an error, which a page can tell apart from an empty text.
  EXPECT_EQ(call(handler, app, "clipboard", "read_text").error(), "The clipboard holds no text");
  EXPECT_TRUE(call(handler, app, "clipboard", "write_text", {{"text", "copied ✓"}}).responder->value());
  EXPECT_EQ(call(handler, app, "clipboard", "read_text").value(), "copied ✓");
}

// The test application only records the exit code, so the test process goes on. The code has to be
// a JSON integer: the string "3" is refused, not converted.
TEST(ProcessFacility, ExitsWithTheCodeAndRefusesOtherTypes) {
  TestApp app;
  auto handler = process_handler({});
  call(handler, app, "process", "exit", {{"code", 3}});
  EXPECT_EQ(app.exit_code, 3);
  // A fresh application still holds -1, which proves below that the refused call did not reach
  // `exit`.
  TestApp other;
  EXPECT_EQ(call(handler, other, "process", "exit", {{"code", "3"}}).error(), "exit needs an integer code");
  EXPECT_EQ(other.exit_code, -1);
}

// Two escaping rounds apply to a quoted argument. Quoting puts a backslash before a quote, dollar
// or backslash, then the string rules double each backslash: one backslash in the path becomes
// two, then four, and a quote ends up behind two. A percent sign is doubled because a single one
// starts a field code, and that alone needs no quotes.
TEST(AutostartEntry, ExecLineQuotesPerDesktopEntryRules) {
  struct Case {
    const char* arg;
    const char* exec;
  } cases[] = {
      {"/usr/bin/korvantis", "/usr/bin/korvantis"},
      {"--minimized", "--minimized"},
      {"/opt/My Apps/korvantis", "\"/opt/My Apps/korvantis\""},
      {"/opt/100%/k", "/opt/100%%/k"},
      {"/opt/a\"b$c", "\"/opt/a\\\\\"b\\\\$c\""},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
  };
  for (const Case& c : cases) EXPECT_EQ(exec_quote(c.arg), c.exec) << c.arg;
}

TEST(AutostartFacility, KeepsTheEntryWithTheLoginArgument) {
  // `mkdtemp` writes the final name into this buffer, so it has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/korvantis-autostart-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  // Sends the entry to the temporary folder; without it the test would write into the autostart
  // folder of the user running it.
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  auto handler =
      autostart_handler({"Korvantis", {"--minimized"}, [] { return std::string("/usr/bin/korvantis"); }, "korvantis"});
  TestApp app;
  EXPECT_EQ(call(handler, app, "autostart", "is_enabled").value(), false);
  EXPECT_TRUE(call(handler, app, "autostart", "enable").responder->value());
  std::ifstream in(dir + "/autostart/Korvantis.desktop");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The newlines on both sides make this match a whole line, so an extra argument or a different
  // path in front would fail.
  EXPECT_NE(text.find("\nExec=/usr/bin/korvantis --minimized\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=korvantis\n"), std::string::npos) << text;
  EXPECT_EQ(call(handler, app, "autostart", "is_enabled").value(), true);
  EXPECT_TRUE(call(handler, app, "autostart", "disable").responder->value());
  EXPECT_EQ(call(handler, app, "autostart", "is_enabled").value(), false);
  unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(dir);
}

TEST(PathFacility, JoinsSplitsAndResolvesUserFolders) {
  char tmpl[] = "/tmp/korvantis-paths-XXXXXX";
  const std::string home = mkdtemp(tmpl);
  const char* old_home = std::getenv("HOME");
  // Copied into a string because the `setenv` below may invalidate the pointer that `getenv`
  // returned.
  const std::string saved = old_home ? old_home : "";
  setenv("HOME", home.c_str(), 1);
  // Without this a value set by the session would win over `$HOME/.config`, and the user-dirs file
  // written below would not be found.
  unsetenv("XDG_CONFIG_HOME");
  fs::create_directories(home + "/.config");
  // Names the download folder only, so "download" shows the configured path with `$HOME` expanded
  // and "document" shows the fallback to `Documents` in the home folder.
  std::ofstream(home + "/.config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
  auto handler = path_handler("com.example.app");
  TestApp app;
  EXPECT_EQ(call(handler, app, "path", "resolve_directory", {{"directory", "download"}}).value(), home + "/Fetched");
  EXPECT_EQ(call(handler, app, "path", "resolve_directory", {{"directory", "document"}}).value(), home + "/Documents");
  EXPECT_EQ(call(handler, app, "path", "resolve_directory", {{"directory", "appData"}}).value(),
            home + "/.local/share/com.example.app");
  EXPECT_NE(call(handler, app, "path", "resolve_directory", {{"directory", "nowhere"}}).error().find("unknown"), std::string::npos);
  // The parts are joined and then normalised: `/a/`, `b/../c` and `d.txt` give `/a/b/../c/d.txt`,
  // where `b/..` cancels out.
  EXPECT_EQ(call(handler, app, "path", "join", {{"paths", {"/a/", "b/../c", "d.txt"}}}).value(), "/a/c/d.txt");
  EXPECT_EQ(call(handler, app, "path", "dirname", {{"path", "/a/b/c.txt"}}).value(), "/a/b");
  EXPECT_EQ(call(handler, app, "path", "basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}}).value(), "c");
  // Only the last extension counts, and it comes without its dot.
  EXPECT_EQ(call(handler, app, "path", "extname", {{"path", "/a/b/c.tar.gz"}}).value(), "gz");
  EXPECT_EQ(call(handler, app, "path", "is_absolute", {{"path", "a/b"}}).value(), false);
  setenv("HOME", saved.c_str(), 1);
  fs::remove_all(home);
}

}  // namespace
