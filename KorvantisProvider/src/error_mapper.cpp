/*
 * Sorts errors into the few answers the file manager gets. Callers hand a service or transport
 * failure to map, which tries its tests in a fixed order and leans on the HTTP status when the
 * error carries one; small factories build each answer, so a result can be compared with a freshly
 * made one.
 */
#include "error_mapper.h"

namespace korvantis::FileProviderErrorMapper {

namespace fp = fileprovider;

fp::Error permissionDenied(std::string_view message) {
  return fp::Error::with_description(fp::ErrorDomain::cocoa, fp::cocoa_code::file_read_no_permission,
                                     std::string(message));
}
fp::Error notAuthenticated() {
  return fp::Error::make(fp::ErrorDomain::file_provider, fp::file_provider_code::not_authenticated);
}
fp::Error noSuchItem() { return fp::Error::make(fp::ErrorDomain::file_provider, fp::file_provider_code::no_such_item); }
fp::Error serverUnreachable() {
  return fp::Error::make(fp::ErrorDomain::file_provider, fp::file_provider_code::server_unreachable);
}

bool isPermissionDenied(const fp::Error& error) {
  return error.is(fp::ErrorDomain::cocoa, fp::cocoa_code::file_read_no_permission);
}

// The match is exact and case-sensitive; a missing header counts as no rejection.
bool isAttestationRejection(const std::optional<std::string>& qxErrorHeader) {
  return qxErrorHeader && *qxErrorHeader == unauthenticClientMarker;
}

std::optional<int64_t> httpStatus(const fp::Error& error) {
  if (error.domain != fp::ErrorDomain::url) return std::nullopt;
  return error.integer_info(httpStatusCodeKey);
}

// A 403 is ambiguous: with a rejected attestation it means signed out, otherwise no permission.
// Other codes give nullopt, leaving the choice to the caller.
std::optional<fp::Error> errorForHTTPStatus(long status, bool attestationRejection) {
  if (status == 401) return notAuthenticated();
  if (status == 403) return attestationRejection ? notAuthenticated() : permissionDenied();
  return std::nullopt;
}

fp::Error mapHTTPStatus(long status, bool attestationRejection) {
  if (auto e = errorForHTTPStatus(status, attestationRejection)) return *e;
  return serverUnreachable();
}

// Errors already in final form pass through first, so mapping twice changes nothing.
fp::Error map(const fp::Error& error, bool attestationRejection) {
  if (error.domain == fp::ErrorDomain::file_provider) return error;
  if (isPermissionDenied(error)) return error;
  if (auto status = httpStatus(error)) return mapHTTPStatus(static_cast<long>(*status), attestationRejection);
  if (error.is(fp::ErrorDomain::url, fp::url_code::user_authentication_required)) return notAuthenticated();
  return serverUnreachable();
}

}  // namespace korvantis::FileProviderErrorMapper
