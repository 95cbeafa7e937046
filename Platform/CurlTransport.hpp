#pragma once

#include <string>

#include "Platform/HttpTransport.hpp"

namespace nimbrel {

// HTTPS through libcurl: certificates and host names verified against the system's trust
// store, HTTPS only, redirects never followed (so no header travels to another place), and
// the whole exchange bounded by the request's time-out and at most 20 seconds.
HttpTransport curlTransport();

// For tests only: trusts `caFile` alone and connects to `connectTo` ("host:port:addr:port",
// as libcurl's CONNECT_TO reads it) while still verifying the URL's own host name.
struct CurlTestEndpoint {
  std::string caFile;
  std::string connectTo;
  double maxSeconds = 20;
};
HttpTransport curlTransportForTest(CurlTestEndpoint endpoint);

}  // namespace nimbrel
