/*
 * Declares the object that serves one domain by implementing the system's extension interfaces
 * over a shared network client. Most requests return a progress object at once and finish later
 * through their completion, from a background task. Those tasks use shared_from_this, so an
 * instance must be owned by a shared_ptr before it is asked for anything. The change listener is
 * the one member that changes after construction, and it has its own mutex.
 */
#pragma once

#include <memory>
#include <mutex>

#include "fileprovider/extension.h"
#include "change_listener.h"
#include "network_service.h"

namespace korvantis {

// The principal class the system creates for the domain. It keeps no cache:
// every request goes to the service through the instance's one client, and
// changes made elsewhere are heard on the service's broadcast channel.
class KorvantisFileProviderExtension final : public fileprovider::ReplicatedExtension,
                                             public fileprovider::Thumbnailing,
                                             public fileprovider::PartialContentFetching,
                                             public fileprovider::StorageUsageReporting,
                                             public fileprovider::ChangeObserving,
                                             public std::enable_shared_from_this<KorvantisFileProviderExtension> {
 public:
  explicit KorvantisFileProviderExtension(fileprovider::Domain domain);
  // Takes the client from outside, so a caller can supply its own; the other constructor delegates
  // here with a default one.
  KorvantisFileProviderExtension(fileprovider::Domain domain,
                                 std::shared_ptr<const FileProviderNetworkService> networkService);

  void invalidate() override {}
  fileprovider::ProgressPtr item(const fileprovider::ItemIdentifier& identifier, const fileprovider::Request& request,
                                 fileprovider::ItemCompletion completion) override;
  // The requested version is ignored: the download is whatever the service holds now.
  fileprovider::ProgressPtr fetch_contents(const fileprovider::ItemIdentifier& identifier,
                                           const std::optional<fileprovider::ItemVersion>& version,
                                           const fileprovider::Request& request,
                                           fileprovider::FetchContentsCompletion completion) override;
  fileprovider::Result<std::shared_ptr<fileprovider::Enumerator>> enumerator(
      const fileprovider::ItemIdentifier& container, const fileprovider::Request& request) override;
  // Only the plain folder type creates a folder; any other type needs contents to upload, and
  // without them the request ends with noSuchItem.
  fileprovider::ProgressPtr create_item(fileprovider::ItemPtr itemTemplate, fileprovider::ItemFields fields,
                                        std::optional<std::filesystem::path> contents,
                                        fileprovider::CreateItemOptions options, const fileprovider::Request& request,
                                        fileprovider::ItemChangeCompletion completionHandler) override;
  // New contents become a new entry: upload, then delete the old one, then rename or move the new
  // one if needed. The item handed back is built from the resulting entry, so its identifier can
  // differ from the one passed in. A move to the trash is handled first and skips all of this.
  fileprovider::ProgressPtr modify_item(fileprovider::ItemPtr item, fileprovider::ItemVersion baseVersion,
                                        fileprovider::ItemFields changedFields,
                                        std::optional<std::filesystem::path> contents,
                                        fileprovider::ModifyItemOptions options, const fileprovider::Request& request,
                                        fileprovider::ItemChangeCompletion completionHandler) override;
  fileprovider::ProgressPtr delete_item(const fileprovider::ItemIdentifier& identifier,
                                        fileprovider::ItemVersion baseVersion, fileprovider::DeleteItemOptions options,
                                        const fileprovider::Request& request,
                                        fileprovider::DeleteCompletion completionHandler) override;
  // Bytes reach receive in pieces while the transfer runs; returning false ends it early without
  // an error.
  fileprovider::ProgressPtr fetch_partial_contents(const fileprovider::ItemIdentifier& identifier,
                                                   const fileprovider::ItemVersion& version, uint64_t offset,
                                                   std::optional<uint64_t> length, Receive receive,
                                                   fileprovider::PartialContentFetching::Completion completion) override;
  // The requested size is not used. An image that cannot be fetched is reported as absent, not as
  // an error.
  fileprovider::ProgressPtr fetch_thumbnails(std::vector<fileprovider::ItemIdentifier> identifiers,
                                             fileprovider::ThumbnailSize requestedSize, PerThumbnail perThumbnail,
                                             Thumbnailing::Completion completion) override;
  void fetch_storage_usage(StorageUsageReporting::Completion completion) override;
  void start_observing(Observer observer) override;
  void stop_observing() override;

 private:
  // Creates one file on the service from a local file, read while it is sent.
  fileprovider::Result<DriveEntryDTO> uploadFile(const std::filesystem::path& contents, const std::string& filename,
                                                 std::optional<int64_t> parentId) const;

  const fileprovider::Domain domain_;
  // Shared with enumerators and the listener, which may outlive a single request; the pointer
  // itself never changes, so tasks read it without a lock.
  const std::shared_ptr<const FileProviderNetworkService> networkService_;
  // Guards listener_ against a start and a stop arriving from different threads.
  std::mutex listenerMutex_;
  // Null until observing starts and again after it stops.
  std::unique_ptr<ChangeListener> listener_;
};

}  // namespace korvantis
