/*
 * Builds the file browser's Search Files and Find File dialogs and turns their controls into
 * search requests. CDRSearchDialog offers the start folder and its ancestors, a type list built
 * once from the file type catalogue, and checkable date, size and other groups. MakeCriteria adds
 * a criterion only for each group that is checked, and accept runs the search, keeping the dialog
 * open while input is invalid or nothing matched. CDRFindDialog searches the whole folder tree
 * when the page shows a folder, or the rows of the list when it shows search results, wrapping
 * round once before reporting that nothing was found.
 */
#include "ui/search_dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QVBoxLayout>

#include "engine/model/file_properties.h"
#include "support/log.h"
#include "ui/file_browser.h"
#include "ui/prompter.h"
#include "ui/texts.h"
#include "workflow/config/file_type_catalogue.h"

namespace cr::ui {

namespace {

// The primary extension comes first, then the others, each lowercased and prefixed with "*.",
// joined by ';'. For example, extension "JPG" with other extension "JPEG" gives "*.jpg;*.jpeg".
QString MasksOf(const FileTypeEntry& e) {
  QStringList masks;
  masks << QStringLiteral("*.") + FromU16(e.extension).toLower();
  for (const auto& other : e.other_extensions) masks << QStringLiteral("*.") + FromU16(other).toLower();
  return masks.join(QLatin1Char(';'));
}

// A whole number typed into a field; false when it is not one.
bool NumberOf(QLineEdit* edit, uint64_t* out) {
  // The text is trimmed first, so " 12 " is read as 12. A leading '+' is refused even where the
  // conversion would accept it. On failure the field is focused and its text selected so the user
  // can retype it at once.
  bool ok = false;
  const QString text = edit->text().trimmed();
  const qulonglong v = text.toULongLong(&ok);
  if (!ok || text.isEmpty() || text.startsWith(QLatin1Char('+'))) {
    edit->setFocus();
    edit->selectAll();
    return false;
  }
  *out = v;
  return true;
}

// Copies the calendar fields as they stand, with no time zone conversion; milliseconds are
// dropped. The result starts at 0 before the conversion call.
FileTime FileTimeOf(const QDateTime& t) {
  const QDate d = t.date();
  const QTime h = t.time();
  CalendarTime c;
  c.year = d.year();
  c.month = d.month();
  c.day = d.day();
  c.hour = h.hour();
  c.minute = h.minute();
  c.second = h.second();
  FileTime out = 0;
  CalendarToFileTime(c, &out);
  return out;
}

}  // namespace

const std::vector<SearchTypeEntry>& SearchTypeEntries() {
  // Built once, at the first call, and kept for the life of the program, so the labels are
  // translated only at that first call.
  static const std::vector<SearchTypeEntry> entries = [] {
    std::vector<SearchTypeEntry> list;
    // Both leading entries carry "*"; MakeCriteria tells them apart only by their index, through
    // type_mode.
    list.push_back({Tr(kTxtTypeAllFiles), QStringLiteral("*")});
    list.push_back({Tr(kTxtTypeAllKnown), QStringLiteral("*")});
    for (const FileTypeGroup& g : FileTypeCatalogue::Instance().Groups()) {
      QStringList group_masks;
      std::vector<SearchTypeEntry> types;
      // Each type's mask string is also gathered for its group, so the group entry covers all of
      // its types. For example, types "*.jpg;*.jpeg" and "*.png" give the group
      // "*.jpg;*.jpeg;*.png".
      for (const FileTypeEntry& e : g.entries) {
        const QString masks = MasksOf(e);
        group_masks << masks;
        types.push_back({FromU16(e.description), masks});
      }
      // A string id of 0 means the group has none, so its own name is shown untranslated.
      const QString name = g.nameStringId != 0 ? Tr(g.nameStringId) : FromU16(g.name);
      list.push_back({name, group_masks.join(QLatin1Char(';'))});
      // Each group's types follow directly after the group entry.
      list.insert(list.end(), types.begin(), types.end());
    }
    return list;
  }();
  return entries;
}

// "%s" is replaced literally, not formatted. If the result is at most 30 characters it is used;
// otherwise the cut form gets the first 26 characters of the criteria in place of "%.26s".
QString SearchListTitle(const QString& criteria) {
  QString title = Tr(kTxtSearchListTitle);
  title.replace(QStringLiteral("%s"), criteria);
  if (title.size() <= 30) return title;
  QString cut = Tr(kTxtSearchListTitleCut);
  cut.replace(QStringLiteral("%.26s"), criteria.left(26));
  return cut;
}

CDRSearchDialog::CDRSearchDialog(QWidget* parent, CFileNode* root, CFileNode* location) : QDialog(parent) {
  setWindowTitle(Tr(kTxtSearchFiles));
  auto* layout = new QVBoxLayout(this);

  layout->addWidget(new QLabel(Tr(kTxtSearchName), this));
  name_ = new QLineEdit(this);
  layout->addWidget(name_);
  auto_select_ = new QCheckBox(Tr(kTxtAutoSelect), this);
  layout->addWidget(auto_select_);

  layout->addWidget(new QLabel(Tr(kTxtSearchLocation), this));
  location_ = new QComboBox(this);
  // The chosen folder and every folder above it.
  for (CFileNode* n = location != nullptr ? location : root; n != nullptr; n = n->GetParent()) {
    locations_.push_back(n);
    const IFileProperties* r = n->GetRecord();
    // A node without a record still gets an item ("?"), so the combo's indices stay equal to those
    // of locations_, which MakeCriteria relies on.
    location_->addItem(r != nullptr ? DisplayName(r->GetNameView()) : QStringLiteral("?"));
    // Stops at root even when root has parents; when root is not an ancestor of location the walk
    // goes on to the top of the tree.
    if (n == root) break;
  }
  layout->addWidget(location_);

  type_group_ = new QGroupBox(Tr(kTxtSearchType), this);
  // The groups start unchecked, and MakeCriteria adds a criterion only for each group that is
  // checked.
  type_group_->setCheckable(true);
  type_group_->setChecked(false);
  auto* type_layout = new QVBoxLayout(type_group_);
  type_ = new QComboBox(type_group_);
  // Editable with NoInsert: the user may type a mask list without it being added to the list,
  // while each item keeps its masks as item data.
  type_->setEditable(true);
  type_->setInsertPolicy(QComboBox::NoInsert);
  for (const SearchTypeEntry& e : SearchTypeEntries()) type_->addItem(e.label, e.masks);
  type_layout->addWidget(type_);
  layout->addWidget(type_group_);

  date_group_ = new QGroupBox(Tr(kTxtSearchDate), this);
  date_group_->setCheckable(true);
  date_group_->setChecked(false);
  auto* date_layout = new QGridLayout(date_group_);
  date_which_ = new QComboBox(date_group_);
  date_which_->addItems({Tr(kTxtDateModified), Tr(kTxtDateCreated), Tr(kTxtDateAccessed)});
  date_layout->addWidget(date_which_, 0, 0, 1, 4);
  last_months_ = new QRadioButton(Tr(kTxtInLast), date_group_);
  months_ = new QLineEdit(QStringLiteral("1"), date_group_);
  last_days_ = new QRadioButton(Tr(kTxtInLast), date_group_);
  days_ = new QLineEdit(QStringLiteral("1"), date_group_);
  from_to_ = new QRadioButton(Tr(kTxtDateFrom), date_group_);
  from_ = new QDateTimeEdit(date_group_);
  to_ = new QDateTimeEdit(date_group_);
  // Dates are taken as they stand, as the records' times are.
  for (QDateTimeEdit* e : {from_, to_}) {
    e->setTimeSpec(Qt::UTC);
    e->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    e->setDateTime(QDateTime::currentDateTimeUtc());
  }
  // The three radio buttons share date_group_ as parent, so Qt keeps them mutually exclusive; "in
  // the last months" is the default.
  last_months_->setChecked(true);
  date_layout->addWidget(last_months_, 1, 0);
  date_layout->addWidget(months_, 1, 1);
  date_layout->addWidget(new QLabel(Tr(kTxtMonths), date_group_), 1, 2);
  date_layout->addWidget(last_days_, 2, 0);
  date_layout->addWidget(days_, 2, 1);
  date_layout->addWidget(new QLabel(Tr(kTxtDays), date_group_), 2, 2);
  date_layout->addWidget(from_to_, 3, 0);
  date_layout->addWidget(from_, 3, 1);
  date_layout->addWidget(new QLabel(Tr(kTxtDateUpTo), date_group_), 3, 2);
  date_layout->addWidget(to_, 3, 3);
  layout->addWidget(date_group_);

  size_group_ = new QGroupBox(Tr(kTxtSearchSize), this);
  size_group_->setCheckable(true);
  size_group_->setChecked(false);
  auto* size_layout = new QHBoxLayout(size_group_);
  size_operator_ = new QComboBox(size_group_);
  size_operator_->addItems({Tr(kTxtSmallerThan), Tr(kTxtBiggerThan)});
  size_ = new QLineEdit(QStringLiteral("0"), size_group_);
  size_layout->addWidget(size_operator_);
  size_layout->addWidget(size_);
  size_layout->addWidget(new QLabel(Tr(kTxtKB), size_group_));
  layout->addWidget(size_group_);

  other_group_ = new QGroupBox(Tr(kTxtSearchOther), this);
  other_group_->setCheckable(true);
  other_group_->setChecked(false);
  auto* other_layout = new QVBoxLayout(other_group_);
  case_sensitive_ = new QCheckBox(Tr(kTxtCaseSensitive), other_group_);
  include_encrypted_ = new QCheckBox(Tr(kTxtIncludeEncrypted), other_group_);
  // Hidden, yet MakeCriteria still reads its state (unchecked unless set in code) when the Other
  // group is checked.
  include_encrypted_->hide();
  other_layout->addWidget(case_sensitive_);
  other_layout->addWidget(include_encrypted_);
  layout->addWidget(other_group_);

  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton(Tr(kTxtOk), QDialogButtonBox::AcceptRole);
  buttons->addButton(Tr(kTxtCancel), QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::accepted, this, &CDRSearchDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CDRSearchDialog::reject);
  layout->addWidget(buttons);
  name_->setFocus();
}

bool CDRSearchDialog::MakeCriteria(search::SearchCriteria* c) {
  using namespace search;
  *c = SearchCriteria{};
  QString mask = name_->text();
  // An empty name searches for every file.
  if (mask.isEmpty()) mask = QStringLiteral("*");
  if (!IsValidSearchMask(ToU16(mask))) {
    name_->setFocus();
    name_->selectAll();
    return false;
  }
  c->name_mask = ToU16(mask);
  c->auto_select = auto_select_->isChecked();
  const int at = location_->currentIndex();
  // An index outside locations_ (such as -1 for an empty combo) gives no location.
  c->location = at >= 0 && at < static_cast<int>(locations_.size()) ? locations_[static_cast<size_t>(at)] : nullptr;

  if (type_group_->isChecked()) {
    c->enabled |= kKindType;
    const int index = type_->currentIndex();
    // A list the user typed counts as "any other" entry.
    const bool typed = index < 0 || type_->currentText() != type_->itemText(index);
    // For example, index 0 left as listed gives kTypeFirstEntry with mask "*"; index 5 gives
    // kTypeOther with that item's masks; editing the text shown for index 2 makes it typed, so
    // kTypeOther with the typed text.
    c->type_mode = typed ? kTypeOther : index == 0 ? kTypeFirstEntry : index == 1 ? kTypeSecondEntry : kTypeOther;
    c->type_masks = ToU16(typed ? type_->currentText() : type_->itemData(index).toString());
  }
  if (date_group_->isChecked()) {
    c->enabled |= kKindDate;
    // One bit per choice: index 0 gives 1, index 1 gives 2, index 2 gives 4; the max keeps an
    // index of -1 from becoming a negative shift.
    c->date_which = 1u << std::max(0, date_which_->currentIndex());
    uint64_t n = 0;
    if (last_months_->isChecked()) {
      if (!NumberOf(months_, &n)) return false;
      LastMonthsWindow(NowFileTime(), n, &c->date_from, &c->date_to);
    } else if (last_days_->isChecked()) {
      if (!NumberOf(days_, &n)) return false;
      LastDaysWindow(NowFileTime(), n, &c->date_from, &c->date_to);
    } else {
      // The from/to fields are read as UTC calendar fields, matching the spec set in the
      // constructor.
      c->date_from = FileTimeOf(from_->dateTime());
      c->date_to = FileTimeOf(to_->dateTime());
    }
  }
  if (size_group_->isChecked()) {
    c->enabled |= kKindSize;
    uint64_t kb = 0;
    // Limits above UINT64_MAX / 1024 are refused so kb * 1024 cannot wrap; NumberOf has already
    // focused the field on a parse failure, and this branch repeats that for the overflow case.
    if (!NumberOf(size_, &kb) || kb > UINT64_MAX / 1024) {
      size_->setFocus();
      size_->selectAll();
      return false;
    }
    // Only index 1 means bigger than; any other index, -1 included, means smaller than.
    c->size_operator = size_operator_->currentIndex() == 1 ? kSizeBiggerThan : kSizeSmallerThan;
    c->size_limit = kb * 1024;
  }
  if (other_group_->isChecked()) {
    c->enabled |= kKindOther;
    c->case_sensitive = case_sensitive_->isChecked();
    c->include_encrypted = include_encrypted_->isChecked();
  }
  // Set only when every field passed, and holds "*" when the name was left empty.
  criteria_text_ = mask;
  return true;
}

void CDRSearchDialog::accept() {
  search::SearchCriteria criteria;
  // Invalid input keeps the dialog open with the offending field focused.
  if (!MakeCriteria(&criteria)) return;
  results_ = search::RunSearch(criteria);
  LogLevel2("Search \"%s\": %zu files", criteria_text_.toUtf8().constData(), results_.size());
  // With nothing found the user is told and the dialog stays open, so the criteria can be changed
  // and tried again.
  if (results_.empty()) {
    Ask(this, Tr(kTxtNoFilesMatch), PromptIcon::kInformation);
    return;
  }
  QDialog::accept();
}

CDRFindDialog::CDRFindDialog(CDRFileBrowserPage* page) : QDialog(page), page_(page) {
  setWindowTitle(Tr(kTxtFindFile));
  auto* layout = new QGridLayout(this);
  layout->addWidget(new QLabel(Tr(kTxtFindName), this), 0, 0);
  name_ = new QLineEdit(this);
  layout->addWidget(name_, 0, 1);
  auto* next = new QPushButton(Tr(kTxtFindNext), this);
  // As the default button, Find Next is pressed by Enter in the name field.
  next->setDefault(true);
  layout->addWidget(next, 0, 2);
  match_case_ = new QCheckBox(Tr(kTxtMatchCase), this);
  whole_word_ = new QCheckBox(Tr(kTxtWholeWord), this);
  layout->addWidget(match_case_, 1, 0, 1, 2);
  layout->addWidget(whole_word_, 2, 0, 1, 2);
  auto* close = new QPushButton(Tr(kTxtClose), this);
  layout->addWidget(close, 1, 2);
  connect(next, &QPushButton::clicked, this, [this] { FindNext(); });
  connect(close, &QPushButton::clicked, this, &QDialog::close);
}

int CDRFindDialog::FindNext() {
  const QString text = name_->text();
  if (!search::IsValidFindName(ToU16(text))) {
    name_->setFocus();
    name_->selectAll();
    return -1;
  }
  FileListModel* model = page_->ListModel();
  // Two paths: a folder listing searches the whole tree from the root, while a search result list
  // is searched row by row through find_.
  if (model != nullptr && !page_->ShowsSearchResults()) {
    // A folder: the whole result from the selected row on (the folder itself
    // when none is), going round once; a file in another folder opens that
    // folder with the file selected.
    const std::u16string name = ToU16(text);
    // An empty name becomes "*", which matches any name.
    const auto matcher = search::CMaskMatcher::ForName(
        name.empty() ? std::u16string_view(u"*") : name, match_case_->isChecked(),
        whole_word_->isChecked(), search::kTrailingAlways);
    const int selected = page_->SelectedRow();
    // The selected row's node is the start when a valid row is selected; otherwise the folder
    // shown.
    CFileNode* from =
        selected >= 0 && selected < model->RowCount() ? model->Node(selected) : model->Folder();
    CFileNode* found = search::FindNextInTree(page_->Root(), from, matcher);
    if (found == nullptr) {
      Ask(this, Tr(kTxtNoFilesFound), PromptIcon::kInformation);
      return -1;
    }
    page_->LocateInMainList(found);
    // The row is read back after LocateInMainList, since the match may sit in another folder that
    // has just been opened.
    return page_->SelectedRow();
  }
  // A copy of the list's nodes, in row order, for find_ to step through.
  std::vector<CFileNode*> rows;
  if (model != nullptr) {
    rows.reserve(static_cast<size_t>(model->RowCount()));
    for (int r = 0; r < model->RowCount(); ++r) rows.push_back(model->Node(r));
  }
  search::FindQuery query{ToU16(text), match_case_->isChecked(), whole_word_->isChecked(), page_->ListGeneration()};
  // Searches on from the selected row; if that fails, find_ is reset and searched from -1, the
  // start, so the list is gone through once more before giving up.
  int row = find_.Next(rows, page_->SelectedRow(), query);
  if (row < 0) {
    // Search results: round to the first row once.
    find_.Reset();
    row = find_.Next(rows, -1, query);
  }
  if (row < 0) {
    Ask(this, Tr(kTxtNoFilesFound), PromptIcon::kInformation);
    return -1;
  }
  // The page selects the found row, which also becomes the start of the next Find Next.
  page_->SelectRow(row);
  return row;
}

}  // namespace cr::ui
