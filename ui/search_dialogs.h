#pragma once
// The file browser's "Search Files" and "Find File" dialogs. The criteria,
// the walk and the matching live in workflow/search; these dialogs only
// collect what the user typed.

#include <QDialog>
#include <QString>
#include <vector>

#include "engine/model/file_node.h"
#include "workflow/search/file_search.h"

class QCheckBox;
class QComboBox;
class QDateTimeEdit;
class QGroupBox;
class QLineEdit;
class QRadioButton;

namespace cr::ui {

class CDRFileBrowserPage;

// One entry of the type list: what it shows and its masks ("M;M").
struct SearchTypeEntry {
  QString label;
  QString masks;
};
// "*" twice, then each group of the catalogue (all of its types' masks)
// followed by its types.
const std::vector<SearchTypeEntry>& SearchTypeEntries();

// The list's title for a search: "Search Files (%s) ", or the cut form when
// that is longer than 30 characters.
QString SearchListTitle(const QString& criteria);

class CDRSearchDialog : public QDialog {
 public:
  // `location` is the folder the search starts from, offered with the folders
  // above it up to `root`.
  CDRSearchDialog(QWidget* parent, CFileNode* root, CFileNode* location);

  // OK: validates, searches; closes when something was found, else says so
  // and stays open.
  void accept() override;

  const std::vector<CFileNode*>& Results() const { return results_; }
  // What the list's title shows: the name mask as searched.
  QString CriteriaText() const { return criteria_text_; }

  // The controls, for the tests.
  QLineEdit* NameEdit() const { return name_; }
  QCheckBox* AutoSelectBox() const { return auto_select_; }
  QComboBox* LocationBox() const { return location_; }
  QGroupBox* TypeGroup() const { return type_group_; }
  QComboBox* TypeBox() const { return type_; }
  QGroupBox* DateGroup() const { return date_group_; }
  QComboBox* DateWhichBox() const { return date_which_; }
  QRadioButton* LastMonthsButton() const { return last_months_; }
  QRadioButton* LastDaysButton() const { return last_days_; }
  QRadioButton* FromToButton() const { return from_to_; }
  QLineEdit* MonthsEdit() const { return months_; }
  QLineEdit* DaysEdit() const { return days_; }
  QDateTimeEdit* FromEdit() const { return from_; }
  QDateTimeEdit* ToEdit() const { return to_; }
  QGroupBox* SizeGroup() const { return size_group_; }
  QComboBox* SizeOperatorBox() const { return size_operator_; }
  QLineEdit* SizeEdit() const { return size_; }
  QGroupBox* OtherGroup() const { return other_group_; }
  QCheckBox* CaseSensitiveBox() const { return case_sensitive_; }
  QCheckBox* IncludeEncryptedBox() const { return include_encrypted_; }

  // The criteria the controls hold; false (and the offending field focused)
  // when a field fails validation.
  bool MakeCriteria(search::SearchCriteria* criteria);

 private:
  std::vector<CFileNode*> locations_;
  std::vector<CFileNode*> results_;
  QString criteria_text_;
  QLineEdit* name_ = nullptr;
  QCheckBox* auto_select_ = nullptr;
  QComboBox* location_ = nullptr;
  QGroupBox* type_group_ = nullptr;
  QComboBox* type_ = nullptr;
  QGroupBox* date_group_ = nullptr;
  QComboBox* date_which_ = nullptr;
  QRadioButton* last_months_ = nullptr;
  QRadioButton* last_days_ = nullptr;
  QRadioButton* from_to_ = nullptr;
  QLineEdit* months_ = nullptr;
  QLineEdit* days_ = nullptr;
  QDateTimeEdit* from_ = nullptr;
  QDateTimeEdit* to_ = nullptr;
  QGroupBox* size_group_ = nullptr;
  QComboBox* size_operator_ = nullptr;
  QLineEdit* size_ = nullptr;
  QGroupBox* other_group_ = nullptr;
  QCheckBox* case_sensitive_ = nullptr;
  QCheckBox* include_encrypted_ = nullptr;
};

// "Find Next" in the page's list. Modeless: the user may go on clicking in
// the list while it is open.
class CDRFindDialog : public QDialog {
 public:
  explicit CDRFindDialog(CDRFileBrowserPage* page);

  // Selects the next matching row; "No files found" when there is none.
  // Returns the row, or -1.
  int FindNext();

  QLineEdit* NameEdit() const { return name_; }
  QCheckBox* MatchCaseBox() const { return match_case_; }
  QCheckBox* WholeWordBox() const { return whole_word_; }

 private:
  CDRFileBrowserPage* page_;
  search::CFindNext find_;
  QLineEdit* name_ = nullptr;
  QCheckBox* match_case_ = nullptr;
  QCheckBox* whole_word_ = nullptr;
};

}  // namespace cr::ui
