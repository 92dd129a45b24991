// Recovering one file from its row's context command on the sample card: the
// save dialog's name and filter, the saved bytes, the destinations that are
// refused, Abort, a failed write and an unfinished file that cannot be
// deleted.

#include <sys/stat.h>

#include <QMenu>
#include <QMimeDatabase>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/file_time.h"
#include "tests/common/fixtures.h"
#include "tests/ui/ui_test_support.h"
#include "ui/device_page.h"
#include "ui/file_browser.h"
#include "ui/main_frame.h"
#include "ui/prompter.h"
#include "ui/recover_file.h"

namespace fs = std::filesystem;

namespace cr::ui::test {

namespace {

// Reads the fixture manifest demo_card/<manifest> line by line and returns the text after the last
// tab of the first line that starts with the path plus a tab, or an empty string when no line
// matches.
std::string ManifestSha(const char* manifest, const std::string& path) {
  for (const auto& line : cr::test::ReadManifestLines(cr::test::FixturePath(std::string("demo_card/") + manifest))) {
    // rfind with position 0 is a prefix test, and the appended tab makes it match the whole first
    // field, so "/a.JPG" cannot match a line for "/a.JPG.bak".
    if (line.rfind(path + "\t", 0) == 0) return line.substr(line.rfind('\t') + 1);
  }
  return {};
}

// Returns the first push button below parent whose text equals text exactly, or nullptr when none
// does.
QPushButton* ButtonNamed(QWidget* parent, const QString& text) {
  for (auto* b : parent->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// The scanned card seen through a gate: reads wait until the test opens it
// (or 30 s have passed), so that the test acts while the writer is inside
// the file.
class GateDevice : public IStorageDev {
 public:
  // The inner device is not owned; it must outlive the gate, which each test keeps on its stack
  // while borrowing browser_->Device().
  explicit GateDevice(IStorageDev* inner) : inner_(inner) {}
  // Each call polls the flag in 1 ms steps against its own deadline and then forwards the read
  // whatever the flag says, so a gate that is never opened only slows the copy. Once open is set,
  // every later read goes straight through.
  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!open.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return inner_->ReadSectors(buffer, first, count);
  }
  uint64_t GetSectorCount() override { return inner_->GetSectorCount(); }
  int32_t GetDeviceType() override { return inner_->GetDeviceType(); }
  // Set by the test's widget callback while reads poll it; atomic so the store is seen by
  // whichever thread is reading.
  std::atomic<bool> open{false};

 private:
  IStorageDev* inner_;
};

// Runs mount through the shell with the folder single-quoted and stderr discarded; true only on
// exit status 0, which needs the rights to mount, so callers skip their test when it fails.
bool MountTmpfs(const QString& folder, const char* size) {
  return std::system(QStringLiteral("mount -t tmpfs -o size=%1 tmpfs '%2' 2>/dev/null")
                         .arg(QLatin1String(size), folder)
                         .toLocal8Bit()
                         .constData()) == 0;
}
// The exit status is ignored.
void Unmount(const QString& folder) {
  std::system(QStringLiteral("umount '%1'").arg(folder).toLocal8Bit().constData());
}

}  // namespace

// The slots share one frame, card and browser built once in initTestCase; init empties out/ and
// the prompter before each test, so every test begins with no files and no queued answers.
class RecoverFileTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir work_;
  QString card_;  // a copy of the sample card: the one scanned
  // Hash of the card copy before any test, checked again after the refused targets and at the end
  // to show that recovering never writes to the scanned image.
  std::string card_sha_;
  ScriptedPrompter prompter_;
  std::unique_ptr<CCardMainFrame> frame_;
  CDRFileBrowserPage* browser_ = nullptr;
  // Points into the tree held by frame_, so it stays valid only while frame_ lives.
  CFileNode* photos_ = nullptr;  // DCIM/100CARD

  CFileNode* Photo(const char* name) { return ChildNamed(photos_, QString::fromLatin1(name)); }

  // Out({}) is the out/ folder itself, which the refused-targets test uses as a destination that
  // is not a file.
  QString Out(const QString& name) { return work_.filePath(QStringLiteral("out/") + name); }

  // Keeps only message records, dropping the save dialog's record, so counts refer to messages
  // alone.
  std::vector<ScriptedPrompter::Record> Messages() {
    std::vector<ScriptedPrompter::Record> out;
    for (const auto& r : prompter_.Records())
      if (r.kind == QLatin1String("message")) out.push_back(r);
    return out;
  }

  // fs::is_empty throws if out/ is missing; init recreates it before every test.
  bool OutIsEmpty() { return fs::is_empty(Out({}).toStdString()); }

