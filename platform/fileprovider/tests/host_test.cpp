// The host's rules that need no mount: names the service may hold, and the
// errno each provider error becomes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "drive_fs.h"
#include "times_store.h"

namespace fp = fileprovider;
using fileprovider::host::entry_name_for;
using fileprovider::host::errno_for;

TEST(HostNames, ServiceNamesBecomeEntryNames) {
  struct Case {
    std::string service, entry;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"a/b", "a\u2215b"},
      {std::string("nul\0led", 7), "nulled"},
      {"", "_"},
      {".", "_."},
      {"..", "_.."},
      {"...", "..."},
      {std::string(300, 'x'), std::string(255, 'x')},
      // A cut never splits a character.
      {std::string(254, 'x') + "\u00e9", std::string(254, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_name_for(c.service), c.entry) << c.service;
}

TEST(HostErrors, ProviderErrorsBecomeErrno) {
  struct Case {
    fp::Error error;
    int expected;
  };
  const Case cases[] = {
      {fp::Error::make(fp::ErrorDomain::file_provider, fp::file_provider_code::no_such_item), ENOENT},
      {fp::Error::make(fp::ErrorDomain::file_provider, fp::file_provider_code::not_authenticated), EACCES},
      {fp::Error::make(fp::ErrorDomain::file_provider, fp::file_provider_code::server_unreachable), EIO},
      {fp::Error::make(fp::ErrorDomain::cocoa, fp::cocoa_code::file_read_no_permission), EACCES},
      {fp::Error::make(fp::ErrorDomain::url, fp::url_code::timed_out), ETIMEDOUT},
      {fp::Error::make(fp::ErrorDomain::url, fp::url_code::cannot_connect_to_host), EIO},
      {fp::Error::make(fp::ErrorDomain::url, fp::url_code::bad_server_response), EIO},
      {fp::Error::make(fp::ErrorDomain::decoding, 4864), EIO},
      {fp::Error::make(fp::ErrorDomain::posix, ENOSPC), ENOSPC},
      {fp::Error::make(fp::ErrorDomain::posix, 0), EIO},
  };
  for (const auto& c : cases) EXPECT_EQ(errno_for(c.error), c.expected) << c.error.describe();
}

TEST(HostTimes, KeptPerVersionAcrossReloadsAndRenames) {
  namespace fs = std::filesystem;
  using fileprovider::host::Timestamp;
  using fileprovider::host::TimesStore;
  const fs::path file = fs::temp_directory_path() / ("times-" + std::to_string(::getpid()));
  fs::remove(file);
  const std::vector<uint8_t> v1{'1'}, v2{'2'};
  Timestamp root;
  {
    TimesStore store(file);
    root = store.created();
    store.set_modified("7", v1, {981173106, 789000000});
    store.set_modified("8 with space", v1, {1, 2});
    store.carry_over("8 with space", v1, v2);  // renamed: same contents, new version
    store.set_modified("9", v1, {5, 0});
    store.forget("9");
  }
  {
    std::ofstream(file, std::ios::app) << "set zz 31 1 2\nset 37 - x y\ngarbage\n";  // damaged lines are skipped
  }
  TimesStore again(file);
  EXPECT_EQ(again.created(), root);
  EXPECT_EQ(again.modified("7", v1), (Timestamp{981173106, 789000000}));
  EXPECT_EQ(again.modified("7", v2), std::nullopt) << "new contents: the time no longer applies";
  EXPECT_EQ(again.modified("8 with space", v2), (Timestamp{1, 2}));
  EXPECT_EQ(again.modified("9", v1), std::nullopt);
  fs::remove(file);
}
