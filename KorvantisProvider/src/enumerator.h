#pragma once

#include <memory>

#include "fileprovider/enumerator.h"
#include "network_service.h"

namespace korvantis {

// Lists one container. Folders larger than one page of the service are paged
// through: each enumeration asks for one page and hands the system a marker for
// the next one until the last page.
class FileProviderEnumerator final : public fileprovider::Enumerator,
                                     public std::enable_shared_from_this<FileProviderEnumerator> {
 public:
  FileProviderEnumerator(fileprovider::ItemIdentifier containerIdentifier,
                         std::shared_ptr<const FileProviderNetworkService> networkService);

  void invalidate() override {}
  void enumerate_items(std::shared_ptr<fileprovider::EnumerationObserver> observer,
                       fileprovider::Page startPage) override;
  void enumerate_changes(std::shared_ptr<fileprovider::ChangeObserver> observer,
                         fileprovider::SyncAnchor anchor) override;
  void current_sync_anchor(std::function<void(std::optional<fileprovider::SyncAnchor>)> handler) override;

  static const fileprovider::SyncAnchor& fixedAnchor();
  // Page markers are the page number as decimal text; the initial pages and
  // anything unreadable mean page 1.
  static fileprovider::Page pageMarker(int64_t page);
  static int64_t pageNumber(const fileprovider::Page& page);

 private:
  const fileprovider::ItemIdentifier containerIdentifier_;
  const std::shared_ptr<const FileProviderNetworkService> networkService_;
  const fileprovider::SyncAnchor anchor_;
};

}  // namespace korvantis
