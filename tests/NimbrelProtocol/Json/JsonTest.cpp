/*
 * Runs small records through json::encode, json::decode and the node-level json::write. A record
 * names its keys once, in fields, and that list serves both directions. Sample mixes required,
 * optional, defaulted and lenient fields, and most decoding cases are made by editing the minimal
 * text it accepts. The tests fix the exact bytes of the styles, what is refused and what merely
 * reads as absent, the edges of integer ranges, and how bad UTF-8 and control characters come out.
 */
#include "NimbrelProtocol/Json/Json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::testing {

enum class Colour { red, deepBlue };
enum class Tag { known, unknown };

}  // namespace nimbrel::testing

namespace nimbrel::json {
// The specialisations stand ahead of the records because they must be seen before anything uses
// them for these enums, which is why the testing namespace is closed and opened again.
template <>
struct EnumStrings<testing::Colour> {
  // Only the listed spelling is matched, case included: "deep_blue" reads as deepBlue, while
  // "deepBlue" and "Deep_blue" are refused.
  static constexpr std::pair<testing::Colour, std::string_view> cases[] = {
      {testing::Colour::red, "red"}, {testing::Colour::deepBlue, "deep_blue"}};
};
template <>
struct EnumStrings<testing::Tag> {
  static constexpr std::pair<testing::Tag, std::string_view> cases[] = {
      {testing::Tag::known, "known"}};
  // Having this member makes an unlisted string, such as "future", decode to it instead of
  // failing. Colour has none, so a strange colour fails a required field.
  static constexpr testing::Tag unknown = testing::Tag::unknown;
};
}  // namespace nimbrel::json

namespace nimbrel::testing {

struct Inner {
  std::string text;
  bool operator==(const Inner&) const = default;
  // The visitor gets each key with a reference to its member, for reading as well as writing, so
  // renaming a key here changes both sides.
  template <class V>
  void fields(V& v) {
    v("text", text);
  }
};
NIMBREL_JSON(Inner)
NIMBREL_JSON_DEFINE(Inner)

struct Sample {
  Date at;
  double ratio = 0;
  std::int64_t count = 0;
  Colour colour = Colour::red;
  std::optional<std::string> note;
  std::vector<Inner> items;
  std::map<std::string, int> tally;
  // Starts non-empty so that a missing key, which leaves this value, can be told from an empty
  // list in the text.
  std::vector<std::string> later{"default"};
  std::optional<Colour> shade;
  Tag tag = Tag::known;
  bool operator==(const Sample&) const = default;
  template <class V>
  void fields(V& v) {
    v("at", at);
    v("ratio", ratio);
    v("count", count);
    v("colour", colour);
    v("note", note);
    v("items", items);
    v("tally", tally);
    // The key may be missing, and the member then keeps its initial value. Without the marker a
    // missing list fails the record.
    v("later", later, json::defaulted);
    // A value that cannot be read, such as "purple", does not fail the record here, as it would
    // for colour.
    v("shade", shade, json::lenient);
    v("tag", tag);
  }
};
NIMBREL_JSON(Sample)
NIMBREL_JSON_DEFINE(Sample)

const char* const minimal =
    R"({"at":1.5,"ratio":0.25,"count":3,"colour":"deep_blue","items":[],"tally":{},"tag":"known"})";

TEST(Json, WireFormIsCompactSortedWithEscapedSlashes) {
  Sample sample;
  sample.at = Date{1.5};
  sample.ratio = 2;
  sample.note = "a/b \"q\"\n\x01";
  sample.items = {Inner{"x"}};
  sample.tally = {{"z", 1}, {"a", 2}};
  auto bytes = json::encode(sample, json::Style::wire());
  ASSERT_TRUE(bytes) << bytes.error().message;
  // Keys are in alphabetical order, not in the order of fields. The empty shade gets no key at
  // all, while later is written even though it holds its default. A double with a whole value,
  // ratio, is written without a point.
  EXPECT_EQ(*bytes,
            R"({"at":1.5,"colour":"red","count":0,"items":[{"text":"x"}],"later":["default"],)"
            R"("note":"a\/b \"q\"\n\u0001","ratio":2,"tag":"known","tally":{"a":2,"z":1}})");
}

