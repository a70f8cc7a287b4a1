// Prints each figure as a ratio against a reference measured in the same run,
// so numbers compare across machines.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "appgroup/group_stores.h"
#include "bench_results.h"
#include "appgroup/plist_file.h"
#include "handover.h"
#include "item.h"
#include "models.h"
#include "network_service.h"
#include "secrets/fake_secret_store.h"

using namespace korvantis;
using Clock = std::chrono::steady_clock;

namespace {

// Times `rounds` batches of `iterations` calls and returns the mean microseconds per call of the
// quickest batch, so a batch slowed by other work on the machine doesn't count. With 5 and 200,
// `f` runs 1000 times and the smallest of five means comes back. Both counts must be at least 1:
// no rounds would return the 1e300 start value, and no iterations would divide by zero.
template <typename F>
double best_of(int rounds, int iterations, F&& f) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    for (int i = 0; i < iterations; ++i) f();
    double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / iterations;
    best = std::min(best, us);
  }
  return best;
}

// Builds the response text once, outside the timed code. All entries sit on a single page
// (`last_page` is 1), and every tenth is a folder starting with index 0, so 10000 entries hold
// 1000 folders.
std::string listing(int count) {
  nlohmann::json data = nlohmann::json::array();
  for (int i = 0; i < count; ++i) {
    // Each inner pair starts with a string, which is what makes nlohmann::json build an object
    // here rather than an array of arrays.
    data.push_back({{"id", 100000 + i},
                    {"name", "file-" + std::to_string(i)},
                    {"type", i % 10 == 0 ? "folder" : "file"},
                    {"extension", "txt"},
                    {"mime", "text/plain"},
                    {"size", 1024 + i},
                    {"updated_at", "2024-05-31T12:34:56.789Z"},
                    {"parent_id", 42},
                    {"hash", "d41d8cd98f00b204e9800998ecf8427e"}});
  }
  return nlohmann::json{{"entries", {{"data", data}, {"current_page", 1}, {"last_page", 1}}}}.dump();
}

// Each timed lambda stores its result here. A volatile write has to be carried out, which keeps
// the optimiser from dropping the result as unused.
volatile size_t sink;

}  // namespace

int main() {
  const std::string body = listing(10000);
  std::printf("listing of 10000 entries: %zu bytes\n", body.size());

  const double parse_only = best_of(5, 5, [&] { sink = nlohmann::json::parse(body).size(); });
  const double decode = best_of(5, 5, [&] { sink = decode_body<DriveDashboardDTO>(body).value().allItems().size(); });
  // Decodes afresh in every iteration, so this figure includes the decode; its excess over
  // `decode` is roughly the cost of the items. Summing the name lengths makes every item's
  // filename count towards the stored result.
  const double decode_and_items = best_of(5, 5, [&] {
    auto dto = decode_body<DriveDashboardDTO>(body);
    size_t n = 0;
    for (const auto& e : dto.value().allItems()) n += FileProviderItem(e).filename().size();
    sink = n;
  });
  std::printf("reference: JSON parse alone        %10.1f us\n", parse_only);
  std::printf("strict decode                      %10.1f us  (x%.2f of parse)\n", decode, decode / parse_only);
  std::printf("strict decode + 10000 items        %10.1f us  (x%.2f of parse)\n", decode_and_items,
              decode_and_items / parse_only);
  korvantis::bench::record("listing of 10000 entries", "strict decode", decode, "us", parse_only, "JSON parse alone");
  korvantis::bench::record("listing of 10000 entries", "strict decode + 10000 items", decode_and_items, "us",
                           parse_only, "JSON parse alone");

  // The usual signed-in state: the token only in the secret item, after every
  // suite and property list has been read.
  std::string pattern = (std::filesystem::temp_directory_path() / "bench-provider-XXXXXX").string();
  // mkdtemp replaces the six X's inside `pattern` itself, so the string must be mutable and `root`
  // can be taken from it only afterwards.
  if (!mkdtemp(pattern.data())) return 1;
  const std::filesystem::path root = pattern;
  auto stores = std::make_shared<appgroup::GroupStores>(root);
  auto secrets = std::make_shared<secrets::FakeSecretStore>();
  // Must come before the lookups are timed: the service below is given these same two stores, so
  // it reads the state this call leaves.
  appgroup::handover::hand_over_credentials(*stores, *secrets, "", "bench-token", "http://127.0.0.1:1", "");
  FileProviderNetworkService::Dependencies deps;
  deps.configuration.defaultBaseUrl = "http://127.0.0.1:1/api/client/v1/";
  deps.configuration.desktopSigningSecret = "bench-signing-key-000000000000";
  deps.stores = stores;
  deps.secrets = secrets;
  FileProviderNetworkService service(deps);

  const auto one_file = stores->suite_file(appgroup::prefixed_group);
  // The yardstick for the credential figures: one read of a single suite file, repeated in full
  // each time. A token lookup of 30 us against a read of 10 us prints as x3.00.
  const double plist_read = best_of(5, 200, [&] { sink = appgroup::read_plist(one_file)->size(); });
  const double token = best_of(5, 200, [&] { sink = service.authToken()->size(); });
  const double base = best_of(5, 200, [&] { sink = service.baseUrl().size(); });
  const double request = best_of(5, 200, [&] {
    sink = service.authorizedRequest("http://127.0.0.1:1/api/client/v1/drive/entries?page=1").headers.size();
  });
  std::printf("reference: one property-list read  %10.1f us\n", plist_read);
  std::printf("token lookup per request           %10.1f us  (x%.2f of one read)\n", token, token / plist_read);
  std::printf("base URL lookup per request        %10.1f us  (x%.2f of one read)\n", base, base / plist_read);
  std::printf("signed request build               %10.1f us  (x%.2f of one read)\n", request, request / plist_read);
  // The first element names its pair type so that the list's type can be deduced; the bare braces
  // after it then convert to the same type.
  for (const auto& [figure, us] : {std::pair<const char*, double>{"token lookup per request", token},
                                   {"base URL lookup per request", base},
                                   {"signed request build", request}}) {
    korvantis::bench::record("credentials per request", figure, us, "us", plist_read, "one property-list read");
  }
  std::filesystem::remove_all(root);
  return 0;
}
