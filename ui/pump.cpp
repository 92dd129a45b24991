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

}  // namespace cr::ui
