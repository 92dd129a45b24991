// Search and find in the file browser: the search dialog on a folder of a
// synthetic result, its validation and its "nothing found" message, the
// results under the list's title with the matches checked, "Locate in the
// main list", and "Find Next" through the whole result with its message when
// nothing matches.

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTreeView>

#include <memory>

#include "engine/model/file_properties.h"
#include "tests/ui/ui_test_support.h"
#include "ui/file_browser.h"
#include "ui/main_frame.h"
#include "ui/prompter.h"
#include "ui/search_dialogs.h"
#include "ui/texts.h"

namespace cr::ui::test {

namespace {

// Root / "1 FAT32" {a.jpg} and "2 NTFS" {Photos/{p1.jpg, p2.JPG, notes.txt, Sub/{p3.jpg}}, n.bin}.
OwnedTree<CFileSystemNode> SampleTree() {
  OwnedTree<CFileSystemNode> root(new CFileSystemNode(CMyFileProperties::MakeRoot()));
  CFileSystemNode* fat = AddRoot(root.get(), u"1 FAT32");
  Add(fat, u"a.jpg", 100);
  CFileSystemNode* ntfs = AddRoot(root.get(), u"2 NTFS");
  CFileNode* photos = Add(ntfs, u"Photos", 0, kAttrFolder);
  Add(photos, u"p1.jpg", 1000);
  Add(photos, u"p2.JPG", 2000);
  Add(photos, u"notes.txt", 3000);
  CFileNode* sub = Add(photos, u"Sub", 0, kAttrFolder);
  Add(sub, u"p3.jpg", 4000);
  Add(ntfs, u"n.bin", 5);
  return root;
}

void ClickOk(QDialog* d) {
  auto* box = d->findChild<QDialogButtonBox*>();
  for (QAbstractButton* b : box->buttons()) {
    if (box->buttonRole(b) == QDialogButtonBox::AcceptRole) b->click();
  }
}

}  // namespace

class SearchFlowTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { SetPrompter(&prompter_); }
  void cleanup() {
    SetPrompter(nullptr);
    prompter_.Clear();
  }

  void SearchTitleAndLocate() {
    CCardMainFrame frame;
    auto* page = new CDRFileBrowserPage(&frame, SampleTree(), nullptr, nullptr);
    frame.Modes().PushPage(page);
    CFileNode* ntfs = ChildNamed(page->Root(), QStringLiteral("2 NTFS"));
    CFileNode* photos = ChildNamed(ntfs, QStringLiteral("Photos"));
    CFileNode* sub = ChildNamed(photos, QStringLiteral("Sub"));
    page->TreeView()->setCurrentIndex(page->TreeModel()->IndexOf(ntfs));
    prompter_.AnswerMessage(kAnswerOk, Tr(kTxtNoFilesMatch));

    // First a mask with a slash (refused: nothing is searched, the dialog
    // stays), then one that finds nothing (the message; it stays), then
    // "*.jpg" with "Auto select files".
    int step = 0;
    QString location;
    WidgetDriver driver([&](QWidget* w) {
      auto* d = dynamic_cast<CDRSearchDialog*>(w);
      if (d == nullptr || !d->isVisible()) return false;
      location = d->LocationBox()->currentText();
      if (step == 0) {
        d->NameEdit()->setText(QStringLiteral("a/b"));
      } else if (step == 1) {
        d->NameEdit()->setText(QStringLiteral("nothing"));
      } else {
        d->NameEdit()->setText(QStringLiteral("*.jpg"));
        d->AutoSelectBox()->setChecked(true);
      }
      ++step;
      ClickOk(d);
      return true;
    });
    page->SearchFiles();
    QCOMPARE(step, 3);
    QCOMPARE(location, QStringLiteral("2 NTFS"));
    QCOMPARE(prompter_.Records().size(), size_t{1});
    QCOMPARE(prompter_.Records()[0].prompt.text, Tr(kTxtNoFilesMatch));

    // The matches below "2 NTFS" in pre-order, checked, under the title.
    QVERIFY(page->ShowsSearchResults());
    QCOMPARE(page->ListTitle(), QStringLiteral("Search Files (*.jpg) "));
    FileListModel* m = page->ListModel();
    QCOMPARE(m->RowCount(), 3);
    QCOMPARE(NameOf(m->Node(0)), QStringLiteral("p1.jpg"));
    QCOMPARE(NameOf(m->Node(1)), QStringLiteral("p2.JPG"));
    QCOMPARE(NameOf(m->Node(2)), QStringLiteral("p3.jpg"));
    for (int r = 0; r < 3; ++r) QCOMPARE(m->CheckImage(r), 1);
    QCOMPARE(photos->GetRecord()->GetCheckState(), kPartlyChecked);
    QCOMPARE(sub->GetRecord()->GetCheckState(), kChecked);
    QVERIFY(page->StatusText().contains(QStringLiteral("in 3 files.")));

    // "Locate in the main list" from the row of p3.jpg.
    QMenu* menu = page->RowMenu(2);
    QVERIFY(menu != nullptr);
    QCOMPARE(menu->actions().size(), qsizetype{2});  // and "Recover File As..."
    QCOMPARE(menu->actions()[0]->text(), QStringLiteral("Locate in the main list"));
    menu->actions()[0]->trigger();
    delete menu;
    QVERIFY(!page->ShowsSearchResults());
    QCOMPARE(page->ListTitle(), QString());
    QCOMPARE(page->CurrentFolder(), sub);
    QCOMPARE(page->SelectedRow(), page->ListModel()->RowOf(ChildNamed(sub, QStringLiteral("p3.jpg"))));
    QCOMPARE(page->TreeModel()->Node(page->TreeView()->currentIndex()), sub);
    // A folder's own list has no such command.
    {
      std::unique_ptr<QMenu> own(page->RowMenu(0));
      if (own) {
        for (QAction* action : own->actions()) {
          QVERIFY(action->text() != QStringLiteral("Locate in the main list"));
        }
      }
    }

    // A long mask: the title is cut to 26 characters of it.
    page->ShowSearchResults({}, QStringLiteral("abcdefghijklmnopqrstuvwxyz0123"));
    QCOMPARE(page->ListTitle(), QStringLiteral("Search Files (abcdefghijklmnopqrstuvwxyz...)"));
    page->ShowSearchResults({}, QStringLiteral("abcdefghijklmn"));
    QCOMPARE(page->ListTitle(), QStringLiteral("Search Files (abcdefghijklmn) "));
    QVERIFY(prompter_.Unanswered().empty());
  }

