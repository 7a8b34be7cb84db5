// FlagSet: command-line flags in the style the agent has always accepted: one or two leading
// dashes, "-name value" or "-name=value", booleans set by "-name" alone, repeatable values,
// parsing stops at the first argument that is not a flag or after "--". Single-threaded.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace wendloft::app {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void addString(const std::string& name, std::string* target, std::string defaultValue, std::string help);
  void addBool(const std::string& name, bool* target, std::string help);
  // Each occurrence appends one entry; the text form joins them with ",".
  void addList(const std::string& name, std::vector<std::string>* target, std::string help);

  enum class Outcome { kOk, kHelp, kError };
  struct Result {
    Outcome outcome = Outcome::kOk;
    std::string error;                  // for kError, e.g. "flag provided but not defined: -x"
    std::vector<std::string> remaining;  // arguments after the flags
  };
  Result parse(const std::vector<std::string>& args);
  // "Usage of <program>:" and each flag with its help text, in name order.
  std::string usage() const;

 private:
  struct Flag {
    enum class Kind { kString, kBool, kList } kind;
    std::string help;
    std::string defaultText;
    std::function<bool(const std::string&)> set;  // false: the value is not acceptable
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
};

}  // namespace wendloft::app
