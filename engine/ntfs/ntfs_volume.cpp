/*
 * Checks and decodes NTFS FILE and INDX records, boot sectors and system-file records held in
 * caller buffers. Validating a FILE record runs the header check, applies the fixups in place when
 * they verify, walks the attributes, and then undoes the fixups. FileRecordView splits that same
 * apply and undo across Open and Close, so the record reads with fixups applied for as long as the
 * view lives. FindAttribute and CountAttributes share one bounded walk, and the Read functions
 * decode single attributes at fixed offsets. The system-file tests open a view, read the first
 * $FILE_NAME and compare it with a fixed name table.
 */
#include "engine/ntfs/ntfs_volume.h"

#include <cstring>
#include <memory>

#include "engine/ntfs/data_runs.h"

namespace cr {

namespace {

void WriteLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// The header fields every record check reads lie below this offset.
constexpr size_t kHeaderBytes = 42;

// The update sequence array: offset and count, when the array and the
// sectors it covers lie inside `available`.
bool UpdateSequence(const uint8_t* record, size_t available, size_t* offset, size_t* count) {
  // Eight bytes reach the array offset at 4 and the count at 6.
  if (available < 8) return false;
  const size_t off = ReadLe16(record + 4);
  const size_t c = ReadLe16(record + 6);
  // Even a count of 0 needs the two-byte sequence number to fit; offset 48 with count 3 needs 48 +
  // 6 = 54 bytes.
  if (off + 2 * (c == 0 ? 1 : c) > available) return false;
  // Each of the count - 1 covered sectors is read at bytes 510 and 511, so all of them must lie
  // inside available; count 3 needs 1024 bytes.
  if (c >= 2 && (c - 1) * 512 > available) return false;
  *offset = off;
  *count = c;
  return true;
}

bool IsForbiddenNameChar(uint16_t c) {
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      return false;
  }
}

// Byte 88 is the name length in UTF-16 units and byte 89 the namespace, with the name starting at
// byte 90. These offsets are counted from the attribute's start, taking the value to begin at byte
// 24. The longest name, 255 units, needs 600 bytes.
bool CheckFileNameAttribute(const uint8_t* a, uint32_t length) {
  if (a[8] != 0) return false;  // a $FILE_NAME is always resident
  if (length < 90) return false;
  const uint32_t n = a[88];
  if (90 + 2 * n > length) return false;
  // Names of the POSIX namespace may hold every character but '/' and NUL
  // (Linux drivers write them so); only the other namespaces are checked.
  if (a[89] == kNtfsNamespacePosix) return true;
  for (uint32_t i = 0; i < n; ++i) {
    const uint16_t c = ReadLe16(a + 90 + 2 * i);
    // A NUL ends the scan early, so the characters after it are not checked.
    if (c == 0) break;
    if (IsForbiddenNameChar(c)) return false;
  }
  return true;
}

// Unlike WalkAttributes, this walk fails on any malformed attribute instead of stopping quietly.
// Only an end marker, or reaching the walk end, ends it with success.
bool CheckAttributes(const uint8_t* record, size_t available) {
  const size_t span = FileRecordSpan(record, available);
  const size_t end = AttributeWalkEnd(record, available);
  uint64_t offset = ReadLe16(record + 20);
  while (offset < end) {
    const uint8_t* a = record + offset;
    const uint32_t type = ReadLe32(a);
    if (type == kNtfsAttributeEnd) break;
    const uint64_t length = ReadLe32(a + 4);
    // The room left is from the attribute to the record span. Fifteen bytes or fewer fail before
    // any form-specific field is read.
    const uint64_t room = span - offset;
    if (room <= 15 || length > room) return false;
    if (a[8] == 0) {
      if (length < kNtfsResidentHeader) return false;
      // The value offset plus the value length is summed in 64 bits, so large fields cannot wrap
      // past the check.
      if (uint64_t(ReadLe16(a + 20)) + ReadLe32(a + 16) > length) return false;
    } else {
      if (length < kNtfsNonResidentHeader) return false;
      const uint64_t runs = ReadLe16(a + 32);
      // A runs offset equal to length is accepted and leaves an empty run list.
      if (runs > length) return false;
      // Only $DATA run lists are decoded here; other non-resident attributes pass with just their
      // bounds checked.
      if (type == kNtfsData && !IsValidRunList(a + runs, static_cast<size_t>(length - runs))) {
        return false;
      }
    }
    if (type == kNtfsFileName && !CheckFileNameAttribute(a, static_cast<uint32_t>(length))) {
      return false;
    }
    // Every attribute that gets this far is at least 24 bytes long, so offset always grows and the
    // loop ends.
    offset += length;
  }
  return true;
}

}  // namespace