TEST(Json, PrettyAndStatusStyles) {
  Sample sample;
  sample.at = Date{0};
  sample.note = "/x";
  auto status = json::encode(sample, json::Style::status());
  ASSERT_TRUE(status);
  // The status style writes dates as ISO 8601 text and leaves slashes bare; the pretty style below
  // writes dates as seconds.
  EXPECT_NE(status->find("\"at\" : \"1970-01-01T00:00:00Z\""), std::string::npos) << *status;
  EXPECT_NE(status->find("\n  \"items\" : [],\n"), std::string::npos) << *status;
  EXPECT_NE(status->find("\"note\" : \"/x\""), std::string::npos);
  auto pretty = json::encode(sample, json::Style::enginePretty());
  ASSERT_TRUE(pretty);
  EXPECT_NE(pretty->find("\"at\" : 0,"), std::string::npos) << *pretty;
  EXPECT_NE(pretty->find("\"later\" : [\n    \"default\"\n  ],"), std::string::npos) << *pretty;
}

TEST(Json, RoundTripsAndEqualValuesGiveEqualBytes) {
  Sample sample;
  sample.at = Date{1781740800.125};
  sample.ratio = 0.1;
  sample.count = -42;
  sample.colour = Colour::deepBlue;
  sample.note = "ünïcode ✻";
  sample.items = {Inner{"a"}, Inner{"b"}};
  sample.tally = {{"k", 7}};
  // Empty where the default is not, so the empty list has to be written and read back instead of
  // falling back to the default.
  sample.later = {};
  sample.shade = Colour::red;
  for (const auto& style :
       {json::Style::wire(), json::Style::enginePretty(), json::Style::status()}) {
    auto bytes = json::encode(sample, style);
    ASSERT_TRUE(bytes);
    auto back = json::decode<Sample>(*bytes, style.dates);
    ASSERT_TRUE(back) << back.error().message;
    // ISO text holds whole seconds only, so 1781740800.125 comes back as 1781740800. The fraction
    // is put back so that the remaining fields can be compared in one go.
    if (style.dates == json::DateForm::iso8601) {
      EXPECT_EQ(back->at, Date{1781740800});
      back->at = sample.at;
    }
    EXPECT_EQ(*back, sample);
    EXPECT_EQ(json::encode(*back, style).valueOr(""), *bytes);
  }
}

// JSON has no spelling for NaN or infinity. A date fails in both forms, as a number of seconds and
// as ISO text, which formatIso8601 cannot give for it.
TEST(Json, NonFiniteNumbersFailToEncode) {
  for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
    Sample sample;
    sample.ratio = bad;
    EXPECT_FALSE(json::encode(sample, json::Style::wire()));
    Sample dated;
    dated.at = Date{bad};
    EXPECT_FALSE(json::encode(dated, json::Style::wire()));
    EXPECT_FALSE(json::encode(dated, json::Style::status()));
  }
}

