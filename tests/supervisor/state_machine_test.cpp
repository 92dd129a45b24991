/*
 * Tests the launcher's decision logic without real processes: SupervisorStateMachine is driven
 * through a scripted ISupervisorWaits that hands out one event per wait, and a table checks each
 * child's outcome and the pending-restart flag. Each row uses one machine for all its children,
 * with a fresh ScriptedWaits for each child, so restart state carries from one child to the next.
 * ParseRole and NeedsRightsWarning are checked with tables of command lines and disk open results.
 */
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "supervisor/launcher.h"

namespace cr {
namespace {

using E = SupervisorEvent;
using O = ChildOutcome;

class ScriptedWaits : public ISupervisorWaits {
 public:
  explicit ScriptedWaits(std::deque<E> events) : events_(std::move(events)) {}
  SupervisorEvent Wait(int timeoutMs) override {
    // Every wait must use the machine's own timeout constant.
    EXPECT_EQ(timeoutMs, SupervisorStateMachine::kWaitMs);
    ++waits;
    // When the script runs out, the test fails and kChildExited is returned so the watch loop can
    // finish.
    if (events_.empty()) {
      ADD_FAILURE() << "the loop waited past the script";
      return E::kChildExited;
    }
    const E e = events_.front();
    events_.pop_front();
    return e;
  }
  void SaveLog() override { ++saves; }
  int waits = 0;
  int saves = 0;

 private:
  std::deque<E> events_;
};

// One row: the events each successive working instance sees, the outcome of
// each, and the pending-restart flag at the end.
struct Row {
  const char* name;
  std::vector<std::deque<E>> children;
  std::vector<O> outcomes;
  bool pendingAfter;
};

TEST(SupervisorStateMachine, DecisionTable) {
  // A restart sets a pending flag that forgives one kCrash, but only if it is seen on the first
  // wait of the next child; forgiving clears the flag. A timeout first, a kChildKilled or a normal
  // end leaves the flag set, as the pendingAfter column shows.
  const Row rows[] = {
      {"normal end", {{E::kTimeout, E::kTimeout, E::kChildExited}}, {O::kEnded}, false},
      {"crash", {{E::kTimeout, E::kCrash}}, {O::kReport}, false},
      {"killed by a crash signal", {{E::kChildKilled}}, {O::kReport}, false},
      {"stop request", {{E::kTimeout, E::kStop}}, {O::kStopped}, false},
      {"restart then normal end", {{E::kRestart}, {E::kTimeout, E::kChildExited}}, {O::kRestart, O::kEnded}, true},
      {"crash on the first wait after a restart is forgiven",
       {{E::kRestart}, {E::kCrash, E::kChildExited}}, {O::kRestart, O::kEnded}, false},
      {"only once", {{E::kRestart}, {E::kCrash, E::kCrash}}, {O::kRestart, O::kReport}, false},
      {"not after the first wait",
       {{E::kRestart}, {E::kTimeout, E::kCrash}}, {O::kRestart, O::kReport}, true},
      {"a crash signal death is never forgiven", {{E::kRestart}, {E::kChildKilled}}, {O::kRestart, O::kReport}, true},
      {"two restarts", {{E::kRestart}, {E::kRestart}, {E::kCrash, E::kChildExited}},
       {O::kRestart, O::kRestart, O::kEnded}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SupervisorStateMachine machine;
    ASSERT_EQ(row.children.size(), row.outcomes.size());
    for (size_t i = 0; i < row.children.size(); ++i) {
      ScriptedWaits waits(row.children[i]);
      EXPECT_EQ(machine.WatchChild(waits), row.outcomes[i]) << "child " << i;
      // Every wait, whatever it ended with, is followed by a save.
      EXPECT_EQ(waits.saves, waits.waits);
      // The wait count equals the script length, so the machine stops on the event that decides
      // the outcome and consumes nothing after it.
      EXPECT_EQ(waits.waits, static_cast<int>(row.children[i].size()));
    }
    EXPECT_EQ(machine.RestartPending(), row.pendingAfter);
  }
}

TEST(Roles, CommandLines) {
  char prog[] = "cardrecovery";
  char run[] = "-run";
  char report[] = "-report";
  char image[] = "/proc/self/exe";  // an existing regular file
  char missing[] = "/nonexistent/card.img";
  char folder[] = "/tmp";
  char other[] = "--help";
  struct Case {
    std::vector<char*> argv;
    ProgramRole role;
    std::string path;
  };
  // A bare path starts the launcher whether or not the path exists. -run takes at most one path,
  // which need not exist, and -report takes none. Any other word or extra argument makes the line
  // invalid.
  const Case cases[] = {
      {{prog}, ProgramRole::kLauncher, ""},
      {{prog, run}, ProgramRole::kWorker, ""},
      {{prog, run, image}, ProgramRole::kWorker, image},
      {{prog, report}, ProgramRole::kReport, ""},
      {{prog, image}, ProgramRole::kLauncher, image},
      // A path that cannot be opened still starts the window, which says why.
      {{prog, missing}, ProgramRole::kLauncher, missing},
      {{prog, folder}, ProgramRole::kLauncher, folder},
      {{prog, other}, ProgramRole::kInvalid, ""},
      {{prog, report, image}, ProgramRole::kInvalid, ""},
      {{prog, run, missing}, ProgramRole::kWorker, missing},
      {{prog, run, other}, ProgramRole::kInvalid, ""},
  };
  for (const Case& c : cases) {
    // A copy is made because ParseRole takes a non-const char** and the case table is const.
    std::vector<char*> argv = c.argv;
    const RoleRequest r = ParseRole(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(r.role, c.role) << argv.back();
    EXPECT_EQ(r.path, c.path) << argv.back();
  }
}

TEST(Rights, WarnOnlyWhenNotRootAndADiskRefusesPermission) {
  const std::vector<DiskAccess> none;
  const std::vector<DiskAccess> allOpen{{"/dev/sda", 0}, {"/dev/sdb", 0}};
  const std::vector<DiskAccess> refused{{"/dev/sda", 0}, {"/dev/sdb", EACCES}};
  const std::vector<DiskAccess> gone{{"/dev/sda", ENOENT}, {"/dev/sdb", EBUSY}};
  const std::vector<DiskAccess> denied{{"/dev/mmcblk0", EPERM}};
  struct Case {
    uid_t uid;
    const std::vector<DiskAccess>* disks;
    bool warn;
  };
  // Only a non-root uid with a disk refused by EACCES or EPERM gets a warning; a missing or busy
  // disk does not warn, and uid 0 is not warned even with a refused disk.
  const Case cases[] = {
      {0, &refused, false}, {1000, &none, false},  {1000, &allOpen, false},
      {1000, &refused, true}, {1000, &gone, false}, {1000, &denied, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NeedsRightsWarning(c.uid, *c.disks), c.warn)
        << "uid " << c.uid << ", " << c.disks->size() << " disks";
  }
}

}  // namespace
}  // namespace cr
