// The two layouts of a record: the JSON line and the coloured console line.
#include "log/logger.hpp"
#include "platform/localtime.hpp"
#include "util/format.hpp"
#include "util/json_string.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

namespace bridge::log {
namespace {

void appendJsonString(std::string& out, std::string_view s) {
  // A record stays valid JSON whatever bytes a message carries.
  util::AppendJsonString(out, s, util::JsonEscape::Plain);
}

bool needsQuote(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '\\';
  });
}

// Messages carry peers' texts (names, addresses, their error texts): none of them may start a
// console line of its own or drive the terminal. A final line feed is the message's own: several
// of the program's texts end in one. The JSON record needs nothing of this: JSON escapes them.
std::string consoleMessage(std::string_view message) {
  const bool ownLineFeed = message.ends_with('\n');
  if (ownLineFeed) message.remove_suffix(1);
  std::string out = util::EscapeControls(util::ToValidUtf8(message));
  if (ownLineFeed) out += '\n';
  return out;
}

void appendMember(std::string& out, std::string_view name, std::string_view value) {
  appendJsonString(out, name);
  out += ':';
  appendJsonString(out, value);
}

}  // namespace

Level ParseLevel(std::string_view text) {
  if (text == "TRACE") return Level::Trace;
  if (text == "DEBUG") return Level::Debug;
  if (text == "INFO") return Level::Info;
  if (text == "WARNING") return Level::Warn;
  if (text == "ERROR") return Level::Error;
  if (text == "FATAL") return Level::Fatal;
  return Level::Info;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Trace:
      return "trace";
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::Fatal:
      return "fatal";
    case Level::Panic:
      return "panic";
  }
  return "info";
}

std::string FormatRfc3339Seconds(std::time_t t) {
  const platform::LocalTime local = platform::ToLocalTime(t);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local.fields);
  std::string out(buf, n);
  const long offset = local.offsetSeconds;
  if (offset == 0) {
    out += 'Z';
  } else {
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    out += buf;
  }
  return out;
}

std::string JsonRecord(const Entry& entry) {
  std::string out;
  out.reserve(256 + entry.message.size());
  out += '{';
  appendMember(out, "level", LevelName(entry.level));
  for (const auto& [name, value] : entry.fields) {
    out += ',';
    appendMember(out, name, value);
  }
  out += ',';
  appendMember(out, "time", entry.time);
  if (!entry.message.empty()) {
    out += ',';
    appendMember(out, "message", entry.message);
  }
  out += "}\n";
  return out;
}

std::string ConsoleLine(const Entry& entry) {
  // The console shows what a reader of the JSON record sees: one value per name (the last
  // one added wins) and the record's own members kept out of the field list.
  std::map<std::string, std::string, std::less<>> fields;
  for (const auto& [name, value] : entry.fields) {
    if (name == "time" || name == "level" || name == "message") continue;
    fields.insert_or_assign(util::ToValidUtf8(name), util::ToValidUtf8(value));
  }

  std::string out;
  out.reserve(256 + entry.message.size());
  out += "\x1b[90m";
  out += entry.time;
  out += "\x1b[0m ";
  std::string level = "| " + std::string(LevelName(entry.level));
  level.resize(std::max<std::size_t>(level.size(), 8), ' ');
  std::transform(level.begin(), level.end(), level.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  out += level;
  out += ' ';
  out += consoleMessage(entry.message);
  out += ':';
  for (const auto& [name, value] : fields) {
    out += " \x1b[36m";
    out += name;
    out += "=\x1b[0m";
    out += needsQuote(value) ? util::Quote(value) : value;
  }
  out += '\n';
  return out;
}

}  // namespace bridge::log
