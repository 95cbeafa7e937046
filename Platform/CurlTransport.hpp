#pragma once

#include <string>

#include "Platform/HttpTransport.hpp"

namespace nimbrel {

// HTTPS through libcurl: certificates and host names verified against the system's trust
// store, HTTPS only, HTTP/2 where the server offers it in the TLS handshake and HTTP/1.1
// otherwise, redirects never followed (so no header or body travels to another place), and
// the whole exchange bounded by the request's time-out and at most 20 seconds. Nothing of a
// request is logged or put in an error's text. libcurl is loaded at the first request; when it
// cannot be, each request fails with the reason.
HttpTransport curlTransport();

// For tests only: trusts `caFile` alone and connects to `connectTo` ("host:port:addr:port",
// as libcurl's CONNECT_TO reads it) while still verifying the URL's own host name.
struct CurlTestEndpoint {
  std::string caFile;
  std::string connectTo;
  double maxSeconds = 20;
};
HttpTransport curlTransportForTest(CurlTestEndpoint endpoint);

// The same, keeping one connection open from one request to the next (the push service wants
// one long-lived HTTP/2 connection rather than a handshake per push): requests made at the same
// time travel on it as HTTP/2 streams. A thread of the transport's own drives it; it ends when
// the last copy of the transport goes. These load libcurl when they are made.
HttpTransport curlKeptTransport();
HttpTransport curlKeptTransportForTest(CurlTestEndpoint endpoint);

// TLS keeps state per thread (its error queue, its random generators) and frees it only when
// the thread ends. A detached thread that made requests calls this before it tells a waiter it
// is done, so that a process that exits right after leaves none of it behind.
void releaseThreadTlsState();

}  // namespace nimbrel
