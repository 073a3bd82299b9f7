/*
 * Converts between instants, counted in seconds and nanoseconds from the Unix epoch, and their
 * calendar texts. Formatting adds the zone offset to the seconds and splits the sum into civil
 * fields; parsing reads the fields, checks them and subtracts the offset again. The zone never
 * changes the instant, only how it is shown. Both printed forms share the civil split and the
 * fraction writer.
 */
#include "util/time.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace bridge::util {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::string_view kRfc3339 = "2006-01-02T15:04:05Z07:00";

// Rounds down where C++ division rounds toward zero. -1 / 86400 is 0, but the second before the
// epoch belongs to day -1, so 1 is taken off when the signs differ and a remainder is left.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

struct Civil {
  int year, month, day, hour, minute, second;
};

// Expects seconds already shifted by the zone offset. For -1 the day is -1 and the second of day
// 86399, giving 1969-12-31 23:59:59.
Civil toCivil(std::int64_t localSeconds) {
  using namespace std::chrono;
  const std::int64_t days = floorDiv(localSeconds, kSecondsPerDay);
  const std::int64_t secOfDay = localSeconds - days * kSecondsPerDay;
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  return {int(ymd.year()),      int(unsigned(ymd.month())), int(unsigned(ymd.day())),
          int(secOfDay / 3600), int(secOfDay / 60 % 60),    int(secOfDay % 60)};
}

// The inverse of toCivil. It reads the fields as UTC, so the caller takes the offset off, and it
// needs a valid month and day.
std::int64_t fromCivil(const Civil& c) {
  using namespace std::chrono;
  const sys_days d{year{c.year} / month{unsigned(c.month)} / day{unsigned(c.day)}};
  return std::int64_t(d.time_since_epoch().count()) * kSecondsPerDay + c.hour * 3600 + c.minute * 60 +
         c.second;
}

int daysIn(int month, int year) {
  using namespace std::chrono;
  return int(unsigned(
      (year_month_day_last{std::chrono::year{year}, month_day_last{std::chrono::month{unsigned(month)}}})
          .day()));
}

// Local zone offset and abbreviation at an instant.
void localZone(std::int64_t unixSeconds, std::int32_t& offset, std::string& name) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
#ifdef _WIN32
  if (localtime_s(&tm, &t) != 0) {
    offset = 0;
    name = "UTC";
    return;
  }
  // Reading the local and the UTC fields both as UTC and subtracting gives the offset: 20:30 local
  // against 18:30 UTC is 7200.
  std::tm utc{};
  gmtime_s(&utc, &t);
  offset = static_cast<std::int32_t>(_mkgmtime(&tm) - _mkgmtime(&utc));
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Z", &tm);
  name.assign(buf, n);
#else
  if (localtime_r(&t, &tm) == nullptr) {
    offset = 0;
    name = "UTC";
    return;
  }
  offset = static_cast<std::int32_t>(tm.tm_gmtoff);
  name = tm.tm_zone != nullptr ? tm.tm_zone : "";
#endif
}

// Nine padded digits keep the leading zeros, then the trailing ones go: 500000000 becomes ".5".
// The early return for zero ensures that the trimming stops at a nonzero digit.
void appendFraction(std::string& out, std::int32_t nanos) {
  if (nanos == 0) return;
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09d", nanos);
  std::string_view f{buf};
  while (f.back() == '0') f.remove_suffix(1);
  out += f;
}

// The quoting of time parse errors: printable ASCII as is, other bytes as \xNN.
std::string quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  // Bytes are taken as unsigned so that those from 0x80 up give valid indexes into hex.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += char(c);
    }
  }
  return out + "\"";
}

bool digits(std::string_view s, std::size_t n) {
  if (s.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Does no checking of its own: digits must have accepted the same n characters first.
int number(std::string_view s, std::size_t n) {
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

}  // namespace

Time Time::Unix(std::int64_t seconds, std::int32_t nanos) {
  Time t;
  // Carries nanos into the seconds so that the field stays in [0, 1e9): seconds 0 with nanos -1
  // becomes -1 and 999999999.
  t.unixSeconds = seconds + floorDiv(nanos, 1000000000);
  t.nanos = static_cast<std::int32_t>(nanos - floorDiv(nanos, 1000000000) * 1000000000);
  return t;
}

Time Time::Now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Before the epoch the remainder is negative, which Unix normalises.
  return Unix(ns / 1000000000, static_cast<std::int32_t>(ns % 1000000000));
}

Time Time::Local() const {
  Time t = *this;
  localZone(unixSeconds, t.offsetSeconds, t.zone);
  return t;
}

Result<std::string> FormatRfc3339Nano(const Time& t) {
  const Civil c = toCivil(t.unixSeconds + t.offsetSeconds);
  // The limit applies to the year as shown, so the offset can move an instant across it.
  if (c.year < 0 || c.year > 9999) return Error{"Time.MarshalJSON: year outside of range [0,9999]"};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                c.second);
  std::string out = buf;
  appendFraction(out, t.nanos);
  if (t.offsetSeconds == 0) {
    out += 'Z';
  } else {
    // The sign is split off first, so that division and remainder work on a positive number:
    // -19800 is -330 minutes, written as -05:30.
    const int minutes = t.offsetSeconds / 60;
    const int abs = minutes < 0 ? -minutes : minutes;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", minutes < 0 ? '-' : '+', abs / 60, abs % 60);
    out += buf;
  }
  return out;
}

