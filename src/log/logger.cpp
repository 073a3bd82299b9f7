/*
 * Builds loggers and decides where their records go. A logger is a shared writer, a threshold and
 * a shared field list that is not changed once attached; With copies the list to extend it, and
 * the factories chain With calls. NewLogger picks the writer from the output name, while component
 * and connection loggers start from the current global one. Log checks the threshold, then hands
 * the writer views of the fields, time and message.
 */
#include "log/logger.hpp"

#include "log/datadog.hpp"
#include "log/writers.hpp"
#include "platform/file.hpp"

#include <ctime>

namespace bridge::log {

const Fields EmptyFields{};
const DatadogOptions DefaultDatadogOptions{"", "", "local", "local", ""};

namespace {

// Function-local so that loggers made during static initialisation elsewhere find it built.
const std::shared_ptr<const std::vector<ContextField>>& noFields() {
  static const auto fields = std::make_shared<const std::vector<ContextField>>();
  return fields;
}

// Nothing in the program lowers this: trace records are never written.
constexpr Level kFloor = Level::Debug;

std::shared_ptr<Sink> jsonOnStdout() {
  return std::make_shared<JsonLinesWriter>(platform::StandardOutput(), false);
}

// Names match exactly and other text is a file path, so "Stdout" opens a file of that name. A file
// that can't be opened falls back to JSON lines on standard output.
std::shared_ptr<Sink> chooseWriter(std::string_view output, const DatadogOptions& datadog) {
  if (output == "none") return std::make_shared<DiscardWriter>();
  if (output == "stdout") return std::make_shared<ConsoleWriter>(platform::StandardOutput());
  if (output == "datadog") {
    if (auto writer = DatadogLogWriter(datadog)) return *writer;
    (void)WriteOut(platform::StandardError(),
                   util::Sprintf("Error connecting to datadog syslog on %s", datadog.Address));
    return jsonOnStdout();
  }
  const std::string path(output);
  std::error_code ec;
  const platform::FileHandle file = platform::OpenAppend(path, ec);
  if (ec) return jsonOnStdout();
  return std::make_shared<JsonLinesWriter>(file, true);
}

// Never destroyed: tasks still running while the process exits may log through it.
BridgeLogger& globalSlot() {
  // The arguments are spelled out because EmptyFields and DefaultDatadogOptions may not be
  // constructed yet when another file's static initialiser logs.
  static BridgeLogger* global =
      new BridgeLogger(NewLogger("stdout", "INFO", Fields{}, DatadogOptions{"", "", "local", "local", ""}));
  return *global;
}

}  // namespace

BridgeLogger::BridgeLogger() : level_(Level::Info), fields_(noFields()) {}

BridgeLogger::BridgeLogger(std::shared_ptr<Sink> sink, Level level)
    : sink_(std::move(sink)), level_(level), fields_(noFields()) {}

// A default-made logger has no writer and fails here, which lets Log use sink_ unchecked.
bool BridgeLogger::Enabled(Level level) const { return sink_ && level >= kFloor && level >= level_; }

void BridgeLogger::Log(Level level, std::string_view message) const {
  if (!Enabled(level)) return;
  const std::string time = FormatRfc3339Seconds(std::time(nullptr));
  sink_->WriteEntry(Entry{level, *fields_, time, message});
}

BridgeLogger BridgeLogger::With(std::string name, std::string value) const {
  // Copies of the parent share its list, so the child gets a new one. A repeated name is added
  // again, not replaced.
  auto fields = std::make_shared<std::vector<ContextField>>();
  fields->reserve(fields_->size() + 1);
  *fields = *fields_;
  fields->emplace_back(std::move(name), std::move(value));
  BridgeLogger child = *this;
  child.fields_ = std::move(fields);
  return child;
}

BridgeLogger NewLogger(std::string_view output, std::string_view level, const Fields& fields,
                       const DatadogOptions& datadog) {
  BridgeLogger logger = BridgeLogger(chooseWriter(output, datadog), Level::Trace)
                            .With("service", "bridge")
                            .With("host", datadog.Hostname)
                            .With("environment", datadog.Environment)
                            .With("ecs_container_name", datadog.TaskArn);
  // The map yields its names sorted, after the four fixed fields.
  for (const auto& [name, value] : fields) logger = logger.With(name, value);
  logger.SetLevel(ParseLevel(level));
  return logger;
}

const BridgeLogger& GlobalLogger() { return globalSlot(); }

// Assigns in place: references from GlobalLogger() see the new logger, while children made earlier
// keep their own writer, level and fields.
void SetGlobalLogger(BridgeLogger logger) { globalSlot() = std::move(logger); }

BridgeLogger Logger(std::string_view component, const Fields& fields) {
  BridgeLogger logger = GlobalLogger().With("component", std::string(component));
  for (const auto& [name, value] : fields) logger = logger.With(name, value);
  return logger;
}

BridgeLogger ConnectionLogger(std::string_view connType, std::string_view connId) {
  // Type "ctl" and id "7" give "ctl:7"; an empty id gives "ctl:".
  std::string id(connType);
  id += ':';
  id += connId;
  return GlobalLogger().With("connection", std::move(id));
}

std::string Mask(std::string_view secret) { return secret.empty() ? std::string() : std::string("****"); }

}  // namespace bridge::log