TEST(Json, DecodingRules) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::string base = minimal;
  // Changes the first match only. The text to replace must occur in base: otherwise find gives
  // npos and replace throws, so a mistyped case cannot pass unnoticed as the unchanged text.
  auto with = [&](const std::string& replace, const std::string& by) {
    std::string text = base;
    text.replace(text.find(replace), replace.size(), by);
    return text;
  };
  // A count is judged by value, not spelling: 3.0 is whole and accepted, 3.5 is not whole, and
  // 1e30 is whole but beyond 64 bits. Unknown keys are skipped, whatever they hold.
  const Case cases[] = {
      {base, true},
      {with("\"at\":1.5", "\"at\":\"1970-01-01T00:00:01Z\""), false},  // dates are numbers here
      {with("\"at\":1.5,", ""), false},                                // required
      {with("\"at\":1.5", "\"at\":null"), false},                      // null is missing
      {with("\"count\":3", "\"count\":3.5"), false},
      {with("\"count\":3", "\"count\":3.0"), true},
      {with("\"count\":3", "\"count\":1e30"), false},
      {with("deep_blue", "deepBlue"), false},  // raw strings only
      {with("deep_blue", "Deep_blue"), false},
      {with("\"items\":[]", "\"items\":[{\"text\":1}]"), false},  // one bad element fails all
      {with("\"tag\":\"known\"", "\"tag\":\"future\""), true},    // kept as unknown
      {with("\"tally\":{}", "\"tally\":{},\"extra\":{\"x\":[1]}"), true},
      {with("\"tally\":{}", "\"tally\":{},\"shade\":\"purple\""), true},  // lenient
      {base + " // comment", false},
      {"[1,]", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    auto result = json::decode<Sample>(c.text);
    EXPECT_EQ(result.ok(), c.ok) << c.text << (result ? "" : " -> " + result.error().message);
  }
  auto unknown = json::decode<Sample>(with("\"tag\":\"known\"", "\"tag\":\"future\""));
  EXPECT_EQ(unknown->tag, Tag::unknown);
  auto defaults = json::decode<Sample>(base);
  EXPECT_EQ(defaults->at, Date{1.5});
  EXPECT_EQ(defaults->later, std::vector<std::string>{"default"});
  EXPECT_FALSE(defaults->note);
  // The same date text is refused in the table above, where the default form expects seconds. The
  // caller has to name the form, as the reader does not work it out from the value.
  auto iso = json::decode<Sample>(with("\"at\":1.5", "\"at\":\"1970-01-01T00:00:01Z\""),
                                  json::DateForm::iso8601);
  ASSERT_TRUE(iso) << iso.error().message;
  EXPECT_EQ(iso->at, Date{1});
}

// One required and one optional date, so a date out of range can be seen to cost either the whole
// record or just the field.
struct Stamped {
  std::string name;
  Date at;
  std::optional<Date> until;
  bool operator==(const Stamped&) const = default;
  template <class V>
  void fields(V& v) {
    v("name", name);
    v("at", at);
    v("until", until);
  }
};
NIMBREL_JSON(Stamped)
NIMBREL_JSON_DEFINE(Stamped)

struct StampedList {
  std::vector<Stamped> items;
  std::map<std::string, Stamped> byName;
  std::optional<Stamped> last;
  Date seen = Date::distantPast();
  template <class V>
  void fields(V& v) {
    v("items", items);
    v("byName", byName);
    v("last", last);
    v("seen", seen, json::defaulted);
  }
};
NIMBREL_JSON(StampedList)
NIMBREL_JSON_DEFINE(StampedList)

