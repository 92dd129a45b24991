#pragma once
// The crash report ("-report"): the files the crashed run left, a
// description, and the archive mailed through the desktop's mail program;
// and the window that shows what would be sent.
#include <QDialog>
#include <QString>
#include <string>
#include <vector>

#include "supervisor/report.h"

class QLabel;
class QPlainTextEdit;
class QTreeWidget;
class QListWidget;

namespace cr::ui {

// Longest description the box takes, in characters.
inline constexpr int kReportDescriptionChars = 131072;

class CErrorReportDlg : public QDialog {
 public:
  enum class Outcome { kOpen, kSent, kNotSent, kClosed };

  // `folder`: where the log and dumps are; `executableName`: names the
  // archive.
  CErrorReportDlg(std::string folder, std::string executableName, QWidget* parent = nullptr);

  QPlainTextEdit* Description() const { return description_; }
  QTreeWidget* FileList() const { return files_; }
  const std::vector<ReportFile>& Files() const { return list_; }
  QString Headline() const;
  QString ArchivePath() const { return QString::fromStdString(archive_); }
  Outcome Result() const { return outcome_; }
  // The mail program's arguments of the last sending, without its name.
  const QStringList& MailArguments() const { return mailArgs_; }

  // "Send Error Report": true when the dialog closed.
  bool Send();
  // "Don't Send".
  void DontSend();
  // "Click Here.": the contents window, modal.
  void ShowContents();

 private:
  void LimitDescription();
  std::string folder_;
  std::string archive_;
  std::vector<ReportFile> list_;
  QLabel* headline_ = nullptr;
  QPlainTextEdit* description_ = nullptr;
  QTreeWidget* files_ = nullptr;
  Outcome outcome_ = Outcome::kOpen;
  QStringList mailArgs_;
};

// "Error Report Contents": the files with their descriptions, and the
// selected one's text.
class CReportContentsDlg : public QDialog {
 public:
  CReportContentsDlg(const std::vector<ReportFile>& files, QWidget* parent = nullptr);
  QListWidget* List() const { return list_; }
  QString ShownText() const;

 private:
  void ShowFile(int row);
  std::vector<ReportFile> files_;
  QListWidget* list_ = nullptr;
  QPlainTextEdit* text_ = nullptr;
};

// The report role: shows the memory message when the dump asks for it, then
// the dialog (answered from the file prompter when one is installed).
// Returns the exit code.
int RunReportRole(const std::string& executableName);

}  // namespace cr::ui
