/*
 * Keeps a process-wide count of the files and block devices that open sources read, and answers
 * whether an identity is one of them. Writers change counts under one mutex: first a fixed table
 * of atomic slots, then a heap list once every slot is taken. Lookups scan the table without a
 * lock and take the mutex only when the overflow flag is set. Bookkeeping matches identities
 * exactly, while lookups use SameFile.
 */
#include "platform/source_files.h"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <mutex>
#include <utility>

namespace cr::platform {
namespace {

FileIdentity FromStat(const struct stat& st) {
  FileIdentity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.block = S_ISBLK(st.st_mode);
  // rdev is kept only for block nodes, so every non-block identity has rdev 0 and Exactly compares
  // all four fields alike.
  id.rdev = id.block ? st.st_rdev : 0;
  return id;
}

// The register. A fixed table that a signal handler can read without a lock
// or a first-use initialisation (each slot is published through its
// reference count after its fields are written; the table is constant
// initialised and never destroyed), and a list for what does not fit, kept
// with the writers' mutex.
struct Slot {
  // Zero marks a free slot; a reader that loads a non-zero count with acquire ordering also sees
  // the fields stored before it.
  std::atomic<uint32_t> refs{0};
  std::atomic<uint64_t> dev{0};
  std::atomic<uint64_t> ino{0};
  std::atomic<uint64_t> rdev{0};
  std::atomic<bool> block{false};
};

constexpr size_t kSlots = 1024;

struct Overflow {
  FileIdentity id;
  uint32_t refs;
};

struct Table {
  std::array<Slot, kSlots> slots;
  std::atomic<bool> overflowed{false};
};

constinit Table g_table{};

struct Writers {
  std::mutex mutex;  // writers, and readers of the overflow list
  std::vector<Overflow> overflow;
};

Writers& TheWriters() {
  // Never destroyed: devices may be closed by static destructors.
  static Writers* w = new Writers();
  return *w;
}

FileIdentity SlotIdentity(const Slot& s) {
  FileIdentity id;
  id.dev = static_cast<dev_t>(s.dev.load(std::memory_order_relaxed));
  id.ino = static_cast<ino_t>(s.ino.load(std::memory_order_relaxed));
  id.rdev = static_cast<dev_t>(s.rdev.load(std::memory_order_relaxed));
  id.block = s.block.load(std::memory_order_relaxed);
  return id;
}

// Counting needs the precise identity rather than SameFile: two nodes of one block device are
// counted apart, so dropping one leaves the other registered.
bool Exactly(const FileIdentity& a, const FileIdentity& b) {
  return a.dev == b.dev && a.ino == b.ino && a.rdev == b.rdev && a.block == b.block;
}

void AddToTable(const FileIdentity& id) {
  Table& r = g_table;
  Writers& w = TheWriters();
  std::lock_guard lock(w.mutex);
  // The scan continues past the first free slot so that an existing entry anywhere in the table is
  // counted before a new slot is taken.
  Slot* free_slot = nullptr;
  for (Slot& s : r.slots) {
    if (s.refs.load(std::memory_order_relaxed) == 0) {
      if (free_slot == nullptr) free_slot = &s;
      continue;
    }
    if (Exactly(SlotIdentity(s), id)) {
      s.refs.fetch_add(1, std::memory_order_release);
      return;
    }
  }
  // An identity found only in the overflow list stays there even when a slot has since freed, so
  // no identity is ever in both places.
  for (Overflow& o : w.overflow) {
    if (Exactly(o.id, id)) {
      ++o.refs;
      return;
    }
  }
  if (free_slot != nullptr) {
    free_slot->dev.store(static_cast<uint64_t>(id.dev), std::memory_order_relaxed);
    free_slot->ino.store(static_cast<uint64_t>(id.ino), std::memory_order_relaxed);
    free_slot->rdev.store(static_cast<uint64_t>(id.rdev), std::memory_order_relaxed);
    free_slot->block.store(id.block, std::memory_order_relaxed);
    free_slot->refs.store(1, std::memory_order_release);
    return;
  }
  w.overflow.push_back({id, 1});
  r.overflowed.store(true, std::memory_order_release);
}

void RemoveFromTable(const FileIdentity& id) {
  Table& r = g_table;
  Writers& w = TheWriters();
  std::lock_guard lock(w.mutex);
  for (Slot& s : r.slots) {
    if (s.refs.load(std::memory_order_relaxed) != 0 && Exactly(SlotIdentity(s), id)) {
      s.refs.fetch_sub(1, std::memory_order_release);
      return;
    }
  }
  for (auto it = w.overflow.begin(); it != w.overflow.end(); ++it) {
    if (Exactly(it->id, id)) {
      if (--it->refs == 0) w.overflow.erase(it);
      break;
    }
  }
  // Reached only when the identity was in no slot; once the last list entry is erased the flag
  // clears and lookups skip the mutex again.
  r.overflowed.store(!w.overflow.empty(), std::memory_order_release);
}

bool InTable(const Table& r, const FileIdentity& id) {
  for (const Slot& s : r.slots) {
    if (s.refs.load(std::memory_order_acquire) != 0 && SameFile(SlotIdentity(s), id)) return true;
  }
  return false;
}

}  // namespace

std::optional<FileIdentity> IdentityOfPath(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FromStat(st);
}

std::optional<FileIdentity> IdentityOfDescriptor(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return FromStat(st);
}

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  if (a.dev == b.dev && a.ino == b.ino) return true;
  // Example: /dev/sdb registered, and a second node of the same device looked up: the inodes
  // differ, but both are block nodes with one rdev, so they match.
  return a.block && b.block && a.rdev == b.rdev;
}

