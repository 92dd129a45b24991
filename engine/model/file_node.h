#pragma once
// Directory tree nodes: every scan result is a tree of CFileNode under one
// CFileSystemNode root per partition (or synthetic view). A node carries one
// file record; the root keeps the cluster geometry, the file-system type and
// running totals of all and of the selected files.
//
// Ownership: a node deletes neither its record nor its children nor its
// siblings. Whoever disposes of a tree calls DisposeTree (or holds it in an
// OwnedTree), which deletes every record and node exactly once.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/model/file_properties.h"
#include "engine/model/fs_type.h"

namespace cr {

// Running totals of the tree under a root. Folders are never counted.
struct TreeStatistics {
  uint32_t files = 0;                // records without kAttrFolder
  uint32_t selected_files = 0;       // of those, check state 2
  uint64_t total_size = 0;           // sum of GetSize over the files
  uint64_t selected_size = 0;
  uint32_t compressed_files = 0;     // kAttrCompressed
  uint32_t selected_compressed = 0;
  uint32_t encrypted_files = 0;      // kAttrEncrypted
  uint32_t selected_encrypted = 0;

  friend bool operator==(const TreeStatistics&, const TreeStatistics&) = default;
};

// The 264-byte description block of a root, copied in and out whole. Only its
// second 32-bit word has a meaning: 2 for the whole-device and filtered views.
inline constexpr std::size_t kPartitionDescriptionSize = 264;
inline constexpr uint32_t kDescriptionWholeView = 2;
struct PartitionDescription {
  std::array<uint8_t, kPartitionDescriptionSize> bytes{};

  // 32-bit little-endian word `index` (0..65) of the block.
  uint32_t GetWord(std::size_t index) const;
  void SetWord(std::size_t index, uint32_t value);
  uint32_t GetKind() const { return GetWord(1); }
  void SetKind(uint32_t kind) { SetWord(1, kind); }

  friend bool operator==(const PartitionDescription&,
                         const PartitionDescription&) = default;
};

// Longest volume label a root keeps (characters).
inline constexpr int32_t kVolumeLabelMax = 40;

class CFileSystemNode;

class CFileNode {
 public:
  CFileNode() = default;
  explicit CFileNode(IFileProperties* record) : record_(record) {}
  CFileNode(const CFileNode&) = delete;
  CFileNode& operator=(const CFileNode&) = delete;

  // slot 0: deletes nothing but what the node itself holds (a root's label).
  virtual ~CFileNode();
  // slot 1: false for a plain node.
  virtual bool IsFileSystemRoot() const;
  // slot 2: the answer of the first root above the node (starting at the
  // parent); false with 0 and 0 when there is none.
  virtual bool GetClusterGeometry(uint64_t* origin_sector,
                                  int32_t* sectors_per_cluster) const;
  // slot 3: the type of the first root at or above the node; kFsNone when
  // there is none.
  virtual int32_t GetFileSystemType() const;

  CFileNode* GetParent() const { return parent_; }
  CFileNode* GetFirstChild() const { return first_child_; }
  CFileNode* GetNextSibling() const { return next_sibling_; }
  CFileNode* GetLastChild() const { return last_child_; }
  IFileProperties* GetRecord() const { return record_; }
  // Does not delete a previous record.
  void SetRecord(IFileProperties* record) { record_ = record; }
  void* GetAttachment() const { return attachment_; }
  void SetAttachment(void* attachment) { attachment_ = attachment; }

  // Child list maintenance. The child must not be in another list. The list
  // is singly linked with a tail pointer: appending and prepending cost
  // constant time.
  void AppendChild(CFileNode* child);
  void PrependChild(CFileNode* child);
  // Inserts `child` right after `existing`; false (and nothing changed) when
  // `existing` is not a child of this node.
  bool InsertAfter(CFileNode* existing, CFileNode* child);
  // Unlinks `child` (its parent and next sibling are cleared; it is not
  // deleted); false and nothing changed when it is not a child of this node.
  bool RemoveChild(CFileNode* child);

  // The nearest CFileSystemNode at or above this node (null when none).
  CFileSystemNode* GetOwningRoot();

  bool HasChildren() const { return first_child_ != nullptr; }
  bool IsFolder() const { return record_ != nullptr && record_->IsFolder(); }