 private slots:
  void initTestCase() {
    QVERIFY(work_.isValid());
    card_ = work_.filePath(QStringLiteral("card.img"));
    // The card is copied so that the scanned file is a private one whose hash can be checked;
    // copy_file fails if the target exists, which cannot happen in a new temporary dir.
    fs::copy_file(cr::test::FixturePath("demo_card/card.img"), card_.toStdString());
    card_sha_ = cr::test::Sha256File(card_.toStdString());
    fs::create_directory(Out({}).toStdString());
    SetPrompter(&prompter_);

    frame_ = std::make_unique<CCardMainFrame>();
    frame_->show();
    // Queued before the click because "Open Disk Image…" asks for a file through the prompter.
    prompter_.AnswerFile(card_);
    CCardPartiPage* page = frame_->DevicePage();
    QTest::mouseClick(ButtonNamed(page, QStringLiteral("Open Disk Image\u2026")), Qt::LeftButton);
    QVERIFY(page->SelectedRow() >= 0);
    // Next leaves the device page for the file browser, which TopBrowser then finds.
    QTest::mouseClick(page->NextButton(), Qt::LeftButton);
    browser_ = TopBrowser(*frame_);
    QVERIFY(browser_ != nullptr);
    CFileNode* partition = ChildNamed(browser_->Root(), QStringLiteral("1 FAT32"));
    QVERIFY(partition != nullptr);
    photos_ = ChildNamed(ChildNamed(partition, QStringLiteral("DCIM")), QStringLiteral("100CARD"));
    QVERIFY(photos_ != nullptr);
  }
  void cleanupTestCase() {
    frame_.reset();
    SetPrompter(nullptr);
    // Compared after the frame is gone, so the check covers the whole run.
    QCOMPARE(cr::test::Sha256File(card_.toStdString()), card_sha_);
  }
  void init() {
    prompter_.Clear();
    // Removing and recreating out/ gives each test an empty destination, which OutIsEmpty relies
    // on.
    fs::remove_all(Out({}).toStdString());
    fs::create_directory(Out({}).toStdString());
  }

  // The row's command: the save dialog offers the file's name with its type's
  // filter, the file is written bit-exact with its time, and the end is said.
  void ContextCommandSavesTheFile() {
    browser_->OpenFolder(photos_);
    FileListModel* list = browser_->ListModel();
    const int row = RowNamed(list, QStringLiteral("IMG_0001.JPG"));
    QVERIFY(row >= 0);
    std::unique_ptr<QMenu> menu(browser_->RowMenu(row));
    QVERIFY(menu != nullptr);
    // A file's row menu holds exactly one command.
    QCOMPARE(menu->actions().size(), 1);
    QAction* recover = menu->actions().front();
    QCOMPARE(recover->text(), QStringLiteral("Recover File As..."));

    // Answers are queued in the order they will be asked: the save dialog, then the completion
    // message.
    prompter_.AnswerSaveFile(Out(QStringLiteral("first photo.jpg")));
    prompter_.AnswerMessage(kAnswerOk, QStringLiteral("Recover completed!"));
    recover->trigger();

    const auto& records = prompter_.Records();
    QVERIFY(!records.empty());
    QCOMPARE(records.front().kind, QStringLiteral("save"));
    QCOMPARE(records.front().prompt.caption, QStringLiteral("Save As"));
    // The dialog's proposed path ends with the file's own name.
    QVERIFY(records.front().prompt.text.endsWith(QStringLiteral("/IMG_0001.JPG")));
    static const QMimeDatabase db;
    // The type's name is read from the system MIME database by extension, so the expected filter
    // follows whatever description that database gives for jpg; the filter keeps the file's
    // upper-case extension: "<type> (*.JPG);;All Files (*)".
    const QString type = db.mimeTypeForFile(QStringLiteral("x.jpg"), QMimeDatabase::MatchExtension).comment();
    QVERIFY(!type.isEmpty());
    QCOMPARE(prompter_.LastSaveFilter(), type + QStringLiteral(" (*.JPG);;All Files (*)"));
    const auto messages = Messages();
    QCOMPARE(messages.size(), size_t{1});
    QCOMPARE(messages[0].prompt.text, QStringLiteral("Recover completed!"));
    QCOMPARE(messages[0].prompt.icon, PromptIcon::kInformation);
    // Every queued answer was used.
    QVERIFY(prompter_.Unanswered().empty());

    const std::string saved = Out(QStringLiteral("first photo.jpg")).toStdString();
    QCOMPARE(cr::test::Sha256File(saved), ManifestSha("live.manifest", "/DCIM/100CARD/IMG_0001.JPG"));
    FileTime mtime = 0;
    Photo("IMG_0001.JPG")->GetRecord()->GetModificationTime(&mtime);
    struct stat st {};
    QCOMPARE(::stat(saved.c_str(), &st), 0);
    // st_mtime is whole seconds, so the record's time is compared after conversion with
    // FileTimeToUnix.
    QCOMPARE(static_cast<int64_t>(st.st_mtime), FileTimeToUnix(mtime));

    // A deleted photo the same way; folders have no such command.
    prompter_.Clear();
    prompter_.AnswerSaveFile(Out(QStringLiteral("deleted.jpg")));
    prompter_.AnswerMessage(kAnswerOk, QStringLiteral("Recover completed!"));
    // The row is named "#MG_0002.JPG" in the tree, while its bytes are checked against the
    // IMG_0002.JPG path in deleted.manifest.
    browser_->RecoverFile(Photo("#MG_0002.JPG"));
    QCOMPARE(cr::test::Sha256File(Out(QStringLiteral("deleted.jpg")).toStdString()),
             ManifestSha("deleted.manifest", "/DCIM/100CARD/IMG_0002.JPG"));
    browser_->OpenFolder(photos_->GetParent());
    // A folder's row gets no menu at all (nullptr).
    QCOMPARE(browser_->RowMenu(RowNamed(browser_->ListModel(), QStringLiteral("100CARD"))), nullptr);
  }

