#pragma once

#include <cstdint>
#include <vector>

#include "NimbrelCore/Transcripts/TranscriptJson.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "Platform/FlatMap.hpp"

namespace nimbrel {

// Token use of a response: the plain sum of its four counts and the weighted sum that account
// totals and forecasts use.
struct TokenCount {
  double raw = 0;
  double weighted = 0;

  // From the four counts of a usage object, summed in this exact order:
  //   raw      = ((output + input) + creation) + read
  //   weighted = ((1.25 * creation + input) + 0.1 * read) + 5 * output
  static TokenCount fromCounts(double input, double output, double creation, double read);
  // From a transcript's "usage" object; a count that is missing, not a number, negative or
  // above 2^53 counts 0.
  static TokenCount fromUsage(const simdjson::dom::object& usage);

  TokenCount& operator+=(const TokenCount& other);
  TokenCount operator-(const TokenCount& other) const;

  template <class V>
  void fields(V& v) {
    v("raw", raw);
    v("weighted", weighted);
  }
  bool operator==(const TokenCount&) const = default;
};
NIMBREL_JSON(TokenCount)

// Key of a 300-second bucket to its token use, side by side in key order; written with the
// keys as decimal text.
using TokenBucketMap = FlatMap<std::int64_t, TokenCount>;
void toJson(json::Node& node, const TokenBucketMap& value, const json::Context& context);

// One chat's token use in 5-minute buckets.
struct TokenBuckets {
  static constexpr double width = 300;

  TokenBucketMap b;

  // Whole seconds since 1970 divided by 300, truncated toward zero.
  static std::int64_t key(Date date);

  // The date's bucket grows by `count` (a missing bucket starts at zero; negative amounts lower
  // it).
  void add(const TokenCount& count, Date at);
  // Drops every bucket whose key is below the key of `date`.
  void prune(Date before);
  // Every bucket from the one holding `from` through the one holding `to`, both included;
  // `to` at the distant future reaches every later bucket.
  TokenCount sum(Date from, Date to) const;
  bool empty() const { return b.empty(); }

  template <class V>
  void fields(V& v);
  bool operator==(const TokenBuckets&) const = default;
};
NIMBREL_JSON(TokenBuckets)

// Additions to a chat's buckets in the order they were made, kept aside so that they can be
// made later, elsewhere, in the same order: the sums come out the same to the last bit.
struct TokenJournal {
  struct Entry {
    TokenCount count;
    Date at;
  };
  std::vector<Entry> entries;

  void add(const TokenCount& count, Date at) { entries.push_back({count, at}); }
  void replay(TokenBuckets& buckets) const {
    for (const auto& entry : entries) buckets.add(entry.count, entry.at);
  }
};

}  // namespace nimbrel
