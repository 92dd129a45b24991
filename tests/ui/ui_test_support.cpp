/*
 * Implements the GUI-test helpers: a timer-driven driver that hands each visible top-level widget
 * to a handler even while nested event loops run, name lookups over file nodes and list rows, and
 * builders of hand-made file trees. WidgetDriver re-arms its own single-shot timer on each tick
 * and shares a heap flag with its pending callbacks, so a callback that outlives the driver stops
 * without touching it.
 */
#include "tests/ui/ui_test_support.h"

#include <QTimer>
#include <QWidget>

#include "engine/model/file_properties.h"
#include "ui/file_browser.h"
#include "ui/main_frame.h"

namespace cr::ui::test {

WidgetDriver::WidgetDriver(std::function<bool(QWidget*)> handler, int interval_ms)
    : handler_(std::move(handler)),
      interval_ms_(interval_ms),
      alive_(std::make_shared<bool>(true)),
      handled_(std::make_shared<int>(0)) {
  Arm();
}

// Only clears the shared flag; a callback already running holds its own reference to the flag and
// sees false once its handler returns.
WidgetDriver::~WidgetDriver() { *alive_ = false; }

void WidgetDriver::Arm() {
  std::weak_ptr<bool> alive = alive_;
  QTimer::singleShot(interval_ms_, [this, alive] {
    auto a = alive.lock();
    if (!a || !*a) return;
    // A new timer first: the handler may open a nested event loop.
    Arm();
    for (QWidget* w : QApplication::topLevelWidgets()) {
      // A widget being handled further up the stack (its handler opened a
      // nested event loop) is not handed over again.
      if (!w->isVisible() || busy_.count(w)) continue;
      busy_.insert(w);
      const bool handled = handler_(w);
      // The driver may have been destroyed inside the handler; the locked pointer keeps the flag
      // readable, so this returns before busy_ or handled_ are touched.
      if (!*a) return;
      busy_.erase(w);
      if (handled) ++*handled_;
    }
  });
}

QString NameOf(const CFileNode* node) {
  const IFileProperties* r = node ? node->GetRecord() : nullptr;
  // A null node, or a node without a record, yields an empty name.
  if (r == nullptr) return {};
  const auto name = r->GetNameView();
  return QString::fromUtf16(name.data(), static_cast<qsizetype>(name.size()));
}

int RowNamed(FileListModel* model, const QString& name) {
  for (int r = 0; r < model->RowCount(); ++r)
    if (model->CellText(r, kColName) == name) return r;
  return -1;
}

CFileNode* ChildNamed(CFileNode* node, const QString& name) {
  for (CFileNode* c = node ? node->GetFirstChild() : nullptr; c; c = c->GetNextSibling())
    if (NameOf(c) == name) return c;
  return nullptr;
}

CDRFileBrowserPage* TopBrowser(CCardMainFrame& frame) {
  return dynamic_cast<CDRFileBrowserPage*>(frame.Modes().Top());
}

CFileNode* Add(CFileNode* parent, const std::u16string& name, uint64_t size, uint16_t attributes,
               uint16_t state, FileTime modified) {
  MyFileFields f;
  f.name = name;
  f.size = size;
  f.attributes = attributes;
  f.state = state;
  f.modification_time = modified;
  // Every file-system field is marked valid here, while AddRoot leaves valid_fields at its
  // default.
  f.valid_fields = kValidAllFileSystem;
  auto* node = new CFileNode(new CMyFileProperties(f));
  parent->AppendChild(node);
  return node;
}

CFileSystemNode* AddRoot(CFileNode* parent, const std::u16string& name) {
  MyFileFields f;
  f.name = name;
  f.attributes = kAttrFolder;
  auto* root = new CFileSystemNode(new CMyFileProperties(f));
  parent->AppendChild(root);
  return root;
}

}  // namespace cr::ui::test