 private:
  CFileNode* parent_ = nullptr;
  CFileNode* first_child_ = nullptr;
  CFileNode* next_sibling_ = nullptr;
  IFileProperties* record_ = nullptr;
  void* attachment_ = nullptr;
  CFileNode* last_child_ = nullptr;
};

class CFileSystemNode : public CFileNode {
 public:
  CFileSystemNode() = default;
  explicit CFileSystemNode(IFileProperties* record) : CFileNode(record) {}
  ~CFileSystemNode() override;

  // slot 1: true.
  bool IsFileSystemRoot() const override;
  // slot 2: its own geometry; true.
  bool GetClusterGeometry(uint64_t* origin_sector,
                          int32_t* sectors_per_cluster) const override;
  // slot 3: its own type.
  int32_t GetFileSystemType() const override;
  // slot 4
  virtual void SetClusterGeometry(uint64_t origin_sector,
                                  int32_t sectors_per_cluster);
  // slot 5
  virtual void SetFileSystemType(int32_t type);
  // slot 6
  virtual void GetPartitionDescription(PartitionDescription* out) const;
  // slot 7
  virtual void SetPartitionDescription(const PartitionDescription& in);
  // slot 8: sets the check state of `node` (a node of this tree). `state`
  // kCheckToggle toggles (checked -> unchecked, anything else -> checked);
  // another value replaces the toggled state. Unless `this_node_only`, the
  // whole subtree gets the state, every ancestor's state is recomputed from
  // its children and the selection totals of the roots on the way are
  // adjusted (roots inside the subtree are recounted). Returns 1; 0 when the
  // node or its record is null.
  virtual int32_t SetCheckState(CFileNode* node, bool this_node_only,
                                uint8_t state);
  // slot 9: the record's SetRecordMark result; 0 when node or record is null.
  virtual int32_t SetRecordMark(CFileNode* node, uint8_t value);
  // slot 10: copies the totals out; 1.
  virtual int32_t GetStatistics(TreeStatistics* out) const;
  // slot 11: recounts the totals from scratch; 1.
  virtual int32_t RecountStatistics();

  // Null when there is no label.
  const char16_t* GetVolumeLabel() const;
  int32_t GetVolumeLabelLength() const { return label_length_; }
  // Stores a copy of at most kVolumeLabelMax characters; null clears the
  // label. `length` < 0: the text is NUL-terminated.
  void SetVolumeLabel(const char16_t* text, int32_t length = -1);

  const TreeStatistics& Statistics() const { return statistics_; }
  TreeStatistics& MutableStatistics() { return statistics_; }

 private:
  TreeStatistics statistics_{};
  PartitionDescription description_{};
  uint64_t origin_sector_ = 0;
  int32_t sectors_per_cluster_ = 0;
  int32_t file_system_type_ = kFsNone;
  std::unique_ptr<std::u16string> label_;
  int32_t label_length_ = 0;
};

// Visits `top`, then every node below it level by level, children in
// child-list order, from a queue (no recursion: depth is unbounded). The
// visitor is called with a CFileNode*; when it returns bool, false stops the
// walk. A node's children are queued before the visitor sees the node, so
// the visitor may unlink or delete the node it is given, but no other node
// that is still queued.
template <class Visitor>
void VisitBreadthFirst(CFileNode* top, Visitor&& visitor) {
  if (top == nullptr) return;
  std::deque<CFileNode*> queue;
  queue.push_back(top);
  while (!queue.empty()) {
    CFileNode* node = queue.front();
    queue.pop_front();
    for (CFileNode* c = node->GetFirstChild(); c != nullptr;
         c = c->GetNextSibling()) {
      queue.push_back(c);
    }
    if constexpr (std::is_same_v<std::invoke_result_t<Visitor&, CFileNode*>,
                                 bool>) {
      if (!visitor(node)) return;
    } else {
      visitor(node);
    }
  }
}

// Accumulates the eight totals over visited nodes. For every node it reads the
// check state first, then (when `apply`) sets the record's check state to
// `value` (folders included), so the selected counters describe the state
// before the change. Nodes without a record are skipped.
class StatisticsCollector {
 public:
  StatisticsCollector(bool apply, uint8_t value)
      : apply_(apply), value_(value) {}
  void operator()(CFileNode* node);
  const TreeStatistics& GetStatistics() const { return statistics_; }

