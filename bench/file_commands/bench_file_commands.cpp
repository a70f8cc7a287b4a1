// bench_file_commands [file-size-MiB] [chunk-size-MiB]
//
// Writes a file (1 GiB by default) into $TMPDIR, then reads it through the
// commands (via invoke_handler, answers included) and natively, and prints the
// commands' throughput as a ratio of the native figure of the same run. Each
// figure is the best of three passes; the file is read once first so that
// every pass finds it in the page cache. Not part of the test suites.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "bench_results.h"
#include "fake_call.h"
#include "korvantis/commands/invoke_handler.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvantis::testing::FakeApp;
using Json = nlohmann::json;

double best_seconds(const std::function<void()>& pass, int passes = 3) {
  double best = 1e30;
  for (int i = 0; i < passes; ++i) {
    auto t0 = Clock::now();
    pass();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

std::string g_path;  // the bench file, removed on every way out

void fail(const std::string& what) {
  std::fprintf(stderr, "bench_file_commands: %s\n", what.c_str());
  if (!g_path.empty()) std::filesystem::remove(g_path);
  std::exit(1);
}

void write_file(const std::string& path, std::uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot create " + path);
  std::vector<std::uint8_t> block(1 << 20);
  std::uint64_t x = 88172645463325252ull;
  for (std::uint64_t done = 0; done < size;) {
    for (auto& b : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b = static_cast<std::uint8_t>(x);
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) fail("short write");
    done += n;
  }
  ::close(fd);
}

std::uint64_t native_read(const std::string& path, std::size_t chunk) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<std::uint8_t> buf(chunk);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), chunk, static_cast<off_t>(total));
    if (n <= 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return total;
}

std::string native_digest(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<std::uint8_t> buf(1 << 20);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  ::close(fd);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", md[i]);
    hex += two;
  }
  return hex;
}

// Hands the answer over without copying it, as the shell's responder does.
class MovingResponder : public shell::Responder {
 public:
  void resolve(Json value) override { promise_.set_value({true, std::move(value), {}}); }
  void reject(std::string error) override { promise_.set_value({false, nullptr, std::move(error)}); }
  struct Outcome {
    bool resolved;
    Json value;
    std::string error;
  };
  std::future<Outcome> future() { return promise_.get_future(); }

 private:
  std::promise<Outcome> promise_;
};

Json command(FakeApp& app, const char* name, Json args) {
  auto responder = std::make_shared<MovingResponder>();
  auto future = responder->future();
  shell::Invocation call;
  call.command = name;
  call.args = std::move(args);
  call.webview_label = "main";
  call.responder = responder;
  if (!korvantis::invoke_handler(app, call)) fail(std::string(name) + " not taken");
  auto outcome = future.get();
  if (!outcome.resolved) fail(std::string(name) + ": " + outcome.error);
  return std::move(outcome.value);
}

// Reads the file piece by piece as the upload engine does; with serialise, also
// turns each answer into the text the bridge carries.
std::uint64_t command_read(FakeApp& app, const std::string& path, std::uint64_t size, std::size_t chunk,
                           bool serialise) {
  std::uint64_t encoded = 0;
  for (std::uint64_t offset = 0; offset < size; offset += chunk) {
    Json v = command(app, "read_file_chunk", {{"path", path}, {"offset", offset}, {"size", chunk}});
    if (serialise) {
      encoded += v.dump().size();
    } else {
      encoded += v["$bytes"].get_ref<const std::string&>().size();
    }
  }
  return encoded;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  std::size_t chunk_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8;
  if (size_mib == 0 || chunk_mib == 0) fail("sizes must be positive");
  const std::uint64_t size = size_mib << 20;
  const std::size_t chunk = chunk_mib << 20;
  const char* tmp = std::getenv("TMPDIR");
  g_path = std::string(tmp != nullptr ? tmp : "/tmp") + "/korvantis-bench-" + std::to_string(::getpid()) + ".bin";
  const std::string& path = g_path;

  std::printf("file: %llu MiB, chunk: %zu MiB\n", static_cast<unsigned long long>(size_mib), chunk_mib);
  write_file(path, size);
  FakeApp app;
  if (native_read(path, chunk) != size) fail("native read came up short");

  double native_s = best_seconds([&] { native_read(path, chunk); });
  double chunk_s = best_seconds([&] { command_read(app, path, size, chunk, false); });
  // The slow one (nlohmann's serialiser) once: it is there to show where the
  // time of a byte answer goes once it leaves the command.
  double chunk_text_s = best_seconds([&] { command_read(app, path, size, chunk, true); }, 1);

  std::string reference = native_digest(path);
  std::string got = command(app, "compute_file_checksum", {{"path", path}}).get<std::string>();
  if (got != reference) fail("checksum differs from the reference digest");
  double digest_s = best_seconds([&] { native_digest(path); });
  double checksum_s =
      best_seconds([&] { command(app, "compute_file_checksum", {{"path", path}}); });

  std::filesystem::remove(path);

  auto mbps = [&](double s) { return static_cast<double>(size) / s / 1e6; };
  std::printf("%-44s %10.1f MB/s\n", "native pread", mbps(native_s));
  std::printf("%-44s %10.1f MB/s  ratio %.3f\n", "read_file_chunk (base64 answer)", mbps(chunk_s),
              native_s / chunk_s);
  std::printf("%-44s %10.1f MB/s  ratio %.3f\n", "read_file_chunk + answer serialised", mbps(chunk_text_s),
              native_s / chunk_text_s);
  std::printf("%-44s %10.1f MB/s\n", "OpenSSL SHA-256 of a native read", mbps(digest_s));
  std::printf("%-44s %10.1f MB/s  ratio %.3f\n", "compute_file_checksum", mbps(checksum_s),
              digest_s / checksum_s);

  using korvantis::bench::record;
  record("commands", "read_file_chunk (base64 answer)", mbps(chunk_s), "MB/s", mbps(native_s), "native pread");
  record("commands", "read_file_chunk + answer serialised", mbps(chunk_text_s), "MB/s", mbps(native_s),
         "native pread");
  record("commands", "compute_file_checksum", mbps(checksum_s), "MB/s", mbps(digest_s),
         "OpenSSL SHA-256 of a native read", ">= 0.9x");
  return 0;
}
