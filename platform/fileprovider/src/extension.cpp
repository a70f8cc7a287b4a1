/*
 * Default create, modify and delete operations for providers that do not override them: each
 * reports a "feature unsupported" error. The completion runs on the calling thread before the
 * method returns, so a caller gets the answer before it holds the progress object. It must
 * therefore not hold a lock that its completion also takes.
 */
#include "fileprovider/extension.h"

namespace fileprovider {
namespace {
Error unsupported() {
  return Error::with_description(ErrorDomain::cocoa, cocoa_code::feature_unsupported,
                                 "The operation is not supported by this provider.");
}
}  // namespace

ProgressPtr ReplicatedExtension::create_item(ItemPtr, ItemFields, std::optional<std::filesystem::path>,
                                             CreateItemOptions, const Request&, ItemChangeCompletion completion) {
  completion(nullptr, ItemFields::none, false, unsupported());
  return make_progress(1);
}

ProgressPtr ReplicatedExtension::modify_item(ItemPtr, ItemVersion, ItemFields, std::optional<std::filesystem::path>,
                                             ModifyItemOptions, const Request&, ItemChangeCompletion completion) {
  completion(nullptr, ItemFields::none, false, unsupported());
  return make_progress(1);
}

ProgressPtr ReplicatedExtension::delete_item(const ItemIdentifier&, ItemVersion, DeleteItemOptions, const Request&,
                                             DeleteCompletion completion) {
  completion(unsupported());
  return make_progress(1);
}

}  // namespace fileprovider
