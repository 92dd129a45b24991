/*
 * Writes the recovery report as DFXML text built by hand, with every value passed through
 * XmlEscape. Begin writes the head, FileSaved adds one file object per saved file (its byte runs,
 * times, state and a SHA-256 read back from the saved file), and Finish writes the closing part
 * with the unreadable ranges. On a seekable file, Write puts each piece where the last closing
 * part began, writes a fresh closing part behind it and truncates, with body_end_ marking the end
 * of the body; on a stream, pieces are only appended. Open or OpenDescriptor must come first, and
 * Discard deletes a file Open created if Begin never ran.
 */
#include "workflow/save/dfxml_report.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>

#include "engine/device/unreadable_sectors.h"
#include "engine/model/file_properties.h"
#include "platform/output_file.h"
#include "platform/read_only_file.h"
#include "support/file_time.h"
#include "support/text.h"
#include "workflow/save/file_extents.h"

namespace cr {

namespace {

// A non-negative `at` writes with pwrite at at+done, leaving the file offset alone; -1 appends
// with write. Short writes loop and EINTR retries; a zero-byte write counts as failure, so the
// loop cannot spin.
bool WriteAll(int fd, const std::string& text, int64_t at) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = at >= 0 ? ::pwrite(fd, text.data() + done, text.size() - done, at + static_cast<int64_t>(done))
                        : ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string Iso(FileTime t) {
  const CalendarTime c = FileTimeToCalendar(t);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", c.year, c.month, c.day, c.hour, c.minute,
                c.second);
  return text;
}

// gmtime_r gives UTC without sharing static state; the Z suffix depends on it.
std::string NowIso() {
  const std::time_t now = std::time(nullptr);
  std::tm tm {};
  gmtime_r(&now, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Only the value is escaped; `name` goes in raw and must already be a valid XML name.
std::string Element(const char* indent, const char* name, const std::string& value) {
  return std::string(indent) + "<" + name + ">" + XmlEscape(value) + "</" + name + ">\n";
}

// SHA-256 of the file `name` in `folder_fd`, as it now is; its size too.
bool HashSavedFile(int folder_fd, const std::string& name, std::string* hex, uint64_t* size) {
  // Opened relative to the folder the writer used; O_NOFOLLOW makes a link in place of the file
  // fail, so no hash is reported for it.
  const int fd = ::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::vector<uint8_t> buffer(1 << 16);
  uint64_t total = 0;
  while (ok) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    total += static_cast<uint64_t>(n);
    ok = EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) == 1;
  }
  ::close(fd);
  // Each digest byte becomes two lower-case hex digits, high nibble first, so SHA-256 gives 64
  // characters.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return false;
  static const char kHex[] = "0123456789abcdef";
  hex->clear();
  for (unsigned int i = 0; i < length; ++i) {
    *hex += kHex[digest[i] >> 4];
    *hex += kHex[digest[i] & 15];
  }
  *size = total;
  return true;
}

// The order of the tests decides when several flags are set: carved beats lost, lost beats
// deleted; no flag gives live.
const char* StateName(uint8_t state) {
  if (state & kStateRaw) return "carved";
  if (state & kStateLost) return "lost";
  if (state & kStateDeleted) return "deleted";
  return "live";
}

}  // namespace

std::string XmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  static const char kReplacement[] = "\xEF\xBF\xBD";
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '\t': case '\n': case '\r': out += static_cast<char>(c); break;
        default:
          // XML 1.0 does not allow the other C0 controls, so they and DEL become U+FFFD.
          if (c < 0x20 || c == 0x7F) {
            out += kReplacement;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A well-formed UTF-8 sequence of 2 to 4 bytes, no overlong form, no
    // surrogate, nothing past U+10FFFF; anything else is one U+FFFD per byte.
    size_t len = 0;
    uint32_t cp = 0;
    // C0 and C1 only start overlong two-byte forms, and F5 and above would pass U+10FFFF, so those
    // lead bytes leave len at 0.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    // A sequence cut short by the end of the text fails here; its lead byte becomes U+FFFD, and
    // each following byte does too, since 80 to BF are never lead bytes.
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // E0 80 80 decodes to 0, below 0x800, so it is overlong and rejected; ED A0 80 decodes to
    // U+D800, a surrogate, and is rejected as well.
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)) ||
               (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      ok = false;
    }
    if (ok) {
      out.append(text, i, len);
      i += len;
    } else {
      out += kReplacement;
      ++i;
    }
  }
  return out;
}

