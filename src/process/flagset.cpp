/*
 * Turns command-line arguments into typed option values and prints the option listing. Defining
 * calls fill flags_ with defaults; Parse then hands each dashed argument to parseLong or
 * parseShort, and both store values through set, so the getters see the default or the last value
 * given. Parse failures go through fail, while help requests run Usage alone. Options must be
 * defined before Parse, and their values carry over to a second Parse, while positionals start
 * afresh.
 */
#include "process/flagset.hpp"

#include "util/format.hpp"
#include "util/parse.hpp"

#include <stdexcept>

namespace bridge::client {
namespace {

// Only these exact spellings count: "yes", "tRUE" and the empty value of "--dev=" are errors.
util::Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return util::Error("strconv.ParseBool: parsing " + util::Quote(s) + ": invalid syntax");
}

std::string_view typeWord(FlagSet::Type type) {
  switch (type) {
    case FlagSet::Type::Text:
      return "string";
    case FlagSet::Type::Int:
      return "int";
    case FlagSet::Type::Duration:
      return "duration";
    case FlagSet::Type::Switch:
      return "";
  }
  return "";
}

}  // namespace

// The reference points into flags_ and is good only until the next definition, which may
// reallocate the vector. Names and shorthands must be unique, as the lookups stop at the first
// match.
FlagSet::Flag& FlagSet::define(std::string name, char shorthand, Type type, std::string usage) {
  Flag& f = flags_.emplace_back();
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.type = type;
  f.usage = std::move(usage);
  return f;
}

void FlagSet::String(std::string name, char shorthand, std::string def, std::string usage) {
  Flag& f = define(std::move(name), shorthand, Type::Text, std::move(usage));
  // Copied before the next line moves def away.
  f.defValue = def;
  f.text = std::move(def);
}

void FlagSet::Int(std::string name, char shorthand, std::int64_t def, std::string usage) {
  Flag& f = define(std::move(name), shorthand, Type::Int, std::move(usage));
  f.defValue = std::to_string(def);
  f.integer = def;
}

void FlagSet::Duration(std::string name, char shorthand, util::Duration def, std::string usage) {
  Flag& f = define(std::move(name), shorthand, Type::Duration, std::move(usage));
  f.defValue = util::FormatDuration(def);
  f.duration = def;
}

void FlagSet::Bool(std::string name, char shorthand, bool def, std::string usage) {
  Flag& f = define(std::move(name), shorthand, Type::Switch, std::move(usage));
  f.defValue = def ? "true" : "false";
  f.boolean = def;
}

// Hiding affects the listing alone; the option still parses. An unknown name is ignored.
void FlagSet::MarkHidden(std::string_view name) {
  if (Flag* f = lookup(name)) f->hidden = true;
}

FlagSet::Flag* FlagSet::lookup(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::Flag* FlagSet::lookupShort(char c) {
  for (auto& f : flags_) {
    // Long-only options store '\0', so the first test keeps a NUL character in an argument from
    // matching them.
    if (f.shorthand != '\0' && f.shorthand == c) return &f;
  }
  return nullptr;
}

// Backs the getters, which don't check the type: GetInt on a Text option gives 0.
const FlagSet::Flag& FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return f;
  }
  // Asking for an undefined option is a programming error, not an input error.
  throw std::logic_error("undefined option " + std::string(name));
}

util::Error FlagSet::fail(std::string message) {
  errOut_ << message << '\n';
  // Usage may be unset, and calling an empty std::function would throw.
  if (Usage) Usage();
  return util::Error(std::move(message));
}

// A value that doesn't parse leaves the option's previous value in place.
util::Error FlagSet::set(Flag& flag, std::string_view value) {
  util::Error err;
  switch (flag.type) {
    case Type::Text:
      flag.text = std::string(value);
      break;
    case Type::Int:
      if (auto v = util::ParseInt(value)) {
        flag.integer = *v;
      } else {
        err = v.error();
      }
      break;
    case Type::Duration:
      if (auto v = util::ParseDuration(value)) {
        flag.duration = *v;
      } else {
        err = v.error();
      }
      break;
    case Type::Switch:
      if (auto v = parseBool(value)) {
        flag.boolean = *v;
      } else {
        err = v.error();
      }
      break;
  }
  if (!err) return {};
  const std::string display = flag.shorthand != '\0' ? util::Sprintf("-%c, --%s", flag.shorthand, flag.name)
                                                     : util::Sprintf("--%s", flag.name);
  return fail(util::Sprintf("invalid argument %q for %q flag: %v", value, display, err));
}