  void CancelledSaveDialogDoesNothing() {
    // No save answer is queued, so the dialog counts as cancelled: RecoverOneFile returns false
    // after the one save record and writes nothing.
    QVERIFY(!RecoverOneFile(frame_.get(), browser_, Photo("IMG_0003.JPG"), browser_->Device()));
    QCOMPARE(prompter_.Records().size(), size_t{1});
    QCOMPARE(prompter_.Records()[0].kind, QStringLiteral("save"));
    QVERIFY(OutIsEmpty());
  }

  // Targets that cannot take the file: each shows its message and nothing is
  // written (the scanned image itself above all).
  void RefusedTargetsWriteNothing() {
    struct Case {
      QString target;
      QString message;
    };
    // In order: a folder that does not exist, /proc, the scanned image itself, and the out/ folder
    // rather than a file.
    const Case cases[] = {
        {Out(QStringLiteral("missing/photo.jpg")), QStringLiteral("The destination folder does not exist!")},
        {QStringLiteral("/proc/photo.jpg"), QStringLiteral("The drive is not writable!")},
        {card_, QStringLiteral("The file you chose is the disk image being recovered from!")},
        {Out({}), QStringLiteral("Invalid path!")},
    };
    for (const Case& c : cases) {
      prompter_.Clear();
      prompter_.AnswerSaveFile(c.target);
      QVERIFY(!RecoverOneFile(frame_.get(), browser_, Photo("IMG_0003.JPG"), browser_->Device()));
      const auto messages = Messages();
      QCOMPARE(messages.size(), size_t{1});
      QCOMPARE(messages[0].prompt.text, c.message);
      QCOMPARE(messages[0].prompt.icon, PromptIcon::kWarning);
    }
    QVERIFY(OutIsEmpty());
    QCOMPARE(cr::test::Sha256File(card_.toStdString()), card_sha_);

    // A destination too small for the file.
    QTemporaryDir small;
    // QSKIP ends the test here when tmpfs cannot be mounted; the cases above have already been
    // checked.
    if (!MountTmpfs(small.path(), "64k")) QSKIP("cannot mount a small tmpfs here");
    prompter_.Clear();
    prompter_.AnswerSaveFile(small.filePath(QStringLiteral("photo.jpg")));
    // The results are taken before unmounting, and the checks come after it, so a failing QVERIFY,
    // which returns at once, cannot leave the tmpfs mounted.
    const bool recovered = RecoverOneFile(frame_.get(), browser_, Photo("IMG_0003.JPG"), browser_->Device());
    const bool empty = fs::is_empty(small.path().toStdString());
    Unmount(small.path());
    QVERIFY(!recovered);
    QVERIFY(empty);
    QCOMPARE(Messages().size(), size_t{1});
    QCOMPARE(Messages()[0].prompt.text, QStringLiteral("The free space is not enough, please select other drives!"));
  }

