// The file browser's models on synthetic trees: the list's columns and row
// decorations, the folder tree, and the totals after toggling and "Select
// All" in a folder of a second partition.

#include <QAbstractItemModelTester>
#include <QHeaderView>
#include <QTableView>
#include <QTest>
#include <QTreeView>

#include "engine/model/file_properties.h"
#include "support/file_time.h"
#include "tests/ui/ui_test_support.h"
#include "ui/file_browser.h"
#include "ui/main_frame.h"

namespace cr::ui::test {

namespace {

// Root / "1 FAT32" {a.jpg, Docs/{x.txt}} and "2 NTFS" {Photos/{p1..p3, Sub/{q}}, n.bin}.
OwnedTree<CFileSystemNode> SampleTree() {
  OwnedTree<CFileSystemNode> root(new CFileSystemNode(CMyFileProperties::MakeRoot()));
  CFileSystemNode* fat = AddRoot(root.get(), u"1 FAT32");
  // The arguments after the name are the size, the attributes and the state, so a.jpg is a deleted
  // 100-byte file and Photos below is a folder marked lost.
  Add(fat, u"a.jpg", 100, 0, kStateDeleted);
  CFileNode* docs = Add(fat, u"Docs", 0, kAttrFolder);
  Add(docs, u"x.txt", 7);
  CFileSystemNode* ntfs = AddRoot(root.get(), u"2 NTFS");
  CFileNode* photos = Add(ntfs, u"Photos", 0, kAttrFolder, kStateLost);
  Add(photos, u"p1.jpg", 1000, kAttrCompressed);
  Add(photos, u"p2.jpg", 2000, kAttrEncrypted);
  Add(photos, u"p3.jpg", 3000);
  CFileNode* sub = Add(photos, u"Sub", 0, kAttrFolder);
  Add(sub, u"q.png", 4000, 0, kStateRaw);
  Add(ntfs, u"n.bin", 5);
  return root;
}

// Each kept TreeStatistics, updated step by step as ticks change, must equal what
// RecountStatistics computes from scratch. The check covers the root and each direct child that is
// a CFileSystemNode, that is, every partition added with AddRoot.
void ExpectTotalsAreAFreshRecount(CFileSystemNode* root) {
  std::vector<CFileSystemNode*> roots{root};
  for (CFileNode* c = root->GetFirstChild(); c; c = c->GetNextSibling())
    if (auto* r = dynamic_cast<CFileSystemNode*>(c)) roots.push_back(r);
  for (CFileSystemNode* r : roots) {
    TreeStatistics kept;
    // Read the kept numbers first: RecountStatistics overwrites them, so reading afterwards would
    // compare the recount with itself.
    r->GetStatistics(&kept);
    r->RecountStatistics();
    TreeStatistics fresh;
    r->GetStatistics(&fresh);
    QVERIFY(kept == fresh);
  }
}

}  // namespace

class FileListTest : public QObject {
  Q_OBJECT

