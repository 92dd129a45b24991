// cardrecovery: the desktop program. "cardrecovery" or "cardrecovery -run"
// starts it; "cardrecovery PATH" starts it with a disk image or block device
// opened as a disk.

#include <sys/stat.h>

#include <QApplication>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/log.h"
#include "ui/device_page.h"
#include "ui/language.h"
#include "ui/main_frame.h"
#include "ui/texts.h"

namespace {

bool IsImageOrBlockDevice(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

bool HasDisplay() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const char* image = nullptr;
  if (argc > 2 || (argc == 2 && std::string(argv[1]) != "-run" && !IsImageOrBlockDevice(argv[1]))) {
    cr::LogLevel4("Invlidate command line param.");
    std::fprintf(stderr, "cardrecovery: Invlidate command line param.\n");
    return 1;
  }
  if (argc == 2 && std::string(argv[1]) != "-run") image = argv[1];
  if (!HasDisplay()) {
    std::fprintf(stderr, "cardrecovery: no display (set DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM)\n");
    return 1;
  }

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Card Recovery"));
  QApplication::setOrganizationName(QStringLiteral("Velmora"));
  QApplication::setWindowIcon(cr::ui::ApplicationIcon());

  // The stored language, else the system's; a language without a
  // translation keeps English.
  const int stored = cr::ui::StoredLanguageSelector();
  if (!cr::ui::ApplyLanguage(stored >= 0 ? stored : cr::ui::SystemLanguageSelector())) cr::ui::ApplyLanguage(9);

  cr::ui::CCardMainFrame frame;
  frame.show();
  if (image != nullptr) frame.DevicePage()->OpenImage(QString::fromLocal8Bit(image));
  return app.exec();
}
