/*
 * Gathers what a crash report carries: the log and first dump found in the state folder, a check
 * of the dump's head for an out-of-memory mark, a zip of the chosen files plus the user's
 * description, the mail program's arguments and the dialog's texts. ListReportFiles feeds
 * BuildReportArchive, whose path comes from ReportArchivePath and goes on to MailCommand. The body
 * passed to MailCommand is meant to pass through MailBody first, so that it fits one argument. The
 * archive is built wholly in memory, and a failed write removes the file, so no half-written zip
 * stays behind.
 */
#include "supervisor/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/output_file.h"
#include "platform/read_only_file.h"
#include "supervisor/crash_handler.h"
#include "supervisor/launcher.h"

namespace cr {
namespace {

// lstat, not stat: a link at the file's name is not a regular file here, so it is never offered or
// sized.
bool RegularFileSize(const std::string& path, uint64_t* size) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

}  // namespace

std::vector<ReportFile> ListReportFiles(const std::string& folder) {
  std::vector<ReportFile> files;
  // With an empty folder the paths would become "/orvlog.log" at the root, so nothing is listed.
  if (folder.empty()) return files;
  const struct {
    const char* name;
    const char* description;
    const char* type;
  } offered[] = {
      {kSupervisorLogName, "log file", "Text Document"},
      {kFirstDumpName, "crash dump file", "DMP File"},
  };
  // The table's order is the order offered; a missing or non-regular file is skipped, so the
  // result holds zero, one or two entries.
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
  // A missing or unreadable dump counts as no memory problem.
  if (!in) return false;
  // The markers sit in the dump's head, before registers and maps.
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A dump shorter than 4096 bytes makes gcount smaller, so the head is trimmed to what was read
  // and no trailing zeros reach the check.
  head.resize(static_cast<size_t>(in.gcount()));
  return DumpMarksMemoryProblem(head);
}

// Example: "/opt/tool/app.bin" loses its folder, then its last extension, giving folder +
// "/app.zip".
std::string ReportArchivePath(const std::string& folder, const std::string& executableName) {
  std::string base = executableName;
  const size_t slash = base.rfind('/');
  if (slash != std::string::npos) base.erase(0, slash + 1);
  const size_t dot = base.rfind('.');
  // dot > 0 keeps a leading dot, so ".app" stays ".app" instead of becoming empty.
  if (dot != std::string::npos && dot > 0) base.erase(dot);
  // A name ending in a slash leaves nothing after the folder is stripped; the fixed name is used
  // then.
  if (base.empty()) base = "cardrecovery";
  return folder + "/" + base + ".zip";
}

std::string MailBody(const std::string& description, bool* cut) {
  // One byte is kept for the terminating NUL, so the body holds at most 131071 bytes.
  const size_t limit = kMaxArgumentBytes - 1;
  if (cut != nullptr) *cut = description.size() > limit;
  if (description.size() <= limit) return description;
  // description[end] is the first byte left out; while it is a UTF-8 continuation byte the cut
  // moves back to its lead byte. Example: a three-byte character at 131070..131072 gives end
  // 131070, so the whole character is dropped.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(description[end]) & 0xC0) == 0x80) --end;
  return description.substr(0, end);
}

namespace {

// A file of the state folder read whole, never through a link and never
// anything but a regular file (a planted link must not carry another file
// into the archive that is mailed).
bool ReadPrivateFile(const std::string& path, std::string* bytes) {
  // O_NOFOLLOW refuses a link at the name and O_NONBLOCK keeps the open from hanging on a FIFO;
  // fstat then rejects anything but a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  bytes->clear();
  char buffer[65536];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // An interrupted read is retried, any other error fails the read, and zero ends it, so an
    // empty file gives true with empty bytes.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    bytes->append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

// Adds `bytes` under `name`; libzip reads the copy when the archive closes.
bool AddBytes(zip_t* archive, const std::string& name, const std::string& bytes) {
  // At least one byte is allocated so an empty entry still has a non-null buffer.
  void* copy = std::malloc(bytes.empty() ? 1 : bytes.size());
  if (copy == nullptr) return false;
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  // The final 1 hands the buffer to libzip, which frees it with the source; until this succeeds
  // the copy is ours to free.
  zip_source_t* source = zip_source_buffer(archive, copy, bytes.size(), 1);
  if (source == nullptr) {
    std::free(copy);
    return false;
  }
  if (zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
    // A source not yet added is still ours; freeing it also frees the copied buffer.
    zip_source_free(source);
    return false;
  }
  return true;
}

}  // namespace

bool BuildReportArchive(const std::string& archivePath, const std::vector<ReportFile>& files,
                        const std::string& wholeDescription, std::string* error) {
  // The archive is made in memory and written as a private file of its own
  // (platform/output_file.h): never through a link at its name.
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* memory = zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (memory == nullptr) {
    if (error != nullptr) *error = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return false;
  }
  // The extra reference keeps the in-memory buffer alive after zip_close or zip_discard, so the
  // finished bytes can be read back; every path below releases it with zip_source_free.
  zip_source_keep(memory);
  zip_t* archive = zip_open_from_source(memory, ZIP_TRUNCATE, &ze);
  if (archive == nullptr) {
    if (error != nullptr) *error = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    zip_source_free(memory);
    return false;
  }
  zip_error_fini(&ze);
  // Once the archive is open, every failure reports libzip's message, discards the unfinished
  // archive and drops the kept reference.
  auto fail = [&](const std::string& what) {
    if (error != nullptr) *error = what + ": " + (archive != nullptr ? zip_strerror(archive) : "cannot be made");
    if (archive != nullptr) zip_discard(archive);
    zip_source_free(memory);
    return false;
  };
  for (const ReportFile& f : files) {
    std::string bytes;
    // A file that cannot be read this way fails the whole report rather than leaving it out.
    if (!ReadPrivateFile(f.path, &bytes)) {
      if (error != nullptr) *error = f.name + ": cannot be read";
      zip_discard(archive);
      zip_source_free(memory);
      return false;
    }
    if (!AddBytes(archive, f.name, bytes)) return fail(f.name);
  }
  if (!wholeDescription.empty() && !AddBytes(archive, "description.txt", wholeDescription)) {
    return fail("description.txt");
  }
  if (zip_close(archive) != 0) return fail("archive");
  // zip_close has already freed the handle; clearing it keeps fail from discarding it a second
  // time.
  archive = nullptr;

  std::string bytes;
  // libzip marks the source deleted when the closed archive had no entries; bytes then stays empty
  // and an empty file is written below.
  if (!zip_source_is_deleted(memory)) {
    zip_stat_t st;
    zip_stat_init(&st);
    bool ok = zip_source_stat(memory, &st) == 0 && zip_source_open(memory) == 0;
    if (ok) {
      bytes.resize(static_cast<size_t>(st.size));
      // The source is reopened after zip_close, so reading starts at offset 0 and must return
      // exactly st.size bytes.
      ok = zip_source_read(memory, bytes.data(), st.size) == static_cast<zip_int64_t>(st.size);
      zip_source_close(memory);
    }
    if (!ok) return fail("archive");
  }
  zip_source_free(memory);

  platform::OutputFileOptions options;
  options.single_link = true;
  const platform::OutputFile out = platform::OpenOutputFile(archivePath, options);
  if (!out.ok()) {
    if (error != nullptr) *error = archivePath + ": " + platform::OutputRefusalText(out);
    return false;
  }
  size_t done = 0;
  // write may take only part of the bytes; EINTR is retried, and zero or an error stops the loop
  // with done short.
  while (done < bytes.size()) {
    const ssize_t n = ::write(out.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool written = done == bytes.size() && ::close(out.fd) == 0;
  // A short write or a failed close removes the partial archive, so no truncated zip is left to
  // send.
  if (!written) {
    if (error != nullptr) *error = archivePath + ": " + platform::ErrorText(errno);
    ::unlink(archivePath.c_str());
    return false;
  }
  return true;
}

std::vector<std::string> MailCommand(const std::string& subject, const std::string& body,
                                     const std::string& archivePath, const std::string& address) {
  // --attach is added only when there is an archive path, and the address always goes last.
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
  // Line ends are "\r\n", as in the dialog's other texts.
  return "The error report was not sent.  Please send the file\r\n    '" + archivePath +
         "'\r\nto " + address + ".";
}

}  // namespace cr