TEST(Json, ADateBeyondTheDistantFutureReadsAsAbsent) {
  const std::string far = "253402300800";  // year 10000
  // Traced through: "a" and "c" lose their required date and are dropped, "b" loses only until,
  // "d" is untouched, last becomes empty, and seen keeps its default. The document as a whole
  // still decodes.
  auto list = json::decode<StampedList>(
      R"({"items":[{"name":"a","at":1e300},{"name":"b","at":5,"until":)" + far +
      R"(}],"byName":{"c":{"name":"c","at":-1e20},"d":{"name":"d","at":6}},)"
      R"("last":{"name":"e","at":)" +
      far + R"(},"seen":)" + far + "}");
  ASSERT_TRUE(list) << list.error().message;
  // A record that needs the date is left out of its list or map, or is itself absent.
  ASSERT_EQ(list->items.size(), 1u);
  EXPECT_EQ(list->items[0].name, "b");
  EXPECT_EQ(list->items[0].until, std::nullopt);
  ASSERT_EQ(list->byName.size(), 1u);
  EXPECT_TRUE(list->byName.contains("d"));
  EXPECT_EQ(list->last, std::nullopt);
  EXPECT_EQ(list->seen, Date::distantPast());

  // The distant past and future themselves are kept.
  auto edges = json::decode<Stamped>(R"({"name":"x","at":-62135769600,"until":64092211200})");
  // Both limits are inclusive. The lower one lies 172800 seconds, two days, before the
  // -62135596800 that parseIso8601 gives for 0001-01-01.
  ASSERT_TRUE(edges);
  EXPECT_EQ(edges->at, Date::distantPast());
  EXPECT_EQ(edges->until, Date::distantFuture());
  // In ISO 8601 text as well.
  auto iso = json::decode<Stamped>(
      R"({"name":"x","at":"2024-05-14T10:00:00Z","until":"9999-12-31T23:59:59Z"})",
      json::DateForm::iso8601);
  ASSERT_TRUE(iso) << iso.error().message;
  // The text is a proper date, but the upper limit, 64092211200, is the start of the year 4001, so
  // the range applies after parsing too.
  EXPECT_EQ(iso->until, std::nullopt);
  // A record whose own date is out of range fails as if the date were missing.
  EXPECT_FALSE(json::decode<Stamped>(R"({"name":"x","at":1e300})"));
}

// The fields are optional so that a case can set one and leave the others empty.
struct Widths {
  std::optional<std::int32_t> pid;
  std::optional<std::int64_t> big;
  std::optional<std::uint64_t> size;
  bool operator==(const Widths&) const = default;
  template <class V>
  void fields(V& v) {
    v("pid", pid);
    v("big", big);
    v("size", size);
  }
};
NIMBREL_JSON(Widths)
NIMBREL_JSON_DEFINE(Widths)

TEST(Json, WholeNumbersFitExactlyTheRangeOfTheirType) {
  constexpr auto int32Max = std::numeric_limits<std::int32_t>::max();
  constexpr auto int32Min = std::numeric_limits<std::int32_t>::min();
  constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();
  constexpr auto int64Min = std::numeric_limits<std::int64_t>::min();
  constexpr auto uint64Max = std::numeric_limits<std::uint64_t>::max();
  // Limits appear both as integers and with ".0", and both spellings must meet the same range. A
  // double near 2^63 cannot hold each integer: 9223372036854774784 is 2^63 - 1024, the largest
  // double below 2^63, and -9223372036854777856 is the next one below -2^63. For the unsigned
  // type, 18446744073709551615.0 rounds up to 2^64 and is refused, while 2^64 - 2048 fits.
  struct Case {
    std::string text;
    std::optional<Widths> decoded;  // nothing: refused
  } cases[] = {
      {R"({"pid":2147483647})", Widths{int32Max, {}, {}}},
      {R"({"pid":2147483647.0})", Widths{int32Max, {}, {}}},
      {R"({"pid":2147483648})", std::nullopt},
      {R"({"pid":2147483648.0})", std::nullopt},
      {R"({"pid":-2147483648})", Widths{int32Min, {}, {}}},
      {R"({"pid":-2147483648.0})", Widths{int32Min, {}, {}}},
      {R"({"pid":-2147483649})", std::nullopt},
      {R"({"pid":-2147483649.0})", std::nullopt},
      {R"({"big":9223372036854775807})", Widths{{}, int64Max, {}}},
      {R"({"big":9223372036854775808})", std::nullopt},
      // 2^63 as a double: one past the largest value.
      {R"({"big":9223372036854775807.0})", std::nullopt},
      {R"({"big":9223372036854774784.0})", Widths{{}, 9223372036854774784, {}}},
      {R"({"big":-9223372036854775808})", Widths{{}, int64Min, {}}},
      {R"({"big":-9223372036854775808.0})", Widths{{}, int64Min, {}}},
      {R"({"big":-9223372036854777856.0})", std::nullopt},
      {R"({"size":18446744073709551615})", Widths{{}, {}, uint64Max}},
      {R"({"size":18446744073709551615.0})", std::nullopt},
      {R"({"size":18446744073709549568.0})", Widths{{}, {}, 18446744073709549568u}},
      {R"({"size":-1})", std::nullopt},
      {R"({"size":-1.0})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = json::decode<Widths>(c.text);
    EXPECT_EQ(result.ok(), c.decoded.has_value())
        << c.text << (result ? "" : " -> " + result.error().message);
    if (result && c.decoded) {
      EXPECT_EQ(*result, *c.decoded) << c.text;
    }
  }
}

TEST(Json, InvalidUtf8IsCleanedNotFatal) {
  Sample sample;
  sample.note = std::string("bad \xff\xfe byte");
  auto bytes = json::encode(sample, json::Style::wire());
  ASSERT_TRUE(bytes);
  EXPECT_NE(bytes->find("bad \xEF\xBF\xBD"), std::string::npos);
  std::string text = minimal;
  // Goes in just before the closing brace. C3 opens a two-byte sequence, but the quote after it
  // cannot continue one, so only C3 is replaced and the quote still ends the string.
  text.insert(text.size() - 1, ",\"note\":\"x\xc3\"");
  auto decoded = json::decode<Sample>(text);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded->note, "x\xEF\xBF\xBD");
}