// Discard runs first so an unbegun file that Open created is deleted; a descriptor from
// OpenDescriptor is never closed here.
CDfxmlReport::~CDfxmlReport() {
  Discard();
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
}

bool CDfxmlReport::Open(const std::string& path, std::string* error) {
  path_ = path;
  // A private file, never reached through a link, never a device or a pipe,
  // and never one of the files the source is read from: it is emptied only
  // after those checks.
  const platform::OutputFile file = platform::OpenOutputFile(path);
  if (!file.ok()) {
    if (error) *error = "cannot write the report " + path + ": " + platform::OutputRefusalText(file);
    return false;
  }
  fd_ = file.fd;
  owns_fd_ = true;
  // created_ lets Discard delete only a file this call made, never one that already existed.
  created_ = file.created;
  seekable_ = true;
  return true;
}

void CDfxmlReport::OpenDescriptor(int fd) {
  fd_ = fd;
  owns_fd_ = false;
  struct stat st {};
  // body_end_ starts at 0, so only a regular file whose position is 0 gets positioned writes;
  // anything else, including a file opened further in, is written as a stream.
  seekable_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::lseek(fd, 0, SEEK_CUR) == 0;
}

void CDfxmlReport::Discard() {
  // A begun report is kept even if unfinished, since it is already a whole document.
  if (begun_ || fd_ < 0) return;
  if (owns_fd_) {
    ::close(fd_);
    fd_ = -1;
    if (created_) ::unlink(path_.c_str());
  }
}

std::string CDfxmlReport::Tail() const {
  std::string tail;
  // The unreadable ranges only at the end: on a dying medium they are many,
  // and the closing part is written again after every file.
  const CUnreadableSectorMap* map = finished_ ? UnreadableSectorsOf(device_) : nullptr;
  const auto ranges = map != nullptr ? map->Ranges() : std::vector<SectorRange>{};
  if (!ranges.empty()) {
    tail += "  <error_runs>\n";
    for (const auto& r : ranges) {
      // Sector numbers are multiplied by kSectorSize to give byte offsets in the image.
      tail += "    <byte_run img_offset=\"" + std::to_string(r.first * kSectorSize) + "\" len=\"" +
              std::to_string(r.count * kSectorSize) + "\"/>\n";
    }
    tail += "  </error_runs>\n";
  }
  tail += "</dfxml>\n";
  return tail;
}

void CDfxmlReport::Write(const std::string& body) {
  // failed_ sticks: after one failed write nothing more is written, and Finish reports the
  // failure.
  if (fd_ < 0 || failed_) return;
  if (!seekable_) {
    failed_ = !WriteAll(fd_, body, -1);
    return;
  }
  // The body goes where the closing part was, and a fresh closing part
  // follows it: the file is a whole document between two files.
  const std::string tail = Tail();
  // With body_end_ 500, a 300-byte body and a 10-byte tail: the body lands at 500, the tail at
  // 800, the file is cut to 810 and body_end_ becomes 800. The truncation removes what is left of
  // a longer earlier tail.
  if (!WriteAll(fd_, body, static_cast<int64_t>(body_end_)) ||
      !WriteAll(fd_, tail, static_cast<int64_t>(body_end_ + body.size())) ||
      ::ftruncate(fd_, static_cast<off_t>(body_end_ + body.size() + tail.size())) != 0) {
    failed_ = true;
    return;
  }
  body_end_ += body.size();
}

void CDfxmlReport::Begin(const ReportCreator& creator, const ReportSource& source, IStorageDev* device) {
  device_ = device;
  // Set before writing, so Discard keeps the file from here on even if the head write fails.
  begun_ = true;
  std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  head += std::string("<dfxml xmlns=\"") + kDfxmlNamespace +
          "\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:cr=\"" + kReportNamespace + "\" version=\"1.2.0\">\n";
  head += "  <metadata>\n    <dc:type>Recovery report</dc:type>\n  </metadata>\n";
  head += "  <creator version=\"1.0\">\n";
  head += Element("    ", "program", creator.program);
  head += Element("    ", "version", creator.version);
  head += "    <execution_environment>\n";
  head += Element("      ", "command_line", creator.command_line);
  head += Element("      ", "start_time", NowIso());
  head += "    </execution_environment>\n";
  for (const auto& library : creator.libraries) {
    // Each entry is split at its first blank into name and version; an entry with no blank gets an
    // empty version.
    const auto blank = library.find(' ');
    head += "    <library name=\"" + XmlEscape(library.substr(0, blank)) + "\" version=\"" +
            XmlEscape(blank == std::string::npos ? std::string() : library.substr(blank + 1)) + "\"/>\n";
  }
  head += "  </creator>\n";
  head += "  <source>\n";
  head += Element("    ", "image_filename", source.image_filename);
  head += Element("    ", "image_size", std::to_string(source.image_size));
  head += Element("    ", "sectorsize", std::to_string(kSectorSize));
  head += Element("    ", "cr:image_format", source.format);
  head += "  </source>\n";
  Write(head);
}

