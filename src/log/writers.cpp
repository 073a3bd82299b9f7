/*
 * Puts finished records on a platform file handle, each writer holding its own mutex for the whole
 * write, and turns a failed write into a line on standard error instead of an error for the
 * caller.
 */
#include "log/writers.hpp"

#include <string>
#include <system_error>

namespace bridge::log {

util::Error WriteOut(platform::FileHandle file, std::string_view text) {
  std::error_code ec;
  const std::size_t written = platform::WriteAll(file, text, ec);
  if (ec) return util::Error("write: " + ec.message());
  if (written < text.size()) return util::Error("write: short write");
  return {};
}

// The result is dropped because a failing standard error leaves nowhere to report to.
void ReportWriteFailure(const util::Error& err) {
  (void)WriteOut(platform::StandardError(), "Error writing log record: " + err.Text() + "\n");
}

JsonLinesWriter::~JsonLinesWriter() {
  if (owned_) platform::CloseFile(file_);
}

void JsonLinesWriter::Write(std::string_view record) {
  const std::lock_guard<std::mutex> one(mutex_);
  if (auto err = WriteOut(file_, record)) ReportWriteFailure(err);
}

void ConsoleWriter::Write(std::string_view record) {
  const std::lock_guard<std::mutex> one(mutex_);
  if (auto err = WriteOut(file_, record)) ReportWriteFailure(err);
}

void ConsoleWriter::WriteEntry(const Entry& entry) {
  // Formatted before locking, so other threads wait only for the write.
  const std::string line = ConsoleLine(entry);
  const std::lock_guard<std::mutex> one(mutex_);
  if (auto err = WriteOut(file_, line)) ReportWriteFailure(err);
}

}  // namespace bridge::log
