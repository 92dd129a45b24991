#pragma once
// Every message box, question, folder and file dialog and "open folder" of
// the GUI goes through one prompter, so that flows run headless under Qt Test
// with scripted answers.

#include <QString>
#include <QStringList>
#include <deque>
#include <vector>

class QWidget;

namespace cr::ui {

enum class PromptIcon { kNone, kInformation, kWarning, kQuestion, kError };
enum class PromptButtons { kOk, kOkCancel, kYesNo };
// Answers, numbered as the classic message-box results.
enum PromptAnswer : int { kAnswerOk = 1, kAnswerCancel = 2, kAnswerYes = 6, kAnswerNo = 7 };

struct Prompt {
  QString text;
  QString caption;  // the application title unless a dialog names its own
  PromptIcon icon = PromptIcon::kNone;
  PromptButtons buttons = PromptButtons::kOk;
  int default_answer = kAnswerOk;
};

class IPrompter {
 public:
  virtual ~IPrompter() = default;
  virtual int Message(QWidget* parent, const Prompt& prompt) = 0;
  // A folder; empty when cancelled.
  virtual QString ChooseFolder(QWidget* parent, const QString& caption, const QString& start) = 0;
  // An existing file to open; empty when cancelled.
  virtual QString ChooseFile(QWidget* parent, const QString& caption, const QString& filter) = 0;
  // A file name to save under, starting at `start` (a path or a name); the
  // first filter's extension is added to a name typed without one, and
  // replacing an existing file is asked. Empty when cancelled.
  virtual QString SaveFileName(QWidget* parent, const QString& caption, const QString& start,
                               const QString& filter) = 0;
  // Existing files to open, several at once; empty when cancelled.
  virtual QStringList ChooseFiles(QWidget* parent, const QString& caption, const QString& filter) {
    const QString one = ChooseFile(parent, caption, filter);
    return one.isEmpty() ? QStringList() : QStringList{one};
  }
  // Shows a folder in the desktop's file manager.
  virtual bool OpenFolder(const QString& path) = 0;
};

// The prompter in use (a Qt one unless a test set another).
IPrompter& Prompter();
// Sets the prompter (not owned); null restores the Qt one.
void SetPrompter(IPrompter* prompter);

// A message box with the application title as caption.
int Ask(QWidget* parent, const QString& text, PromptIcon icon, PromptButtons buttons = PromptButtons::kOk,
        int default_answer = kAnswerOk, const QString& caption = {});

class QtPrompter : public IPrompter {
 public:
  int Message(QWidget* parent, const Prompt& prompt) override;
  QString ChooseFolder(QWidget* parent, const QString& caption, const QString& start) override;
  QString ChooseFile(QWidget* parent, const QString& caption, const QString& filter) override;
  QString SaveFileName(QWidget* parent, const QString& caption, const QString& start,
                       const QString& filter) override;
  QStringList ChooseFiles(QWidget* parent, const QString& caption, const QString& filter) override;
  bool OpenFolder(const QString& path) override;
};

// Answers from a script and records every prompt. A prompt the script has no
// answer for is recorded as unanswered and gets its default answer (a folder
// or file request gets an empty path), so the test that made it can fail.
class ScriptedPrompter : public IPrompter {
 public:
  struct Record {
    QString kind;  // "message", "folder", "file", "save", "open"
    Prompt prompt;  // a "save" request: its start in text, its caption
    int answer = 0;
    bool answered = false;
  };

  // Queued answers, taken in order: for a message whose text contains
  // `match` (empty matches any).
  void AnswerMessage(int answer, const QString& match = {});
  void AnswerFolder(const QString& path);
  void AnswerFile(const QString& path);
  void AnswerSaveFile(const QString& path);
  // Several files for one ChooseFiles (which otherwise takes one AnswerFile).
  void AnswerFiles(const QStringList& paths);

  int Message(QWidget* parent, const Prompt& prompt) override;
  QString ChooseFolder(QWidget* parent, const QString& caption, const QString& start) override;
  QString ChooseFile(QWidget* parent, const QString& caption, const QString& filter) override;
  QString SaveFileName(QWidget* parent, const QString& caption, const QString& start,
                       const QString& filter) override;
  QStringList ChooseFiles(QWidget* parent, const QString& caption, const QString& filter) override;
  bool OpenFolder(const QString& path) override;

  const std::vector<Record>& Records() const { return records_; }
  std::vector<Record> Unanswered() const;
  // The filter of the last save-file request.
  const QString& LastSaveFilter() const { return last_save_filter_; }
  // Answers not used yet.
  size_t Pending() const {
    return messages_.size() + folders_.size() + files_.size() + save_files_.size() + file_lists_.size();
  }
  void Clear();

 private:
  struct MessageAnswer {
    int answer;
    QString match;
  };
  std::deque<MessageAnswer> messages_;
  std::deque<QString> folders_, files_, save_files_;
  std::deque<QStringList> file_lists_;
  std::vector<Record> records_;
  QString last_save_filter_;
};

}  // namespace cr::ui
