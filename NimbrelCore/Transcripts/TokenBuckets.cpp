#include "NimbrelCore/Transcripts/TokenBuckets.hpp"

#include <simdjson.h>

#include <charconv>
#include <limits>

#include "NimbrelCore/Transcripts/FastRecordReader.hpp"
#include "NimbrelCore/Transcripts/FastRecordWriter.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/Numeric.hpp"

namespace nimbrel {
namespace {

// No real response comes near this many tokens; above it doubles stop holding every whole
// number, and a sum of such counts could overflow to infinity, which no cache can store.
constexpr double maximumCount = 9007199254740992.0;  // 2^53

double countOf(const simdjson::dom::object& usage, std::string_view key) {
  simdjson::dom::element value;
  if (usage.at_key(key).get(value) != simdjson::SUCCESS) return 0;
  double number = 0;
  // Every JSON number reads as a double; strings, booleans and null count 0.
  if (value.get_double().get(number) != simdjson::SUCCESS) return 0;
  // So do negative, non-finite and implausibly large counts.
  if (!(number >= 0 && number <= maximumCount)) return 0;
  return number;
}

void readBucketMap(const json::Node& node, TokenBucketMap& map, const json::Context& context) {
  if (!node.is_object()) throw json::DecodeError("expected an object of buckets");
  TokenBucketMap result;
  for (const auto& [text, item] : node.items()) {
    std::int64_t key = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), key);
    if (error != std::errc() || end != text.data() + text.size()) {
      throw json::DecodeError("bucket key \"" + text + "\" is not a decimal integer");
    }
    TokenCount count;
    json::readValue(item, count, context);
    result.emplace(key, count);
  }
  map = std::move(result);
}

}  // namespace

TokenCount TokenCount::fromCounts(double input, double output, double creation, double read) {
  return TokenCount{((output + input) + creation) + read,
                    ((1.25 * creation + input) + 0.1 * read) + 5 * output};
}

TokenCount TokenCount::fromUsage(const simdjson::dom::object& usage) {
  return fromCounts(countOf(usage, "input_tokens"), countOf(usage, "output_tokens"),
                    countOf(usage, "cache_creation_input_tokens"),
                    countOf(usage, "cache_read_input_tokens"));
}

TokenCount& TokenCount::operator+=(const TokenCount& other) {
  raw += other.raw;
  weighted += other.weighted;
  return *this;
}

TokenCount TokenCount::operator-(const TokenCount& other) const {
  return TokenCount{raw - other.raw, weighted - other.weighted};
}

NIMBREL_JSON_DEFINE(TokenCount)

void toJson(json::Node& node, const TokenBucketMap& value, const json::Context& context) {
  node = json::Node::object();
  for (const auto& [key, count] : value)
    json::writeValue(node[std::to_string(key)], count, context);
}

std::int64_t TokenBuckets::key(Date date) {
  // Callers pass dates between the distant past and the distant future; anything else (NaN)
  // falls into bucket 0 rather than overflowing.
  return toInt64(date.seconds / width).value_or(0);
}

void TokenBuckets::add(const TokenCount& count, Date at) {
  b[key(at)] += count;
}

void TokenBuckets::prune(Date before) {
  b.erase(b.begin(), b.lower_bound(key(before)));
}

TokenCount TokenBuckets::sum(Date from, Date to) const {
  const std::int64_t lower = key(from);
  const std::int64_t upper =
      to == Date::distantFuture() ? std::numeric_limits<std::int64_t>::max() : key(to);
  TokenCount total;
  if (upper < lower) return total;
  for (auto it = b.lower_bound(lower); it != b.end() && it->first <= upper; ++it) {
    total += it->second;
  }
  return total;
}

template <class V>
void TokenBuckets::fields(V& v) {
  v("b", b, json::ReadWith{readBucketMap});
}

NIMBREL_JSON_DEFINE(TokenBuckets)
// The scan cache's fast loader and writer read and write the buckets too.
template void TokenBuckets::fields(fast_record::FieldReader&);
template void TokenBuckets::fields(fast_record::FieldEmitter&);
template void TokenBuckets::fields(fast_record::KeyCollector&);

}  // namespace nimbrel
