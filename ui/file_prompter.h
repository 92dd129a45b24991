#pragma once
// A prompter that takes its answers from a file and appends every box to
// "<file>.log", one line each. Any role of the program uses it when the
// environment names a file and the build has test hooks (tests drive whole
// processes with it; a package build never reads the variable).
//
// The file holds one answer a line, used in order:
//   message yes|no|ok|cancel
//   folder PATH
//   file PATH
//   save PATH                    (a file name to save under)
//   report-button send|dont-send
//   report-description TEXT      ("\n" in TEXT stands for a line end)
// A box without an answer gets its default.
#include <QString>
#include <map>

#include "ui/prompter.h"

namespace cr::ui {

class FilePrompter : public ScriptedPrompter {
 public:
  explicit FilePrompter(const QString& file);

  int Message(QWidget* parent, const Prompt& prompt) override;
  QString ChooseFolder(QWidget* parent, const QString& caption, const QString& start) override;
  QString ChooseFile(QWidget* parent, const QString& caption, const QString& filter) override;
  QString SaveFileName(QWidget* parent, const QString& caption, const QString& start,
                       const QString& filter) override;
  bool OpenFolder(const QString& path) override;

  // A "report-…" value; empty when the file has none.
  QString Value(const QString& key) const;

 private:
  void Append(const QString& kind, const QString& text) const;
  QString log_;
  std::map<QString, QString> values_;
};

// The file prompter when the environment asks for one (CR_TEST_PROMPTER)
// and the build has test hooks (support/test_hooks.h), installed as the
// prompter in use; null otherwise. Lives until exit.
FilePrompter* InstallFilePrompterFromEnvironment();

}  // namespace cr::ui
