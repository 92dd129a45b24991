// cardrecovery: the desktop program, in one of three roles.
//   cardrecovery [PATH]      the launcher: supervises the working instance,
//                            keeps its log and reports its crash; PATH (a disk
//                            image or block device) is opened as a disk
//   cardrecovery -run [PATH] the working instance: the main window
//   cardrecovery -report     the crash report of the last run
// and, without a window or display, --version and --help.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "supervisor/crash_handler.h"
#include "supervisor/launcher.h"
#include "support/log.h"
#include "support/version.h"
#include "ui/device_page.h"
#include "ui/file_prompter.h"
#include "ui/language.h"
#include "ui/main_frame.h"
#include "ui/prompter.h"
#include "ui/report_dialog.h"
#include "ui/texts.h"

namespace {

bool HasDisplay() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

void SetUpApplication() {
  QApplication::setApplicationName(QStringLiteral("Card Recovery"));
  QApplication::setOrganizationName(QStringLiteral("Velmora"));
  // The menu entry's name: Wayland desktops find the window's icon and name
  // through it.
  QApplication::setDesktopFileName(QStringLiteral("com.velmora.cardrecovery"));
  QApplication::setWindowIcon(cr::ui::ApplicationIcon());
  cr::ui::InstallFilePrompterFromEnvironment();
}

// The launcher's boxes: an application made for the box alone, gone before
// the launcher forks.
void LauncherBox(char* argv0, const std::string& text) {
  int argc = 1;
  char* argv[] = {argv0, nullptr};
  QApplication app(argc, argv);
  SetUpApplication();
  cr::ui::Ask(nullptr, QString::fromStdString(text), cr::ui::PromptIcon::kWarning);
}

// SIGTERM and SIGINT (the launcher passes them on) close the main window as
// its close box would: through its questions, never with a worker running.
int g_closePipe[2] = {-1, -1};

void OnCloseSignal(int) {
  const char byte = 1;
  (void)!::write(g_closePipe[1], &byte, 1);
}

void CloseOnSignals(cr::ui::CCardMainFrame* frame) {
  if (::pipe2(g_closePipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(g_closePipe[0], QSocketNotifier::Read, frame);
  QObject::connect(notifier, &QSocketNotifier::activated, frame, [frame] {
    char buf[16];
    while (::read(g_closePipe[0], buf, sizeof buf) > 0) {
    }
    cr::LogLevel2("asked to close");
    frame->close();
  });
  struct sigaction sa {};
  sa.sa_handler = OnCloseSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

int RunWorker(int argc, char** argv, const std::string& image) {
  QApplication app(argc, argv);
  SetUpApplication();
  if (!cr::PrepareWorker([](const std::string& text) {
        cr::ui::Ask(nullptr, QString::fromStdString(text), cr::ui::PromptIcon::kWarning);
      })) {
    return 0;
  }
  cr::LogLevel2("Card Recovery started, process %d", static_cast<int>(::getpid()));

  // The stored language, else the system's; a language without a
  // translation keeps English.
  const int stored = cr::ui::StoredLanguageSelector();
  if (!cr::ui::ApplyLanguage(stored >= 0 ? stored : cr::ui::SystemLanguageSelector())) cr::ui::ApplyLanguage(9);

  cr::ui::CCardMainFrame frame;
  frame.show();
  CloseOnSignals(&frame);
  if (!image.empty()) {
    const bool opened = frame.DevicePage()->OpenImage(QString::fromLocal8Bit(image.c_str()));
    cr::LogLevel2("disk image %s: %s", opened ? "opened" : "not opened", image.c_str());
  }
  cr::LogLevel2("main window shown");
  QTimer::singleShot(0, [] { cr::CrashIfAskedForTest(); });
  const int code = app.exec();
  cr::LogLevel2("Card Recovery ends");
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("cardrecovery %s\n", cr::ProgramVersion());
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(
        "usage: cardrecovery [IMAGE-OR-DEVICE]\n"
        "  Card Recovery, the desktop program: finds deleted and lost files on memory cards,\n"
        "  USB sticks, disks and disk images, and saves them to another drive.\n"
        "  IMAGE-OR-DEVICE (a disk image file or a block device) is opened as a disk.\n"
        "  --help      show this text\n"
        "  --version   show the version\n"
        "The command line for scripts is cardrecovery-cli.\n",
        stdout);
    return 0;
  }
  const cr::RoleRequest role = cr::ParseRole(argc, argv);
  if (role.role == cr::ProgramRole::kInvalid) {
    cr::LogLevel4("Invlidate command line param.");
    std::fprintf(stderr, "cardrecovery: Invalid command line parameter.\n");
    return 1;
  }
  if (!HasDisplay()) {
    std::fprintf(stderr, "cardrecovery: no display (set DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM)\n");
    return 1;
  }
  switch (role.role) {
    case cr::ProgramRole::kLauncher: {
      cr::LauncherConfig config;
      config.argv0 = argv[0];
      if (!role.path.empty()) config.workerArgs = {"-run", role.path};
      config.warn = [argv0 = argv[0]](const std::string& text) { LauncherBox(argv0, text); };
      return cr::RunLauncher(config);
    }
    case cr::ProgramRole::kWorker:
      return RunWorker(argc, argv, role.path);
    case cr::ProgramRole::kReport: {
      QApplication app(argc, argv);
      SetUpApplication();
      return cr::ui::RunReportRole(argv[0]);
    }
    case cr::ProgramRole::kInvalid:
      break;
  }
  return 1;
}