 private:
  TreeStatistics statistics_{};
  bool apply_;
  uint8_t value_;
};

// Recomputes every folder's check state at or below `top` from its children,
// children before parents (a folder without children keeps its state; some
// checked or partly checked: 1 when the checked ones are fewer than all, else
// 2; none: 0), then recounts the statistics of the root that owns `top`.
// Works from an explicit list, never by recursion.
void RefreshCheckStates(CFileNode* top);

// Deletes `top`, everything below it and every record, each exactly once.
// `top` is first unlinked from its parent, if any. Children are queued before
// their parent is deleted; no recursion.
void DisposeTree(CFileNode* top);

// unique_ptr deleter that disposes of a whole tree.
struct TreeDisposer {
  void operator()(CFileNode* top) const { DisposeTree(top); }
};
template <class Node = CFileNode>
using OwnedTree = std::unique_ptr<Node, TreeDisposer>;

// Status results of IDIRBuildCallback.
inline constexpr int32_t kBuildContinue = 0;
inline constexpr int32_t kBuildCancelled = -1;

// Progress and cancellation of a tree build. Every builder reports through
// it and stops (disposing of its partial tree) as soon as a status is -1.
class IDIRBuildCallback {
 public:
  // slot 0
  virtual ~IDIRBuildCallback();
  // slot 1: new phase with its text and total; position 0.
  virtual int32_t BeginPhase(std::u16string_view text, int32_t total) = 0;
  // slot 2: advances by n.
  virtual int32_t Step(int32_t n) = 0;
  // slot 3: moves to the position, counts one unit of work.
  virtual int32_t SetPosition(int32_t position) = 0;
  // slot 4: clears the counters, fills the bar.
  virtual int32_t EndPhase() = 0;
  // slot 5: -1 once the user cancelled, else 0.
  virtual int32_t CheckCancel() = 0;
  // slot 6: interface default 1.
  virtual int32_t GetStepTotal();
  // slot 7: interface default: ignores it, returns 0.
  virtual int32_t SetStepTotal(int32_t total);
  // slot 8: non-zero once cancelled; interface default 0.
  virtual int32_t IsBuildCancelled();
  // slot 9: the text of a string-table entry.
  virtual std::u16string GetText(int32_t id) = 0;
};

// Plain implementation for the command line and the tests. It keeps the
// counters, optionally prints each phase and its progress in percent (at most
// one line per percent) to a stream, and cancels when asked to (from any
// thread) or after a chosen number of status calls. Unlike the GUI's
// callback it also answers slots 6-8 (the step total and the cancel flag), so
// it can drive every builder.
class CPlainDIRBuildCallback : public IDIRBuildCallback {
 public:
  // `progress` null: silent.
  explicit CPlainDIRBuildCallback(std::FILE* progress = nullptr);

  int32_t BeginPhase(std::u16string_view text, int32_t total) override;
  int32_t Step(int32_t n) override;
  int32_t SetPosition(int32_t position) override;
  int32_t EndPhase() override;
  int32_t CheckCancel() override;
  int32_t GetStepTotal() override;
  int32_t SetStepTotal(int32_t total) override;
  int32_t IsBuildCancelled() override;
  std::u16string GetText(int32_t id) override;

  // Every later status is -1. Safe from any thread.
  void RequestCancel() { cancelled_.store(true); }
  // Cancels once `calls` status calls (slots 1-5) have been made; the call
  // that reaches the count already answers -1. Negative: never.
  void CancelAfterCalls(int64_t calls) { cancel_after_ = calls; }

  const std::u16string& GetPhaseText() const { return phase_text_; }
  int32_t GetPhaseTotal() const { return total_; }
  int64_t GetPosition() const { return position_; }
  int64_t GetWorkDone() const { return work_done_; }
  int32_t GetPhaseCount() const { return phases_; }
  int64_t GetStatusCalls() const { return status_calls_; }

 private:
  int32_t Status();
  void Report();

  std::FILE* progress_;
  std::atomic<bool> cancelled_{false};
  int64_t cancel_after_ = -1;
  int64_t status_calls_ = 0;
  std::u16string phase_text_;
  int32_t total_ = 0;
  int64_t position_ = 0;
  int64_t work_done_ = 0;
  int32_t phases_ = 0;
  int32_t step_total_ = 1;
  int last_percent_ = -1;
};

}  // namespace cr
