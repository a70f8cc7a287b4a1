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

#ifdef __cplusplus
}
#endif
