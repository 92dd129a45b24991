#pragma once
// What the GUI thread does while a scan, a tree build or a save runs on its
// worker: serve the window events, then sleep a little (never spin).

#include <condition_variable>
#include <mutex>

#include "workflow/pipeline/worker_pump.h"

namespace cr::ui {

void PumpEvents();
inline WorkerPump EventPump() { return [] { PumpEvents(); }; }

// A dialog whose worker can be asked to stop: closing the main window asks
// its Cancel question instead of ending the program under a running worker.
class ICancellableRun {
 public:
  virtual ~ICancellableRun() = default;
  // Asks the dialog's Cancel question; true when the user confirmed.
  virtual bool AskCancel() = 0;
};

// Holds a run's worker while its Cancel question is open, so that the answer
// decides what happens next (a save does not finish behind a "Yes"). The
// worker passes the gate in its callbacks; a call on the GUI thread (work that
// could not get a thread of its own) never waits.
class RunGate {
 public:
  // Worker side: returns once no question is open.
  void Pass() const;
  // While one lives, workers wait at the gate.
  class Hold {
   public:
    explicit Hold(RunGate& gate);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    RunGate& gate_;
  };
  // How many times a worker found the gate held (tests).
  int Waits() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable open_;
  int holds_ = 0;
  mutable int waits_ = 0;
};

}  // namespace cr::ui