 private slots:
  // A click on a header sorts by its column: names naturally, sizes and
  // counts as numbers, times as times; again: the other way. Selection and
  // ticks follow their rows, and the next folder keeps the order.
  void HeaderClicksSortEveryColumn() {
    OwnedTree<CFileSystemNode> root(new CFileSystemNode(CMyFileProperties::MakeRoot()));
    CFileSystemNode* fat = AddRoot(root.get(), u"1 FAT32");
    // One day in FileTime ticks. The four files are spaced by whole days from t0, so their time
    // order is img_2, IMG_002b, IMG_10, IMG_1.
    const FileTime day = 86400 * kFileTimeTicksPerSecond;
    const FileTime t0 = 132'000'000'000'000'000ULL;
    Add(fat, u"IMG_10.JPG", 900, 0, 0, t0 + 2 * day);
    Add(fat, u"img_2.jpg", 10'000'000'000ULL, 0, 0, t0);  // larger than 32 bits
    Add(fat, u"IMG_1.JPG", 5, 0, 0, t0 + 3 * day);
    Add(fat, u"IMG_002b.JPG", 70, 0, 0, t0 + 1 * day);
    CFileNode* folder = Add(fat, u"Album", 0, kAttrFolder);
    Add(folder, u"z10", 1);
    Add(folder, u"z9", 2);
    CCardMainFrame frame;
    auto* page = new CDRFileBrowserPage(&frame, std::move(root), nullptr, nullptr);
    frame.Modes().PushPage(page);
    // The list shows only the open folder's children, so the partition must be opened before
    // names() reads its rows.
    CFileNode* partition = ChildNamed(page->Root(), QStringLiteral("1 FAT32"));
    page->OpenFolder(partition);
    // Reads the name column in row order, so it reflects whatever sort the model currently holds.
    auto names = [page] {
      QStringList out;
      for (int r = 0; r < page->ListModel()->RowCount(); ++r)
        out << page->ListModel()->CellText(r, kColName);
      return out;
    };
    // The tree's order until a header is clicked.
    QCOMPARE(names(),
             (QStringList{"IMG_10.JPG", "img_2.jpg", "IMG_1.JPG", "IMG_002b.JPG", "Album"}));
    // The selection and a tick are set before any sort; the loop checks that both still sit on the
    // same names after every reorder.
    page->SelectRow(RowNamed(page->ListModel(), QStringLiteral("img_2.jpg")));
    page->ToggleNode(ChildNamed(partition, QStringLiteral("IMG_1.JPG")));

    QHeaderView* header = page->ListView()->horizontalHeader();
    // Clicking the same column twice reverses the order. Names compare naturally and ignore case:
    // IMG_1 < img_2 = IMG_002b by number, and the longer name comes after on the tie, then IMG_10.
    // Sizes ascend 0, 5, 70, 900, 10^10. In the Files Count case the four files tie at zero and
    // return to the tree's order, not the previous Modified order, with Album and its two files
    // last.
    const struct {
      int column;
      QStringList order;
    } cases[] = {
        {kColName, {"Album", "IMG_1.JPG", "img_2.jpg", "IMG_002b.JPG", "IMG_10.JPG"}},
        {kColName, {"IMG_10.JPG", "IMG_002b.JPG", "img_2.jpg", "IMG_1.JPG", "Album"}},
        {kColSize, {"Album", "IMG_1.JPG", "IMG_002b.JPG", "IMG_10.JPG", "img_2.jpg"}},
        {kColSize, {"img_2.jpg", "IMG_10.JPG", "IMG_002b.JPG", "IMG_1.JPG", "Album"}},
        {kColModified, {"Album", "img_2.jpg", "IMG_002b.JPG", "IMG_10.JPG", "IMG_1.JPG"}},
        {kColFilesCount, {"IMG_10.JPG", "img_2.jpg", "IMG_1.JPG", "IMG_002b.JPG", "Album"}},
    };
    for (const auto& c : cases) {
      // Emitting the header's signal stands in for a real click on that section.
      emit header->sectionClicked(c.column);
      QCOMPARE(names(), c.order);
      QCOMPARE(page->ListModel()->CellText(page->SelectedRow(), kColName),
               QStringLiteral("img_2.jpg"));
      // The row is looked up again on each pass because sorting moves it.
      const int ticked = RowNamed(page->ListModel(), QStringLiteral("IMG_1.JPG"));
      QCOMPARE(page->ListModel()
                   ->data(page->ListModel()->index(ticked, kColName), Qt::CheckStateRole)
                   .toInt(),
               int(Qt::Checked));
    }
    // Another folder keeps the order (files count, ascending: z10 and z9 tie
    // and keep the tree's order); then by name, naturally.
    page->OpenFolder(ChildNamed(partition, QStringLiteral("Album")));
    // z10 and z9 tie on Files Count, so the tree's order stays. A name sort then puts 9 before 10
    // because digit runs compare as numbers.
    QCOMPARE(names(), (QStringList{"z10", "z9"}));
    emit header->sectionClicked(kColName);
    QCOMPARE(names(), (QStringList{"z9", "z10"}));
  }

  void NaturalOrderOfNames() {
    // The cases cover digit runs compared as numbers, case and leading zeros ignored ("IMG_02"
    // equals "IMG_2"), a prefix sorting first, the empty name first, and digit runs longer than
    // fits in 64 bits.
    const struct {
      const char* a;
      const char* b;
      int sign;
    } cases[] = {
        {"IMG_2", "IMG_10", -1}, {"img_2", "IMG_2", 0},
        {"IMG_02", "IMG_2", 0},  {"a", "ab", -1},
        {"x9y", "x10a", -1},     {"b", "a10", 1},
        {"", "a", -1},           {"DSC99999999999999999999", "DSC100000000000000000000", -1},
    };
    for (const auto& c : cases) {
      const int r = NaturalCompare(QString::fromUtf8(c.a), QString::fromUtf8(c.b));
      // (r > 0) - (r < 0) maps any result to -1, 0 or 1, so only the sign is checked. The reverse
      // call must give the opposite sign.
      QCOMPARE((r > 0) - (r < 0), c.sign);
      const int back = NaturalCompare(QString::fromUtf8(c.b), QString::fromUtf8(c.a));
      QCOMPARE((back > 0) - (back < 0), -c.sign);
    }
  }

  void ModelsPassTheModelTester() {
    CCardMainFrame frame;
    auto* page = new CDRFileBrowserPage(&frame, SampleTree(), nullptr, nullptr);
    frame.Modes().PushPage(page);
    // A tester watches its model for as long as it lives. Every change below, including the folder
    // switch, the expand, the toggle and Select All, is checked against the model contract as it
    // happens.
    QAbstractItemModelTester tree(page->TreeModel(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    page->OpenFolder(ChildNamed(ChildNamed(page->Root(), QStringLiteral("2 NTFS")), QStringLiteral("Photos")));
    QAbstractItemModelTester list(page->ListModel(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    // Photos holds p1.jpg, p2.jpg, p3.jpg and the folder Sub.
    QCOMPARE(page->ListModel()->rowCount(), 4);
    page->TreeView()->expandAll();
    page->ToggleNode(page->ListModel()->Node(0));
    page->SelectAll(true);
  }

  void ColumnsDecorationsAndFolderTotals() {
    CCardMainFrame frame;
    auto* page = new CDRFileBrowserPage(&frame, SampleTree(), nullptr, nullptr);
    frame.Modes().PushPage(page);
    CFileNode* ntfs = ChildNamed(page->Root(), QStringLiteral("2 NTFS"));
    page->OpenFolder(ntfs);
    FileListModel* m = page->ListModel();
    const int photos = RowNamed(m, QStringLiteral("Photos"));
    // Every level below: 1000 + 2000 + 3000 + 4000 in four files.
    QCOMPARE(m->CellNumber(photos, kColSize), uint64_t{10000});
    // A folder's Files Count includes every level below it. A file row counts 0, as n.bin shows.
    QCOMPARE(m->RowFilesCount(photos), uint64_t{4});
    QCOMPARE(m->RowFilesCount(RowNamed(m, QStringLiteral("n.bin"))), uint64_t{0});
    QCOMPARE(m->CellText(RowNamed(m, QStringLiteral("n.bin")), kColSize), QStringLiteral("5.000 B"));
    QCOMPARE(m->headerData(kColFilesCount, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Files Count"));

    page->OpenFolder(ChildNamed(ntfs, QStringLiteral("Photos")));
    m = page->ListModel();
    struct Case {
      const char* name;
      int image;
      QColor colour;
    };
    // Image -1 means no state image, since none of these rows carries a state of its own. The
    // colour follows the attributes: compressed gives blue, encrypted gives green, and anything
    // else, folders included, gives dark grey.
    const Case cases[] = {
        {"p1.jpg", -1, QColor(0, 0, 255)},
        {"p2.jpg", -1, QColor(0, 160, 0)},
        {"p3.jpg", -1, QColor(30, 30, 30)},
        {"Sub", -1, QColor(30, 30, 30)},
    };
    for (const auto& c : cases) {
      const int row = RowNamed(m, QString::fromLatin1(c.name));
      QVERIFY2(row >= 0, c.name);
      QCOMPARE(m->ImageIndex(row), c.image);
      QCOMPARE(m->TextColour(row), c.colour);
      QCOMPARE(m->data(m->index(row, 0), Qt::ForegroundRole).value<QBrush>().color(), c.colour);
    }
    // Sub's total is q.png's 4000 bytes: 4000 / 1024 = 3.90625, shown as "3.906 KB".
    QCOMPARE(m->CellText(RowNamed(m, QStringLiteral("Sub")), kColSize), QStringLiteral("3.906 KB"));
  }

  void StateImagesColoursAndCheckImagesInTheirOrder() {
    const struct {
      uint8_t state;
      int image;
    } states[] = {{0, -1}, {kStateDeleted, 1}, {kStateLost, 0}, {kStateLost | kStateDeleted, 0},
                  {kStateLikeRaw, 2}, {kStateRaw, 2}, {kStateDeleted | kStateRaw, 1}, {kStateSynthetic, -1}};
    for (const auto& s : states) QCOMPARE(StateImageOf(s.state), s.image);
    const struct {
      uint16_t attributes;
      QColor colour;
    } colours[] = {{0, QColor(30, 30, 30)},
                   {kAttrCompressed, QColor(0, 0, 255)},
                   {kAttrEncrypted, QColor(0, 160, 0)},
                   {kAttrEncrypted | kAttrCompressed, QColor(0, 0, 255)},
                   {kAttrFolder | kAttrReadOnly, QColor(30, 30, 30)}};
    for (const auto& c : colours) QCOMPARE(TextColourOf(c.attributes), c.colour);

    OwnedTree<CFileSystemNode> root(new CFileSystemNode(CMyFileProperties::MakeRoot()));
    CFileNode* folder = Add(root.get(), u"F", 0, kAttrFolder);
    Add(folder, u"a", 1);
    Add(folder, u"b", 1);
    CCardMainFrame frame;
    auto* page = new CDRFileBrowserPage(&frame, std::move(root), nullptr, nullptr);
    frame.Modes().PushPage(page);
    FileListModel* m = page->ListModel();
    const int f = RowNamed(m, QStringLiteral("F"));
    // CheckImage 0 means nothing below the folder is ticked. Ticking one of its two files gives 2,
    // and ticking both gives 1.
    QCOMPARE(m->CheckImage(f), 0);
    page->ToggleNode(ChildNamed(page->Root()->GetFirstChild(), QStringLiteral("a")));
    QCOMPARE(m->CheckImage(f), 2);  // partly checked
    QCOMPARE(m->data(m->index(f, 0), Qt::CheckStateRole).toInt(), int(Qt::PartiallyChecked));
    page->ToggleNode(ChildNamed(page->Root()->GetFirstChild(), QStringLiteral("b")));
    QCOMPARE(m->CheckImage(f), 1);  // checked
  }

  void TimesAreShownAsStoredAndNamesSafely() {
    CalendarTime c;
    c.year = 2020;
    c.month = 1;
    c.day = 2;
    c.hour = 3;
    c.minute = 4;
    c.second = 5;
    FileTime t = 0;
    QVERIFY(CalendarToFileTime(c, &t));
    // No zone conversion, whatever the machine's zone.
    qputenv("TZ", "Asia/Tokyo");
    QCOMPARE(FileTimeText(t), QStringLiteral("2020-01-02 03:04:05"));
    // A zero time stands for no time and renders as an empty string.
    QCOMPARE(FileTimeText(0), QString());

    // A lone high surrogate and a lone low surrogate each become U+FFFD. A proper surrogate pair
    // (the emoji below) passes through unchanged.
    const std::u16string lone = std::u16string(u"a") + char16_t(0xD800) + u"b" + char16_t(0xDC00);
    QCOMPARE(DisplayName(lone), QStringLiteral("a\uFFFDb\uFFFD"));
    // The control characters tab and 0x01 are also replaced by U+FFFD.
    QCOMPARE(DisplayName(u"x\ty\x01"), QStringLiteral("x\uFFFDy\uFFFD"));
    const std::u16string pair = std::u16string(u"\U0001F600.jpg");
    QCOMPARE(DisplayName(pair), QString::fromUtf16(pair.data(), static_cast<qsizetype>(pair.size())));
    // A 259-character name keeps its full length and is not cut.
    const std::u16string long_name(259, u'n');
    QCOMPARE(DisplayName(long_name).size(), qsizetype{259});
  }

  void TogglingAndSelectAllKeepTheTotalsOfAFreshRecount() {
    CCardMainFrame frame;
    auto* page = new CDRFileBrowserPage(&frame, SampleTree(), nullptr, nullptr);
    frame.Modes().PushPage(page);
    CFileNode* ntfs = ChildNamed(page->Root(), QStringLiteral("2 NTFS"));
    CFileNode* photos = ChildNamed(ntfs, QStringLiteral("Photos"));
    page->OpenFolder(photos);
    FileListModel* m = page->ListModel();

    // Ticks p1.jpg (1000 bytes, compressed) and the folder Sub, whose one file is q.png at 4000
    // bytes. That gives 2 files, 5000 bytes and 1 compressed file.
    m->setData(m->index(RowNamed(m, QStringLiteral("p1.jpg")), 0), Qt::Checked, Qt::CheckStateRole);
    m->setData(m->index(RowNamed(m, QStringLiteral("Sub")), 0), Qt::Checked, Qt::CheckStateRole);
    ExpectTotalsAreAFreshRecount(page->Root());
    TreeStatistics s;
    page->Root()->GetStatistics(&s);
    QCOMPARE(s.selected_files, 2u);
    QCOMPARE(s.selected_size, uint64_t{5000});
    QCOMPARE(s.selected_compressed, 1u);
    // The total is all seven files: 100 + 7 + 1000 + 2000 + 3000 + 4000 + 5 = 10112 bytes, and
    // 10112 / 1024 = 9.875 KB. Selected is 5000 / 1024 ≈ 4.883 KB.
    QCOMPARE(page->StatusText(), QStringLiteral("Total 9.875 KB in 7 files, Selected 4.883 KB in 2 files."));

    // Select All acts on the open folder's rows: p1, p2, p3 and Sub's q.png give 4 files. n.bin
    // stays unticked, so the partition is only partly checked.
    page->SelectAll(true);
    ExpectTotalsAreAFreshRecount(page->Root());
    page->Root()->GetStatistics(&s);
    QCOMPARE(s.selected_files, 4u);
    QCOMPARE(photos->GetRecord()->GetCheckState(), kChecked);
    QCOMPARE(ntfs->GetRecord()->GetCheckState(), kPartlyChecked);

    // Toggling a checked file off again, then the whole folder from the tree.
    m->setData(m->index(RowNamed(m, QStringLiteral("p2.jpg")), 0), Qt::Unchecked, Qt::CheckStateRole);
    ExpectTotalsAreAFreshRecount(page->Root());
    const QModelIndex photos_index = page->TreeModel()->IndexOf(photos);
    QVERIFY(photos_index.isValid());
    // Ticking the folder through the tree model must update the same totals as ticks made in the
    // list.
    page->TreeModel()->setData(photos_index, Qt::Checked, Qt::CheckStateRole);
    ExpectTotalsAreAFreshRecount(page->Root());
    page->SelectAll(false);
    ExpectTotalsAreAFreshRecount(page->Root());
    page->Root()->GetStatistics(&s);
    QCOMPARE(s.selected_files, 0u);
  }

  void DeepFoldersNeedNoRecursion() {
    OwnedTree<CFileSystemNode> root(new CFileSystemNode(CMyFileProperties::MakeRoot()));
    CFileNode* top = Add(root.get(), u"deep", 0, kAttrFolder);
    CFileNode* at = top;
    // 100000 nested folders: any walk that used one stack frame per level would need that many
    // frames to total, index or toggle the bottom file.
    for (int i = 0; i < 100000; ++i) at = Add(at, u"d", 0, kAttrFolder);
    Add(at, u"bottom.txt", 42);
    CCardMainFrame frame;
    auto* page = new CDRFileBrowserPage(&frame, std::move(root), nullptr, nullptr);
    frame.Modes().PushPage(page);
    FileListModel* m = page->ListModel();
    const int row = RowNamed(m, QStringLiteral("deep"));
    QCOMPARE(m->CellNumber(row, kColSize), uint64_t{42});
    QCOMPARE(m->RowFilesCount(row), uint64_t{1});
    page->OpenFolder(at);
    // The index of the deepest folder needs its chain of 100001 ancestors.
    QVERIFY(page->TreeModel()->IndexOf(at).isValid());
    page->ToggleNode(page->ListModel()->Node(0));
    TreeStatistics s;
    page->Root()->GetStatistics(&s);
    QCOMPARE(s.selected_files, 1u);
  }
};

}  // namespace cr::ui::test

CR_UI_TEST_MAIN(cr::ui::test::FileListTest)
#include "file_list_test.moc"
