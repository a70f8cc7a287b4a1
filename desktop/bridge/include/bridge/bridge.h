// The application-group and domain bridge: C-callable functions that hand the
// credentials to the extension and add or remove the File Provider domain.
// Texts are NUL-terminated UTF-8 and may be NULL; results are 0 for success.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Writes the base URL into every application-group store and the token into
// the shared secret item; removes token keys from the stores. Non-zero: the
// secret store's failure status (the stores are still written).
int32_t korvantis_sync_app_group_credentials(const char* app_group, const char* token,
                                             const char* base_url);

// Removes the token from every store and deletes the shared secret item.
int32_t korvantis_clear_app_group_credentials(const char* app_group);

// 0: added; -1: no answer within the time limit; -2: the platform cannot
// host a domain; other: the manager's error code. A text (at most size-1
// bytes, NUL-terminated) goes into error_buffer when it is non-NULL and
// error_buffer_size > 0.
int32_t korvantis_add_file_provider_domain(const char* identifier, const char* display_name,
                                           char* error_buffer, int32_t error_buffer_size);

// As adding; never -2.
int32_t korvantis_remove_file_provider_domain(const char* identifier, char* error_buffer,
                                              int32_t error_buffer_size);

// The domain's drive as a JSON object: {"state": "none" | "starting" |
// "mounted" | "restarting" | "failed", "reason", "mountPoint",
// "pendingUploads", "failedUploads": [{"path", "reason", "failures"}]}.
// 0: written (NUL-terminated); a positive number: the buffer size the text
// needs, nothing written; -2: the platform cannot host a domain.
int32_t korvantis_file_provider_status(const char* identifier, char* json_buffer, int32_t json_buffer_size);

// 0: the drive tries its failed sends again now; -1: no drive runs.
int32_t korvantis_retry_file_provider_uploads(const char* identifier);

#ifdef __cplusplus
}
#endif
