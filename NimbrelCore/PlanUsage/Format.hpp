#pragma once

#include <optional>
#include <string>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Models/Limits.hpp"

// Short texts for plan usage and times, as the renderer and the dashboard print them.
namespace nimbrel::Fmt {

// "0s" for a negative or NaN value; 59s, 59m, 2h, 2h05m, 1.5d.
std::string duration(double seconds);
// 999, 12k, 1.5M.
std::string tokens(double count);
// "—" when absent, else the value rounded half away from zero and "%".
std::string percent(std::optional<double> value);
// "3:05pm" when the date is on now's local calendar day and less than 20 hours ahead of now,
// else "Tue 3:05pm". Uses the local time zone and the C library's locale.
std::string time(Date date, Date now);
// One line summing up a limit forecast; `pace` is the account's token rate per hour.
std::string forecast(const LimitForecast& forecast, double pace, Date now);
// "never", or the duration since the date and " ago".
std::string ago(std::optional<Date> date, Date now);

}  // namespace nimbrel::Fmt