Result<Time> ParseRfc3339(std::string_view text) {
  // Shrinks from the front as parts are accepted. The lambdas below capture it by reference, so
  // cannot quotes exactly what was left when parsing stopped.
  std::string_view rest = text;
  auto cannot = [&](std::string_view layoutElem) {
    return Error{"parsing time " + quote(text) + " as " + quote(kRfc3339) + ": cannot parse " + quote(rest) +
                 " as " + quote(layoutElem)};
  };
  auto message = [&](std::string_view what) {
    return Error{"parsing time " + quote(text) + std::string(what)};
  };
  // A failed match leaves rest as it was, which the error text relies on.
  auto num = [&](std::size_t n, int& out) -> bool {
    if (!digits(rest, n)) return false;
    out = number(rest, n);
    rest.remove_prefix(n);
    return true;
  };
  auto lit = [&](char ch) -> bool {
    if (rest.empty() || rest[0] != ch) return false;
    rest.remove_prefix(1);
    return true;
  };

  Civil c{};
  if (!num(4, c.year)) return cannot("2006");
  if (!lit('-')) return cannot("-");
  if (!num(2, c.month)) return cannot("01");
  if (c.month < 1 || c.month > 12) return message(": month out of range");
  if (!lit('-')) return cannot("-");
  if (!num(2, c.day)) return cannot("02");
  if (!lit('T')) return cannot("T");
  if (!num(2, c.hour)) return cannot("15");
  if (c.hour > 23) return message(": hour out of range");
  if (!lit(':')) return cannot(":");
  if (!num(2, c.minute)) return cannot("04");
  if (c.minute > 59) return message(": minute out of range");
  if (!lit(':')) return cannot(":");
  if (!num(2, c.second)) return cannot("05");
  if (c.second > 59) return message(": second out of range");
  std::int32_t nanos = 0;
  // A dot with no digit after it stays in rest and is then reported as a bad zone.
  if (rest.size() >= 2 && rest[0] == '.' && digits(rest.substr(1), 1)) {
    rest.remove_prefix(1);
    int scale = 100000000;
    while (!rest.empty() && rest[0] >= '0' && rest[0] <= '9') {
      nanos += (rest[0] - '0') * scale;
      // Reaches 0 after nine digits; further digits are consumed but add nothing.
      scale /= 10;
      rest.remove_prefix(1);
    }
  }
  Time t;
  if (lit('Z')) {
    t.offsetSeconds = 0;
  } else {
    // The length test comes first because the others index up to rest[5].
    if (rest.size() < 6 || (rest[0] != '+' && rest[0] != '-') || !digits(rest.substr(1), 2) ||
        rest[3] != ':' || !digits(rest.substr(4), 2))
      return cannot("Z07:00");
    const int hh = number(rest.substr(1), 2), mm = number(rest.substr(4), 2);
    if (hh > 23) return message(": timezone hour out of range");
    if (mm > 59) return message(": timezone minute out of range");
    t.offsetSeconds = (rest[0] == '-' ? -1 : 1) * (hh * 3600 + mm * 60);
    rest.remove_prefix(6);
  }
  if (!rest.empty()) return message(": extra text: " + quote(rest));
  // Waits until month and year are known, and must come before fromCivil, which does not check the
  // day.
  if (c.day < 1 || c.day > daysIn(c.month, c.year)) return message(": day out of range");

  // An offset east is ahead of UTC, hence the subtraction: 20:30+02:00 is 18:30 UTC.
  t.unixSeconds = fromCivil(c) - t.offsetSeconds;
  t.nanos = nanos;
  // The letter is checked as well because "+00:00" also gives offset 0, and that form goes through
  // the local zone comparison instead.
  if (t.offsetSeconds == 0 && text[text.size() - 1] == 'Z') {
    t.zone = "UTC";
  } else {
    std::int32_t localOffset = 0;
    std::string localName;
    localZone(t.unixSeconds, localOffset, localName);
    t.zone = localOffset == t.offsetSeconds ? localName : "";
  }
  return t;
}

std::string GoString(const Time& t) {
  const Civil c = toCivil(t.unixSeconds + t.offsetSeconds);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                c.second);
  std::string out = buf;
  appendFraction(out, t.nanos);
  const int minutes = t.offsetSeconds / 60;
  const int abs = minutes < 0 ? -minutes : minutes;
  std::snprintf(buf, sizeof buf, " %c%02d%02d", minutes < 0 ? '-' : '+', abs / 60, abs % 60);
  out += buf;
  out += ' ';
  // buf still holds the offset with its leading space, so an empty zone name prints the offset a
  // second time: "+0200 +0200".
  out += t.zone.empty() ? std::string_view{buf + 1} : std::string_view{t.zone};
  return out;
}

}  // namespace bridge::util