  void FindNextWalksTheList() {
    CCardMainFrame frame;
    auto* page = new CDRFileBrowserPage(&frame, SampleTree(), nullptr, nullptr);
    frame.Modes().PushPage(page);
    CFileNode* photos = ChildNamed(ChildNamed(page->Root(), QStringLiteral("2 NTFS")), QStringLiteral("Photos"));
    page->OpenFolder(photos);
    page->FindFile();
    CDRFindDialog* find = page->FindDialog();
    QVERIFY(find != nullptr && find->isVisible());
    QCOMPARE(find->windowTitle(), QStringLiteral("Find File"));

    // Rows: p1.jpg, p2.JPG, notes.txt, Sub. "Find Next" goes on through the
    // whole result in tree order (Sub's p3.jpg, then round to the first
    // partition's a.jpg), opening the folder of each file it finds.
    CFileNode* sub = ChildNamed(photos, QStringLiteral("Sub"));
    CFileNode* fat = ChildNamed(page->Root(), QStringLiteral("1 FAT32"));
    find->NameEdit()->setText(QStringLiteral("*.jpg"));
    const struct {
      CFileNode* folder;
      const char* name;
    } walk[] = {{photos, "p1.jpg"},
                {photos, "p2.JPG"},
                {sub, "p3.jpg"},
                {fat, "a.jpg"},
                {photos, "p1.jpg"}};
    for (const auto& step : walk) {
      const int row = find->FindNext();
      QCOMPARE(page->CurrentFolder(), step.folder);
      QCOMPARE(row, RowNamed(page->ListModel(), QString::fromUtf8(step.name)));
      QCOMPARE(page->SelectedRow(), row);
    }
    QVERIFY(prompter_.Records().empty());

    // "Match Case" changed: from the selected row on; the one match is found
    // again after going round.
    find->MatchCaseBox()->setChecked(true);
    find->NameEdit()->setText(QStringLiteral("*.JPG"));
    page->SelectRow(0);
    QCOMPARE(find->FindNext(), 1);
    QCOMPARE(find->FindNext(), 1);
    // Nothing anywhere: the message.
    find->NameEdit()->setText(QStringLiteral("*.gif"));
    prompter_.AnswerMessage(kAnswerOk, Tr(kTxtNoFilesFound));
    QCOMPARE(find->FindNext(), -1);
    QCOMPARE(prompter_.Records().back().prompt.text, QStringLiteral("No files found"));
    // Folders are never found; a trailing "?" is a star.
    find->MatchCaseBox()->setChecked(false);
    find->NameEdit()->setText(QStringLiteral("S?"));
    find->WholeWordBox()->setChecked(true);
    page->SelectRow(0);
    prompter_.AnswerMessage(kAnswerOk, Tr(kTxtNoFilesFound));
    QCOMPARE(find->FindNext(), -1);
    find->NameEdit()->setText(QStringLiteral("notes.t?"));
    QCOMPARE(find->FindNext(), 2);
    // From the top of the result, where only partition folders are listed: a
    // file deep below is found and its folder opened.
    page->OpenFolder(page->Root());
    find->NameEdit()->setText(QStringLiteral("n.bin"));
    find->WholeWordBox()->setChecked(false);
    QVERIFY(find->FindNext() >= 0);
    QCOMPARE(page->CurrentFolder(), ChildNamed(page->Root(), QStringLiteral("2 NTFS")));
    QCOMPARE(page->SelectedRow(), RowNamed(page->ListModel(), QStringLiteral("n.bin")));
    // A name with a slash is refused without a search.
    find->NameEdit()->setText(QStringLiteral("a/b"));
    const size_t prompts = prompter_.Records().size();
    QCOMPARE(find->FindNext(), -1);
    QCOMPARE(prompter_.Records().size(), prompts);
    QVERIFY(prompter_.Unanswered().empty());
  }

