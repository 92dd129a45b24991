#include "engine/device/container_dev.h"

#include <fcntl.h>
#include <libewf.h>
#include <libqcow.h>
#include <libvhdi.h>
#include <libvmdk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "engine/device/disk_dev.h"
#include "engine/device/image_dev.h"
#include "platform/read_only_file.h"
#include "support/byte_order.h"

namespace cr {

namespace {

// The libraries' error objects carry a backtrace of several lines; the user
// gets one line of ours instead, and the first line of theirs goes nowhere.
template <typename Error, typename Free>
void Drop(Error** error, Free free_error) {
  if (error != nullptr && *error != nullptr) free_error(error);
}

std::string FileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

bool Starts(const uint8_t* data, size_t size, const char* magic, size_t length) {
  return size >= length && std::memcmp(data, magic, length) == 0;
}

}  // namespace

const char* ImageFormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::kRaw: return "raw";
    case ImageFormat::kEwf: return "E01";
    case ImageFormat::kVmdk: return "VMDK";
    case ImageFormat::kVhd: return "VHD";
    case ImageFormat::kVhdx: return "VHDX";
    case ImageFormat::kQcow2: return "QCOW2";
  }
  return "raw";
}

ImageFormat DetectImageFormat(const std::string& path) {
  platform::ReadOnlyFile file;
  if (!file.Open(path)) return ImageFormat::kRaw;
  uint8_t head[512] = {};
  const size_t size = file.ReadAt(head, 0, sizeof head);
  if (Starts(head, size, "EVF\x09\x0d\x0a\xff\x00", 8) || Starts(head, size, "EVF2\x0d\x0a\x81\x00", 8)) {
    return ImageFormat::kEwf;
  }
  if (Starts(head, size, "QFI\xfb", 4)) return ImageFormat::kQcow2;
  if (Starts(head, size, "vhdxfile", 8)) return ImageFormat::kVhdx;
  if (Starts(head, size, "conectix", 8)) return ImageFormat::kVhd;  // dynamic: footer copy in front
  if (Starts(head, size, "KDMV", 4) || Starts(head, size, "COWD", 4) ||
      Starts(head, size, "# Disk DescriptorFile", 21)) {
    return ImageFormat::kVmdk;
  }
  // A fixed VHD is a raw disk followed by a 512-byte footer.
  const uint64_t length = file.Size().value_or(0);
  if (length >= 1024 && length % 512 == 0) {
    uint8_t tail[8] = {};
    if (file.ReadAt(tail, length - 512, sizeof tail) == 8 && std::memcmp(tail, "conectix", 8) == 0) {
      return ImageFormat::kVhd;
    }
  }
  return ImageFormat::kRaw;
}

// One open library handle of whichever kind.
struct CContainerDev::Handle {
  libewf_handle_t* ewf = nullptr;
  libvmdk_handle_t* vmdk = nullptr;
  libvhdi_file_t* vhdi = nullptr;
  libqcow_file_t* qcow = nullptr;
  uint32_t ewf_bytes_per_sector = 512;
  // The files the library opened besides the one it was given.
  std::vector<std::string> files;

  ~Handle() {
    if (ewf != nullptr) {
      libewf_handle_close(ewf, nullptr);
      libewf_handle_free(&ewf, nullptr);
    }
    if (vmdk != nullptr) {
      libvmdk_handle_close(vmdk, nullptr);
      libvmdk_handle_free(&vmdk, nullptr);
    }
    if (vhdi != nullptr) {
      libvhdi_file_close(vhdi, nullptr);
      libvhdi_file_free(&vhdi, nullptr);
    }
    if (qcow != nullptr) {
      libqcow_file_close(qcow, nullptr);
      libqcow_file_free(&qcow, nullptr);
    }
  }

  // libewf hands out a chunk whose checksum does not match (as zeros) and
  // only notes it in its list of checksum errors: such a read is a failed
  // read here, so that its sectors are unreadable sectors like any other.
  bool EwfChecksumErrorIn(uint64_t offset, uint64_t length) {
    uint32_t count = 0;
    if (libewf_handle_get_number_of_checksum_errors(ewf, &count, nullptr) != 1 || count == 0) return false;
    for (uint32_t i = 0; i < count; ++i) {
      uint64_t first = 0, sectors = 0;
      if (libewf_handle_get_checksum_error(ewf, i, &first, &sectors, nullptr) != 1) continue;
      const uint64_t begin = first * ewf_bytes_per_sector;
      const uint64_t end = begin + sectors * ewf_bytes_per_sector;
      if (begin < offset + length && offset < end) return true;
    }
    return false;
  }

