// The host's rules that need no mount: names the service may hold, and the
// errno each provider error becomes.
#include <gtest/gtest.h>

#include <cerrno>

#include "drive_fs.h"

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
