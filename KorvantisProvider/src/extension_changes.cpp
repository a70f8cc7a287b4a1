// Changes the user makes in the file manager: new folders and files, renames,
// moves, new contents and deletions, each turned into service calls.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "error_mapper.h"
#include "extension.h"
#include "fileprovider/tasks.h"
#include "item.h"

namespace korvantis {

namespace fp = fileprovider;

namespace {

constexpr int64_t kDefaultChunkSize = 5 * 1024 * 1024;

fp::Error bad_server_response() { return fp::Error::make(fp::ErrorDomain::url, fp::url_code::bad_server_response); }

// The service's id of the folder an item lies in; none for the top level (and,
// as for any identifier that names no entry, for the special containers).
std::optional<int64_t> parent_id_of(const fp::ItemIdentifier& parent) {
  if (parent.is_root()) return std::nullopt;
  return fp::parse_signed_decimal(parent.text());
}

// The item as the system proposed it, now lying in the trash.
fp::ItemPtr trashed(const fp::Item& item) {
  const auto type = item.content_type();
  const bool folder = type && *type == fp::ContentType::folder();
  std::optional<std::string> mime;
  if (type && !folder) mime = type->identifier();
  return std::make_shared<const FileProviderItem>(item.item_identifier(), fp::ItemIdentifier::trash_container(),
                                                  item.filename(), folder, mime, item.document_size(),
                                                  item.content_modification_date());
}

}  // namespace

fp::Result<DriveEntryDTO> KorvantisFileProviderExtension::uploadFile(const std::filesystem::path& contents,
                                                                     const std::string& filename,
                                                                     std::optional<int64_t> parentId) const {
  struct stat st {};
  if (::stat(contents.c_str(), &st) != 0) {
    const int e = errno;
    return fp::Error::with_description(fp::ErrorDomain::posix, e, std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    return fp::Error::with_description(fp::ErrorDomain::posix, EISDIR, std::strerror(EISDIR));
  }
  const int64_t size = static_cast<int64_t>(st.st_size);

  // The type comes from the local file's name, not from the name on the service.
  std::optional<std::string> mime;
  const std::string extension = path_extension(contents.filename().string());
  if (!extension.empty()) {
    if (auto type = fp::ContentType::from_filename_extension(extension, fp::ContentType::data())) {
      mime = type->preferred_mime_type();
    }
  }

  auto start = networkService_->initUpload(filename, size, mime, parentId);
  if (!start) return start.error();
  const UploadInitResponse& init = start.value();
  if (init.skipped.value_or(false)) return FileProviderErrorMapper::noSuchItem();
  if (!init.uploadId) return bad_server_response();
  const std::string method = init.method.value_or("chunked");

  if (method == "chunked") {
    const std::string* chunkUrl = nullptr;
    if (init.endpoints) {
      if (auto it = init.endpoints->find("upload"); it != init.endpoints->end()) chunkUrl = &it->second;
    }
    if (!chunkUrl) return bad_server_response();
    const int64_t chunkSize = init.chunkSize.value_or(kDefaultChunkSize);
    // A loop over chunks of no length would never end.
    if (chunkSize <= 0) return bad_server_response();
    int64_t index = 0;
    for (int64_t offset = 0; offset < size; offset += chunkSize, ++index) {
      const int64_t length = std::min(chunkSize, size - offset);
      auto sent = networkService_->uploadChunk(
          *chunkUrl, *init.uploadId, index,
          {contents, static_cast<uint64_t>(offset), static_cast<uint64_t>(length)});
      if (!sent) return sent.error();
    }
  } else if (method == "s3-direct" || method == "direct") {
    if (!init.url) return bad_server_response();
    auto sent = networkService_->uploadDirectToS3(*init.url, init.headers.value_or(std::map<std::string, std::string>{}),
                                                  {contents, 0, static_cast<uint64_t>(size)});
    if (!sent) return sent.error();
  } else {
    return fp::Error::make(fp::ErrorDomain::url, fp::url_code::unsupported_url);
  }
  return networkService_->finalizeUpload(*init.uploadId, parentId);
}

fp::ProgressPtr KorvantisFileProviderExtension::create_item(fp::ItemPtr itemTemplate, fp::ItemFields,
                                                            std::optional<std::filesystem::path> contents,
                                                            fp::CreateItemOptions, const fp::Request&,
                                                            fp::ItemChangeCompletion completionHandler) {
  auto progress = fp::make_progress(100);
  const auto parentId = parent_id_of(itemTemplate->parent_item_identifier());
  auto self = shared_from_this();
  fp::tasks::spawn([self, itemTemplate, contents = std::move(contents), parentId,
                    completion = std::move(completionHandler), progress] {
    // Only the folder type itself makes a folder; packages and links are files here.
    const auto type = itemTemplate->content_type();
    fp::Result<DriveEntryDTO> entry = FileProviderErrorMapper::noSuchItem();
    if (type && *type == fp::ContentType::folder()) {
      entry = self->networkService_->createFolder(itemTemplate->filename(), parentId);
    } else if (contents) {
      entry = self->uploadFile(*contents, itemTemplate->filename(), parentId);
    }
    if (entry) completion(std::make_shared<const FileProviderItem>(entry.value()), fp::ItemFields::none, false, std::nullopt);
    else completion(nullptr, fp::ItemFields::none, false, entry.error());
    progress->set_completed_unit_count(100);
  });
  return progress;
}

fp::ProgressPtr KorvantisFileProviderExtension::modify_item(fp::ItemPtr item, fp::ItemVersion,
                                                            fp::ItemFields changedFields,
                                                            std::optional<std::filesystem::path> contents,
                                                            fp::ModifyItemOptions, const fp::Request&,
                                                            fp::ItemChangeCompletion completionHandler) {
  auto progress = fp::make_progress(100);
  const auto entryId = fp::parse_signed_decimal(item->item_identifier().text());
  if (!entryId) {
    completionHandler(nullptr, fp::ItemFields::none, false, FileProviderErrorMapper::noSuchItem());
    return progress;
  }
  const bool parentChanged = fp::has(changedFields, fp::ItemFields::parent_item_identifier);
  const auto parentId = parent_id_of(item->parent_item_identifier());
  auto self = shared_from_this();
  fp::tasks::spawn([self, item, id = *entryId, changedFields, parentChanged, parentId, contents = std::move(contents),
                    completion = std::move(completionHandler), progress] {
    auto finish = [&](fp::Result<DriveEntryDTO> entry) {
      if (entry) completion(std::make_shared<const FileProviderItem>(entry.value()), fp::ItemFields::none, false, std::nullopt);
      else completion(nullptr, fp::ItemFields::none, false, entry.error());
      progress->set_completed_unit_count(100);
    };

    // Moving into the trash is a deletion: the service keeps the entry in its
    // own trash, where the user can restore it. An update would instead move
    // it to the top level of the drive.
    if (parentChanged && item->parent_item_identifier() == fp::ItemIdentifier::trash_container()) {
      auto deleted = self->networkService_->deleteEntries({id});
      if (deleted) completion(trashed(*item), fp::ItemFields::none, false, std::nullopt);
      else completion(nullptr, fp::ItemFields::none, false, deleted.error());
      progress->set_completed_unit_count(100);
      return;
    }

    std::optional<DriveEntryDTO> result;
    if (contents) {
      // The new contents go up before the old entry goes, so a failed upload
      // leaves the old contents on the service.
      auto uploaded = self->uploadFile(*contents, item->filename(), parentId);
      if (!uploaded) return finish(uploaded.error());
      if (auto deleted = self->networkService_->deleteEntries({id}); !deleted) return finish(deleted.error());
      result = std::move(uploaded.value());
    }

    const bool nameChanged = fp::has(changedFields, fp::ItemFields::filename);
    // While the old entry still existed, the service gave the new one another
    // name; now that the old one is gone it takes the original name back.
    const bool renamedByService = result && result->filename() != item->filename();
    if (nameChanged || parentChanged || renamedByService) {
      const int64_t target = result ? result->id : id;
      std::optional<std::string> name;
      if (nameChanged || renamedByService) name = item->filename();
      auto updated = self->networkService_->updateEntry(target, name, parentId, parentChanged);
      if (!updated) return finish(updated.error());
      result = std::move(updated.value());
    }

    if (result) return finish(std::move(*result));
    finish(self->networkService_->getEntry(id));
  });
  return progress;
}

fp::ProgressPtr KorvantisFileProviderExtension::delete_item(const fp::ItemIdentifier& identifier, fp::ItemVersion,
                                                            fp::DeleteItemOptions, const fp::Request&,
                                                            fp::DeleteCompletion completionHandler) {
  auto progress = fp::make_progress(100);
  const auto entryId = fp::parse_signed_decimal(identifier.text());
  if (!entryId) {
    completionHandler(FileProviderErrorMapper::noSuchItem());
    return progress;
  }
  auto self = shared_from_this();
  fp::tasks::spawn([self, id = *entryId, completion = std::move(completionHandler), progress] {
    // Without any option the service moves the entry (a folder with all it
    // holds) to its trash.
    auto deleted = self->networkService_->deleteEntries({id});
    completion(deleted ? std::nullopt : std::optional<fp::Error>(deleted.error()));
    progress->set_completed_unit_count(100);
  });
  return progress;
}

}  // namespace korvantis
