#include "enumerator.h"

#include "error_mapper.h"
#include "fileprovider/log.h"
#include "fileprovider/tasks.h"
#include "item.h"

namespace korvantis {

namespace fp = fileprovider;

FileProviderEnumerator::FileProviderEnumerator(fp::ItemIdentifier containerIdentifier,
                                               std::shared_ptr<const FileProviderNetworkService> networkService)
    : containerIdentifier_(std::move(containerIdentifier)),
      networkService_(std::move(networkService)),
      anchor_(fixedAnchor()) {}

const fp::SyncAnchor& FileProviderEnumerator::fixedAnchor() {
  static const fp::SyncAnchor anchor{'a', 'n', ' ', 'a', 'n', 'c', 'h', 'o', 'r'};
  return anchor;
}

fp::Page FileProviderEnumerator::pageMarker(int64_t page) {
  const std::string text = std::to_string(page);
  return fp::Page(text.begin(), text.end());
}

int64_t FileProviderEnumerator::pageNumber(const fp::Page& page) {
  if (fp::is_initial_page(page)) return 1;
  auto n = fp::parse_signed_decimal(std::string_view(reinterpret_cast<const char*>(page.data()), page.size()));
  return n && *n >= 1 ? *n : 1;
}

void FileProviderEnumerator::enumerate_items(std::shared_ptr<fp::EnumerationObserver> observer, fp::Page startPage) {
  std::optional<int64_t> folderId;
  if (!containerIdentifier_.is_root()) {
    folderId = fp::parse_signed_decimal(containerIdentifier_.text());
    if (!folderId) {
      // Working set, trash and anything else: nothing on the service to list.
      observer->did_enumerate_items({});
      observer->finish_enumerating_up_to_page(std::nullopt);
      return;
    }
  }
  const int64_t page = pageNumber(startPage);
  auto self = shared_from_this();
  fp::tasks::spawn([self, observer, folderId, page] {
    auto listing = self->networkService_->listEntries(folderId, page);
    if (!listing) {
      fp::Error error = FileProviderErrorMapper::map(listing.error(), false);
      // Signed out (the drive stays mounted until the user signs in again) is
      // a state, not a fault: the file manager is told so, the log only notes it.
      if (error == FileProviderErrorMapper::notAuthenticated()) {
        fp::log::info("[FileProviderEnumerator] Not signed in: nothing listed for container " +
                      self->containerIdentifier_.text());
      } else {
        fp::log::system("[FileProviderEnumerator] Error enumerating items for container " +
                        self->containerIdentifier_.text() + ": " + listing.error().describe());
      }
      observer->finish_enumerating_with_error(std::move(error));
      return;
    }
    const auto& answer = listing.value();
    const auto entries = answer.allItems();
    std::vector<fp::ItemPtr> items;
    items.reserve(entries.size());
    for (const auto& entry : entries) items.push_back(std::make_shared<const FileProviderItem>(entry));
    fp::log::info("[FileProviderEnumerator] Enumerated " + std::to_string(items.size()) +
                   " items for container: " + self->containerIdentifier_.text());
    const bool paged = answer.entries && !answer.entries->data.empty();
    std::optional<fp::Page> next;
    // Only a page that is the one asked for, and not the last, leads on; an
    // empty page or an answer that does not move ends the listing.
    if (paged && answer.entries->lastPage && page < *answer.entries->lastPage &&
        (!answer.entries->currentPage || *answer.entries->currentPage == page)) {
      next = pageMarker(page + 1);
    }
    observer->did_enumerate_items(std::move(items));
    observer->finish_enumerating_up_to_page(std::move(next));
  });
}

void FileProviderEnumerator::enumerate_changes(std::shared_ptr<fp::ChangeObserver> observer, fp::SyncAnchor anchor) {
  observer->finish_enumerating_changes(std::move(anchor), false);
}

void FileProviderEnumerator::current_sync_anchor(std::function<void(std::optional<fp::SyncAnchor>)> handler) {
  handler(anchor_);
}

}  // namespace korvantis
