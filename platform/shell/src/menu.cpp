/*
 * Turns a menu description into what a GTK menu on Linux takes: label text, accelerator strings
 * and a cleaned list of entries. The functions keep no state between calls beyond two constant
 * lookup tables. linux_entries decides which entries remain and leaves their labels and
 * accelerators as they were, so those conversions are separate calls, in no fixed order.
 */
#include "shell/menu.h"

#include <cctype>
#include <map>

namespace shell {

// A value not listed here counts as portable, so linux_entries keeps it.
bool is_macos_only(Predefined which) {
  switch (which) {
    case Predefined::Services:
    case Predefined::Hide:
    case Predefined::HideOthers:
    case Predefined::ShowAll:
    case Predefined::BringAllToFront:
      return true;
    default:
      return false;
  }
}

// Only About, Hide and Quit carry the product name; with "Acme" as the name, Quit gives "Quit
// Acme".
std::string default_label(Predefined which, std::string_view product_name) {
  const std::string name(product_name);
  switch (which) {
    case Predefined::About: return "About " + name;
    case Predefined::Services: return "Services";
    case Predefined::Hide: return "Hide " + name;
    case Predefined::HideOthers: return "Hide Others";
    case Predefined::ShowAll: return "Show All";
    case Predefined::Quit: return "Quit " + name;
    case Predefined::CloseWindow: return "Close Window";
    case Predefined::Undo: return "Undo";
    case Predefined::Redo: return "Redo";
    case Predefined::Cut: return "Cut";
    case Predefined::Copy: return "Copy";
    case Predefined::Paste: return "Paste";
    case Predefined::SelectAll: return "Select All";
    case Predefined::Fullscreen: return "Toggle Full Screen";
    case Predefined::Minimize: return "Minimize";
    case Predefined::Zoom: return "Zoom";
    case Predefined::BringAllToFront: return "Bring All to Front";
  }
  // Reached only by a value that has no case above; its label is empty.
  return {};
}

// Strips the mnemonic marks for places that show plain text: "&File" gives "File", "Cut && Paste"
// gives "Cut & Paste", and a single "&" at the end vanishes.
std::string displayed_label(std::string_view label) {
  std::string out;
  for (size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '&') {
      if (i + 1 < label.size() && label[i + 1] == '&') {
        out += '&';
        // Steps over the second "&" of the pair; otherwise it would be read as the mark of the
        // next character.
        ++i;
      }
      continue;
    }
    out += label[i];
  }
  return out;
}

// GTK marks a mnemonic with "_" where the input uses "&", so a real underscore has to be doubled
// to stay visible: "&Save_as" becomes "_Save__as". A doubled "&" becomes one plain "&".
std::string gtk_mnemonic_label(std::string_view label) {
  std::string out;
  for (size_t i = 0; i < label.size(); ++i) {
    const char c = label[i];
    if (c == '_') {
      out += "__";
    } else if (c == '&') {
      if (i + 1 < label.size() && label[i + 1] == '&') {
        out += '&';
        ++i;
      } else if (i + 1 < label.size()) {
        // Written only when a character follows, so an "&" at the end leaves no dangling
        // underscore.
        out += '_';
      }
    } else {
      out += c;
    }
  }
  return out;
}

// Builds the form GTK parses: "CmdOrCtrl+Shift+S" gives "<Primary><Shift>s". An unknown modifier,
// a missing key or an unknown key gives nullopt for the whole string, never a partial accelerator.
std::optional<std::string> gtk_accelerator(std::string_view accelerator) {
  // The names must be in lower case here and in kKeys, because the input is lowered before each
  // lookup.
  static const std::map<std::string, std::string> kModifiers = {
      {"cmdorctrl", "<Primary>"}, {"commandorcontrol", "<Primary>"}, {"ctrl", "<Control>"},
      {"control", "<Control>"},   {"cmd", "<Primary>"},              {"command", "<Primary>"},
      {"super", "<Super>"},       {"shift", "<Shift>"},              {"alt", "<Alt>"},
      {"option", "<Alt>"}};
  static const std::map<std::string, std::string> kKeys = {
      {",", "comma"},        {".", "period"},   {"/", "slash"},     {"-", "minus"},   {"=", "equal"},
      {";", "semicolon"},    {"backspace", "BackSpace"},            {"delete", "Delete"},
      {"enter", "Return"},   {"return", "Return"},                  {"tab", "Tab"},   {"space", "space"},
      {"escape", "Escape"},  {"esc", "Escape"}, {"up", "Up"},       {"down", "Down"}, {"left", "Left"},
      {"right", "Right"},    {"home", "Home"},  {"end", "End"}};
  std::string modifiers;
  std::string key;
  size_t start = 0;
  std::vector<std::string> parts;
  // A lone "+" key ("CmdOrCtrl++") is not needed by any menu; "+" separates.
  while (start <= accelerator.size()) {
    // The loop also runs with start equal to the size, so "Ctrl+" yields "Ctrl" and an empty last
    // part, and an empty string yields one empty part. Both are refused below for having no key.
    size_t plus = accelerator.find('+', start);
    if (plus == std::string_view::npos) plus = accelerator.size();
    parts.emplace_back(accelerator.substr(start, plus - start));
    start = plus + 1;
  }
  if (parts.empty()) return std::nullopt;
  // Every part but the last must be a modifier; they are written in the order given.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string lower;
    for (char c : parts[i]) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = kModifiers.find(lower);
    if (it == kModifiers.end()) return std::nullopt;
    modifiers += it->second;
  }
  const std::string& last = parts.back();
  if (last.empty()) return std::nullopt;
  std::string lower;
  for (char c : last) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto it = kKeys.find(lower); it != kKeys.end()) {
    key = it->second;
  } else if (last.size() == 1 && std::isalnum(static_cast<unsigned char>(last[0]))) {
    key = lower;
  } else if (lower.size() >= 2 && lower[0] == 'f' && lower.size() <= 3 &&
             std::isdigit(static_cast<unsigned char>(lower[1])) &&
             (lower.size() == 2 || std::isdigit(static_cast<unsigned char>(lower[2])))) {
    // "f5" gives "F5" and "f12" gives "F12"; a lone "f" was already taken as a letter above.
    key = "F" + lower.substr(1);
  } else {
    return std::nullopt;
  }
  return modifiers + key;
}

std::vector<MenuEntry> linux_entries(const std::vector<MenuEntry>& entries) {
  std::vector<MenuEntry> out;
  for (const MenuEntry& e : entries) {
    // Dropped before separators are looked at, so the separators on both sides of a removed group
    // meet and collapse into one.
    if (e.kind == MenuEntry::Kind::Predefined && is_macos_only(e.predefined)) continue;
    if (e.kind == MenuEntry::Kind::Separator) {
      // Compares with what was kept, not with the previous input entry; this removes leading and
      // repeated separators.
      if (out.empty() || out.back().kind == MenuEntry::Kind::Separator) continue;
      out.push_back(e);
      continue;
    }
    if (e.kind == MenuEntry::Kind::Submenu) {
      MenuEntry sub = e;
      // The same rules apply at each depth. A submenu left with no items is still kept.
      sub.items = linux_entries(e.items);
      out.push_back(std::move(sub));
      continue;
    }
    out.push_back(e);
  }
  while (!out.empty() && out.back().kind == MenuEntry::Kind::Separator) out.pop_back();
  return out;
}

}  // namespace shell