// Checks only the header: the signature, the update sequence count and the array offset.
// Attributes and fixups are left to the other checks.
bool IsFileRecordHeader(const uint8_t* buffer, size_t available) {
  if (buffer == nullptr || available < kHeaderBytes) return false;
  if (std::memcmp(buffer, "FILE", 4) != 0) return false;
  const size_t count = ReadLe16(buffer + 6);
  const size_t offset = ReadLe16(buffer + 4);
  if (count > kNtfsMaxUpdateSequenceCount) return false;
  // Integer division means count 3 needs at least 1024 bytes; 1000 bytes give 1 < 2 and fail.
  if (count >= 1 && available / 512 < count - 1) return false;
  // The array must start after the 42 header bytes and no later than byte 256.
  if (offset <= 41 || offset > 256) return false;
  if (offset + 2 * (count == 0 ? 1 : count) > available) return false;
  return true;
}

bool IsIndexRecordHeader(const uint8_t* buffer, size_t available) {
  if (buffer == nullptr || available < 40) return false;
  if (std::memcmp(buffer, "INDX", 4) != 0) return false;
  const uint64_t allocated = ReadLe32(buffer + 32);
  const uint64_t in_use = ReadLe32(buffer + 28);
  const uint64_t first = ReadLe32(buffer + 24);
  const size_t count = ReadLe16(buffer + 6);
  const size_t offset = ReadLe16(buffer + 4);
  if (available < allocated || allocated < in_use) return false;
  if (count > kNtfsMaxUpdateSequenceCount) return false;
  if (count >= 1 && available / 512 < count - 1) return false;
  // The count must be the number of 512-byte sectors plus one. For example, an allocated size of
  // 4072 and a first-entry offset of 40 give 4112 >> 9 = 8, so count must be 9. The result is
  // never 0, so a zero count always fails here.
  if (count != ((allocated + first) >> 9) + 1) return false;
  if (offset < 40 || offset > 256) return false;
  if (offset + 2 * count > available) return false;
  return true;
}

// Count 3 keeps 1024 bytes and count 5 gives 2048. A count below 2 or above 16 keeps 1024. The
// result is then clamped to available.
size_t FileRecordSpan(const uint8_t* record, size_t available) {
  if (available < 8) return 0;
  const size_t count = ReadLe16(record + 6);
  size_t span = kNtfsRecordBytes;
  if (count >= 2 && count <= kNtfsMaxUpdateSequenceCount && (count - 1) * 512 > span) {
    span = (count - 1) * 512;
  }
  return span < available ? span : available;
}

// Returns 0 when the header is incomplete, so a walk over such a buffer visits nothing.
size_t AttributeWalkEnd(const uint8_t* record, size_t available) {
  if (available < kHeaderBytes) return 0;
  const size_t span = FileRecordSpan(record, available);
  return span >= 8 ? span - 8 : 0;
}

// The first word of the array is the sequence number, and every covered sector must end with it.
bool VerifyFixups(const uint8_t* record, size_t available) {
  size_t offset = 0, count = 0;
  if (!UpdateSequence(record, available, &offset, &count)) return false;
  const uint16_t usn = ReadLe16(record + offset);
  // Writing k + 1 < count instead of k < count - 1 keeps count 0 from wrapping around.
  for (size_t k = 0; k + 1 < count; ++k) {
    if (ReadLe16(record + 512 * k + 510) != usn) return false;
  }
  return true;
}

bool ApplyFixups(uint8_t* record, size_t available) {
  if (!VerifyFixups(record, available)) return false;
  const size_t offset = ReadLe16(record + 4);
  const size_t count = ReadLe16(record + 6);
  for (size_t k = 0; k + 1 < count; ++k) {
    // Array entry k+1 replaces the last two bytes of sector k, putting back the data those bytes
    // held.
    std::memcpy(record + 512 * k + 510, record + offset + 2 * (k + 1), 2);
  }
  return true;
}

