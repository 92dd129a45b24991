// The commands' option tables against the parser, the program's help and the
// program itself: every option of every command is taken by the parser,
// shown in the help with its value, and refused without its value with the
// usage exit code.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/command.h"
#include "tests/common/cli_run.h"

namespace cr::test {
namespace {

using cli::ArgFault;
using cli::CliCommand;
using cli::Commands;
using cli::OptionView;

std::vector<const CliCommand*> CommandsWithTables() {
  std::vector<const CliCommand*> out;
  for (const CliCommand& c : Commands()) {
    if (c.options != nullptr) out.push_back(&c);
  }
  return out;
}

// The words that name an option on a command line.
std::vector<std::string> Spellings(const OptionView& row) {
  std::vector<std::string> out{row.name};
  if (row.short_name != 0) out.push_back(std::string("-") + row.short_name);
  return out;
}

// Faults that mean the parser did not take the option as its table says.
bool RefusedTheOption(ArgFault fault) {
  return fault == ArgFault::kUnknownOption || fault == ArgFault::kMissingValue ||
         fault == ArgFault::kUnexpectedValue;
}

TEST(CliOptionTables, EveryCommandThatTakesOptionsHasATable) {
  std::set<std::string> named;
  for (const CliCommand* c : CommandsWithTables()) named.insert(c->name);
  for (const char* name : {"cat", "devices", "ls", "partitions", "recover", "scan"}) {
    EXPECT_TRUE(named.count(name)) << name;
  }
}

TEST(CliOptionTables, NamesAreDistinctLongOptions) {
  for (const CliCommand* c : CommandsWithTables()) {
    SCOPED_TRACE(c->name);
    std::set<std::string> seen;
    for (const OptionView& row : c->options().Views()) {
      EXPECT_EQ(row.name.rfind("--", 0), 0u) << row.name;
      EXPECT_EQ(row.name.find('='), std::string::npos) << row.name;
      for (const std::string& word : Spellings(row)) {
        // A second row of one name could never be reached.
        EXPECT_TRUE(seen.insert(word).second) << word << " is in the table twice";
      }
    }
  }
}

TEST(CliOptionTables, TheParserTakesEveryOptionAndRefusesAMissingValue) {
  for (const CliCommand* c : CommandsWithTables()) {
    const cli::OptionTable& table = c->options();
    EXPECT_EQ(table.Check({"--no-such-option"}).fault, ArgFault::kUnknownOption) << c->name;
    for (const OptionView& row : table.Views()) {
      for (const std::string& word : Spellings(row)) {
        SCOPED_TRACE(std::string(c->name) + " " + word);
        if (row.value == nullptr) {
          EXPECT_FALSE(RefusedTheOption(table.Check({word}).fault));
        } else {
          // A value that the setter may find bad, but the option is taken.
          EXPECT_FALSE(RefusedTheOption(table.Check({word, "1"}).fault));
          const cli::ArgError missing = table.Check({word});
          EXPECT_EQ(missing.fault, ArgFault::kMissingValue);
          EXPECT_NE(missing.message.find(row.name), std::string::npos) << missing.message;
        }
      }
      // The "--name=value" form: a value for a value option, none for a flag.
      SCOPED_TRACE(std::string(c->name) + " " + row.name + "=1");
      const ArgFault with_equals = table.Check({row.name + "=1"}).fault;
      if (row.value == nullptr) {
        EXPECT_EQ(with_equals, ArgFault::kUnexpectedValue);
      } else {
        EXPECT_FALSE(RefusedTheOption(with_equals));
      }
    }
  }
}

// The program's --help, one block per command: its line "  NAME ..." and the
// lines below it up to the next command's.
std::map<std::string, std::string> HelpBlocks() {
  const CommandResult r = RunCliStdout("--help");
  EXPECT_EQ(r.exit_code, 0);
  std::map<std::string, std::string> blocks;
  std::string current;
  size_t start = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    const std::string line = r.out.substr(start, end - start);
    start = end + 1;
    if (line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' ') {
      current = line.substr(2, line.find(' ', 2) - 2);
    } else if (line.empty() || line[0] != ' ') {
      current.clear();
    }
    if (!current.empty()) blocks[current] += line + "\n";
  }
  return blocks;
}

TEST(CliOptionTables, TheHelpShowsEveryOptionWithItsValue) {
  const auto blocks = HelpBlocks();
  for (const CliCommand* c : CommandsWithTables()) {
    SCOPED_TRACE(c->name);
    ASSERT_TRUE(blocks.count(c->name)) << "no help for " << c->name;
    const std::string& block = blocks.at(c->name);
    for (const OptionView& row : c->options().Views()) {
      // The name as a word of an option line, its value after it.
      std::string shown = row.name;
      if (row.value != nullptr) (shown += ' ') += row.value;
      const bool found = block.find("      " + shown + " ") != std::string::npos ||
                         block.find(", " + shown + " ") != std::string::npos;
      EXPECT_TRUE(found) << shown << " is not in\n" << block;
      if (row.short_name != 0) {
        EXPECT_NE(block.find(std::string("      -") + row.short_name + ", " + row.name),
                  std::string::npos)
            << block;
      }
    }
  }
}

TEST(CliOptionTables, TheProgramRefusesAMissingValueAsAUsageError) {
  for (const CliCommand* c : CommandsWithTables()) {
    for (const OptionView& row : c->options().Views()) {
      if (row.value == nullptr) continue;
      SCOPED_TRACE(std::string(c->name) + " " + row.name);
      // The option last, without its value: refused before any SOURCE is read.
      const CommandResult r = RunCli(std::string(c->name) + " " + row.name);
      EXPECT_EQ(r.exit_code, 2) << r.out;
      EXPECT_EQ(r.out.rfind(std::string("cardrecovery-cli ") + c->name + ": ", 0), 0u) << r.out;
      EXPECT_NE(r.out.find(row.name), std::string::npos) << r.out;
    }
  }
}

TEST(CliOptionTables, UsageErrorsSayWhatIsWrong) {
  struct Case {
    const char* args;
    const char* says;
  };
  const Case cases[] = {
      {"scan card.img --json=1", "cardrecovery-cli scan: --json takes no value"},
      {"scan card.img --bogus=3", "cardrecovery-cli scan: unknown option --bogus"},
      {"scan card.img --out x", "cardrecovery-cli scan: unknown option --out"},
      {"scan a.img b.img", "cardrecovery-cli scan: more than one SOURCE: b.img"},
      {"scan --json", "cardrecovery-cli scan: SOURCE is missing"},
      {"scan card.img --raw-only --no-raw",
       "cardrecovery-cli scan: --raw-only and --no-raw exclude each other"},
      {"scan card.img --mode=",
       "cardrecovery-cli scan: unknown mode  (card, complete, deleted or lost)"},
      {"scan card.img --partition 1,x", "cardrecovery-cli scan: bad partition number x"},
      {"scan card.img --disk d0.img", "cardrecovery-cli scan: --disk is for a dynamic-disk volume"},
      {"ls card.img --name a --name b", "cardrecovery-cli ls: --name is given twice"},
      {"ls card.img --case-sensitive=yes", "cardrecovery-cli ls: --case-sensitive takes no value"},
      {"ls card.img --date modified", "cardrecovery-cli ls: --date needs one of"},
      {"recover card.img", "cardrecovery-cli recover: --out DIR is missing"},
      {"recover card.img --out=", "cardrecovery-cli recover: --out needs a folder"},
      {"cat", "cardrecovery-cli cat: SOURCE and PATH are missing"},
      {"cat card.img", "cardrecovery-cli cat: PATH is missing"},
      {"cat card.img a b", "cardrecovery-cli cat: more than one PATH: b"},
      {"cat card.img a --nth 0", "cardrecovery-cli cat: --nth needs a number from 1"},
      {"cat card.img a --out=", "cardrecovery-cli cat: --out needs a file name"},
      {"cat card.img a --json", "cardrecovery-cli cat: unknown option --json"},
      {"devices --bogus", "cardrecovery-cli devices: unexpected argument '--bogus'"},
      {"devices extra", "cardrecovery-cli devices: unexpected argument 'extra'"},
      {"devices --json=1", "cardrecovery-cli devices: unexpected argument '--json=1'"},
      {"partitions -x", "cardrecovery-cli partitions: unknown option '-x'"},
      {"partitions --json=1", "cardrecovery-cli partitions: unknown option '--json=1'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const CommandResult r = RunCli(c.args);
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace cr::test
