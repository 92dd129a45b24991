#pragma once
// What the GUI thread does while a scan, a tree build or a save runs on its
// worker: serve the window events, then sleep a little (never spin).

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

}  // namespace cr::ui
