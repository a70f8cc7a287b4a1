#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include "conformance.h"
#include "secrets/libsecret_store.h"

INSTANTIATE_TEST_SUITE_P(Keyring, SecretStoreConformance,
                         ::testing::Values(StoreFactory([] { return std::make_shared<secrets::LibsecretStore>(); })));

TEST(LibsecretStore, WithoutSessionBusIsNotAvailable) {
  // Runs in a child so the variables of this process stay as the suite needs them.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("XDG_RUNTIME_DIR", "/nonexistent-korvantis", 1);
    secrets::LibsecretStore store;
    auto found = store.find({std::nullopt, "auth_token", std::nullopt});
    _exit(found.status == secrets::not_available ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
