#pragma once
// The crash report's contents, without any window: which files are offered,
// the archive that carries them, and the mail command that sends it.
#include <cstdint>
#include <string>
#include <vector>

namespace cr {

struct ReportFile {
  std::string name;         // bare file name in the state folder
  std::string description;  // "log file", "crash dump file"
  std::string type;         // "Text Document", "DMP File"
  std::string path;
  uint64_t size = 0;
};

// "orvlog.log" and "orvdump0.dmp" of the folder, those that exist, in that
// order. Later dumps of the same process are never offered. An empty folder
// name lists nothing.
std::vector<ReportFile> ListReportFiles(const std::string& folder);

// True when the first dump marks an uncaught out-of-memory condition.
bool DumpShowsMemoryProblem(const std::string& folder);

// The archive's path: the executable's file name with ".zip", in the folder.
std::string ReportArchivePath(const std::string& folder, const std::string& executableName);

// Longest text one argument of a started program may hold, its NUL included.
inline constexpr size_t kMaxArgumentBytes = 128 * 1024;

// The mail body as it will be passed: the description cut, at a character
// boundary, to fit one argument. `cut` tells whether anything was left out.
std::string MailBody(const std::string& description, bool* cut);

// Builds the archive (replacing an old one) with every file under its bare
// name, plus "description.txt" holding `wholeDescription` when it is not
// empty. False, with the reason in `error`, when it cannot be written.
bool BuildReportArchive(const std::string& archivePath, const std::vector<ReportFile>& files,
                        const std::string& wholeDescription, std::string* error);

// The argument list of the mail program:
// xdg-email --subject SUBJECT --body BODY [--attach ARCHIVE] ADDRESS
std::vector<std::string> MailCommand(const std::string& subject, const std::string& body,
                                     const std::string& archivePath, const std::string& address);

// The texts of the report dialog.
std::string ReportHeadline(const std::string& productName);
std::string ReportSubject(const std::string& productName);
std::string ReportNotSentText(const std::string& archivePath, const std::string& address);
inline constexpr const char* kReportNothingToSendText =
    "Please select a file to send, or enter  \r\na message describing the problem.";
inline constexpr const char* kMemoryProblemText =
    "has encountered a memory problem and needs to close.\nWe are sorry for the inconvenience.\n"
    "You can enlarge your virtual memory and try again.";

}  // namespace cr
