/*
 * Wraps the bridge's calls for the drive: text goes in as C strings, and the bridge's number comes
 * back as a Result. Identifiers and display names are checked for NUL first, because a C string
 * would end there and name another domain. Adding and removing a domain share one zeroed message
 * buffer format, which is decoded only when the call fails. The status call instead grows its
 * buffer until the answer fits.
 */
#include "platform_sync/file_provider.h"

#include <array>

#include "bridge/bridge.h"
#include "korvantis/runtime/runtime.h"
#include "platform_sync/text.h"

namespace platform_sync {

namespace {

constexpr std::size_t kMessageBufferSize = 1024;

// The message is optional: code 3 with "busy" in the buffer ends in "(code 3): busy", and an
// untouched buffer ends after "(code 3)".
korvantis::Error failure(const char* what, int32_t code, const std::array<char, kMessageBufferSize>& buffer) {
  std::string message = decode_bridge_message(buffer.data(), buffer.size());
  std::string text = std::string(what) + " (code " + std::to_string(code) + ")";
  if (!message.empty()) text += ": " + message;
  return korvantis::err(std::move(text));
}

}  // namespace

// The whole buffer is decoded, unused tail included. NULs go first because they are not white
// space and would stop the trim: "busy \n" followed by zeros becomes "busy".
std::string decode_bridge_message(const char* buffer, std::size_t size) {
  std::string text = utf8_lossy(std::string_view(buffer, size));
  std::string_view view(text);
  while (!view.empty() && view.front() == '\0') view.remove_prefix(1);
  while (!view.empty() && view.back() == '\0') view.remove_suffix(1);
  return std::string(trim_unicode_space(view));
}

korvantis::Result<void> register_macos_file_provider(const std::string& identifier,
                                                     const std::string& display_name) {
  if (auto e = nul_error(identifier)) return korvantis::err(*e);
  if (auto e = nul_error(display_name)) return korvantis::err(*e);
  std::array<char, kMessageBufferSize> buffer{};
  int32_t code = korvantis_add_file_provider_domain(identifier.c_str(), display_name.c_str(), buffer.data(),
                                                    static_cast<int32_t>(buffer.size()));
  if (code == 0) return {};
  return failure("Failed to register File Provider domain", code, buffer);
}

korvantis::Result<void> unregister_macos_file_provider(const std::string& identifier) {
  if (auto e = nul_error(identifier)) return korvantis::err(*e);
  std::array<char, kMessageBufferSize> buffer{};
  int32_t code = korvantis_remove_file_provider_domain(identifier.c_str(), buffer.data(),
                                                       static_cast<int32_t>(buffer.size()));
  if (code == 0) return {};
  return failure("Failed to remove File Provider domain", code, buffer);
}

korvantis::Result<std::string> file_provider_status(const std::string& identifier) {
  if (auto e = nul_error(identifier)) return korvantis::err(*e);
  // First guess at the size. Code 0 means the text fitted, a negative code ends the call, and a
  // positive one is the size for the next try, so 6000 leads to a second call with 6000 bytes.
  std::string text(4096, '\0');
  for (;;) {
    const int32_t code =
        korvantis_file_provider_status(identifier.c_str(), text.data(), static_cast<int32_t>(text.size()));
    if (code == 0) {
      // Drops the unused zeros behind the text, which would otherwise count as part of the string.
      text.resize(text.find('\0'));
      return text;
    }
    if (code < 0) return korvantis::err("The drive in the file manager is not supported here");
    text.assign(static_cast<size_t>(code), '\0');  // a longer list of failed sends than the buffer held
  }
}

korvantis::Result<void> retry_file_provider_uploads(const std::string& identifier) {
  if (auto e = nul_error(identifier)) return korvantis::err(*e);
  if (korvantis_retry_file_provider_uploads(identifier.c_str()) != 0) {
    return korvantis::err("The drive in the file manager is not running");
  }
  return {};
}

void register_file_provider_at_start(std::function<void()> first) {
  // Mounting the drive can take up to the bridge's whole wait: the window
  // must not freeze meanwhile, so the wait happens on the blocking pool.
  (void)korvantis::runtime::spawn_blocking([first = std::move(first)] {
    if (first) first();
    (void)register_macos_file_provider(kDefaultDomain, kDefaultDomain);
    return 0;
  });
}

}  // namespace platform_sync