  // Bytes read at `offset`, or -1.
  int64_t Read(void* buffer, size_t size, uint64_t offset) {
    const auto at = static_cast<off64_t>(offset);
    if (ewf != nullptr) {
      libewf_error_t* e = nullptr;
      ssize_t n = libewf_handle_read_random(ewf, buffer, size, at, &e);
      Drop(&e, libewf_error_free);
      if (n > 0 && EwfChecksumErrorIn(offset, static_cast<uint64_t>(n))) return -1;
      return n;
    }
    if (vmdk != nullptr) {
      libvmdk_error_t* e = nullptr;
      ssize_t n = libvmdk_handle_read_buffer_at_offset(vmdk, buffer, size, at, &e);
      Drop(&e, libvmdk_error_free);
      return n;
    }
    if (vhdi != nullptr) {
      libvhdi_error_t* e = nullptr;
      ssize_t n = libvhdi_file_read_buffer_at_offset(vhdi, buffer, size, at, &e);
      Drop(&e, libvhdi_error_free);
      return n;
    }
    if (qcow != nullptr) {
      libqcow_error_t* e = nullptr;
      ssize_t n = libqcow_file_read_buffer_at_offset(qcow, buffer, size, at, &e);
      Drop(&e, libqcow_error_free);
      return n;
    }
    return -1;
  }
};

namespace {

using HandlePtr = std::unique_ptr<CContainerDev::Handle>;

}  // namespace

CContainerDev::CContainerDev(std::string path, ImageFormat format, std::unique_ptr<Handle> handle)
    : path_(std::move(path)), format_(format), handle_(std::move(handle)) {}

CContainerDev::~CContainerDev() = default;