  // Abort while the writer is inside the file: "Aborting...", the button
  // greyed, and the unfinished file deleted without a word.
  void AbortDeletesTheUnfinishedFile() {
    // The gate is passed to RecoverOneFile in place of the browser's device, so the copy stalls on
    // its first read.
    GateDevice gate(browser_->Device());
    const QString target = Out(QStringLiteral("aborted.jpg"));
    bool seen = false, enabled_after = true;
    QString title_before, title_after;
    // The callback acts only once the target exists, i.e. the writer has created the file but is
    // held at the gate; returning true marks the widget as handled.
    WidgetDriver driver([&](QWidget* w) {
      auto* d = dynamic_cast<CRecoverFileDlg*>(w);
      if (d == nullptr || !d->isVisible() || seen) return false;
      if (!fs::exists(target.toStdString())) return false;  // not opened yet
      seen = true;
      title_before = d->windowTitle();
      // The title and button state are read right after the click, while the writer is still
      // blocked, to see the state Abort puts the dialog in.
      QTest::mouseClick(d->AbortButton(), Qt::LeftButton);
      title_after = d->windowTitle();
      enabled_after = d->AbortButton()->isEnabled();
      // Releasing the reads lets the writer go on and find the abort.
      gate.open = true;
      return true;
    });
    prompter_.AnswerSaveFile(target);
    QVERIFY(!RecoverOneFile(frame_.get(), browser_, Photo("IMG_0004.JPG"), &gate));
    // Opened again in case the callback never ran, so no later read through this gate waits.
    gate.open = true;
    QVERIFY(seen);
    QCOMPARE(title_before, QStringLiteral("Recovering..."));
    QCOMPARE(title_after, QStringLiteral("Aborting..."));
    QVERIFY(!enabled_after);
    // The unfinished file is gone and no message was shown.
    QVERIFY(!fs::exists(target.toStdString()));
    QVERIFY(Messages().empty());
  }

  // Something else took the file's name while it was written (here a folder
  // with a file in it): Abort cannot delete the unfinished file, says so, and
  // leaves the folder alone.
  void AFailureDeletingTheTargetIsShown() {
    GateDevice gate(browser_->Device());
    const QString target = Out(QStringLiteral("taken.jpg"));
    const fs::path t = target.toStdString();
    bool seen = false;
    WidgetDriver driver([&](QWidget* w) {
      auto* d = dynamic_cast<CRecoverFileDlg*>(w);
      if (d == nullptr || !d->isVisible() || seen || !fs::exists(t)) return false;
      seen = true;
      // The partly written file is moved aside and a non-empty folder takes its name, so deleting
      // the target fails with "Is a directory" and the folder's file must survive.
      fs::rename(t, Out(QStringLiteral("moved.jpg")).toStdString());
      fs::create_directory(t);
      std::ofstream(t / "keep.txt") << "not ours";
      d->AbortButton()->click();
      gate.open = true;
      return true;
    });
    prompter_.AnswerSaveFile(target);
    QVERIFY(!RecoverOneFile(frame_.get(), browser_, Photo("IMG_0006.JPG"), &gate));
    gate.open = true;
    QVERIFY(seen);
    const auto messages = Messages();
    QCOMPARE(messages.size(), size_t{1});
    QCOMPARE(messages[0].prompt.text,
             QStringLiteral("The unfinished file could not be deleted: %1 (Is a directory)").arg(target));
    QCOMPARE(messages[0].prompt.icon, PromptIcon::kWarning);
    QVERIFY(fs::exists(t / "keep.txt"));
  }

  // The destination fills up while the file is written: "Failed to recover
  // this file.", and nothing is left of it.
  void AFailedWriteIsShownAndCleanedUp() {
    QTemporaryDir small;
    // 256k leaves room to create the target and start writing before the filler takes the rest.
    if (!MountTmpfs(small.path(), "256k")) QSKIP("cannot mount a small tmpfs here");
    GateDevice gate(browser_->Device());
    const QString target = small.filePath(QStringLiteral("photo.jpg"));
    bool seen = false;
    WidgetDriver driver([&](QWidget* w) {
      auto* d = dynamic_cast<CRecoverFileDlg*>(w);
      if (d == nullptr || !d->isVisible() || seen || !fs::exists(target.toStdString())) return false;
      seen = true;
      // Everything that is left goes to another file.
      std::ofstream filler(small.filePath(QStringLiteral("filler")).toStdString(), std::ios::binary);
      const std::string block(4096, 'x');
      while (filler.write(block.data(), block.size())) filler.flush();
      gate.open = true;
      return true;
    });
    prompter_.AnswerSaveFile(target);
    prompter_.AnswerMessage(kAnswerOk, QStringLiteral("Failed to recover this file."));
    const bool recovered = RecoverOneFile(frame_.get(), browser_, Photo("IMG_0008.JPG"), &gate);
    gate.open = true;
    // Taken before unmounting, since the file would vanish with the tmpfs.
    const bool left = fs::exists(target.toStdString());
    Unmount(small.path());
    QVERIFY(seen);
    QVERIFY(!recovered);
    QVERIFY(!left);
    const auto messages = Messages();
    QCOMPARE(messages.size(), size_t{1});
    QCOMPARE(messages[0].prompt.text, QStringLiteral("Failed to recover this file."));
    QCOMPARE(messages[0].prompt.icon, PromptIcon::kWarning);
  }
};

}  // namespace cr::ui::test

CR_UI_TEST_MAIN(cr::ui::test::RecoverFileTest)
#include "recover_file_test.moc"
