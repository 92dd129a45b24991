/*
 * Routes every message box and file or folder dialog through one replaceable prompter: Prompter()
 * returns whatever SetPrompter last installed, falling back to a QtPrompter. Ask fills a Prompt
 * and hands it to that prompter. QtPrompter shows real Qt dialogs and maps their buttons back to
 * the numbered answers. ScriptedPrompter instead takes answers from per-kind queues in call order,
 * appends a Record for each prompt, and marks whether a queued answer was used.
 */
#include "ui/prompter.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

#include "ui/texts.h"

namespace cr::ui {

namespace {

// Returns a reference to the pointer itself, so SetPrompter can replace it through the same
// function. Both statics are created on first use.
IPrompter*& Current() {
  static QtPrompter qt;
  static IPrompter* current = &qt;
  return current;
}

// Maps a numbered answer to the Qt button made default. Any value not listed, kAnswerOk included,
// gives Ok; for example, kYesNo with default kAnswerNo makes No the default button.
QMessageBox::StandardButton ToQt(int answer) {
  switch (answer) {
    case kAnswerYes: return QMessageBox::Yes;
    case kAnswerNo: return QMessageBox::No;
    case kAnswerCancel: return QMessageBox::Cancel;
    default: return QMessageBox::Ok;
  }
}

}  // namespace

IPrompter& Prompter() { return *Current(); }

// This function-local QtPrompter is a separate instance from the one in Current(); null installs
// it.
void SetPrompter(IPrompter* prompter) {
  static QtPrompter qt;
  Current() = prompter != nullptr ? prompter : &qt;
}

int Ask(QWidget* parent, const QString& text, PromptIcon icon, PromptButtons buttons, int default_answer,
        const QString& caption) {
  Prompt prompt;
  prompt.text = text;
  // An empty caption means the application title.
  prompt.caption = caption.isEmpty() ? Tr(kTxtAppTitle) : caption;
  prompt.icon = icon;
  prompt.buttons = buttons;
  prompt.default_answer = default_answer;
  return Prompter().Message(parent, prompt);
}

int QtPrompter::Message(QWidget* parent, const Prompt& prompt) {
  QMessageBox box(parent);
  box.setWindowTitle(prompt.caption);
  box.setText(prompt.text);
  switch (prompt.icon) {
    case PromptIcon::kInformation: box.setIcon(QMessageBox::Information); break;
    case PromptIcon::kWarning: box.setIcon(QMessageBox::Warning); break;
    case PromptIcon::kQuestion: box.setIcon(QMessageBox::Question); break;
    case PromptIcon::kError: box.setIcon(QMessageBox::Critical); break;
    // kNone leaves the box without an icon.
    case PromptIcon::kNone: break;
  }
  switch (prompt.buttons) {
    case PromptButtons::kOk: box.setStandardButtons(QMessageBox::Ok); break;
    case PromptButtons::kOkCancel: box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
    case PromptButtons::kYesNo: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
  }
  box.setDefaultButton(ToQt(prompt.default_answer));
  switch (box.exec()) {
    case QMessageBox::Yes: return kAnswerYes;
    case QMessageBox::No: return kAnswerNo;
    case QMessageBox::Cancel: return kAnswerCancel;
    case QMessageBox::Ok: return kAnswerOk;
    default:
      // Closed by its window button: the box's escape answer.
      return prompt.buttons == PromptButtons::kYesNo ? kAnswerNo
             : prompt.buttons == PromptButtons::kOkCancel ? kAnswerCancel : kAnswerOk;
  }
}

QString QtPrompter::ChooseFolder(QWidget* parent, const QString& caption, const QString& start) {
  return QFileDialog::getExistingDirectory(parent, caption, start);
}

QString QtPrompter::ChooseFile(QWidget* parent, const QString& caption, const QString& filter) {
  return QFileDialog::getOpenFileName(parent, caption, QString(), filter);
}

QString QtPrompter::SaveFileName(QWidget* parent, const QString& caption, const QString& start,
                                 const QString& filter) {
  QFileDialog dialog(parent, caption, start, filter);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  // The suffix is taken only when the last dot lies inside the last path component and is not its
  // first character. For "/home/u/photo.jpg", slash is 7 and dot is 13, so the suffix is "jpg".
  // For "/home/u/.bashrc", dot 8 is not greater than 8, so no suffix is set. With no dot, -1 never
  // passes the test.
  const int dot = start.lastIndexOf(QLatin1Char('.'));
  const int slash = start.lastIndexOf(QLatin1Char('/'));
  if (dot > slash + 1) dialog.setDefaultSuffix(start.mid(dot + 1));
  // Rejection or an empty selection both give an empty path, which callers treat as cancelled.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().front();
}

QStringList QtPrompter::ChooseFiles(QWidget* parent, const QString& caption, const QString& filter) {
  return QFileDialog::getOpenFileNames(parent, caption, QString(), filter);
}

bool QtPrompter::OpenFolder(const QString& path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); }