bool CContainerDev::ReadSectors(void* buffer, uint64_t first, uint64_t count) {
  if (first >= sector_count_) return false;
  if (count > sector_count_ - first) count = sector_count_ - first;
  if (count == 0) return true;
  const uint64_t bytes = count * kSectorSize;
  std::lock_guard lock(mutex_);
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t done = 0;
  // The libraries answer a request in one piece; a short answer is retried
  // for the rest and a second short answer is a failed read.
  while (done < bytes) {
    const int64_t n = handle_->Read(out + done, static_cast<size_t>(bytes - done), first * kSectorSize + done);
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

namespace {

// The segment name after `name` in the E01, E02, ... E99, EAA ... series
// (the letter's case is kept). Empty past the series.
std::string NextSegmentName(const std::string& name) {
  if (name.size() < 3) return {};
  std::string next = name;
  char& hi = next[next.size() - 2];
  char& lo = next[next.size() - 1];
  if (hi >= '0' && hi <= '9' && lo >= '0' && lo <= '9') {
    const int n = (hi - '0') * 10 + (lo - '0') + 1;
    if (n > 99) {
      const bool lower = next[next.size() - 3] >= 'a';
      hi = lower ? 'a' : 'A';
      lo = lower ? 'a' : 'A';
      return next;
    }
    hi = static_cast<char>('0' + n / 10);
    lo = static_cast<char>('0' + n % 10);
    return next;
  }
  const char base = (lo >= 'a') ? 'a' : 'A';
  if (lo - base < 25) {
    ++lo;
    return next;
  }
  lo = base;
  if (hi - base < 25) {
    ++hi;
    return next;
  }
  return {};
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// How an EWF segment file ends, by its chain of section descriptors (76
// bytes each, from offset 13: type text, offset of the next section, ...).
// libewf opens a series that stops early, or a segment cut short, and then
// reads the missing chunks as zeros; so the chain is walked here first.
enum class SegmentEnd { kNext, kDone, kBroken };

SegmentEnd WalkEwfSegment(const std::string& path) {
  platform::ReadOnlyFile file;
  if (!file.Open(path)) return SegmentEnd::kBroken;
  const uint64_t size = file.Size().value_or(0);
  uint64_t offset = 13;
  for (int sections = 0; sections < 1000000; ++sections) {
    uint8_t d[76];
    if (offset + sizeof d > size || file.ReadAt(d, offset, sizeof d) != sizeof d) return SegmentEnd::kBroken;
    char type[17] = {};
    std::memcpy(type, d, 16);
    uint64_t next = 0;
    std::memcpy(&next, d + 16, 8);  // little-endian on disk, as on this machine
    if (std::strcmp(type, "next") == 0) return SegmentEnd::kNext;
    if (std::strcmp(type, "done") == 0) return SegmentEnd::kDone;
    if (next <= offset) return SegmentEnd::kBroken;
    offset = next;
  }
  return SegmentEnd::kBroken;
}

HandlePtr OpenEwf(const std::string& path, std::string* reason) {
  auto h = std::make_unique<CContainerDev::Handle>();
  libewf_error_t* e = nullptr;
  char** names = nullptr;
  int count = 0;
  if (libewf_glob(path.c_str(), path.size(), LIBEWF_FORMAT_UNKNOWN, &names, &count, &e) != 1 || count <= 0) {
    Drop(&e, libewf_error_free);
    *reason = "not a readable EWF evidence file";
    return nullptr;
  }
  const std::string last = names[count - 1];
  // The first format (EVF) has a "next" section at the end of every segment
  // but the last, which ends with "done".
  uint8_t magic[4] = {};
  platform::ReadOnlyFile first;
  const bool v1 = first.Open(names[0]) && first.ReadAt(magic, 0, 4) == 4 && std::memcmp(magic, "EVF\x09", 4) == 0;
  if (v1) {
    for (int i = 0; i < count; ++i) {
      const SegmentEnd end = WalkEwfSegment(names[i]);
      const bool last_one = i == count - 1;
      if (end == SegmentEnd::kBroken || (end == SegmentEnd::kDone && !last_one)) {
        *reason = "segment " + FileName(names[i]) + " is damaged or truncated";
        libewf_glob_free(names, count, nullptr);
        return nullptr;
      }
      if (end == SegmentEnd::kNext && last_one) {
        const std::string next = NextSegmentName(last);
        *reason = next.empty() ? "a segment after " + FileName(last) + " is missing"
                               : "segment " + FileName(next) + " is missing";
        libewf_glob_free(names, count, nullptr);
        return nullptr;
      }
    }
  }
  for (int i = 0; i < count; ++i) h->files.emplace_back(names[i]);
  bool opened = libewf_handle_initialize(&h->ewf, &e) == 1 &&
                libewf_handle_open(h->ewf, names, count, LIBEWF_OPEN_READ, &e) == 1;
  Drop(&e, libewf_error_free);
  if (opened) {
    libewf_handle_set_read_zero_chunk_on_error(h->ewf, 1, nullptr);
    uint32_t bytes_per_sector = 0;
    if (libewf_handle_get_bytes_per_sector(h->ewf, &bytes_per_sector, nullptr) == 1 && bytes_per_sector != 0) {
      h->ewf_bytes_per_sector = bytes_per_sector;
    }
  }
  libewf_glob_free(names, count, nullptr);
  if (!opened) {
    // libewf globs the series up to the first gap; a series that stops
    // early lacks the segment after the last one found.
    const std::string next = NextSegmentName(last);
    if (!next.empty() && !Exists(next)) {
      *reason = "segment " + FileName(next) + " is missing";
    } else {
      *reason = "the evidence file is damaged or truncated";
    }
    return nullptr;
  }
  return h;
}

HandlePtr OpenVmdk(const std::string& path, std::string* reason) {
  auto h = std::make_unique<CContainerDev::Handle>();
  libvmdk_error_t* e = nullptr;
  if (libvmdk_handle_initialize(&h->vmdk, &e) != 1 || libvmdk_handle_open(h->vmdk, path.c_str(), LIBVMDK_OPEN_READ, &e) != 1) {
    Drop(&e, libvmdk_error_free);
    *reason = "the VMDK descriptor is damaged or truncated";
    return nullptr;
  }
  size_t parent = 0;
  if (libvmdk_handle_get_utf8_parent_filename_size(h->vmdk, &parent, &e) == 1 && parent > 1) {
    Drop(&e, libvmdk_error_free);
    *reason = "a VMDK that records only the changes to a parent disk is not read";
    return nullptr;
  }
  Drop(&e, libvmdk_error_free);
  // The extents (the data files a descriptor names) lie beside it.
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (!folder.empty()) libvmdk_handle_set_extent_data_files_path(h->vmdk, folder.c_str(), folder.size(), nullptr);
  if (libvmdk_handle_open_extent_data_files(h->vmdk, &e) != 1) {
    Drop(&e, libvmdk_error_free);
    *reason = "an extent file of the VMDK is missing or damaged";
    return nullptr;
  }
  // The extent files it opened: their names as the descriptor gives them,
  // looked for in the descriptor's folder.
  int extents = 0;
  if (libvmdk_handle_get_number_of_extents(h->vmdk, &extents, nullptr) == 1) {
    for (int i = 0; i < extents; ++i) {
      libvmdk_extent_descriptor_t* extent = nullptr;
      if (libvmdk_handle_get_extent_descriptor(h->vmdk, i, &extent, nullptr) != 1) continue;
      size_t size = 0;
      if (libvmdk_extent_descriptor_get_utf8_filename_size(extent, &size, nullptr) == 1 && size > 1 &&
          size < 4096) {
        std::vector<uint8_t> text(size + 1, 0);
        if (libvmdk_extent_descriptor_get_utf8_filename(extent, text.data(), size, nullptr) == 1) {
          const std::string name(reinterpret_cast<const char*>(text.data()));
          const std::string base = FileName(name);
          h->files.push_back(folder.empty() ? base : folder + "/" + base);
          if (!name.empty() && name.front() == '/') h->files.push_back(name);
        }
      }
      libvmdk_extent_descriptor_free(&extent, nullptr);
    }
  }
  return h;
}

HandlePtr OpenVhdi(const std::string& path, std::string* reason) {
  auto h = std::make_unique<CContainerDev::Handle>();
  libvhdi_error_t* e = nullptr;
  if (libvhdi_file_initialize(&h->vhdi, &e) != 1 || libvhdi_file_open(h->vhdi, path.c_str(), LIBVHDI_OPEN_READ, &e) != 1) {
    Drop(&e, libvhdi_error_free);
    *reason = "the virtual disk is damaged or truncated";
    return nullptr;
  }
  uint32_t disk_type = 0;
  if (libvhdi_file_get_disk_type(h->vhdi, &disk_type, &e) == 1 && disk_type == LIBVHDI_DISK_TYPE_DIFFERENTIAL) {
    Drop(&e, libvhdi_error_free);
    // Its parent is another file the image names; it is never opened on
    // the image's word.
    std::string parent;
    size_t size = 0;
    if (libvhdi_file_get_utf8_parent_filename_size(h->vhdi, &size, nullptr) == 1 && size > 1 && size < 4096) {
      std::vector<uint8_t> text(size);
      if (libvhdi_file_get_utf8_parent_filename(h->vhdi, text.data(), size, nullptr) == 1) {
        parent.assign(reinterpret_cast<const char*>(text.data()));
      }
    }
    *reason = "a differencing disk holds only the changes to its parent" +
              (parent.empty() ? std::string() : " (" + parent + ")") +
              ", which is not opened; merge it into a full image first";
    return nullptr;
  }
  Drop(&e, libvhdi_error_free);
  return h;
}

// libqcow opens a QCOW2 file cut short and fails only on the clusters that
// are gone, believes the size the header declares, and reads an L2 table
// again for every L1 entry that names it. So the header and the tables are
// checked here, each distinct table read once, before libqcow sees the file:
//   - the declared size must be one the L1 table can map (qemu refuses
//     smaller tables too) and at most 2 TiB, the largest disk the program
//     lists: a few MiB of tables can declare a petabyte of zeros;
//   - no two L1 entries may name one L2 table (no qcow2 writer shares them;
//     snapshots share tables between L1 tables, never inside one);
//   - every L2 table and every data cluster they name lies inside the file.
// Empty when the file passes, else the reason it is refused.
std::string CheckQcowTables(const std::string& path) {
  const std::string damaged = "the QCOW image is damaged or truncated";
  platform::ReadOnlyFile file;
  if (!file.Open(path)) return damaged;
  const uint64_t size = file.Size().value_or(0);
  uint8_t h[104] = {};
  const size_t got = file.ReadAt(h, 0, sizeof h);
  if (got < 48 || std::memcmp(h, "QFI\xfb", 4) != 0) return damaged;
  const uint64_t version = ReadBe32(h + 4);
  const uint64_t declared = ReadBe64(h + 24);
  uint64_t cluster_bits = 0, l2_entries_bits = 0, l1_size = 0, l1_offset = 0;
  uint64_t l2_entry_bytes = 8;
  if (version == 1) {
    cluster_bits = h[32];
    l2_entries_bits = h[33];
    l1_offset = ReadBe64(h + 40);
    if (cluster_bits < 9 || cluster_bits > 21 || l2_entries_bits < 6 || l2_entries_bits > cluster_bits) {
      return damaged;
    }
  } else if (version == 2 || version == 3) {
    cluster_bits = ReadBe32(h + 20);
    l1_size = ReadBe32(h + 36);
    l1_offset = ReadBe64(h + 40);
    if (cluster_bits < 9 || cluster_bits > 21) return damaged;
    // Extended L2 entries (an incompatible feature of version 3) take 16
    // bytes: 8 of the usual entry, 8 of sub-cluster bits.
    if (version == 3 && got >= 80 && (ReadBe64(h + 72) & (uint64_t{1} << 4)) != 0) l2_entry_bytes = 16;
    l2_entries_bits = cluster_bits - (l2_entry_bytes == 16 ? 4 : 3);
  } else {
    return damaged;
  }
  const uint64_t cluster = uint64_t{1} << cluster_bits;
  const uint64_t l2_bytes = l2_entry_bytes << l2_entries_bits;
  const uint64_t l1_span_bits = cluster_bits + l2_entries_bits;  // bytes one L1 entry maps, as a shift
  const uint64_t l1_needed = (declared >> l1_span_bits) + ((declared & ((uint64_t{1} << l1_span_bits) - 1)) != 0);
  if (version == 1) l1_size = l1_needed;
  if (l1_needed > l1_size) {
    const uint64_t mappable = l1_size << l1_span_bits;
    return "the QCOW image declares " + std::to_string(declared) + " bytes, more than its tables can map (" +
           std::to_string(mappable) + " bytes)";
  }
  if (declared > kMaxListedDiskBytes) {
    return "the QCOW image declares " + std::to_string(declared) + " bytes, more than the 2 TiB (" +
           std::to_string(kMaxListedDiskBytes) + " bytes) a disk may hold";
  }
  if (l1_offset > size || l1_size > (size - l1_offset) / 8) return damaged;
  std::vector<uint8_t> l1(l1_size * 8);
  if (!l1.empty() && file.ReadAt(l1.data(), l1_offset, l1.size()) != l1.size()) return damaged;
  // Version 1 keeps plain offsets (bit 63: compressed, in L2 only); later
  // versions bits 9-55, with flags around them.
  const uint64_t offset_mask = version == 1 ? ~(uint64_t{1} << 63) : 0x00fffffffffffe00ULL;
  std::vector<uint64_t> tables;
  for (uint64_t i = 0; i < l1_size; ++i) {
    const uint64_t l2_offset = ReadBe64(l1.data() + i * 8) & offset_mask;
    if (l2_offset == 0) continue;
    if (version != 1 && l2_offset % cluster != 0) return damaged;
    if (l2_offset > size || l2_bytes > size - l2_offset) return damaged;
    tables.push_back(l2_offset);
  }
  std::sort(tables.begin(), tables.end());
  if (std::adjacent_find(tables.begin(), tables.end()) != tables.end()) {
    return "the QCOW image is damaged: several L1 entries share one L2 table";
  }
  if (version == 1) return {};  // libqcow judges the version-1 entries
  constexpr uint64_t kCompressed = uint64_t{1} << 62;
  std::vector<uint8_t> l2(l2_bytes);
  for (const uint64_t l2_offset : tables) {
    if (file.ReadAt(l2.data(), l2_offset, l2.size()) != l2.size()) return damaged;
    for (uint64_t k = 0; k < l2_bytes; k += l2_entry_bytes) {
      const uint64_t entry = ReadBe64(l2.data() + k);
      if (entry & kCompressed) {
        const uint64_t bits = 62 - (cluster_bits - 8);
        if ((entry & ((uint64_t{1} << bits) - 1)) >= size) return damaged;
        continue;
      }
      const uint64_t data = entry & 0x00fffffffffffe00ULL;
      if (data != 0 && (data > size || cluster > size - data)) return damaged;
    }
  }
  return {};
}

HandlePtr OpenQcow(const std::string& path, std::string* reason) {
  if (std::string refused = CheckQcowTables(path); !refused.empty()) {
    *reason = std::move(refused);
    return nullptr;
  }
  auto h = std::make_unique<CContainerDev::Handle>();
  libqcow_error_t* e = nullptr;
  if (libqcow_file_initialize(&h->qcow, &e) != 1 || libqcow_file_open(h->qcow, path.c_str(), LIBQCOW_OPEN_READ, &e) != 1) {
    Drop(&e, libqcow_error_free);
    *reason = "the QCOW image is damaged or truncated";
    return nullptr;
  }
  size_t backing = 0;
  if (libqcow_file_get_utf8_backing_filename_size(h->qcow, &backing, &e) == 1 && backing > 1) {
    Drop(&e, libqcow_error_free);
    std::vector<uint8_t> text(backing + 1, 0);
    std::string name;
    if (backing < 4096 && libqcow_file_get_utf8_backing_filename(h->qcow, text.data(), backing, nullptr) == 1) {
      name.assign(reinterpret_cast<const char*>(text.data()));
    }
    *reason = "the image has a backing file" + (name.empty() ? std::string() : " (" + name + ")") +
              ", which is not opened; convert it into a full image first";
    return nullptr;
  }
  Drop(&e, libqcow_error_free);
  uint32_t method = 0;
  if (libqcow_file_get_encryption_method(h->qcow, &method, &e) == 1 && method != LIBQCOW_ENCRYPTION_METHOD_NONE) {
    Drop(&e, libqcow_error_free);
    *reason = "the image is encrypted";
    return nullptr;
  }
  Drop(&e, libqcow_error_free);
  return h;
}

bool MediaSize(CContainerDev::Handle* h, uint64_t* size) {
  size64_t s = 0;
  int ok = 0;
  if (h->ewf != nullptr) ok = libewf_handle_get_media_size(h->ewf, &s, nullptr);
  if (h->vmdk != nullptr) ok = libvmdk_handle_get_media_size(h->vmdk, &s, nullptr);
  if (h->vhdi != nullptr) ok = libvhdi_file_get_media_size(h->vhdi, &s, nullptr);
  if (h->qcow != nullptr) ok = libqcow_file_get_media_size(h->qcow, &s, nullptr);
  *size = s;
  return ok == 1;
}

}  // namespace

std::unique_ptr<CContainerDev> CContainerDev::Open(const std::string& path, ImageFormat format, std::string* error) {
  auto fail = [&](const std::string& reason) -> std::unique_ptr<CContainerDev> {
    if (error != nullptr) *error = "cannot open " + path + ": " + reason;
    return nullptr;
  };
  if (::access(path.c_str(), R_OK) != 0) return fail(platform::ErrorText(errno));
  std::string reason;
  HandlePtr handle;
  switch (format) {
    case ImageFormat::kEwf: handle = OpenEwf(path, &reason); break;
    case ImageFormat::kVmdk: handle = OpenVmdk(path, &reason); break;
    case ImageFormat::kVhd:
    case ImageFormat::kVhdx: handle = OpenVhdi(path, &reason); break;
    case ImageFormat::kQcow2: handle = OpenQcow(path, &reason); break;
    case ImageFormat::kRaw: return fail("not a container");
  }
  if (!handle) return fail(reason);
  uint64_t bytes = 0;
  if (!MediaSize(handle.get(), &bytes)) return fail("the container does not tell its size");
  std::unique_ptr<CContainerDev> device(new CContainerDev(path, format, std::move(handle)));
  device->source_files_.AddPath(path);
  for (const std::string& file : device->handle_->files) device->source_files_.AddPath(file);
  device->media_bytes_ = bytes;
  device->sector_count_ = bytes / kSectorSize;
  // A container cut short often opens and fails only where its data is
  // missing; the last sector is read once so that such a file is refused
  // here rather than read as a disk full of holes.
  if (device->sector_count_ > 0) {
    uint8_t probe[kSectorSize];
    if (!device->ReadSectors(probe, device->sector_count_ - 1, 1) || !device->ReadSectors(probe, 0, 1)) {
      return fail(std::string("the ") + ImageFormatName(format) + " container is damaged or truncated");
    }
  }
  return device;
}

std::unique_ptr<IStorageDev> OpenImageFile(const std::string& path, std::string* error) {
  const ImageFormat format = DetectImageFormat(path);
  if (format != ImageFormat::kRaw) return CContainerDev::Open(path, format, error);
  auto image = std::make_unique<CImageDev>(path);
  if (!image->IsOpen()) {
    if (error != nullptr) *error = "cannot open " + path + ": " + platform::ErrorText(image->GetOpenError());
    return nullptr;
  }
  return image;
}

std::vector<std::string> ContainerLibraryVersions() {
  return {std::string("libewf ") + libewf_get_version(), std::string("libvmdk ") + libvmdk_get_version(),
          std::string("libvhdi ") + libvhdi_get_version(), std::string("libqcow ") + libqcow_get_version()};
}

}  // namespace cr