// Saves each sector's last two bytes into the array, then stamps the sequence number over them,
// reversing ApplyFixups. It runs whether or not fixups were applied, so callers guard it with
// ApplyFixups' result.
void UndoFixups(uint8_t* record, size_t available) {
  size_t offset = 0, count = 0;
  if (!UpdateSequence(record, available, &offset, &count)) return;
  const uint16_t usn = ReadLe16(record + offset);
  for (size_t k = 0; k + 1 < count; ++k) {
    std::memcpy(record + offset + 2 * (k + 1), record + 512 * k + 510, 2);
    WriteLe16(record + 512 * k + 510, usn);
  }
}

bool ValidateFileRecord(uint8_t* buffer, size_t available) {
  if (!IsFileRecordHeader(buffer, available)) return false;
  // When the fixups fail to verify, the attributes are checked on the raw bytes and nothing needs
  // undoing.
  const bool applied = ApplyFixups(buffer, available);
  const bool ok = CheckAttributes(buffer, available);
  if (applied) UndoFixups(buffer, available);
  return ok;
}

bool ValidateIndexEntries(const uint8_t* block, size_t available) {
  if (block == nullptr || available < 32) return false;
  // The entry list starts 24 bytes in, past the record header, plus the first-entry offset stored
  // at 24. The in-use size at 28 gives its length.
  const uint64_t first = 24 + uint64_t(ReadLe32(block + 24));
  const uint64_t end = first + ReadLe32(block + 28);
  bool have_parent = false;
  uint64_t parent = 0;
  uint64_t pos = first;
  while (pos < end) {
    if (pos + 16 > available) return false;
    const uint8_t* e = block + pos;
    const uint16_t flags = ReadLe16(e + 12);
    const uint16_t length = ReadLe16(e + 8);
    // The flag with value 2 ends the walk with success. A zero length does the same, which also
    // keeps the loop from spinning on one entry.
    if (flags & 2) return true;
    if (length == 0) return true;
    // Entries whose flags are exactly 1 skip the content checks. Every other entry must hold 72
    // bytes, enough to reach the sizes at 56 and 64.
    if (flags != 1) {
      if (pos + 72 > available) return false;
      if (!have_parent) {
        if (first + 24 > available) return false;
        // The reference at byte 16 of the first entry is the one every later checked entry must
        // repeat.
        parent = ReadLe64(block + first + 16);
        have_parent = true;
      }
      const int64_t allocated = static_cast<int64_t>(ReadLe64(e + 56));
      const int64_t size = static_cast<int64_t>(ReadLe64(e + 64));
      // The sizes are compared as signed values, so one with its top bit set counts as negative.
      if (allocated < size) return false;
      if (ReadLe64(e + 16) != parent) return false;
    }
    pos += length;
  }
  return true;
}

// --- attributes -------------------------------------------------------------

const uint8_t* NtfsAttribute::ResidentValue() const {
  if (!IsResident() || length < kNtfsResidentHeader) return nullptr;
  if (uint64_t(ValueOffset()) + ValueLength() > length) return nullptr;
  return data + ValueOffset();
}

const uint8_t* NtfsAttribute::Runs() const {
  // An offset equal to length gives a pointer just past the attribute, and RunsBytes is then 0.
  if (!HasNonResidentHeader() || RunsOffset() > length) return nullptr;
  return data + RunsOffset();
}

size_t NtfsAttribute::RunsBytes() const {
  if (!HasNonResidentHeader() || RunsOffset() > length) return 0;
  return length - RunsOffset();
}

namespace {

// A shared bounded walk in which visit returns false to stop. A zero, short (under 16) or overlong
// length ends it silently rather than failing. stop_at_end decides whether the end marker type
// stops it.
template <class Visit>
void WalkAttributes(const uint8_t* record, size_t available, bool stop_at_end, Visit&& visit) {
  if (record == nullptr) return;
  const size_t span = FileRecordSpan(record, available);
  const size_t end = AttributeWalkEnd(record, available);
  uint64_t offset = ReadLe16(record + 20);
  while (offset < end) {
    const uint8_t* a = record + offset;
    const uint32_t type = ReadLe32(a);
    if (stop_at_end && type == kNtfsAttributeEnd) return;
    const uint32_t length = ReadLe32(a + 4);
    if (length == 0) return;
    // offset < end <= span, so span - offset cannot wrap, and a length of at least 16 guarantees
    // progress.
    if (length < 16 || length > span - offset) return;
    if (!visit(type, NtfsAttribute{a, length})) return;
    offset += length;
  }
}

}  // namespace

