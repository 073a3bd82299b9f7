#pragma once
// A small command-line option parser whose syntax, listing and messages are an external
// interface of the program: long options (--name value, --name=value), short options
// (-n value, -nvalue, -n=value), switches (--dev, --dev=false), interleaved positionals,
// "--" and a lone "-", hidden options and an unsorted listing.

#include "util/duration.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::client {

// The text of the error Parse returns for -h and --help when neither is defined.
inline constexpr std::string_view kHelpRequested = "pflag: help requested";

class FlagSet {
 public:
  enum class Type { Text, Int, Duration, Switch };

  // Parse failures are written here, one line each, before the usage routine runs.
  explicit FlagSet(std::ostream& errOut) : errOut_(errOut) {}

  // `shorthand` is '\0' for a long-only option. Definition order is listing order.
  void String(std::string name, char shorthand, std::string def, std::string usage);
  void Int(std::string name, char shorthand, std::int64_t def, std::string usage);
  void Duration(std::string name, char shorthand, util::Duration def, std::string usage);
  void Bool(std::string name, char shorthand, bool def, std::string usage);
  void MarkHidden(std::string_view name);

  // Called on every parse failure and on a help request.
  std::function<void()> Usage;

  // On a failure the message (and a line feed) goes to the error stream, then Usage runs; a
  // help request runs Usage only. Both return the message as the error (kHelpRequested for help).
  util::Error Parse(std::span<const std::string> args);

  const std::vector<std::string>& Args() const { return args_; }
  const std::string& GetString(std::string_view name) const { return find(name).text; }
  std::int64_t GetInt(std::string_view name) const { return find(name).integer; }
  util::Duration GetDuration(std::string_view name) const { return find(name).duration; }
  bool GetBool(std::string_view name) const { return find(name).boolean; }

  // The option listing: one line per visible option, help texts in one column.
  std::string FlagUsages() const;

 private:
  struct Flag {
    std::string name;
    char shorthand = '\0';
    Type type = Type::Text;
    std::string usage;
    bool hidden = false;
    std::string defValue;  // as shown in the listing
    std::string text;
    std::int64_t integer = 0;
    util::Duration duration{};
    bool boolean = false;
  };

  Flag& define(std::string name, char shorthand, Type type, std::string usage);
  const Flag& find(std::string_view name) const;
  Flag* lookup(std::string_view name);
  Flag* lookupShort(char c);
  util::Error set(Flag& flag, std::string_view value);
  util::Error fail(std::string message);
  util::Error parseLong(const std::string& arg, std::span<const std::string>& rest);
  util::Error parseShort(const std::string& arg, std::span<const std::string>& rest);
  bool defaultIsZero(const Flag& flag) const;

  std::ostream& errOut_;
  std::vector<Flag> flags_;
  std::vector<std::string> args_;
};

}  // namespace bridge::client
