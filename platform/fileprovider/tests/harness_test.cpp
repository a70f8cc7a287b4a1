/*
 * Runs the harness program as a child process against the scripted provider and checks its exit
 * status and the JSON events it prints. Each test passes a command line to run(), which collects
 * standard output and parses one JSON value per line, and then picks events by name. The expected
 * values come from the provider's fixed answers.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace {

struct Output {
  int status = -1;
  std::vector<nlohmann::json> lines;
};

Output run(const std::string& args) {
  const std::string command = std::string(HARNESS) + " --plugin " + SCRIPTED_PLUGIN + " " + args;
  FILE* pipe = popen(command.c_str(), "r");
  Output out;
  char buffer[4096];
  std::string text;
  while (fgets(buffer, sizeof buffer, pipe)) text += buffer;
  const int status = pclose(pipe);
  // A child ended by a signal has no exit code and is reported as -1, which matches none of the
  // statuses expected below.
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    out.lines.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

std::vector<nlohmann::json> events(const Output& o, const std::string& name) {
  std::vector<nlohmann::json> out;
  for (auto& l : o.lines) {
    if (l.at("event") == name) out.push_back(l);
  }
  return out;
}

}  // namespace

TEST(Harness, ListFollowsPagesToTheEnd) {
  auto out = run("list root");
  EXPECT_EQ(out.status, 0);
  auto pages = events(out, "items");
  ASSERT_EQ(pages.size(), 3u);
  // Page n carries items n * 10 and n * 10 + 1, so the second item of page 3 is 31.
  EXPECT_EQ(pages[2].at("items").at(1).at("identifier"), "31");
  EXPECT_EQ(events(out, "log").size(), 3u);  // the provider's lines do not break the JSON stream
  EXPECT_EQ(run("list root --single-page").lines.size(), 4u);  // loaded, log, items, finish
}

TEST(Harness, OutcomesAndExitStatus) {
  EXPECT_EQ(run("item missing").status, 1);
  auto found = run("item 5");
  EXPECT_EQ(found.status, 0);
  EXPECT_EQ(events(found, "item").at(0).at("item").at("filename"), "item-5");
  // The "silent" container never answers, so the one-second timeout has to end this run.
  EXPECT_EQ(run("--timeout 1 list silent").status, 3);
  EXPECT_EQ(run("no-such-command").status, 2);
  auto thumbs = run("thumbs 1 2");
  EXPECT_EQ(events(thumbs, "thumbnail").size(), 2u);
  // The provider's anchor is the bytes 1 and 2, printed as two hexadecimal digits each.
  EXPECT_EQ(events(run("anchor root"), "anchor").at(0).at("anchor"), "0102");
}

TEST(Harness, FetchedFilesAreTakenOver) {
  // The path the scripted provider writes for item 77. Its absence after a fetch shows that the
  // harness took the file over.
  const auto provided = std::filesystem::temp_directory_path() / "scripted-77";
  const auto out = std::filesystem::temp_directory_path() / "harness-test-copy";
  auto kept = run("fetch 77 --out " + out.string());
  EXPECT_EQ(kept.status, 0);
  EXPECT_TRUE(std::filesystem::exists(out));
  EXPECT_FALSE(std::filesystem::exists(provided));
  EXPECT_EQ(events(kept, "contents").at(0).at("sha256"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::filesystem::remove(out);
  auto dropped = run("fetch 77");
  EXPECT_EQ(dropped.status, 0);
  EXPECT_FALSE(std::filesystem::exists(provided));  // hashed, then removed
}