bool IsSourceFile(const FileIdentity& id) {
  const Table& r = g_table;
  if (InTable(r, id)) return true;
  // Checked only after the lock-free scan, so while the table has never filled, no lookup takes
  // the lock.
  if (!r.overflowed.load(std::memory_order_acquire)) return false;
  Writers& w = TheWriters();
  std::lock_guard lock(w.mutex);
  for (const Overflow& o : w.overflow) {
    if (SameFile(o.id, id)) return true;
  }
  return false;
}

bool IsSourceFile(const std::string& path) {
  const auto id = IdentityOfPath(path);
  return id && IsSourceFile(*id);
}

bool IsSourceFileSignalSafe(const FileIdentity& id) {
  const Table& r = g_table;
  // While the overflow list holds anything, every identity counts as a source, because the list
  // cannot be read without the mutex.
  return InTable(r, id) || r.overflowed.load(std::memory_order_acquire);
}

SourceFileRegistration::~SourceFileRegistration() { Clear(); }

// The moved-from registration is left empty, so its destructor unregisters nothing and each count
// is dropped once.
SourceFileRegistration::SourceFileRegistration(SourceFileRegistration&& other) noexcept
    : files_(std::exchange(other.files_, {})) {}

SourceFileRegistration& SourceFileRegistration::operator=(SourceFileRegistration&& other) noexcept {
  if (this != &other) {
    Clear();
    files_ = std::exchange(other.files_, {});
  }
  return *this;
}

// A second Add of the same identity within one registration changes nothing, so Clear drops each
// of its counts exactly once.
void SourceFileRegistration::Add(const FileIdentity& id) {
  for (const FileIdentity& f : files_) {
    if (Exactly(f, id)) return;  // once per device
  }
  AddToTable(id);
  files_.push_back(id);
}

bool SourceFileRegistration::AddDescriptor(int fd) {
  const auto id = IdentityOfDescriptor(fd);
  if (!id) return false;
  Add(*id);
  return true;
}

bool SourceFileRegistration::AddPath(const std::string& path) {
  const auto id = IdentityOfPath(path);
  if (!id) return false;
  Add(*id);
  return true;
}

void SourceFileRegistration::Clear() {
  for (const FileIdentity& f : files_) RemoveFromTable(f);
  files_.clear();
}

}  // namespace cr::platform
