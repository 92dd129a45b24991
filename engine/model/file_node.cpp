/*
 * Keeps the file tree as nodes linked by parent, first child, last child and next sibling.
 * File-system root nodes hold the cluster geometry, type, partition description, volume label and
 * selection totals for the nodes under them, and ordinary nodes find these by walking up to the
 * nearest root. Check changes go through CFileSystemNode::SetCheckState, which applies the state
 * down a subtree with StatisticsCollector, recomputes the folders above from their children and
 * adjusts each root's totals. RefreshCheckStates and RecountStatistics rebuild the same results
 * from scratch.
 */
#include "engine/model/file_node.h"

#include <cstring>
#include <vector>

#include "support/byte_order.h"
#include "support/saturating.h"

namespace cr {

// ---------------------------------------------------------------------------
// PartitionDescription

uint32_t PartitionDescription::GetWord(std::size_t index) const {
  // Words are four little-endian bytes: index 2 covers bytes 8 to 11, and a word past the end
  // reads as 0.
  if (index * 4 + 4 > bytes.size()) return 0;
  return ReadLe32(bytes.data() + index * 4);
}

void PartitionDescription::SetWord(std::size_t index, uint32_t value) {
  // A word past the end is dropped; bytes are stored lowest first, to match GetWord.
  if (index * 4 + 4 > bytes.size()) return;
  uint8_t* p = bytes.data() + index * 4;
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// ---------------------------------------------------------------------------
// CFileNode

CFileNode::~CFileNode() = default;

bool CFileNode::IsFileSystemRoot() const { return false; }

// Starts at the parent, not at this node, and defers to the nearest root's override; with no root
// above, both outputs become 0.
bool CFileNode::GetClusterGeometry(uint64_t* origin_sector,
                                   int32_t* sectors_per_cluster) const {
  for (const CFileNode* n = parent_; n != nullptr; n = n->parent_) {
    if (n->IsFileSystemRoot()) {
      return n->GetClusterGeometry(origin_sector, sectors_per_cluster);
    }
  }
  if (origin_sector != nullptr) *origin_sector = 0;
  if (sectors_per_cluster != nullptr) *sectors_per_cluster = 0;
  return false;
}

int32_t CFileNode::GetFileSystemType() const {
  // When the node that reports itself as a root is this very node, the base version answers
  // kFsNone instead of calling itself again.
  for (const CFileNode* n = this; n != nullptr; n = n->parent_) {
    if (n->IsFileSystemRoot()) {
      // A root answers its own type (its override does not walk on).
      return n == this ? kFsNone : n->GetFileSystemType();
    }
  }
  return kFsNone;
}

// The new child gets no next sibling and becomes last_child_; on an empty list it is also
// first_child_.
void CFileNode::AppendChild(CFileNode* child) {
  if (child == nullptr) return;
  child->parent_ = this;
  child->next_sibling_ = nullptr;
  if (first_child_ == nullptr) first_child_ = child;
  if (last_child_ == nullptr) {
    last_child_ = child;
  } else {
    last_child_->next_sibling_ = child;
    last_child_ = child;
  }
}

void CFileNode::PrependChild(CFileNode* child) {
  if (child == nullptr) return;
  child->parent_ = this;
  child->next_sibling_ = first_child_;
  // last_child_ changes only when the list was empty; otherwise the old first child stays
  // reachable as the new child's sibling.
  if (first_child_ == nullptr) last_child_ = child;
  first_child_ = child;
}

bool CFileNode::InsertAfter(CFileNode* existing, CFileNode* child) {
  // `existing` must already be a child of this node; last_child_ moves when the child goes in
  // after the old last one.
  if (existing == nullptr || child == nullptr || existing->parent_ != this) {
    return false;
  }
  child->parent_ = this;
  child->next_sibling_ = existing->next_sibling_;
  existing->next_sibling_ = child;
  if (last_child_ == existing) last_child_ = child;
  return true;
}

bool CFileNode::RemoveChild(CFileNode* child) {
  if (child == nullptr || first_child_ == nullptr) return false;
  // predecessor stays null when the first child is removed, so removing an only child also clears
  // last_child_. A child not found returns false with nothing changed.
  CFileNode* predecessor = nullptr;
  if (first_child_ == child) {
    first_child_ = child->next_sibling_;
  } else {
    predecessor = first_child_;
    while (predecessor->next_sibling_ != nullptr &&
           predecessor->next_sibling_ != child) {
      predecessor = predecessor->next_sibling_;
    }
    if (predecessor->next_sibling_ != child) return false;
    predecessor->next_sibling_ = child->next_sibling_;
  }
  if (last_child_ == child) last_child_ = predecessor;
  child->parent_ = nullptr;
  child->next_sibling_ = nullptr;
  return true;
}

CFileSystemNode* CFileNode::GetOwningRoot() {
  for (CFileNode* n = this; n != nullptr; n = n->parent_) {
    if (n->IsFileSystemRoot()) {
      // A node that reports itself as a root but is not a CFileSystemNode is passed over, and the
      // walk goes on upward.
      if (auto* root = dynamic_cast<CFileSystemNode*>(n)) return root;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// CFileSystemNode

CFileSystemNode::~CFileSystemNode() = default;

bool CFileSystemNode::IsFileSystemRoot() const { return true; }

bool CFileSystemNode::GetClusterGeometry(uint64_t* origin_sector,
                                         int32_t* sectors_per_cluster) const {
  if (origin_sector != nullptr) *origin_sector = origin_sector_;
  if (sectors_per_cluster != nullptr) {
    *sectors_per_cluster = sectors_per_cluster_;
  }
  // A root answers true whatever geometry it holds.
  return true;
}

int32_t CFileSystemNode::GetFileSystemType() const { return file_system_type_; }

void CFileSystemNode::SetClusterGeometry(uint64_t origin_sector,
                                         int32_t sectors_per_cluster) {
  origin_sector_ = origin_sector;
  sectors_per_cluster_ = sectors_per_cluster;
}

void CFileSystemNode::SetFileSystemType(int32_t type) {
  file_system_type_ = type;
}

void CFileSystemNode::GetPartitionDescription(PartitionDescription* out) const {
  if (out != nullptr) *out = description_;
}

void CFileSystemNode::SetPartitionDescription(const PartitionDescription& in) {
  description_ = in;
}

namespace {

// Adjusts a root's selection totals after a subtree described by `c` (its
// counters as they were before the change) was checked (adding) or unchecked.
void AdjustSelection(TreeStatistics& s, const TreeStatistics& c, bool adding) {
  // Adding selects only what was not yet selected: a subtree of 10 files with 3 selected adds 7.
  // Removing takes away its 3 selected files. Sizes use saturating arithmetic, so they never wrap.
  if (adding) {
    s.selected_files += c.files - c.selected_files;
    s.selected_size = SaturatingAdd(s.selected_size, SaturatingSub(c.total_size, c.selected_size));
    s.selected_compressed += c.compressed_files - c.selected_compressed;
    s.selected_encrypted += c.encrypted_files - c.selected_encrypted;
  } else {
    s.selected_files -= c.selected_files;
    s.selected_size = SaturatingSub(s.selected_size, c.selected_size);
    s.selected_compressed -= c.selected_compressed;
    s.selected_encrypted -= c.selected_encrypted;
  }
}

// A folder's state from its children: kPartlyChecked when some but not all
// are checked (or any is partly checked), kChecked when all are, kUnchecked
// when none is. Returns false when the folder has no children.
bool StateFromChildren(const CFileNode* folder, uint8_t* state) {
  // A child without a record counts in `all` but is neither checked nor partly checked, so it
  // keeps the folder from being kChecked. Three children with one partly checked give
  // kPartlyChecked, since checked (0) is below all (3).
  uint64_t checked = 0, partly = 0, all = 0;
  for (const CFileNode* c = folder->GetFirstChild(); c != nullptr;
       c = c->GetNextSibling()) {
    ++all;
    if (const IFileProperties* r = c->GetRecord()) {
      const uint8_t s = r->GetCheckState();
      if (s == kChecked) ++checked;
      if (s == kPartlyChecked) ++partly;
    }
  }
  if (all == 0) return false;
  if (checked != 0 || partly != 0) {
    *state = checked < all ? kPartlyChecked : kChecked;
  } else {
    *state = kUnchecked;
  }
  return true;
}

}  // namespace

int32_t CFileSystemNode::SetCheckState(CFileNode* node, bool this_node_only,
                                       uint8_t state) {
  if (node == nullptr || node->GetRecord() == nullptr) return 0;
  IFileProperties* record = node->GetRecord();
  // The toggle turns off only a checked record; an unchecked or partly checked one becomes
  // checked.
  uint8_t new_state = record->GetCheckState() == kChecked ? kUnchecked : kChecked;
  if (state != kCheckToggle) new_state = state;
  // The selection grows exactly when the subtree ends up checked; with an
  // explicit state this keeps the totals right even when it is the state the
  // node already had.
  const bool adding = new_state == kChecked;

  // Sets just this record and returns at once: no descendant, ancestor or total is updated.
  if (this_node_only) {
    record->SetCheckState(new_state);
    return 1;
  }

  // The collector reads each record's state before writing new_state to it. So `before` holds the
  // subtree's counters from before the change, which is what AdjustSelection needs.
  StatisticsCollector collector(true, new_state);
  std::vector<CFileSystemNode*> inner_roots;
  VisitBreadthFirst(node, [&](CFileNode* n) {
    collector(n);
    if (n != node && n->IsFileSystemRoot()) {
      if (auto* r = dynamic_cast<CFileSystemNode*>(n)) inner_roots.push_back(r);
    }
  });
  const TreeStatistics& before = collector.GetStatistics();
  // Roots inside the subtree (partitions under a whole-device view) had their
  // whole tree changed: recount them rather than leave their totals stale.
  for (CFileSystemNode* r : inner_roots) r->RecountStatistics();

  if (node->IsFileSystemRoot()) {
    if (auto* root = dynamic_cast<CFileSystemNode*>(node)) {
      AdjustSelection(root->statistics_, before, adding);
    }
  }
  // Walks upward, so each folder is recomputed after its changed child. Every root on the way,
  // including roots above other roots, has its totals adjusted by the same counters.
  for (CFileNode* a = node->GetParent(); a != nullptr; a = a->GetParent()) {
    uint8_t folder_state = kUnchecked;
    if (a->GetRecord() != nullptr && StateFromChildren(a, &folder_state)) {
      a->GetRecord()->SetCheckState(folder_state);
    }
    if (a->IsFileSystemRoot()) {
      if (auto* root = dynamic_cast<CFileSystemNode*>(a)) {
        AdjustSelection(root->statistics_, before, adding);
      }
    }
  }
  return 1;
}

int32_t CFileSystemNode::SetRecordMark(CFileNode* node, uint8_t value) {
  if (node == nullptr || node->GetRecord() == nullptr) return 0;
  return node->GetRecord()->SetRecordMark(value);
}

int32_t CFileSystemNode::GetStatistics(TreeStatistics* out) const {
  if (out != nullptr) *out = statistics_;
  return 1;
}

// The collector runs without applying a state, so it only counts.
int32_t CFileSystemNode::RecountStatistics() {
  StatisticsCollector collector(false, 0);
  VisitBreadthFirst(this, [&collector](CFileNode* n) { collector(n); });
  statistics_ = collector.GetStatistics();
  return 1;
}

const char16_t* CFileSystemNode::GetVolumeLabel() const {
  return label_ ? label_->c_str() : nullptr;
}

// A negative length means the text ends at its first NUL; either way at most kVolumeLabelMax
// characters are kept. Null text leaves no label, and GetVolumeLabel then returns null.
void CFileSystemNode::SetVolumeLabel(const char16_t* text, int32_t length) {
  label_.reset();
  label_length_ = 0;
  if (text == nullptr) return;
  std::size_t n = 0;
  const std::size_t max = kVolumeLabelMax;
  if (length < 0) {
    while (n < max && text[n] != u'\0') ++n;
  } else {
    n = std::min<std::size_t>(static_cast<std::size_t>(length), max);
  }
  label_ = std::make_unique<std::u16string>(text, n);
  label_length_ = static_cast<int32_t>(n);
}

// ---------------------------------------------------------------------------
// Tree-wide operations

void StatisticsCollector::operator()(CFileNode* node) {
  // Nodes without a record are skipped entirely. Folders add nothing to the counters but still
  // receive the applied state.
  IFileProperties* record = node->GetRecord();
  if (record == nullptr) return;
  const uint8_t state = record->GetCheckState();
  const uint16_t attributes = record->GetAttributes();
  if ((attributes & kAttrFolder) == 0) {
    const bool selected = state == kChecked;
    const uint64_t size = record->GetSize();
    ++statistics_.files;
    statistics_.total_size = SaturatingAdd(statistics_.total_size, size);
    if (selected) {
      ++statistics_.selected_files;
      statistics_.selected_size = SaturatingAdd(statistics_.selected_size, size);
    }
    if (attributes & kAttrCompressed) {
      ++statistics_.compressed_files;
      if (selected) ++statistics_.selected_compressed;
    }
    if (attributes & kAttrEncrypted) {
      ++statistics_.encrypted_files;
      if (selected) ++statistics_.selected_encrypted;
    }
  }
  if (apply_) record->SetCheckState(value_);
}

void RefreshCheckStates(CFileNode* top) {
  if (top == nullptr) return;
  // Every folder in breadth-first order (each parent before its children),
  // descending only through folders; then walked backwards so that every
  // folder is recomputed after all folders below it.
  std::vector<CFileNode*> folders;
  folders.push_back(top);
  for (std::size_t i = 0; i < folders.size(); ++i) {
    for (CFileNode* c = folders[i]->GetFirstChild(); c != nullptr;
         c = c->GetNextSibling()) {
      if (c->IsFolder()) folders.push_back(c);
    }
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    CFileNode* folder = *it;
    IFileProperties* record = folder->GetRecord();
    // The top node may be a non-folder, and a node listed as a folder may lack a folder record;
    // neither gets a state.
    if (record == nullptr || !record->IsFolder()) continue;
    uint8_t state = kUnchecked;
    if (StateFromChildren(folder, &state)) record->SetCheckState(state);
  }
  // Folder states do not enter the counters, but the owning root's totals are recounted from its
  // whole tree after the walk.
  if (CFileSystemNode* root = top->GetOwningRoot()) root->RecountStatistics();
}

void DisposeTree(CFileNode* top) {
  if (top == nullptr) return;
  // Detached first, so the parent's child list no longer points at nodes about to be freed.
  if (CFileNode* parent = top->GetParent()) parent->RemoveChild(top);
  VisitBreadthFirst(top, [](CFileNode* node) {
    // The record is deleted and unset before its node is deleted.
    delete node->GetRecord();
    node->SetRecord(nullptr);
    delete node;
  });
}

// ---------------------------------------------------------------------------
// IDIRBuildCallback

IDIRBuildCallback::~IDIRBuildCallback() = default;

// Defaults for callbacks that track no steps: the total is 1, setting it reports 0, and the build
// is never cancelled.
int32_t IDIRBuildCallback::GetStepTotal() { return 1; }

int32_t IDIRBuildCallback::SetStepTotal(int32_t /*total*/) { return 0; }

int32_t IDIRBuildCallback::IsBuildCancelled() { return 0; }

}  // namespace cr
