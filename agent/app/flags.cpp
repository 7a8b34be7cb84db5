/*
 * Turns an argument list into values written straight into the caller's variables. Each add call
 * resets its target and registers a setter that keeps the raw pointer, so targets must outlive
 * parsing; parse then finds the setter by name and feeds it the text. Nothing is rolled back on an
 * error: flags read before the bad one keep their new values.
 */
#include "app/flags.h"

#include "common/strings.h"

namespace wendloft::app {
namespace {
// The comma expressions assign first and then return true, so "0" is a success too; an
// unrecognised text leaves the target untouched.
bool parseBool(const std::string& text, bool* out) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return *out = true, true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return *out = false, true;
  }
  return false;
}
}  // namespace

void FlagSet::addString(const std::string& name, std::string* target, std::string defaultValue,
                        std::string help) {
  *target = defaultValue;
  // The default was copied to the target above because it is moved from here.
  flags_[name] = Flag{Flag::Kind::kString, std::move(help), std::move(defaultValue),
                      [target](const std::string& v) { return *target = v, true; }};
}

void FlagSet::addBool(const std::string& name, bool* target, std::string help) {
  *target = false;
  flags_[name] = Flag{Flag::Kind::kBool, std::move(help), {},
                      [target](const std::string& v) { return parseBool(v, target); }};
}

void FlagSet::addList(const std::string& name, std::vector<std::string>* target, std::string help) {
  target->clear();
  // Entries are not split: "-workspace a -workspace b" gives two, "-workspace a,b" gives one.
  flags_[name] = Flag{Flag::Kind::kList, std::move(help), {},
                      [target](const std::string& v) { return target->push_back(v), true; }};
}

FlagSet::Result FlagSet::parse(const std::vector<std::string>& args) {
  Result result;
  std::size_t i = 0;
  const auto fail = [&](std::string message) {
    result.outcome = Outcome::kError;
    result.error = std::move(message);
    return result;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A plain word, an empty argument or a lone "-" ends the flags and stays in the remaining
    // arguments.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Refuses "---x", whose name would be "-x", and "-=v", which has no name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;
    std::string value;
    bool hasValue = false;
    // Only the first "=" splits, so "-token=a=b" has the value "a=b". "-addr=" is an explicit
    // empty value, which is why hasValue is tracked apart from the text.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        result.outcome = Outcome::kHelp;
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    // A boolean does not take the following argument: "-stdio false" turns stdio on and stops at
    // "false"; turning it off needs "-stdio=false".
    if (flag.kind == Flag::Kind::kBool) {
      if (!hasValue) value = "true";
      if (!flag.set(value)) {
        return fail("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      }
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken as it stands, even with a leading dash.
      value = args[i++];
    }
    flag.set(value);
  }
  result.remaining.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (flag.kind == Flag::Kind::kString) out += " string";
    if (flag.kind == Flag::Kind::kList) out += " value";
    out += "\n    \t" + flag.help;
    if (flag.kind == Flag::Kind::kString && !flag.defaultText.empty()) {
      out += " (default " + strings::quote(flag.defaultText) + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace wendloft::app
