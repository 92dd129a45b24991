#pragma once
// Helpers of the GUI tests: a main that gives each program its own
// configuration folder, a driver for modal dialogs and running dialogs, and
// lookups in the file browser.

#include <QApplication>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <memory>
#include <set>

#include "engine/model/file_node.h"
#include "support/file_time.h"

namespace cr::ui {
class CDRFileBrowserPage;
class FileListModel;
class CCardMainFrame;
}

namespace cr::ui::test {

// Calls `handler` with every visible top-level widget, on a chain of timers
// that keeps firing inside nested event loops (modal dialogs, the pump of a
// running scan, build or save). A handler that returns true has done its
// work; the chain goes on until the driver is destroyed.
class WidgetDriver {
 public:
  explicit WidgetDriver(std::function<bool(QWidget*)> handler, int interval_ms = 10);
  ~WidgetDriver();
  int Handled() const { return *handled_; }

 private:
  void Arm();
  std::function<bool(QWidget*)> handler_;
  int interval_ms_;
  std::shared_ptr<bool> alive_;
  std::shared_ptr<int> handled_;
  std::set<QWidget*> busy_;
};

// The row of a name in a list model; -1 when absent.
int RowNamed(FileListModel* model, const QString& name);
// A child of a node by name; null when absent.
CFileNode* ChildNamed(CFileNode* node, const QString& name);
// Hand-made trees: a file record (every file-system field valid) under
// `parent`, and a partition root (a folder record).
CFileNode* Add(CFileNode* parent, const std::u16string& name, uint64_t size, uint16_t attributes = 0,
               uint16_t state = 0, FileTime modified = 0);
CFileSystemNode* AddRoot(CFileNode* parent, const std::u16string& name);
QString NameOf(const CFileNode* node);

// The file browser on top of the frame's stack; null when another page is.
CDRFileBrowserPage* TopBrowser(CCardMainFrame& frame);

}  // namespace cr::ui::test

#define CR_UI_TEST_MAIN(TestClass)                                     \
  int main(int argc, char** argv) {                                    \
    QTemporaryDir config;                                              \
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());                \
    QApplication app(argc, argv);                                      \
    TestClass test;                                                    \
    return QTest::qExec(&test, argc, argv);                            \
  }