void ScriptedPrompter::AnswerMessage(int answer, const QString& match) { messages_.push_back({answer, match}); }
void ScriptedPrompter::AnswerFolder(const QString& path) { folders_.push_back(path); }
void ScriptedPrompter::AnswerFile(const QString& path) { files_.push_back(path); }
void ScriptedPrompter::AnswerSaveFile(const QString& path) { save_files_.push_back(path); }
void ScriptedPrompter::AnswerFiles(const QStringList& paths) { file_lists_.push_back(paths); }

// Only the front queued answer is tried. If its match is not found in the text, it stays queued
// and this prompt gets its default answer, recorded as unanswered. For example, a queued {Yes,
// "overwrite"} against the text "Delete?" returns the default and waits for a later prompt.
int ScriptedPrompter::Message(QWidget*, const Prompt& prompt) {
  Record record{QStringLiteral("message"), prompt, prompt.default_answer, false};
  if (!messages_.empty() && (messages_.front().match.isEmpty() || prompt.text.contains(messages_.front().match))) {
    record.answer = messages_.front().answer;
    record.answered = true;
    messages_.pop_front();
  }
  records_.push_back(record);
  return record.answer;
}

QString ScriptedPrompter::ChooseFolder(QWidget*, const QString& caption, const QString&) {
  // The caption serves as both text and caption of the record. "answered" is decided before the
  // queue is popped.
  Record record{QStringLiteral("folder"), Prompt{caption, caption}, 0, !folders_.empty()};
  QString path;
  if (!folders_.empty()) {
    path = folders_.front();
    folders_.pop_front();
  }
  records_.push_back(record);
  return path;
}

QString ScriptedPrompter::ChooseFile(QWidget*, const QString& caption, const QString&) {
  Record record{QStringLiteral("file"), Prompt{caption, caption}, 0, !files_.empty()};
  QString path;
  if (!files_.empty()) {
    path = files_.front();
    files_.pop_front();
  }
  records_.push_back(record);
  return path;
}

QString ScriptedPrompter::SaveFileName(QWidget*, const QString& caption, const QString& start,
                                       const QString& filter) {
  // The record keeps the start path as its text. The filter is stored even when no answer is
  // queued.
  Record record{QStringLiteral("save"), Prompt{start, caption}, 0, !save_files_.empty()};
  last_save_filter_ = filter;
  QString path;
  if (!save_files_.empty()) {
    path = save_files_.front();
    save_files_.pop_front();
  }
  records_.push_back(record);
  return path;
}

QStringList ScriptedPrompter::ChooseFiles(QWidget* parent, const QString& caption, const QString& filter) {
  // With no queued list, the base version calls ChooseFile, so one AnswerFile is consumed and a
  // "file" record is written there.
  if (file_lists_.empty()) return IPrompter::ChooseFiles(parent, caption, filter);
  records_.push_back({QStringLiteral("file"), Prompt{caption, caption}, 0, true});
  QStringList paths = file_lists_.front();
  file_lists_.pop_front();
  return paths;
}

bool ScriptedPrompter::OpenFolder(const QString& path) {
  // Nothing is opened; the path is only recorded, and the call always reports success.
  records_.push_back({QStringLiteral("open"), Prompt{path, {}}, 0, true});
  return true;
}

std::vector<ScriptedPrompter::Record> ScriptedPrompter::Unanswered() const {
  std::vector<Record> out;
  for (const auto& r : records_)
    if (!r.answered) out.push_back(r);
  return out;
}

// Empties every queue and the records; LastSaveFilter keeps its value.
void ScriptedPrompter::Clear() {
  messages_.clear();
  folders_.clear();
  files_.clear();
  save_files_.clear();
  file_lists_.clear();
  records_.clear();
}

}  // namespace cr::ui