void CDfxmlReport::FileSaved(CFileNode* node, int folder_fd, const std::string& name, const std::string& path) {
  // Files saved before Begin, or without a record, are neither reported nor counted.
  if (!begun_ || node == nullptr || node->GetRecord() == nullptr) return;
  const IFileProperties* record = node->GetRecord();
  std::string hash;
  uint64_t size = 0;
  // When the read-back fails, filesize falls back to the record's size and no hashdigest is
  // written.
  const bool hashed = HashSavedFile(folder_fd, name, &hash, &size);
  std::vector<ByteRun> runs;
  const ByteRunsKind kind = FileByteRuns(node, device_, &runs);

  std::string o = "  <fileobject>\n";
  o += Element("    ", "filename", path);
  // The medium's own name, where the destination made it another.
  if (const std::string original = Utf16ToUtf8(record->GetNameView()); original != name) {
    o += Element("    ", "original_filename", original);
  }
  o += Element("    ", "filesize", std::to_string(hashed ? size : record->GetSize()));
  const uint8_t state = record->GetState();
  // DFXML's alloc is 1 only for a live file; the finer state goes in cr:state.
  o += Element("    ", "alloc", StateName(state) == std::string("live") ? "1" : "0");
  o += Element("    ", "cr:state", StateName(state));
  const int32_t valid = record->GetValidFields();
  FileTime t = 0;
  // A time is written only when its valid bit is set and its value is nonzero.
  if ((valid & kValidModificationTime) && *record->GetModificationTime(&t) != 0) o += Element("    ", "mtime", Iso(t));
  if ((valid & kValidAccessTime) && *record->GetAccessTime(&t) != 0) o += Element("    ", "atime", Iso(t));
  if ((valid & kValidCreationTime) && *record->GetCreationTime(&t) != 0) o += Element("    ", "crtime", Iso(t));
  bool unreadable = false;
  if (kind == ByteRunsKind::kRuns && !runs.empty()) {
    o += "    <byte_runs>\n";
    for (const ByteRun& r : runs) {
      o += "      <byte_run file_offset=\"" + std::to_string(r.file_offset) + "\"";
      // A fill run has no image offset: those bytes of the file came from no place on the medium.
      if (r.fill) {
        o += " fill=\"0\"";
      } else {
        o += " img_offset=\"" + std::to_string(r.img_offset) + "\"";
      }
      o += " len=\"" + std::to_string(r.len) + "\"";
      if (r.unreadable) o += " cr:unreadable=\"1\"";
      o += "/>\n";
      unreadable |= r.unreadable;
    }
    o += "    </byte_runs>\n";
  } else if (kind == ByteRunsKind::kNotPlain) {
    o += "    <cr:byte_runs_omitted>the saved bytes are not a plain copy of the medium</cr:byte_runs_omitted>\n";
  }
  if (unreadable) o += Element("    ", "cr:unreadable", "1");
  if (hashed) o += "    <hashdigest type=\"sha256\">" + hash + "</hashdigest>\n";
  o += "  </fileobject>\n";
  Write(o);
  // Counts file objects handed to Write, including ones whose write failed.
  ++files_;
}

bool CDfxmlReport::Finish() {
  if (fd_ < 0) return false;
  if (!finished_) {
    // Set before Tail runs, so the closing part now carries the error runs; a second Finish writes
    // nothing and returns the same result.
    finished_ = true;
    if (!seekable_) {
      failed_ = failed_ || !WriteAll(fd_, Tail(), -1);
    } else {
      // An empty body rewrites only the closing part, at body_end_.
      Write("");  // the closing part with the final list of unreadable sectors
    }
  }
  return !failed_;
}

}  // namespace cr
