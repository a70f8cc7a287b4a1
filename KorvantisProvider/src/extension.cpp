/*
 * Answers the system's read requests: lookups, whole and partial downloads, listings, thumbnails,
 * storage use and change observing. A request parses the identifier into the service's numeric id,
 * then does its network work on a pool task or a thread of its own and reports through the
 * completion. The work captures a shared pointer to the extension, which keeps it and its network
 * client alive until the call ends.
 */
#include "extension.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "enumerator.h"
#include "error_mapper.h"
#include "fileprovider/tasks.h"
#include "item.h"

namespace korvantis {

namespace fp = fileprovider;

KorvantisFileProviderExtension::KorvantisFileProviderExtension(fp::Domain domain)
    : KorvantisFileProviderExtension(std::move(domain), std::make_shared<const FileProviderNetworkService>()) {}

KorvantisFileProviderExtension::KorvantisFileProviderExtension(
    fp::Domain domain, std::shared_ptr<const FileProviderNetworkService> networkService)
    : domain_(std::move(domain)), networkService_(std::move(networkService)) {}

// The root has no entry on the service, so it is answered locally and at once. An identifier that
// is not a number is refused in the caller's thread too; only numeric ones cost a request, and a
// service error is passed on as it came.
fp::ProgressPtr KorvantisFileProviderExtension::item(const fp::ItemIdentifier& identifier, const fp::Request&,
                                                     fp::ItemCompletion completion) {
  auto progress = fp::make_progress(1);
  if (identifier.is_root()) {
    completion(FileProviderItem::rootItem(), std::nullopt);
    progress->set_completed_unit_count(1);
    return progress;
  }
  auto entryId = fp::parse_signed_decimal(identifier.text());
  if (!entryId) {
    completion(nullptr, FileProviderErrorMapper::noSuchItem());
    return progress;
  }
  auto self = shared_from_this();
  fp::tasks::spawn([self, id = *entryId, completion = std::move(completion), progress] {
    auto entry = self->networkService_->getEntry(id);
    if (entry) completion(std::make_shared<const FileProviderItem>(entry.value()), std::nullopt);
    else completion(nullptr, entry.error());
    progress->set_completed_unit_count(1);
  });
  return progress;
}

// Two service calls in sequence: the entry is looked up first because the download needs its
// filename, and the same entry then describes the downloaded file. A failed lookup therefore ends
// the request before any bytes are fetched.
fp::ProgressPtr KorvantisFileProviderExtension::fetch_contents(const fp::ItemIdentifier& identifier,
                                                               const std::optional<fp::ItemVersion>&,
                                                               const fp::Request&,
                                                               fp::FetchContentsCompletion completion) {
  auto progress = fp::make_progress(100);
  auto entryId = fp::parse_signed_decimal(identifier.text());
  if (!entryId) {
    completion(std::nullopt, nullptr, FileProviderErrorMapper::noSuchItem());
    return progress;
  }
  auto self = shared_from_this();
  fp::tasks::spawn([self, id = *entryId, completion = std::move(completion), progress] {
    auto entry = self->networkService_->getEntry(id);
    if (!entry) {
      completion(std::nullopt, nullptr, entry.error());
      return;
    }
    const std::string filename = entry.value().filename();
    // The lookup counts as 10 of the 100 units; the download accounts for the other 90 in one
    // step.
    progress->set_completed_unit_count(10);
    auto file = self->networkService_->downloadFile(id, filename);
    if (!file) {
      completion(std::nullopt, nullptr, file.error());
      return;
    }
    progress->set_completed_unit_count(100);
    completion(file.value(), std::make_shared<const FileProviderItem>(entry.value()), std::nullopt);
  });
  return progress;
}

fp::ProgressPtr KorvantisFileProviderExtension::fetch_partial_contents(
    const fp::ItemIdentifier& identifier, const fp::ItemVersion&, uint64_t offset, std::optional<uint64_t> length,
    Receive receive, fp::PartialContentFetching::Completion completion) {
  auto progress = fp::make_progress(1);
  auto entryId = fp::parse_signed_decimal(identifier.text());
  if (!entryId) {
    completion(FileProviderErrorMapper::noSuchItem());
    return progress;
  }
  // A thread of its own: a long transfer must not hold a pool thread that
  // listings and lookups are waiting for.
  std::thread([self = shared_from_this(), id = *entryId, offset, length, receive = std::move(receive),
               completion = std::move(completion), progress] {
    // Remembers that the receiver itself ended the transfer. Once receive returns false the
    // transport reports an error, which on its own could not be told from a real failure.
    bool stopped = false;
    auto result = self->networkService_->downloadRange(id, offset, length, [&](const char* data, size_t size) {
      stopped = !receive(data, size);
      return !stopped;
    });
    progress->set_completed_unit_count(1);
    // A stop asked for by the receiver completes without an error; only failures it did not cause
    // are passed on.
    completion(result.ok() || stopped ? std::nullopt : std::optional<fp::Error>(result.error()));
  }).detach();
  return progress;
}

// Does no network work and does not check the container: the enumerator decides what to list when
// it is asked for items, so an unsuitable identifier shows up there as an empty listing.
fp::Result<std::shared_ptr<fp::Enumerator>> KorvantisFileProviderExtension::enumerator(
    const fp::ItemIdentifier& container, const fp::Request&) {
  return std::shared_ptr<fp::Enumerator>(std::make_shared<FileProviderEnumerator>(container, networkService_));
}

fp::ProgressPtr KorvantisFileProviderExtension::fetch_thumbnails(std::vector<fp::ItemIdentifier> identifiers,
                                                                 fp::ThumbnailSize, PerThumbnail perThumbnail,
                                                                 Thumbnailing::Completion completion) {
  // One unit per identifier, added as each child finishes, whether or not it found an image.
  auto progress = fp::make_progress(static_cast<int64_t>(identifiers.size()));
  auto self = shared_from_this();
  // Mutable because the callbacks are moved out of the captures into the group; a const lambda
  // would copy them instead.
  fp::tasks::spawn([self, identifiers = std::move(identifiers), perThumbnail = std::move(perThumbnail),
                    completion = std::move(completion), progress]() mutable {
    // With no identifiers no child would run to bring the count to zero, so the completion has to
    // be called here.
    if (identifiers.empty()) {
      completion(std::nullopt);
      return;
    }
    // The group ends with its last child: no task waits on another, so the
    // fixed pool cannot run out of threads while children are queued.
    struct Group {
      Group(size_t count, PerThumbnail each, Thumbnailing::Completion done)
          : remaining(count), perThumbnail(std::move(each)), completion(std::move(done)) {}
      std::atomic<size_t> remaining;
      PerThumbnail perThumbnail;
      Thumbnailing::Completion completion;
    };
    // The count is set to the full number before the first child is queued. Counting up while
    // spawning could let a fast child reach zero and complete the group early.
    auto group = std::make_shared<Group>(identifiers.size(), std::move(perThumbnail), std::move(completion));
    for (auto& identifier : identifiers) {
      // Children may run at the same time and finish in any order, so perThumbnail can be called
      // concurrently and out of sequence.
      fp::tasks::spawn([self, group, identifier, progress] {
        if (auto id = fp::parse_signed_decimal(identifier.text())) {
          auto image = self->networkService_->downloadThumbnail(*id);
          if (image) group->perThumbnail(identifier, std::move(image.value()), std::nullopt);
          else group->perThumbnail(identifier, std::nullopt, std::nullopt);  // no thumbnail; not an error
        } else {
          group->perThumbnail(identifier, std::nullopt, FileProviderErrorMapper::noSuchItem());
        }
        progress->add_completed_units(1);
        // fetch_sub returns the value before the subtraction. With three identifiers the children
        // see 3, 2 and 1, and the one that sees 1 is the last, so the completion runs exactly once
        // and after each perThumbnail call.
        if (group->remaining.fetch_sub(1) == 1) group->completion(std::nullopt);
      });
    }
  });
  return progress;
}

void KorvantisFileProviderExtension::fetch_storage_usage(StorageUsageReporting::Completion completion) {
  auto self = shared_from_this();
  fp::tasks::spawn([self, completion = std::move(completion)] {
    auto account = self->networkService_->fetchAccount();
    if (!account) return completion(std::nullopt, account.error());
    Usage usage;
    // A negative figure is raised to 0 before the cast; -1 cast directly would become the largest
    // uint64_t.
    usage.used = static_cast<uint64_t>(std::max<int64_t>(account.value().usedStorage, 0));
    // A limit that is absent, zero or negative leaves usage.limit untouched, so it is not reported
    // as a drive with no room.
    if (auto limit = account.value().storageLimit; limit && *limit > 0) usage.limit = static_cast<uint64_t>(*limit);
    completion(usage, std::nullopt);
  });
}

void KorvantisFileProviderExtension::start_observing(Observer observer) {
  std::lock_guard lock(listenerMutex_);
  // The old listener is destroyed before the new one is built, so the extension never owns two at
  // once and a second start simply replaces the observer.
  listener_.reset();
  listener_ = std::make_unique<ChangeListener>(networkService_, std::move(observer));
}

void KorvantisFileProviderExtension::stop_observing() {
  // Declared outside the locked block so that the listener is destroyed after the mutex is
  // released; its teardown then does not hold up another start or stop. Without a listener this
  // does nothing.
  std::unique_ptr<ChangeListener> ending;
  {
    std::lock_guard lock(listenerMutex_);
    ending = std::move(listener_);
  }
}

}  // namespace korvantis
