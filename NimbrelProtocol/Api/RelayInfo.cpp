/*
 * Forms the relay addresses by joining path text onto the trimmed base and parsing the whole, so
 * the parser alone decides whether an address exists.
 */
#include "NimbrelProtocol/Api/RelayInfo.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {

NIMBREL_JSON_DEFINE(RelayInfo)

namespace relay_info_detail {

// The base address with one trailing "/" removed (only one).
std::string relayBase(const std::string& url) {
  if (!url.empty() && url.back() == '/') return url.substr(0, url.size() - 1);
  return url;
}

std::string withPresenceQuery(const std::string& text) {
  // The fragment is split off first, so a "?" inside it is not taken for a query: "p?a=1#f?b"
  // becomes "p?presence=1#f?b". Without a "#", hash is npos and head takes the whole text.
  const std::size_t hash = text.find('#');
  const std::string fragment = hash == std::string::npos ? std::string() : text.substr(hash);
  std::string head = text.substr(0, hash);
  const std::size_t question = head.find('?');
  if (question != std::string::npos) head.resize(question);
  return head + "?presence=1" + fragment;
}

}  // namespace relay_info_detail

std::optional<Url> RelayInfo::controlURL() const {
  return Url::parse(relay_info_detail::relayBase(url) + "/v1/mac/" + macId);
}

std::optional<Url> RelayInfo::dataURL(std::string_view sid) const {
  return Url::parse(relay_info_detail::relayBase(url) + "/v1/mac/" + macId + "/" +
                    std::string(sid));
}

std::optional<Url> RelayInfo::phoneURL() const {
  return Url::parse(relay_info_detail::relayBase(url) + "/v1/phone/" + macId);
}

std::optional<Url> RelayInfo::phonePresenceURL() const {
  auto phone = phoneURL();
  // An absent phone address has no text to add the query to.
  if (!phone) return std::nullopt;
  return Url::parse(relay_info_detail::withPresenceQuery(phone->absolute));
}

}  // namespace nimbrel
