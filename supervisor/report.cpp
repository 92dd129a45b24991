#include "supervisor/report.h"

#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "supervisor/crash_handler.h"
#include "supervisor/launcher.h"

namespace cr {
namespace {

bool RegularFileSize(const std::string& path, uint64_t* size) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

}  // namespace

std::vector<ReportFile> ListReportFiles(const std::string& folder) {
  std::vector<ReportFile> files;
  if (folder.empty()) return files;
  const struct {
    const char* name;
    const char* description;
    const char* type;
  } offered[] = {
      {kSupervisorLogName, "log file", "Text Document"},
      {kFirstDumpName, "crash dump file", "DMP File"},
  };
  for (const auto& o : offered) {
    ReportFile f;
    f.name = o.name;
    f.description = o.description;
    f.type = o.type;
    f.path = folder + "/" + o.name;
    if (RegularFileSize(f.path, &f.size)) files.push_back(std::move(f));
  }
  return files;
}

bool DumpShowsMemoryProblem(const std::string& folder) {
  if (folder.empty()) return false;
  std::ifstream in(folder + "/" + kFirstDumpName, std::ios::binary);
  if (!in) return false;
  // The markers sit in the dump's head, before registers and maps.
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  return DumpMarksMemoryProblem(head);
}

std::string ReportArchivePath(const std::string& folder, const std::string& executableName) {
  std::string base = executableName;
  const size_t slash = base.rfind('/');
  if (slash != std::string::npos) base.erase(0, slash + 1);
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.erase(dot);
  if (base.empty()) base = "cardrecovery";
  return folder + "/" + base + ".zip";
}

std::string MailBody(const std::string& description, bool* cut) {
  const size_t limit = kMaxArgumentBytes - 1;
  if (cut != nullptr) *cut = description.size() > limit;
  if (description.size() <= limit) return description;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(description[end]) & 0xC0) == 0x80) --end;
  return description.substr(0, end);
}

bool BuildReportArchive(const std::string& archivePath, const std::vector<ReportFile>& files,
                        const std::string& wholeDescription, std::string* error) {
  int code = 0;
  zip_t* archive = zip_open(archivePath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) {
    if (error != nullptr) {
      zip_error_t ze;
      zip_error_init_with_code(&ze, code);
      *error = zip_error_strerror(&ze);
      zip_error_fini(&ze);
    }
    return false;
  }
  auto fail = [&](const char* what) {
    if (error != nullptr) *error = std::string(what) + ": " + zip_strerror(archive);
    zip_discard(archive);
    return false;
  };
  for (const ReportFile& f : files) {
    zip_source_t* source = zip_source_file(archive, f.path.c_str(), 0, -1);
    if (source == nullptr) return fail(f.name.c_str());
    if (zip_file_add(archive, f.name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(source);
      return fail(f.name.c_str());
    }
  }
  if (!wholeDescription.empty()) {
    // libzip reads the buffer when the archive is closed: it is copied.
    void* copy = std::malloc(wholeDescription.size());
    if (copy == nullptr) return fail("description.txt");
    std::memcpy(copy, wholeDescription.data(), wholeDescription.size());
    zip_source_t* source = zip_source_buffer(archive, copy, wholeDescription.size(), 1);
    if (source == nullptr) {
      std::free(copy);
      return fail("description.txt");
    }
    if (zip_file_add(archive, "description.txt", source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(source);
      return fail("description.txt");
    }
  }
  if (zip_close(archive) != 0) return fail("archive");
  return true;
}

std::vector<std::string> MailCommand(const std::string& subject, const std::string& body,
                                     const std::string& archivePath, const std::string& address) {
  std::vector<std::string> argv{"xdg-email", "--subject", subject, "--body", body};
  if (!archivePath.empty()) {
    argv.push_back("--attach");
    argv.push_back(archivePath);
  }
  argv.push_back(address);
  return argv;
}

std::string ReportHeadline(const std::string& productName) {
  return productName +
         " has encountered a problem and needs to close.  We are sorry for the inconvenience.";
}

std::string ReportSubject(const std::string& productName) {
  return "Error report for " + productName;
}

std::string ReportNotSentText(const std::string& archivePath, const std::string& address) {
  return "The error report was not sent.  Please send the file\r\n    '" + archivePath +
         "'\r\nto " + address + ".";
}

}  // namespace cr
