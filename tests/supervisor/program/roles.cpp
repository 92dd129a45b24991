// A window-free stand-in for the desktop program, for the supervisor's
// end-to-end tests: the same role dispatch, launcher, worker start, crash
// handler and report contents, with the boxes written to a file.
//
//   CR_TEST_PROMPTER=FILE    every box's text is appended to FILE.log
//   CR_TEST_WORKER_LINES=N   the worker logs N lines, 20 ms apart (default 20)
//   CR_TEST_WORKER_STAY=1    then it waits until it is told to end (SIGTERM)
//   CR_TEST_CRASH=KIND       then it crashes
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "supervisor/crash_handler.h"
#include "supervisor/launcher.h"
#include "supervisor/report.h"
#include "support/log.h"

namespace {

void Box(const std::string& text) {
  const char* file = std::getenv("CR_TEST_PROMPTER");
  if (file == nullptr || *file == '\0') return;
  std::ofstream out(std::string(file) + ".log", std::ios::app);
  out << text << "\n";
}

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

volatile sig_atomic_t g_quit = 0;
void OnTerm(int) { g_quit = 1; }

int RunWorker() {
  if (!cr::PrepareWorker(Box)) return 0;
  struct sigaction sa {};
  sa.sa_handler = OnTerm;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  cr::LogLevel2("worker started, pid %d", static_cast<int>(::getpid()));
  const int lines = EnvInt("CR_TEST_WORKER_LINES", 20);
  for (int i = 0; i < lines && !g_quit; ++i) {
    cr::LogLevel2("worker line %04d", i);
    ::usleep(20 * 1000);
  }
  cr::CrashIfAskedForTest();
  if (EnvInt("CR_TEST_WORKER_STAY", 0) != 0) {
    while (!g_quit) ::usleep(20 * 1000);
  }
  cr::LogLevel2("worker ends, pid %d", static_cast<int>(::getpid()));
  return 0;
}

int RunReport(const char* argv0) {
  const std::string folder = cr::GetStateFolder();
  std::ofstream(folder + "/report.started") << ::getpid() << "\n";
  if (cr::DumpShowsMemoryProblem(folder)) Box(std::string("Card Recovery ") + cr::kMemoryProblemText);
  const auto files = cr::ListReportFiles(folder);
  const std::string archive = cr::ReportArchivePath(folder, argv0);
  const std::string description = "test description";
  std::string error;
  if (!cr::BuildReportArchive(archive, files, "", &error)) {
    Box("archive failed: " + error);
    return 1;
  }
  const auto argv = cr::MailCommand(cr::ReportSubject("Card Recovery"), cr::MailBody(description, nullptr),
                                    archive, "support@cardrecovery.invalid");
  const pid_t pid = cr::StartProgram("xdg-email", argv, false);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    Box(cr::ReportNotSentText(archive, "support@cardrecovery.invalid"));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const cr::RoleRequest role = cr::ParseRole(argc, argv);
  switch (role.role) {
    case cr::ProgramRole::kLauncher: {
      cr::LauncherConfig config;
      config.argv0 = argv[0];
      if (!role.path.empty()) config.workerArgs = {"-run", role.path};
      config.warn = Box;
      config.probeDisks = [] { return std::vector<cr::DiskAccess>{}; };
      return cr::RunLauncher(config);
    }
    case cr::ProgramRole::kWorker:
      return RunWorker();
    case cr::ProgramRole::kReport:
      return RunReport(argv[0]);
    case cr::ProgramRole::kInvalid:
      break;
  }
  cr::LogLevel3("Invlidate command line param.");
  return 1;
}
