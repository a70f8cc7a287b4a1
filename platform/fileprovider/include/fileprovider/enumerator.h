#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "fileprovider/error.h"
#include "fileprovider/item.h"

namespace fileprovider {

// Opaque markers that the provider hands out and reads back.
using Page = std::vector<uint8_t>;
using SyncAnchor = std::vector<uint8_t>;

// The two pages a host may start an enumeration with.
const Page& initial_page_sorted_by_name();
const Page& initial_page_sorted_by_date();
bool is_initial_page(const Page& page);

// Receives one enumeration: any number of did_enumerate_items calls, then
// exactly one of the two finish calls.
class EnumerationObserver {
 public:
  virtual ~EnumerationObserver() = default;
  virtual void did_enumerate_items(std::vector<ItemPtr> items) = 0;
  // No page means the container has been listed to its end.
  virtual void finish_enumerating_up_to_page(std::optional<Page> next_page) = 0;
  virtual void finish_enumerating_with_error(Error error) = 0;
};

class ChangeObserver {
 public:
  virtual ~ChangeObserver() = default;
  virtual void did_update_items(std::vector<ItemPtr> items) = 0;
  virtual void did_delete_items(std::vector<ItemIdentifier> identifiers) = 0;
  virtual void finish_enumerating_changes(SyncAnchor anchor, bool more_coming) = 0;
  virtual void finish_enumerating_with_error(Error error) = 0;
};

// Lists one container. Observers are shared so a listing still in flight keeps
// them alive after the host lets go.
class Enumerator {
 public:
  virtual ~Enumerator() = default;
  virtual void invalidate() = 0;
  virtual void enumerate_items(std::shared_ptr<EnumerationObserver> observer, Page start_page) = 0;
  virtual void enumerate_changes(std::shared_ptr<ChangeObserver> observer, SyncAnchor from) = 0;
  virtual void current_sync_anchor(std::function<void(std::optional<SyncAnchor>)> handler) = 0;
};

}  // namespace fileprovider
