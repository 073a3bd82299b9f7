#pragma once
// Levelled, structured loggers: the process-wide one, component and connection children.
//
// CONTRACT (public names other packages rely on; internals are free):
//   logger.Debugf("format %v", args...)  Go-style verbs through util::Sprintf; nothing is
//   formatted below the logger's threshold. Also Tracef/Infof/Warnf/Errorf and the plain
//   Debug(msg)/Info(msg)/... forms.
//   log::GlobalLogger()      the process-wide logger (a console logger at info until
//                            start-up replaces it once with log::SetGlobalLogger).
//   log::Logger(component, fields), log::ConnectionLogger(type, id): children of the
//   current global logger.
//   log::NewLogger(output, level, fields, datadogOptions)
//   log::Mask(secret): the one masking helper for tokens and passwords in logged texts.
//
// Records: a JSON object per record ("level", the context fields in the order added, "time",
// "message" unless empty) and a line feed; the "stdout" destination prints the coloured
// console line instead. Trace records are never written (a process-wide floor of debug).

#include "util/format.hpp"

#include <ctime>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bridge::log {

enum class Level { Trace, Debug, Info, Warn, Error, Fatal, Panic };

// The level option's texts: "TRACE" "DEBUG" "INFO" "WARNING" "ERROR" "FATAL", exactly;
// every other text (lower case too) selects info.
Level ParseLevel(std::string_view text);
// The lower-case name written in records: "trace" ... "warn" ... "panic".
std::string_view LevelName(Level level);

// Local time in RFC 3339 with whole seconds: "Z" for a zero offset, else "+02:00" and alike.
std::string FormatRfc3339Seconds(std::time_t t);

using ContextField = std::pair<std::string, std::string>;

// Extra fields given to NewLogger and Logger (field name to string value).
using Fields = std::map<std::string, std::string>;
extern const Fields EmptyFields;

struct DatadogOptions {
  std::string Address;
  std::string ApiKey;
  std::string Environment;
  std::string Hostname;
  std::string TaskArn;
};
extern const DatadogOptions DefaultDatadogOptions;

// One record before it is laid out; the views live only for the WriteEntry call.
struct Entry {
  Level level;
  std::span<const ContextField> fields;  // context fields in the order they were added
  std::string_view time;
  std::string_view message;
};

// The JSON record of an entry, ending in a line feed.
std::string JsonRecord(const Entry& entry);
// The console line of an entry (colours included), ending in a line feed.
std::string ConsoleLine(const Entry& entry);

// Where finished records go, called once per record from any task. A writer reports its own
// write failures (on standard error); the caller is never told.
class Sink {
 public:
  virtual ~Sink() = default;
  // `record` is a JSON record with its line feed.
  virtual void Write(std::string_view record) = 0;
  // Writers with a layout of their own (the console) override this; the rest get JSON.
  virtual void WriteEntry(const Entry& entry) { Write(JsonRecord(entry)); }
};

// Cheap to copy: a child shares the writer and adds context fields after the parent's.
class BridgeLogger {
 public:
  // Writes nothing; stands in until a member is given a real logger.
  BridgeLogger();
  BridgeLogger(std::shared_ptr<Sink> sink, Level level);

  template <class... A>
  void Tracef(std::string_view format, const A&... args) const {
    logf(Level::Trace, format, args...);
  }
  template <class... A>
  void Debugf(std::string_view format, const A&... args) const {
    logf(Level::Debug, format, args...);
  }
  template <class... A>
  void Infof(std::string_view format, const A&... args) const {
    logf(Level::Info, format, args...);
  }
  template <class... A>
  void Warnf(std::string_view format, const A&... args) const {
    logf(Level::Warn, format, args...);
  }
  template <class... A>
  void Errorf(std::string_view format, const A&... args) const {
    logf(Level::Error, format, args...);
  }

  void Trace(std::string_view message) const { Log(Level::Trace, message); }
  void Debug(std::string_view message) const { Log(Level::Debug, message); }
  void Info(std::string_view message) const { Log(Level::Info, message); }
  void Warn(std::string_view message) const { Log(Level::Warn, message); }
  void Error(std::string_view message) const { Log(Level::Error, message); }

  // Writes one record when `level` passes the threshold.
  void Log(Level level, std::string_view message) const;
  bool Enabled(Level level) const;

  BridgeLogger With(std::string name, std::string value) const;
  Level GetLevel() const { return level_; }
  void SetLevel(Level level) { level_ = level; }
  const std::vector<ContextField>& ContextFields() const { return *fields_; }
  const std::shared_ptr<Sink>& GetSink() const { return sink_; }

 private:
  template <class... A>
  void logf(Level level, std::string_view format, const A&... args) const {
    if (Enabled(level)) Log(level, util::Sprintf(format, args...));
  }

  std::shared_ptr<Sink> sink_;
  Level level_;
  std::shared_ptr<const std::vector<ContextField>> fields_;
};

BridgeLogger NewLogger(std::string_view output, std::string_view level, const Fields& fields,
                       const DatadogOptions& datadog);

const BridgeLogger& GlobalLogger();
// Called once by start-up, before any other task runs.
void SetGlobalLogger(BridgeLogger logger);

BridgeLogger Logger(std::string_view component, const Fields& fields);
BridgeLogger ConnectionLogger(std::string_view connType, std::string_view connId);

// The text that stands for a token or a password wherever one would be logged, printed or put
// into a logged configuration: "****" for any non-empty secret (nothing of it, not even its
// length, shows) and "" for an empty one, so a missing secret stays visible.
std::string Mask(std::string_view secret);

}  // namespace bridge::log