NtfsAttribute FindAttribute(const uint8_t* record, size_t available, uint32_t type, int n) {
  NtfsAttribute found;
  // A negative n finds nothing. Otherwise seen counts the matches, so n = 1 returns the second
  // attribute of the type.
  if (n < 0) return found;
  int seen = 0;
  WalkAttributes(record, available, true, [&](uint32_t t, const NtfsAttribute& a) {
    if (t != type) return true;
    if (seen++ == n) {
      found = a;
      return false;
    }
    return true;
  });
  return found;
}

int CountAttributes(const uint8_t* record, size_t available, uint32_t type) {
  int count = 0;
  // Since the end marker does not stop this walk, matching attributes laid out past it are counted
  // too.
  WalkAttributes(record, available, false, [&](uint32_t t, const NtfsAttribute&) {
    if (t == type) ++count;
    return true;
  });
  return count;
}

bool ReadFileName(const NtfsAttribute& attribute, NtfsFileName* out) {
  if (!attribute || attribute.Type() != kNtfsFileName) return false;
  const uint8_t* a = attribute.data;
  // Ninety bytes reach the namespace byte at 89. The fields below are read at fixed offsets from
  // the attribute's start, taking the value to begin at byte 24.
  if (!attribute.IsResident() || attribute.length < 90) return false;
  const uint32_t n = a[88];
  if (90 + 2 * n > attribute.length) return false;
  out->parent = ReadLe64(a + 24);
  out->creation_time = ReadLe64(a + 32);
  out->modification_time = ReadLe64(a + 40);
  out->change_time = ReadLe64(a + 48);
  out->access_time = ReadLe64(a + 56);
  out->allocated_size = ReadLe64(a + 64);
  out->data_size = ReadLe64(a + 72);
  out->flags = ReadLe32(a + 80);
  out->name_length = static_cast<uint8_t>(n);
  // Namespace bytes above 4 are clamped to 4.
  out->name_space = a[89] > 4 ? 4 : a[89];
  out->name.resize(n);
  for (uint32_t i = 0; i < n; ++i) out->name[i] = static_cast<char16_t>(ReadLe16(a + 90 + 2 * i));
  return true;
}

bool FileNameParent(const uint8_t* record, size_t available, uint64_t* parent) {
  constexpr uint64_t kRootFolder = 5;
  // Tries the second $FILE_NAME, then the first. A parent number from 0 to 4 is passed over, so a
  // record whose names point there yields false.
  for (int n : {1, 0}) {
    NtfsFileName name;
    if (ReadFileName(FindAttribute(record, available, kNtfsFileName, n), &name) &&
        name.ParentNumber() >= kRootFolder) {
      *parent = name.ParentNumber();
      return true;
    }
  }
  return false;
}

bool ReadStandardInformation(const NtfsAttribute& attribute, NtfsStandardInformation* out) {
  if (!attribute || !attribute.IsResident()) return false;
  // The DOS flags end at byte 60 of the attribute.
  if (attribute.length < 60) return false;
  // The times and flags are read at fixed offsets from byte 24, and the value offset plus 40 must
  // lie within the attribute.
  if (attribute.length < uint64_t(attribute.ValueOffset()) + 40) return false;
  const uint8_t* a = attribute.data;
  out->creation_time = ReadLe64(a + 24);
  out->modification_time = ReadLe64(a + 32);
  out->access_time = ReadLe64(a + 48);
  out->dos_flags = ReadLe32(a + 56);
  return true;
}

// --- view -------------------------------------------------------------------

bool FileRecordView::Open(uint8_t* buffer, size_t size, bool copy) {
  // Closing first releases any earlier record and undoes its fixups before the view is reused.
  Close();
  // ValidateFileRecord returns the buffer unchanged, so a copy taken next holds the on-disk bytes.
  if (!ValidateFileRecord(buffer, size)) return false;
  if (copy) {
    const size_t span = FileRecordSpan(buffer, size);
    copy_ = std::make_unique<uint8_t[]>(span);
    record_ = copy_.get();
    std::memcpy(record_, buffer, span);
    size_ = span;
  } else {
    record_ = buffer;
    size_ = size;
  }
  // With a copy, only the copy changes. Without one, the caller's buffer keeps its fixups applied
  // until Close.
  fixups_applied_ = ApplyFixups(record_, size_);
  return true;
}

