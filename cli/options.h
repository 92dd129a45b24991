#pragma once
// The options of a command: one table per command, one row per option. The
// parser, the option lines of the command's help and the test that checks
// them together are all made from the table, so they cannot disagree.
//
// Adding an option is adding one row to its command's table (and the field
// its setter fills): the tables are ScanOptions, LsOptions and RecoverOptions
// in recovery_commands.cpp, CatOptionTable in cat.cpp, the rows every
// recovery command takes (RecoveryOptionRows, recovery.cpp), the search
// filters (SearchFilterRows, search_filters.cpp), and the tables of devices.cpp
// and partitions.cpp. A row names the option, its short name if any, the
// placeholder of its value (none: a flag), its help line and its setter:
//
//   {.name = "--map", .value = "FILE", .help = "write the map of the read sectors to FILE",
//    .set = [](RecoveryOptions& o, const std::string& v, std::string* error) {
//      if (v.empty()) return Refuse(error, "--map needs a file name");
//      o.map = v;
//      return true;
//    }},
//
// A value is the next word ("--out DIR", whatever that word is) or follows an
// equals sign ("--out=DIR"); a flag given a value is refused.

#include <functional>
#include <string>
#include <vector>

namespace cr::cli {

// What went wrong with a command line (kNone: nothing).
enum class ArgFault {
  kNone,
  kUnknownOption,    // no row has this name
  kMissingValue,     // the option's value is not there
  kUnexpectedValue,  // a flag given "=value"
  kBadValue,         // the row's setter refused the value
  kUnexpectedWord,   // a word that is no option and that the command does not take
  kIncomplete,       // the options do not go together, or a word is missing
};

struct ArgError {
  ArgFault fault = ArgFault::kNone;
  std::string word;     // the word as typed (empty for kIncomplete)
  std::string message;  // the usage line, without "cardrecovery-cli COMMAND: "
  explicit operator bool() const { return fault != ArgFault::kNone; }
};

// Sets `error` and returns false: the setters' way to refuse a value.
inline bool Refuse(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

// One option of a command that fills a `Target`.
template <class Target>
struct CliOption {
  const char* name = "";        // "--out"
  char short_name = 0;          // 'h' for -h; 0: none
  const char* value = nullptr;  // the value's placeholder in the help ("DIR"); null: a flag
  const char* help = "";        // the help text; "\n" starts a further line
  std::function<bool(Target&, const std::string& value, std::string* error)> set = nullptr;
  const char* missing =
      nullptr;  // the usage line when the value is missing; null: "NAME needs a value"
  const char* heading = nullptr;  // a line the help shows before this row (a group of options)
  bool ends_parsing = false;      // the words after it are not read (--help)
};

// A row without its setter: what the help and the tests see of any table.
struct OptionView {
  std::string name;
  char short_name = 0;
  const char* value = nullptr;
  const char* help = "";
  const char* heading = nullptr;
};

// A command's table, whatever it fills.
class OptionTable {
 public:
  virtual ~OptionTable() = default;
  virtual std::vector<OptionView> Views() const = 0;
  // Parses `words` (the command's arguments, without its name) into a fresh
  // target: the first fault, or none.
  virtual ArgError Check(const std::vector<std::string>& words) const = 0;
};

// The option lines of a command's help: "      --out DIR      help", the
// help's further lines below it at column 21.
std::string OptionHelp(const std::vector<OptionView>& rows);

// The rows of `inner` lifted to a target that holds an Inner as `member`.
template <class Outer, class Inner>
std::vector<CliOption<Outer>> Lift(const std::vector<CliOption<Inner>>& inner,
                                   Inner Outer::*member) {
  std::vector<CliOption<Outer>> out;
  for (const CliOption<Inner>& row : inner) {
    out.push_back({row.name, row.short_name, row.value, row.help,
                   [set = row.set, member](Outer& o, const std::string& v, std::string* e) {
                     return set(o.*member, v, e);
                   },
                   row.missing, row.heading, row.ends_parsing});
  }
  return out;
}

template <class Target>
class CommandOptions : public OptionTable {
 public:
  std::vector<CliOption<Target>> rows;
  // A word that is no option (SOURCE, PATH): false with a message refuses
  // it. Null: the command takes no such word.
  std::function<bool(Target&, const std::string& word, std::string* error)> positional;
  // After the last word: the checks of the options together.
  std::function<bool(Target&, std::string* error)> finish;
  // Whether a word such as "-x" is an option; otherwise it is a positional
  // word, as "-" alone always is.
  bool dash_words_are_options = false;

  ArgError Parse(const std::vector<std::string>& words, Target& target) const {
    for (size_t i = 0; i < words.size(); ++i) {
      const std::string& word = words[i];
      const CliOption<Target>* row = Find(word);
      std::string value;
      bool has_value = false;
      if (row == nullptr && word.rfind("--", 0) == 0) {
        const size_t eq = word.find('=');
        if (eq != std::string::npos) {
          row = Find(word.substr(0, eq));
          value = word.substr(eq + 1);
          has_value = true;
        }
        if (row == nullptr)
          return {ArgFault::kUnknownOption, word, "unknown option " + word.substr(0, eq)};
      }
      if (row == nullptr) {
        if (dash_words_are_options && word.size() > 1 && word[0] == '-') {
          return {ArgFault::kUnknownOption, word, "unknown option " + word};
        }
        std::string error;
        if (!positional) return {ArgFault::kUnexpectedWord, word, "unexpected argument " + word};
        if (!positional(target, word, &error)) return {ArgFault::kUnexpectedWord, word, error};
        continue;
      }
      if (row->value == nullptr && has_value) {
        return {ArgFault::kUnexpectedValue, word, std::string(row->name) + " takes no value"};
      }
      if (row->value != nullptr && !has_value) {
        if (i + 1 >= words.size()) {
          return {
              ArgFault::kMissingValue, word,
              row->missing != nullptr ? row->missing : std::string(row->name) + " needs a value"};
        }
        value = words[++i];
      }
      std::string error;
      if (!row->set(target, value, &error)) return {ArgFault::kBadValue, word, error};
      if (row->ends_parsing) return {};
    }
    std::string error;
    if (finish && !finish(target, &error)) return {ArgFault::kIncomplete, "", error};
    return {};
  }

  ArgError Parse(int argc, char** argv, Target& target) const {
    return Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), target);
  }

  std::vector<OptionView> Views() const override {
    std::vector<OptionView> out;
    for (const auto& r : rows) out.push_back({r.name, r.short_name, r.value, r.help, r.heading});
    return out;
  }

  ArgError Check(const std::vector<std::string>& words) const override {
    Target target{};
    return Parse(words, target);
  }

 private:
  const CliOption<Target>* Find(const std::string& word) const {
    for (const auto& r : rows) {
      if (word == r.name ||
          (r.short_name != 0 && word.size() == 2 && word[0] == '-' && word[1] == r.short_name)) {
        return &r;
      }
    }
    return nullptr;
  }
};

}  // namespace cr::cli
