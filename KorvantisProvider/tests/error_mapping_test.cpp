/*
 * Table-driven checks of how failures from the network, HTTP and decoding become the few errors
 * the file provider reports. The first test sends whole errors through map, and the second calls
 * the helpers for statuses, the rejection marker and the status lookup directly. Nothing here
 * touches a network or shares state, so rows can be added in any order.
 */
#include <gtest/gtest.h>

#include "error_mapper.h"

using namespace korvantis;
namespace fp = fileprovider;
namespace M = korvantis::FileProviderErrorMapper;

namespace {
// The status is a variant value, so a row can store it as an integer or as text. Without one the
// key is absent, as for a request that got no response.
fp::Error url_error(int64_t code, std::optional<fp::UserInfoValue> status = std::nullopt) {
  auto e = fp::Error::make(fp::ErrorDomain::url, code);
  if (status) e.user_info.emplace("HTTPStatusCode", *status);
  return e;
}
}  // namespace

TEST(ErrorMapping, ListingFailures) {
  // This error is already in the file provider domain but is none of the mapper's own results, so
  // its row shows that such errors pass through unchanged.
  auto other_fp = fp::Error::make(fp::ErrorDomain::file_provider, fp::file_provider_code::insufficient_quota);
  struct Case {
    const char* name;
    fp::Error in;
    fp::Error out;
  };
  // Under one and the same URL code the stored status decides: 401 and 403 get their own errors,
  // while 500 falls back to serverUnreachable. The text "401" falls back too, because only an
  // integer counts as a status.
  const Case cases[] = {
      {"no token", M::notAuthenticated(), M::notAuthenticated()},
      {"403 marked", M::notAuthenticated(), M::notAuthenticated()},
      {"403", M::permissionDenied(), M::permissionDenied()},
      {"404", M::noSuchItem(), M::noSuchItem()},
      {"not HTTP", M::serverUnreachable(), M::serverUnreachable()},
      {"status 500", url_error(fp::url_code::bad_server_response, int64_t{500}), M::serverUnreachable()},
      {"status 401 in key", url_error(fp::url_code::bad_server_response, int64_t{401}), M::notAuthenticated()},
      {"status 403 in key", url_error(fp::url_code::bad_server_response, int64_t{403}), M::permissionDenied()},
      {"status as text", url_error(fp::url_code::bad_server_response, std::string("401")), M::serverUnreachable()},
      {"timed out", url_error(fp::url_code::timed_out), M::serverUnreachable()},
      {"offline", url_error(fp::url_code::not_connected_to_internet), M::serverUnreachable()},
      {"auth required", url_error(fp::url_code::user_authentication_required), M::notAuthenticated()},
      {"bad URL shares -1000", url_error(fp::url_code::bad_url), M::serverUnreachable()},
      {"cannot connect shares -1004", url_error(fp::url_code::cannot_connect_to_host), M::serverUnreachable()},
      {"decoding", fp::Error::make(fp::ErrorDomain::decoding, 4864), M::serverUnreachable()},
      {"other cocoa", fp::Error::make(fp::ErrorDomain::cocoa, 4), M::serverUnreachable()},
      {"other file provider", other_fp, other_fp},
  };
  for (const auto& c : cases) EXPECT_EQ(M::map(c.in), c.out) << c.name;
  EXPECT_EQ(M::permissionDenied().localized_description(), "You don't have permission to open this folder.");
}

TEST(ErrorMapping, StatusesAndMarker) {
  EXPECT_EQ(M::errorForHTTPStatus(401), M::notAuthenticated());
  EXPECT_EQ(M::errorForHTTPStatus(403, true), M::notAuthenticated());
  EXPECT_EQ(M::errorForHTTPStatus(403, false), M::permissionDenied());
  // errorForHTTPStatus stays empty for statuses without a meaning of their own, and mapHTTPStatus
  // turns that into serverUnreachable, even for 200.
  for (long s : {404L, 200L, 500L}) {
    EXPECT_FALSE(M::errorForHTTPStatus(s)) << s;
    EXPECT_EQ(M::mapHTTPStatus(s), M::serverUnreachable()) << s;
  }
  EXPECT_TRUE(M::isAttestationRejection(std::string("unauthentic_client")));
  // The marker must match exactly: a change of case, a space at either end or an empty string is
  // not a rejection.
  for (const char* near : {"Unauthentic_Client", " unauthentic_client", "unauthentic_client ", ""}) {
    EXPECT_FALSE(M::isAttestationRejection(std::string(near))) << near;
  }
  EXPECT_FALSE(M::isAttestationRejection(std::nullopt));
  // The key alone is not enough: outside the URL domain a stored 401 is ignored.
  auto not_url = fp::Error::make(fp::ErrorDomain::cocoa, 1);
  not_url.user_info.emplace("HTTPStatusCode", int64_t{401});
  EXPECT_FALSE(M::httpStatus(not_url));
}