TEST(Json, ControlCharactersAreEscapedInEveryStyle) {
  // C1 controls (CSI, OSC, ST...) would act on a terminal that shows the JSON; escaped, they read
  // back as the same text. Characters just outside the range stay as they are.
  const std::string text = "\u0085a\u009B2J\u009D52;c;x\u009C\u0080\u009F\u007F\u00A0\u00E9\x01";
  const std::string escaped =
      "\\u0085a\\u009b2J\\u009d52;c;x\\u009c\\u0080\\u009f\x7F\u00A0\u00E9\\u0001";
  for (const auto& style : {json::Style::wire(), json::Style::status(), json::Style::outside()}) {
    const auto written = json::write(json::Node(text), style);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, "\"" + escaped + "\"");
    const auto read = json::parse(*written);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->get<std::string>(), text);
  }
  // Escapes between runs of plain text, at either end, and side by side.
  const struct {
    // The expected texts are raw strings, so a \n in them is a backslash and a letter, just as it
    // stands in the JSON.
    std::string text;
    const char* written;
  } runs[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\\a\rb\tc\bd\fe\\", R"("\\a\rb\tc\bd\fe\\")"},
      {"\"\"x\n\n", R"("\"\"x\n\n")"},
  };
  for (const auto& run : runs) {
    const auto written = json::write(json::Node(run.text), json::Style::status());
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, run.written);
  }
  // A C1 control's bytes in text that is not valid UTF-8 are escaped after cleaning, too.
  const auto mixed = json::write(json::Node(std::string("\xff\xc2\x9b")), json::Style::wire());
  ASSERT_TRUE(mixed);
  // FF is replaced by U+FFFD, while the valid pair C2 9B survives cleaning as U+009B and still has
  // to be escaped.
  EXPECT_EQ(*mixed, "\"\uFFFD\\u009b\"");
}

TEST(Json, NumbersUseTheShortestFormThatReadsBack) {
  // Negative zero loses its sign here and still reads back as an equal number, unlike in the exact
  // style, which keeps "-0.0". One third needs sixteen digits to read back as the same double.
  struct Case {
    double value;
    const char* text;
  } cases[] = {{2, "2"},        {-0.0, "0"},
               {0.1, "0.1"},    {1.0 / 3, "0.3333333333333333"},
               {1e20, "1e+20"}, {123456789.5, "123456789.5"}};
  for (const auto& c : cases) {
    auto bytes = json::write(json::Node(c.value), json::Style::wire());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, c.text);
  }
}

}  // namespace nimbrel::testing