// Parse handles a bare "--" itself. `rest` is Parse's own view, so taking a value from it also
// moves Parse past that argument.
util::Error FlagSet::parseLong(const std::string& arg, std::span<const std::string>& rest) {
  std::string_view name = std::string_view(arg).substr(2);
  if (name.empty() || name[0] == '-' || name[0] == '=')
    return fail(util::Sprintf("bad flag syntax: %s", arg));
  // The first "=" splits, so "--name=a=b" gives "a=b", and "--name=" gives an empty value rather
  // than taking the next argument.
  const auto eq = name.find('=');
  const bool hasValue = eq != std::string_view::npos;
  const std::string_view value = hasValue ? name.substr(eq + 1) : std::string_view();
  name = name.substr(0, eq);
  Flag* flag = lookup(name);
  if (flag == nullptr) {
    // Reached only when no option named help is defined, so a program's own one wins.
    if (name == "help") {
      if (Usage) Usage();
      return util::Error(std::string(kHelpRequested));
    }
    return fail(util::Sprintf("unknown flag: --%s", name));
  }
  if (hasValue) return set(*flag, value);
  // A switch never takes the next argument: "--dev false" sets dev to true and leaves "false" as a
  // positional.
  if (flag->type == Type::Switch) return set(*flag, "true");
  if (rest.empty()) return fail(util::Sprintf("flag needs an argument: %s", arg));
  // Taken whatever it looks like: in "--name --dev", "--dev" becomes the value.
  const std::string next = rest.front();
  rest = rest.subspan(1);
  return set(*flag, next);
}

// With x a switch and n an Int, "-xn5" sets x to true, goes on with "n5" and gives n the 5. If a
// later letter fails, earlier ones keep their new values.
util::Error FlagSet::parseShort(const std::string& arg, std::span<const std::string>& rest) {
  std::string_view shorthands = std::string_view(arg).substr(1);
  // Several switches may share one dash ("-xy"); a value option takes the rest.
  while (!shorthands.empty()) {
    const char c = shorthands[0];
    Flag* flag = lookupShort(c);
    if (flag == nullptr) {
      if (c == 'h') {
        if (Usage) Usage();
        return util::Error(std::string(kHelpRequested));
      }
      return fail(util::Sprintf("unknown shorthand flag: %q in -%s", c, shorthands));
    }
    std::string value;
    std::string_view remaining = shorthands.substr(1);
    // Needs something after the "=": for a value option, "-n=" falls through and makes "=" itself
    // the value.
    if (shorthands.size() > 2 && shorthands[1] == '=') {
      value = std::string(shorthands.substr(2));
      remaining = {};
    } else if (flag->type == Type::Switch) {
      value = "true";
    } else if (shorthands.size() > 1) {
      value = std::string(shorthands.substr(1));
      remaining = {};
    } else if (!rest.empty()) {
      value = rest.front();
      rest = rest.subspan(1);
    } else {
      return fail(util::Sprintf("flag needs an argument: %q in -%s", c, shorthands));
    }
    if (auto err = set(*flag, value)) return err;
    shorthands = remaining;
  }
  return {};
}

// Stops at the first error; options and positionals read up to then stay stored.
util::Error FlagSet::Parse(std::span<const std::string> args) {
  args_.clear();
  std::span<const std::string> rest = args;
  while (!rest.empty()) {
    const std::string& s = rest.front();
    rest = rest.subspan(1);
    // An empty argument and a lone "-" are positionals. "-5" is not: it is read as a shorthand
    // unless it follows "--".
    if (s.size() < 2 || s[0] != '-') {
      args_.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {
        // Everything after "--" is positional, dashes or not.
        args_.insert(args_.end(), rest.begin(), rest.end());
        break;
      }
      if (auto err = parseLong(s, rest)) return err;
    } else {
      if (auto err = parseShort(s, rest)) return err;
    }
  }
  return {};
}

// Compares the text saved at definition, so parsed values don't change the listing.
bool FlagSet::defaultIsZero(const Flag& flag) const {
  switch (flag.type) {
    case Type::Text:
      return flag.defValue.empty();
    case Type::Int:
      return flag.defValue == "0";
    case Type::Duration:
      return flag.defValue == "0s";
    case Type::Switch:
      return flag.defValue == "false";
  }
  return false;
}

std::string FlagSet::FlagUsages() const {
  struct Line {
    std::string column, help;
  };
  std::vector<Line> lines;
  std::size_t widest = 0;
  for (const auto& f : flags_) {
    if (f.hidden) continue;
    Line line;
    // Six blanks match the width of "  -n, ", so long names line up with or without a shorthand.
    line.column =
        f.shorthand != '\0' ? util::Sprintf("  -%c, --%s", f.shorthand, f.name) : "      --" + f.name;
    if (auto word = typeWord(f.type); !word.empty()) {
      line.column += ' ';
      line.column += word;
    }
    widest = std::max(widest, line.column.size());
    line.help = f.usage;
    if (!defaultIsZero(f)) {
      line.help += f.type == Type::Text ? util::Sprintf(" (default %q)", f.defValue)
                                        : util::Sprintf(" (default %s)", f.defValue);
    }
    lines.push_back(std::move(line));
  }
  // Help texts start three blanks after the widest option column, continuation lines too.
  const std::size_t helpColumn = widest + 3;
  std::string out;
  for (const auto& line : lines) {
    out += line.column;
    // With a widest column of 20, helpColumn is 23 and a 12-byte column gets 11 blanks. The
    // difference is at least 3, as widest is the maximum.
    out.append(helpColumn - line.column.size(), ' ');
    for (char ch : line.help) {
      out += ch;
      if (ch == '\n') out.append(helpColumn, ' ');
    }
    out += '\n';
  }
  return out;
}

}  // namespace bridge::client