void FileRecordView::Close() {
  if (record_ == nullptr) return;
  // Undoing comes before freeing the copy. Without a copy this writes to the caller's buffer,
  // which must still be alive.
  if (fixups_applied_) UndoFixups(record_, size_);
  copy_.reset();
  record_ = nullptr;
  size_ = 0;
  fixups_applied_ = false;
}

// --- $AttrDef ---------------------------------------------------------------

const std::array<uint8_t, kDefaultAttrDefBytes>& DefaultAttrDefImage() {
  static const std::array<uint8_t, kDefaultAttrDefBytes> image = [] {
    struct Row {
      const char* name;
      uint32_t type;
      uint32_t flags;
      uint64_t minimum;
      uint64_t maximum;
    };
    static const Row rows[] = {
        {"$STANDARD_INFORMATION", 0x10, 0x40, 48, 72},
        {"$ATTRIBUTE_LIST", 0x20, 0x80, 0, ~0ull},
        {"$FILE_NAME", 0x30, 0x42, 68, 578},
        {"$OBJECT_ID", 0x40, 0x40, 0, 256},
        {"$SECURITY_DESCRIPTOR", 0x50, 0x80, 0, ~0ull},
        {"$VOLUME_NAME", 0x60, 0x40, 2, 256},
        {"$VOLUME_INFORMATION", 0x70, 0x40, 12, 12},
        {"$DATA", 0x80, 0, 0, ~0ull},
        {"$INDEX_ROOT", 0x90, 0x40, 0, ~0ull},
        {"$INDEX_ALLOCATION", 0xA0, 0x80, 0, ~0ull},
        {"$BITMAP", 0xB0, 0x80, 0, ~0ull},
        {"$REPARSE_POINT", 0xC0, 0x80, 0, 16384},
        {"$EA_INFORMATION", 0xD0, 0x40, 8, 8},
        {"$EA", 0xE0, 0, 0, 65536},
        {"$LOGGED_UTILITY_STREAM", 0x100, 0x80, 0, 65536},
    };
    std::array<uint8_t, kDefaultAttrDefBytes> out{};
    auto put32 = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    auto put64 = [&](size_t at, uint64_t v) {
      for (int i = 0; i < 8; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    size_t base = 0;
    // Each row fills a 160-byte entry: the name in UTF-16LE from byte 0, the type at 128, the
    // flags at 140, the minimum at 144 and the maximum at 152. The 15 rows use 2400 of the 2560
    // bytes, and the rest stays zero.
    for (const Row& r : rows) {
      for (size_t i = 0; r.name[i] != 0; ++i) out[base + 2 * i] = static_cast<uint8_t>(r.name[i]);
      put32(base + 128, r.type);
      put32(base + 140, r.flags);
      put64(base + 144, r.minimum);
      put64(base + 152, r.maximum);
      base += 160;
    }
    return out;
  }();
  return image;
}

// --- boot sector ------------------------------------------------------------

bool IsNtfsBootSector(const uint8_t* s) {
  if (s == nullptr) return false;
  static const char kOem[] = "NTFS    ";
  for (int i = 0; i < 8; ++i) {
    char c = static_cast<char>(s[3 + i]);
    // The eight identifier bytes are compared case-insensitively by folding lowercase ASCII.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kOem[i]) return false;
  }
  if (ReadLe16(s + 11) != 512) return false;
  switch (s[13]) {
    // Sectors per cluster must be a power of two from 1 to 128.
    case 1: case 2: case 4: case 8: case 16: case 32: case 64: case 128: break;
    default: return false;
  }
  // The fields at 14 to 20, 22 to 23 and 32 to 35 must all be zero.
  if (ReadLe16(s + 14) != 0 || s[16] != 0) return false;
  if (s[17] != 0 || s[18] != 0 || s[19] != 0 || s[20] != 0) return false;
  if (s[22] != 0 || s[23] != 0) return false;
  if (ReadLe32(s + 32) != 0) return false;
  return s[510] == 0x55 && s[511] == 0xAA;
}

NtfsBootInfo ReadNtfsBootInfo(const uint8_t* s) {
  NtfsBootInfo b;
  b.sectors_per_cluster = s[13];
  // Only the low 32 bits of the 64-bit field are kept.
  b.sector_count = ReadLe64(s + 40) & 0xFFFFFFFFull;
  b.mft_cluster = ReadLe64(s + 48);
  b.mirror_cluster = ReadLe64(s + 56);
  const int8_t v = static_cast<int8_t>(s[64]);
  // A zero byte defaults to 1024-byte records.
  if (v == 0) {
    b.record_bytes = 1024;
  } else if (v < 0) {
    // A negative byte gives 2 to the power -v; 0xF6 is -10, which gives 1024. Magnitudes above 30
    // give 0.
    b.record_bytes = -v <= 30 ? (int64_t(1) << -v) : 0;
  } else {
    // A positive byte counts clusters, so v = 1 with 8 sectors per cluster gives 4096.
    b.record_bytes = int64_t(v) * 512 * b.sectors_per_cluster;
  }
  b.serial = ReadLe64(s + 72);
  return b;
}

uint32_t UsableRecordBytes(const NtfsBootInfo& boot) {
  const int64_t r = boot.record_bytes;
  if (r == 1024 || r == 2048 || r == 4096) return static_cast<uint32_t>(r);
  return 0;
}

// --- system files -----------------------------------------------------------

std::optional<int64_t> SystemFileNumberOfName(std::u16string_view name) {
  struct Row {
    const char16_t* name;
    int64_t number;
  };
  static const Row rows[] = {
      {u"$MFT", 0},      {u"$MFTMirr", 1}, {u"$LogFile", 2}, {u"$Volume", 3},  {u"$AttrDef", 4},
      {u".", 5},         {u"$Bitmap", 6},  {u"$Boot", 7},    {u"$BadClus", 8}, {u"$Secure", 9},
      {u"$UpCase", 10},  {u"$Extend", 11}, {u"$Quota", 32},  {u"$ObjId", 33},  {u"$Reparse", 34},
      {u"$UsnJrnl", -2},
  };
  // The comparison is exact and case-sensitive. $UsnJrnl maps to -2, so SystemFileNumber can
  // return -2, which is distinct from its -1 failure.
  for (const Row& r : rows) {
    if (name == r.name) return r.number;
  }
  return std::nullopt;
}

namespace {

// The first $FILE_NAME's name and whether the $STANDARD_INFORMATION has the
// hidden and system flags, of a record whose view is open.
bool FirstName(const FileRecordView& view, NtfsFileName* name) {
  return ReadFileName(FindAttribute(view.Record(), view.Size(), kNtfsFileName, 0), name);
}

bool HiddenAndSystem(const FileRecordView& view) {
  NtfsStandardInformation si;
  if (!ReadStandardInformation(FindAttribute(view.Record(), view.Size(), kNtfsStandardInformation, 0),
                               &si)) {
    return false;
  }
  // Both bits of mask 6 (values 2 and 4) must be set.
  return (si.dos_flags & 6) == 6;
}

}  // namespace

bool IsSystemFile(uint8_t* record, size_t available, std::u16string_view name) {
  FileRecordView view;
  // The view is opened without a copy, so the caller's buffer carries applied fixups during the
  // check, and the view's destructor undoes them on every return.
  if (!view.Open(record, available, false)) return false;
  NtfsFileName first;
  if (!FirstName(view, &first) || first.name != name) return false;
  return HiddenAndSystem(view);
}

int64_t SystemFileNumber(uint8_t* record, size_t available) {
  FileRecordView view;
  if (!view.Open(record, available, false)) return -1;
  // A non-zero reference at byte 32 marks an extension record, which is rejected.
  if (ReadLe64(view.Record() + 32) != 0) return -1;
  NtfsFileName first;
  if (!FirstName(view, &first)) return -1;
  return SystemFileNumberOfName(first.name).value_or(-1);
}

bool IsAnySystemFile(uint8_t* record, size_t available) {
  FileRecordView view;
  if (!view.Open(record, available, false)) return false;
  NtfsFileName first;
  // The optional is tested for presence, not value, so $MFT (number 0) and $UsnJrnl (-2) both
  // count as table names.
  if (!FirstName(view, &first) || !SystemFileNumberOfName(first.name)) return false;
  return HiddenAndSystem(view);
}

}  // namespace cr
