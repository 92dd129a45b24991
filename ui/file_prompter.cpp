/*
 * Reads an answer script once, at construction, and hands each answer line to the ScriptedPrompter
 * base in file order by its leading keyword, while "report-" lines are kept as key/value pairs for
 * Value. Each box then appends a "kind text" line to the file name plus ".log" and gets its answer
 * from the base.
 */
#include "ui/file_prompter.h"

#include <QFile>
#include <QTextStream>
#include <cstdlib>

#include "support/test_hooks.h"

namespace cr::ui {
namespace {

// Writes CR and LF as two-character escapes so a box text with line breaks still takes one log
// line; "a\nb" is logged as a, backslash, n, b.
QString OneLine(QString text) {
  text.replace(QStringLiteral("\r"), QStringLiteral("\\r"));
  text.replace(QStringLiteral("\n"), QStringLiteral("\\n"));
  return text;
}

// Any word but yes, no or cancel maps to kAnswerOk, so "ok", an empty word and a misspelt one all
// answer OK.
int AnswerCode(const QString& word) {
  if (word == QLatin1String("yes")) return kAnswerYes;
  if (word == QLatin1String("no")) return kAnswerNo;
  if (word == QLatin1String("cancel")) return kAnswerCancel;
  return kAnswerOk;
}

}  // namespace

FilePrompter::FilePrompter(const QString& file) : log_(file + QStringLiteral(".log")) {
  QFile in(file);
  // A missing or unreadable file gives no scripted answers, but log_ is already set, so boxes are
  // still logged.
  if (!in.open(QIODevice::ReadOnly | QIODevice::Text)) return;
  QTextStream stream(&in);
  while (!stream.atEnd()) {
    const QString line = stream.readLine();
    // Splits at the first space only: "save C:/My Files/a.txt" gives key "save" and value "C:/My
    // Files/a.txt"; a line with no space has an empty value.
    const qsizetype space = line.indexOf(QLatin1Char(' '));
    const QString key = space < 0 ? line : line.left(space);
    const QString value = space < 0 ? QString() : line.mid(space + 1);
    if (key == QLatin1String("message")) {
      AnswerMessage(AnswerCode(value));
    } else if (key == QLatin1String("folder")) {
      AnswerFolder(value);
    } else if (key == QLatin1String("file")) {
      AnswerFile(value);
    } else if (key == QLatin1String("save")) {
      AnswerSaveFile(value);
    } else if (key.startsWith(QLatin1String("report-"))) {
      QString v = value;
      v.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
      values_[key] = v;
    }
  }
}

void FilePrompter::Append(const QString& kind, const QString& text) const {
  QFile out(log_);
  // The log is opened in append mode for each entry; if it cannot be opened, the entry is dropped.
  if (!out.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) return;
  QTextStream(&out) << kind << ' ' << OneLine(text) << '\n';
}

int FilePrompter::Message(QWidget* parent, const Prompt& prompt) {
  // The answer is taken from the base before the line is logged; the other boxes log first.
  const int answer = ScriptedPrompter::Message(parent, prompt);
  Append(QStringLiteral("message"), prompt.text);
  return answer;
}

QString FilePrompter::ChooseFolder(QWidget* parent, const QString& caption, const QString& start) {
  Append(QStringLiteral("folder"), caption);
  return ScriptedPrompter::ChooseFolder(parent, caption, start);
}

QString FilePrompter::ChooseFile(QWidget* parent, const QString& caption, const QString& filter) {
  Append(QStringLiteral("file"), caption);
  return ScriptedPrompter::ChooseFile(parent, caption, filter);
}

QString FilePrompter::SaveFileName(QWidget* parent, const QString& caption, const QString& start,
                                   const QString& filter) {
  Append(QStringLiteral("save"), caption);
  return ScriptedPrompter::SaveFileName(parent, caption, start, filter);
}

// Only logs the path and reports success; nothing is opened.
bool FilePrompter::OpenFolder(const QString& path) {
  Append(QStringLiteral("open"), path);
  return true;
}

QString FilePrompter::Value(const QString& key) const {
  const auto it = values_.find(key);
  return it == values_.end() ? QString() : it->second;
}

FilePrompter* InstallFilePrompterFromEnvironment() {
  const char* file = TestHookValue("CR_TEST_PROMPTER");
  if (file == nullptr) return nullptr;
  // A function-local static: the prompter is made on the first call that finds the hook and is
  // never deleted; later calls install the same one again.
  static FilePrompter* prompter = new FilePrompter(QString::fromLocal8Bit(file));
  SetPrompter(prompter);
  return prompter;
}

}  // namespace cr::ui
