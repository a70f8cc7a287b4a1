/*
 * Declares the error vocabulary shared by listing, lookups and changes: factories for the final
 * errors, tests for recognising them, and the mapping from HTTP status or transport error to one
 * of them.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fileprovider/error.h"

namespace korvantis {

// Turns the service's refusals and transport failures into the errors the
// file manager understands.
namespace FileProviderErrorMapper {

inline constexpr std::string_view permissionDeniedMessage = "You don't have permission to open this folder.";
// Key under which a URL-domain error carries its HTTP status; httpStatus finds nothing if the
// writer uses another key.
inline constexpr std::string_view httpStatusCodeKey = "HTTPStatusCode";
inline constexpr std::string_view unauthenticClientMarker = "unauthentic_client";

fileprovider::Error permissionDenied(std::string_view message = permissionDeniedMessage);
fileprovider::Error notAuthenticated();
fileprovider::Error noSuchItem();
fileprovider::Error serverUnreachable();

bool isPermissionDenied(const fileprovider::Error& error);
bool isAttestationRejection(const std::optional<std::string>& qxErrorHeader);
std::optional<int64_t> httpStatus(const fileprovider::Error& error);
std::optional<fileprovider::Error> errorForHTTPStatus(long status, bool isAttestationRejection = false);
fileprovider::Error mapHTTPStatus(long status, bool isAttestationRejection = false);
// Whatever is not recognised, for example status 500, ends as serverUnreachable.
fileprovider::Error map(const fileprovider::Error& error, bool isAttestationRejection = false);

}  // namespace FileProviderErrorMapper

}  // namespace korvantis
