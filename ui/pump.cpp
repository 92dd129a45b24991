#include "ui/pump.h"

#include <QCoreApplication>
#include <QThread>

namespace cr::ui {

void PumpEvents() {
  QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // 20 ms between rounds: the dialogs repaint at most every 250 ms anyway,
  // and the GUI thread stays a small share of a scan's CPU time.
  QThread::msleep(20);
}

void RunGate::Pass() const {
  if (QCoreApplication::instance() != nullptr &&
      QThread::currentThread() == QCoreApplication::instance()->thread()) {
    return;
  }
  std::unique_lock lock(mutex_);
  if (holds_ == 0) return;
  ++waits_;
  open_.wait(lock, [this] { return holds_ == 0; });
}

RunGate::Hold::Hold(RunGate& gate) : gate_(gate) {
  std::lock_guard lock(gate_.mutex_);
  ++gate_.holds_;
}

RunGate::Hold::~Hold() {
  {
    std::lock_guard lock(gate_.mutex_);
    --gate_.holds_;
  }
  gate_.open_.notify_all();
}

int RunGate::Waits() const {
  std::lock_guard lock(mutex_);
  return waits_;
}

}  // namespace cr::ui
