/*
 * Turns seconds since 1970 into local text or calendar days through ICU's C interface. The two
 * text functions open a formatter for the locale and zone and share one formatting step, while the
 * two day functions work on a calendar set to the moment. ICU counts in milliseconds and takes
 * UTF-16, so times are scaled and strings converted on the way in and out. A failure comes back as
 * an empty string, false or nothing, not as an exception.
 */
#include "Platform/LocalTime.hpp"

#include <unicode/ucal.h>
#include <unicode/udat.h>
#include <unicode/udatpg.h>
#include <unicode/ustring.h>

#include <memory>
#include <vector>

namespace nimbrel::local_time {

namespace local_time_detail {

// UTF-8 of n bytes makes at most n UTF-16 units, so one conversion with room for the terminator is
// enough. Malformed text gives "UTC", so the callers still have a zone to open.
std::u16string utf16(std::string_view text) {
  std::u16string out(text.size() + 1, u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &length,
                text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return u"UTC";
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// One UTF-16 unit takes at most three bytes of UTF-8 (a surrogate pair takes four for two units),
// so the buffer can't run out.
std::string utf8(const UChar* text, int32_t length) {
  std::string out(static_cast<std::size_t>(length) * 3 + 1, '\0');
  int32_t written = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &written, text, length, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(written));
  return out;
}

struct DateFormatClose {
  void operator()(UDateFormat* format) const { udat_close(format); }
};
struct CalendarClose {
  void operator()(UCalendar* calendar) const { ucal_close(calendar); }
};
struct GeneratorClose {
  void operator()(UDateTimePatternGenerator* generator) const { udatpg_close(generator); }
};
using Calendar = std::unique_ptr<UCalendar, CalendarClose>;

// A text longer than the 128 units of the buffer makes ICU report an overflow, which gives an
// empty string, not a cut one.
std::string format(UDateFormat* format, double seconds) {
  if (!format) return {};
  UChar buffer[128];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = udat_format(format, seconds * 1000.0, buffer, 128, nullptr, &status);
  if (U_FAILURE(status)) return {};
  return utf8(buffer, length);
}

// The locale asks for the Gregorian calendar by name, so the fields read from the result don't
// depend on the user's locale. Null when the calendar can't be opened or set.
Calendar calendarAt(double seconds, std::string_view zone) {
  const std::u16string zoneId = utf16(zone);
  UErrorCode status = U_ZERO_ERROR;
  Calendar calendar(ucal_open(reinterpret_cast<const UChar*>(zoneId.c_str()),
                              static_cast<int32_t>(zoneId.size()), "en_US@calendar=gregorian",
                              UCAL_GREGORIAN, &status));
  if (U_FAILURE(status)) return nullptr;
  ucal_setMillis(calendar.get(), seconds * 1000.0, &status);
  if (U_FAILURE(status)) return nullptr;
  return calendar;
}

}  // namespace local_time_detail

std::string shortTime(double seconds, std::string_view locale, std::string_view zone) {
  const std::u16string zoneId = local_time_detail::utf16(zone);
  const std::string localeId(locale);
  UErrorCode status = U_ZERO_ERROR;
  // The time style comes first and the date style second: short time, no date.
  std::unique_ptr<UDateFormat, local_time_detail::DateFormatClose> formatter(udat_open(
      UDAT_SHORT, UDAT_NONE, localeId.c_str(), reinterpret_cast<const UChar*>(zoneId.c_str()),
      static_cast<int32_t>(zoneId.size()), nullptr, 0, &status));
  if (U_FAILURE(status)) return {};
  return local_time_detail::format(formatter.get(), seconds);
}

std::string monthDay(double seconds, std::string_view locale, std::string_view zone) {
  const std::u16string zoneId = local_time_detail::utf16(zone);
  const std::string localeId(locale);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UDateTimePatternGenerator, local_time_detail::GeneratorClose> generator(
      udatpg_open(localeId.c_str(), &status));
  if (U_FAILURE(status)) return {};
  UChar pattern[64];
  // The generator turns the skeleton into the locale's own pattern, such as "MMM d" for US
  // English; the formatter below is then opened with that pattern in place of a style.
  const int32_t patternLength =
      udatpg_getBestPattern(generator.get(), u"MMMd", 4, pattern, 64, &status);
  if (U_FAILURE(status)) return {};
  std::unique_ptr<UDateFormat, local_time_detail::DateFormatClose> formatter(udat_open(
      UDAT_PATTERN, UDAT_PATTERN, localeId.c_str(), reinterpret_cast<const UChar*>(zoneId.c_str()),
      static_cast<int32_t>(zoneId.size()), pattern, patternLength, &status));
  if (U_FAILURE(status)) return {};
  return local_time_detail::format(formatter.get(), seconds);
}

bool sameDay(double a, double b, std::string_view zone) {
  auto first = local_time_detail::calendarAt(a, zone);
  auto second = local_time_detail::calendarAt(b, zone);
  if (!first || !second) return false;
  UErrorCode status = U_ZERO_ERROR;
  // The day of the year alone would match 5 January of two different years, so the year is
  // compared too.
  for (UCalendarDateFields field : {UCAL_EXTENDED_YEAR, UCAL_DAY_OF_YEAR}) {
    if (ucal_get(first.get(), field, &status) != ucal_get(second.get(), field, &status)) {
      return false;
    }
  }
  return U_SUCCESS(status);
}

// Steps back by calendar day and not by 86400 seconds, so the local time of day is kept where it
// exists. Across a change to summer time the step is 23 hours (82800 seconds), across the change
// back 25 (90000).
std::optional<double> dayBefore(double seconds, std::string_view zone) {
  auto calendar = local_time_detail::calendarAt(seconds, zone);
  if (!calendar) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  ucal_add(calendar.get(), UCAL_DATE, -1, &status);
  const UDate millis = ucal_getMillis(calendar.get(), &status);
  if (U_FAILURE(status)) return std::nullopt;
  return millis / 1000.0;
}

}  // namespace nimbrel::local_time
