// The handles the page holds (open files, line readers, watches, images) live
// in one table, so that "resources|close" releases any of them and no two of
// them ever share an id.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <utility>

#include <nlohmann/json.hpp>

#include "arg.h"

namespace shell::facilities {

class ResourceTable {
 public:
  template <class T>
  std::uint64_t add(std::shared_ptr<T> r) {
    std::lock_guard<std::mutex> lock(mu_);
    // Stored without const; get<T> hands it out with the const it was added with.
    items_.emplace(next_, Entry{std::const_pointer_cast<std::remove_const_t<T>>(std::move(r)), std::type_index(typeid(T))});
    return next_++;
  }
  // The resource named by args["rid"], when it exists and is a T.
  template <class T>
  std::shared_ptr<T> get(const nlohmann::json& args) {
    const nlohmann::json& rid = arg_at(args, "rid");
    if (!is_uint(rid)) return nullptr;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = items_.find(rid.get<std::uint64_t>());
    if (it == items_.end() || it->second.type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(it->second.item);
  }
  bool close(std::uint64_t rid) {
    std::shared_ptr<void> released;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = items_.find(rid);
      if (it == items_.end()) return false;
      released = std::move(it->second.item);
      items_.erase(it);
    }
    return true;  // released here, outside the lock (a watch joins its thread)
  }

 private:
  struct Entry {
    std::shared_ptr<void> item;
    std::type_index type;
  };
  std::mutex mu_;
  std::map<std::uint64_t, Entry> items_;
  std::uint64_t next_ = 1;
};

ResourceTable& resource_table();

// Bytes as the page sends them: {"$bytes": base64}, an array of numbers, or a
// binary value (the body of a call through the app scheme's bridge route).
std::optional<std::string> bytes_arg(const nlohmann::json& v);
// Bytes as the page receives them: {"$bytes": base64}.
nlohmann::json bytes_answer(const std::string& bytes);

}  // namespace shell::facilities
