#include "ui/pump.h"

#include <QCoreApplication>
#include <QThread>

namespace cr::ui {

void PumpEvents() {
  QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  QThread::msleep(10);
}

}  // namespace cr::ui