  void TypeListAndCriteria() {
    const auto& entries = SearchTypeEntries();
    QVERIFY(entries.size() > 10);
    QCOMPARE(entries[0].masks, QStringLiteral("*"));
    QCOMPARE(entries[1].masks, QStringLiteral("*"));
    bool jpeg = false;
    for (const auto& e : entries) jpeg |= e.masks == QStringLiteral("*.jpg;*.jpeg;*.jpe");
    QVERIFY(jpeg);

    OwnedTree<CFileSystemNode> tree = SampleTree();
    CDRSearchDialog d(nullptr, tree.get(), tree.get());
    search::SearchCriteria c;
    // The first entry, then a typed list.
    d.TypeGroup()->setChecked(true);
    QVERIFY(d.MakeCriteria(&c));
    QCOMPARE(c.type_mode, search::kTypeFirstEntry);
    d.TypeBox()->setEditText(QStringLiteral("*.c++;*.mp?"));
    QVERIFY(d.MakeCriteria(&c));
    QCOMPARE(c.type_mode, search::kTypeOther);
    QVERIFY(c.type_masks == u"*.c++;*.mp?");
    // A size that is not a number stops the search.
    d.SizeGroup()->setChecked(true);
    d.SizeEdit()->setText(QStringLiteral("ten"));
    QVERIFY(!d.MakeCriteria(&c));
    d.SizeEdit()->setText(QStringLiteral("10"));
    d.SizeOperatorBox()->setCurrentIndex(1);
    QVERIFY(d.MakeCriteria(&c));
    QCOMPARE(c.size_limit, uint64_t{10240});
    QCOMPARE(c.size_operator, search::kSizeBiggerThan);
    // "in last" 1 "month.": thirty days up to now.
    d.DateGroup()->setChecked(true);
    d.DateWhichBox()->setCurrentIndex(2);
    d.LastMonthsButton()->setChecked(true);
    d.MonthsEdit()->setText(QStringLiteral("1"));
    QVERIFY(d.MakeCriteria(&c));
    QCOMPARE(c.date_which, search::kDateAccessed);
    QCOMPARE(c.date_to - c.date_from, 30 * search::kFileTimeTicksPerDay);
    d.MonthsEdit()->setText(QStringLiteral("-1"));
    QVERIFY(!d.MakeCriteria(&c));
    // Other parameters: the hidden box keeps encrypted files out.
    d.MonthsEdit()->setText(QStringLiteral("1"));
    d.OtherGroup()->setChecked(true);
    QVERIFY(d.MakeCriteria(&c));
    QVERIFY(!c.include_encrypted);
    QVERIFY(d.IncludeEncryptedBox()->isHidden());
  }

 private:
  ScriptedPrompter prompter_;
};

}  // namespace cr::ui::test

CR_UI_TEST_MAIN(cr::ui::test::SearchFlowTest)
#include "search_flow_test.moc"
