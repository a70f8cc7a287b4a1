#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fileprovider/enumerator.h"
#include "fileprovider/error.h"
#include "fileprovider/item.h"
#include "fileprovider/progress.h"
#include "fileprovider/result.h"

namespace fileprovider {

struct Domain {
  std::string identifier;
  std::string display_name;
};

// Details of the system's request (who asks and why). Providers may ignore it.
struct Request {};

enum class CreateItemOptions : uint32_t { none = 0, may_already_exist = 1 << 0 };
enum class ModifyItemOptions : uint32_t { none = 0, may_already_exist = 1 << 0 };
enum class DeleteItemOptions : uint32_t { none = 0, recursive = 1 << 0 };

struct ThumbnailSize {
  double width = 0;
  double height = 0;
};

using ItemCompletion = std::function<void(ItemPtr item, std::optional<Error> error)>;
// The file handed back belongs to the host from then on; the host removes it.
using FetchContentsCompletion = std::function<void(std::optional<std::filesystem::path> contents,
                                                   ItemPtr item, std::optional<Error> error)>;
using ItemChangeCompletion = std::function<void(ItemPtr item, ItemFields still_pending,
                                                bool should_fetch_content, std::optional<Error> error)>;
using DeleteCompletion = std::function<void(std::optional<Error> error)>;

// The provider side of a replicated domain. Every call returns its progress at
// once; each completion is called exactly once, either before the call returns or
// later from a task thread, so a host must not hold across a call a lock that its
// completion takes.
class ReplicatedExtension {
 public:
  virtual ~ReplicatedExtension() = default;

  virtual void invalidate() = 0;
  virtual ProgressPtr item(const ItemIdentifier& identifier, const Request& request,
                           ItemCompletion completion) = 0;
  virtual ProgressPtr fetch_contents(const ItemIdentifier& identifier,
                                     const std::optional<ItemVersion>& requested_version,
                                     const Request& request, FetchContentsCompletion completion) = 0;
  virtual Result<std::shared_ptr<Enumerator>> enumerator(const ItemIdentifier& container,
                                                         const Request& request) = 0;

  // Changes made by the user. A provider that does not support them keeps these
  // defaults, which answer "feature unsupported".
  virtual ProgressPtr create_item(ItemPtr item_template, ItemFields fields,
                                  std::optional<std::filesystem::path> contents, CreateItemOptions options,
                                  const Request& request, ItemChangeCompletion completion);
  virtual ProgressPtr modify_item(ItemPtr item, ItemVersion base_version, ItemFields changed_fields,
                                  std::optional<std::filesystem::path> contents, ModifyItemOptions options,
                                  const Request& request, ItemChangeCompletion completion);
  virtual ProgressPtr delete_item(const ItemIdentifier& identifier, ItemVersion base_version,
                                  DeleteItemOptions options, const Request& request,
                                  DeleteCompletion completion);
};

// Providers that supply thumbnails also implement this.
class Thumbnailing {
 public:
  virtual ~Thumbnailing() = default;
  using PerThumbnail = std::function<void(const ItemIdentifier& identifier,
                                          std::optional<std::vector<uint8_t>> image,
                                          std::optional<Error> error)>;
  using Completion = std::function<void(std::optional<Error> error)>;
  virtual ProgressPtr fetch_thumbnails(std::vector<ItemIdentifier> identifiers, ThumbnailSize requested_size,
                                       PerThumbnail per_thumbnail, Completion completion) = 0;
};

// Providers that can hand over part of an item's contents while it arrives,
// so that a reader need not wait for the whole file, also implement this.
class PartialContentFetching {
 public:
  virtual ~PartialContentFetching() = default;
  // Gets the bytes in order, from `offset` on; answers false to stop the transfer.
  using Receive = std::function<bool(const char* data, size_t size)>;
  // Called once: nothing when every byte asked for arrived or `receive` stopped
  // the transfer, else the error. A transfer may run long: it is not run on
  // the shared task pool.
  using Completion = std::function<void(std::optional<Error> error)>;
  // length: nothing for "to the end". An offset at or beyond the end is an error.
  virtual ProgressPtr fetch_partial_contents(const ItemIdentifier& identifier, const ItemVersion& version,
                                             uint64_t offset, std::optional<uint64_t> length, Receive receive,
                                             Completion completion) = 0;
};

// Providers that know how much of the account's storage is used also
// implement this, so that the mount can tell programs what is free.
class StorageUsageReporting {
 public:
  virtual ~StorageUsageReporting() = default;
  struct Usage {
    uint64_t used = 0;
    std::optional<uint64_t> limit;  // nothing: no limit is known
  };
  using Completion = std::function<void(std::optional<Usage> usage, std::optional<Error> error)>;
  virtual void fetch_storage_usage(Completion completion) = 0;
};

// Providers that hear of changes made elsewhere (another device, the web)
// also implement this, so that what the host remembers of listings can be
// dropped as soon as it no longer holds.
class ChangeObserving {
 public:
  virtual ~ChangeObserving() = default;
  struct Observer {
    // Items that changed and the containers they are in now; an item that
    // moved was also in a container the host may know from before.
    std::function<void(const std::vector<std::pair<ItemIdentifier, ItemIdentifier>>& item_and_container)> changed;
    // True while changes are heard; on false anything may have changed unheard.
    std::function<void(bool)> listening;
  };
  // Starts listening (at most one observer); it is called from threads of the provider.
  virtual void start_observing(Observer observer) = 0;
  // Stops listening; no call of the observer starts after this returns.
  virtual void stop_observing() = 0;
};

}  // namespace fileprovider
