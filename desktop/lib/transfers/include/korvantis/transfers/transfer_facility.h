// The "transfer" facility: the page decides what moves and where (modes,
// parts, resume records, retries, names), the core moves a file's bytes
// between the disk and object storage, so they never pass through the web
// view. Granted to the main window only.
//
//   put    {id, url, headers, path, offset, size, expected: {size, mtime}, progress?}
//          PUTs that range of a local file (opened with read_file_chunk's
//          checks) to a pre-signed address.
//   get    {id, url, headers, rid, progress?}
//          GETs an object into the page's open file `rid` (opened through the
//          fs facility), written in order with that file's other operations.
//   send_small {id, path, expected?: {size, mtime}, contentType, badge?,
//               init: {url, headers, body}, finalize: {url, headers, body}}
//          a small file's whole direct upload (see small_upload.h): the
//          requests go only to the deployment's service, signed by the core;
//          with a badge, the file gets it through `badge` once finalized.
//   cancel {id}
//          stops the transfer of that id, if it runs.
//
// put and get answer {status, headers, body?, bytes} once storage answered
// (any status; the body only for one that is not a success), or
// {failure, message} with failure "network" (no answer or one cut short),
// "cancelled", "changed" (the file is not the one the upload expected),
// "read" (the file could not be read) or "write" (the download could not be
// written). A call the policy refuses (an
// address outside object storage, a header that is not the storage
// protocol's) or whose file cannot be opened is rejected with the reason.
// While a transfer called with progress: true runs, "transfer-progress"
// events {id, bytes} reach the page at most ten times a second.
#pragma once

#include <shell/builder.h>

#include "korvantis/transfers/small_upload.h"
#include "korvantis/transfers/storage_policy.h"

namespace korvantis::transfers {

inline constexpr const char* kTransferProgressEvent = "transfer-progress";

shell::FacilityHandler transfer_handler(StoragePolicy policy, ServicePolicy service = {}, BadgeWriter badge = {});

// Stops every transfer that runs (the program is about to end).
void cancel_all_transfers();

}  // namespace korvantis::transfers
