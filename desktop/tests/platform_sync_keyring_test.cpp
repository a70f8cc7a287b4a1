// The hand-over against a real Secret Service (gnome-keyring on a private
// session bus, started by the wrapper script this test runs under), read back
// by a separate store connection the way the extension looks the token up.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "bridge/services.h"
#include "platform_sync/credentials.h"
#include "secrets/libsecret_store.h"

namespace fs = std::filesystem;
namespace ps = platform_sync;

namespace {

std::optional<std::string> read_as_extension(const secrets::Attributes& query) {
  secrets::LibsecretStore reader;  // its own connection, as another process would have
  auto found = reader.find(query);
  if (found.status != secrets::success || !found.data) return std::nullopt;
  return std::string(found.data->begin(), found.data->end());
}

}  // namespace

TEST(KeyringHandOver, WriteReadBackAndClear) {
  std::string tmpl = (fs::temp_directory_path() / "korvantis-keyring-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  setenv("HOME", (dir / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);

  auto s = std::make_shared<bridge::Services>();
  s->secrets = std::make_shared<secrets::LibsecretStore>();
  fs::path root = dir / "data" / "korvantis";
  s->group_stores = [root] { return appgroup::GroupStores(root); };
  s->log = [](const std::string&) {};
  s->site_url = [] { return std::string("http://127.0.0.1:1"); };
  bridge::install_services(s);

  ASSERT_TRUE(ps::sync_app_group_auth("keyring-token", "https://h").ok());
  EXPECT_EQ(read_as_extension(bridge::token_item()), "keyring-token");
  secrets::Attributes any_group;
  any_group.account = "auth_token";
  EXPECT_EQ(read_as_extension(any_group), "keyring-token");
  EXPECT_EQ(ps::read_app_group_auth(), "keyring-token");

  // A second hand-over replaces the item rather than adding another.
  ASSERT_TRUE(ps::sync_app_group_auth("second", "https://h").ok());
  EXPECT_EQ(read_as_extension(bridge::token_item()), "second");

  // The next start finds the URL in the cache and the token in the keyring.
  std::atomic<bool> flag{false};
  EXPECT_TRUE(ps::resync_credentials_at_start(flag));
  EXPECT_TRUE(flag.load());

  ASSERT_TRUE(ps::clear_app_group_auth().ok());
  EXPECT_EQ(read_as_extension(bridge::token_item()), std::nullopt);
  EXPECT_EQ(read_as_extension(any_group), std::nullopt) << "no token item is left under any access group";
  EXPECT_EQ(ps::read_app_group_auth(), std::nullopt);
  EXPECT_FALSE(ps::resync_credentials_at_start(flag));

  bridge::install_services(nullptr);
  fs::remove_all(dir);
}
