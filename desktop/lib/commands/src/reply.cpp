/*
 * Passes a command's outcome to the shell's responder, at most once. The constructor puts the
 * responder in a shared state beside a done flag; answer() claims the flag first, then rejects an
 * error or resolves a value. Before resolving, it walks the value recursively for text that is not
 * UTF-8, so a bad string or key becomes a rejection carrying the serialiser's message.
 */
#include "korvantis/commands/reply.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace korvantis::commands {
namespace {

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Byte answers are all ASCII: skip eight such bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      // Copied because p need not be aligned for a 64-bit read.
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      p += 8;
    }
    if (p == end) break;
    std::uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Smallest code point for each count of extra bytes, which refuses overlong forms: C0 AF
    // decodes to 0x2F, below 0x80. E2 82 AC gives 0x20AC, above 0x800, and passes.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

// Whether dump() would throw: only text that is not UTF-8 makes it fail.
bool serialisable(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return valid_utf8(v.get_ref<const std::string&>());
    case Json::value_t::array:
      for (const auto& item : v) {
        if (!serialisable(item)) return false;
      }
      return true;
    case Json::value_t::object:
      for (const auto& [key, item] : v.items()) {
        if (!valid_utf8(key) || !serialisable(item)) return false;
      }
      return true;
    default:
      return true;
  }
}

std::string serialiser_error(const Json& v) {
  // Runs only after serialisable() has said no; the dump is repeated for its exception text.
  try {
    (void)v.dump();
  } catch (const Json::exception& e) {
    return e.what();
  }
  return "answer could not be serialised";
}

}  // namespace

Reply::Reply(std::shared_ptr<shell::Responder> responder) : state_(std::make_shared<State>()) {
  state_->responder = std::move(responder);
}

void Reply::answer(Result<Json> outcome) const {
  // exchange() lets one of several racing callers through; later answers are dropped without a
  // word.
  if (state_->done.exchange(true)) return;
  auto& responder = state_->responder;
  if (!responder) return;
  if (!outcome.ok()) {
    responder->reject(outcome.error());
  } else if (!serialisable(outcome.value())) {
    responder->reject(serialiser_error(outcome.value()));
  } else {
    responder->resolve(std::move(outcome).value());
  }
}

bool Reply::answered() const { return state_->done.load(); }

}  // namespace korvantis::commands
