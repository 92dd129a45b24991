/*
 * Builds and runs the crash report dialog. The constructor lists the report files of the state
 * folder, derives the archive path, and lays out the description box, the file table, the contents
 * link and the two buttons. Send packs the files into the archive, adding the description when
 * MailBody reports it cut. It then runs the mail program in a nested event loop, records the
 * outcome and accepts. DontSend records kClosed and rejects. RunReportRole either shows the dialog
 * or answers it from the file prompter.
 */
#include "ui/report_dialog.h"

#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <filesystem>

#include "support/format_size.h"
#include "support/log.h"
#include "support/text.h"
#include "ui/file_prompter.h"
#include "ui/main_frame.h"
#include "ui/prompter.h"
#include "workflow/config/dr_config.h"

namespace cr::ui {
namespace {

QString ProductName() { return QString::fromStdU16String(GetDRConfig().GetProductName()); }
QString SupportAddress() { return QString::fromStdU16String(GetDRConfig().GetSupportEmail()); }

// What a file shows in the contents window: its text, cut at 1 MiB.
QString FileText(const std::string& path) {
  QFile f(QString::fromStdString(path));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.read(1 << 20));
}

}  // namespace

CErrorReportDlg::CErrorReportDlg(std::string folder, std::string executableName, QWidget* parent)
    : QDialog(parent), folder_(std::move(folder)) {
  setWindowTitle(ProductName());
  setWindowIcon(ApplicationIcon());
  list_ = ListReportFiles(folder_);
  // With no folder there is no archive path, so Send never builds an archive and mails the body
  // alone.
  archive_ = folder_.empty() ? std::string() : ReportArchivePath(folder_, executableName);

  auto* layout = new QVBoxLayout(this);
  headline_ = new QLabel(QString::fromStdString(ReportHeadline(ProductName().toStdString())), this);
  headline_->setWordWrap(true);
  layout->addWidget(headline_);
  layout->addWidget(new QLabel(QStringLiteral("Please tell us what you were doing when the problem happened:"), this));
  description_ = new QPlainTextEdit(this);
  connect(description_, &QPlainTextEdit::textChanged, this, [this] { LimitDescription(); });
  layout->addWidget(description_);

  files_ = new QTreeWidget(this);
  files_->setRootIsDecorated(false);
  files_->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Description"), QStringLiteral("Type"),
                           QStringLiteral("Size")});
  for (const ReportFile& f : list_) {
    files_->addTopLevelItem(new QTreeWidgetItem(
        {QString::fromStdString(f.name), QString::fromStdString(f.description), QString::fromStdString(f.type),
         QString::fromStdString(FormatSize(f.size))}));
  }
  layout->addWidget(files_);

  auto* contents = new QLabel(QStringLiteral("To see what data this error report contains, <a href=\"#\">Click Here.</a>"), this);
  connect(contents, &QLabel::linkActivated, this, [this] { ShowContents(); });
  layout->addWidget(contents);

  auto* buttons = new QDialogButtonBox(this);
  QPushButton* send = buttons->addButton(QStringLiteral("Send Error Report"), QDialogButtonBox::AcceptRole);
  QPushButton* dont = buttons->addButton(QStringLiteral("Don't Send"), QDialogButtonBox::RejectRole);
  send->setDefault(true);
  connect(send, &QPushButton::clicked, this, [this] { Send(); });
  connect(dont, &QPushButton::clicked, this, [this] { DontSend(); });
  layout->addWidget(buttons);
  resize(520, 420);
}

QString CErrorReportDlg::Headline() const { return headline_->text(); }

void CErrorReportDlg::LimitDescription() {
  const QString text = description_->toPlainText();
  // Length is counted in UTF-16 code units, so a character outside the Basic Multilingual Plane
  // counts as two; for example, 131073 units are cut to the first 131072.
  if (text.size() <= kReportDescriptionChars) return;
  QString cut = text.left(kReportDescriptionChars);
  // Never leave half of a surrogate pair.
  if (!cut.isEmpty() && cut.back().isHighSurrogate()) cut.chop(1);
  // Without the blocker, setPlainText would emit textChanged and re-enter this method through the
  // constructor's connection.
  const QSignalBlocker block(description_);
  description_->setPlainText(cut);
}

bool CErrorReportDlg::Send() {
  const std::string description = description_->toPlainText().toStdString();
  // The warning is followed by false: the dialog stays open and the outcome stays kOpen.
  if (list_.empty() && description.empty()) {
    Ask(this, QString::fromLatin1(kReportNothingToSendText), PromptIcon::kWarning);
    return false;
  }
  bool cut = false;
  const std::string body = MailBody(description, &cut);
  std::string archive;
  bool ok = true;
  // An archive is built only when it has a path and something to hold: report files, or a
  // description MailBody cut from the body. A failed build skips the mail program and ends as
  // kNotSent.
  if (!archive_.empty() && (!list_.empty() || cut)) {
    std::string error;
    ok = BuildReportArchive(archive_, list_, cut ? description : std::string(), &error);
    if (ok) {
      archive = archive_;
    } else {
      LogLevel3("the crash report archive %s could not be made: %s", archive_.c_str(), error.c_str());
    }
  }
  if (ok) {
    const std::vector<std::string> argv = MailCommand(ReportSubject(ProductName().toStdString()), body, archive,
                                                      SupportAddress().toStdString());
    mailArgs_.clear();
    for (size_t i = 1; i < argv.size(); ++i) mailArgs_ << QString::fromStdString(argv[i]);
    // The mail program runs while the dialog stays responsive.
    QProcess mail;
    QEventLoop loop;
    bool ended = false;
    // A FailedToStart error also leaves the loop, but `ended` stays false, so the send counts as
    // failed.
    connect(&mail, &QProcess::finished, &loop, [&] { ended = true; loop.quit(); });
    connect(&mail, &QProcess::errorOccurred, &loop, [&](QProcess::ProcessError e) {
      if (e == QProcess::FailedToStart) loop.quit();
    });
    // Disabled while the loop runs, so the buttons cannot start a second Send or a DontSend
    // mid-run.
    setEnabled(false);
    mail.start(QString::fromStdString(argv[0]), mailArgs_);
    // The loop is entered only when the start did not fail and the process has not finished yet,
    // so exec never waits for a signal that was already delivered.
    if (mail.state() != QProcess::NotRunning || mail.error() != QProcess::FailedToStart) {
      if (!ended && mail.state() != QProcess::NotRunning) loop.exec();
    }
    setEnabled(true);
    // All three must hold: finished seen, a normal exit and exit code 0; a crash or a non-zero
    // code gives kNotSent.
    ok = ended && mail.exitStatus() == QProcess::NormalExit && mail.exitCode() == 0;
  }
  if (ok) {
    outcome_ = Outcome::kSent;
  } else {
    outcome_ = Outcome::kNotSent;
    Ask(this, QString::fromStdString(ReportNotSentText(archive_, SupportAddress().toStdString())),
        PromptIcon::kWarning);
  }
  // Reached on success and on failure alike, so Send returns true whenever it gets past the empty
  // check.
  accept();
  return true;
}

void CErrorReportDlg::DontSend() {
  outcome_ = Outcome::kClosed;
  reject();
}

void CErrorReportDlg::ShowContents() {
  CReportContentsDlg contents(list_, this);
  contents.exec();
}

CReportContentsDlg::CReportContentsDlg(const std::vector<ReportFile>& files, QWidget* parent)
    : QDialog(parent), files_(files) {
  setWindowTitle(QStringLiteral("Error Report Contents"));
  auto* layout = new QVBoxLayout(this);
  list_ = new QListWidget(this);
  for (const ReportFile& f : files_) {
    list_->addItem(QString::fromStdString(f.name) + QStringLiteral("  (") + QString::fromStdString(f.description) +
                   QStringLiteral(")"));
  }
  text_ = new QPlainTextEdit(this);
  text_->setReadOnly(true);
  // Connected before row 0 is selected below, so the first file's text is already shown when the
  // window opens.
  connect(list_, &QListWidget::currentRowChanged, this, [this](int row) { ShowFile(row); });
  layout->addWidget(list_);
  layout->addWidget(text_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  resize(560, 480);
  if (!files_.empty()) list_->setCurrentRow(0);
}

void CReportContentsDlg::ShowFile(int row) {
  // Row -1, reported when the list has no current item, shows empty text instead of indexing out
  // of range.
  text_->setPlainText(row >= 0 && row < static_cast<int>(files_.size()) ? FileText(files_[row].path) : QString());
}

QString CReportContentsDlg::ShownText() const { return text_->toPlainText(); }

int RunReportRole(const std::string& executableName) {
  const std::string folder = GetStateFolder();
  if (DumpShowsMemoryProblem(folder)) {
    Ask(nullptr, QString::fromLatin1(kMemoryProblemText), PromptIcon::kWarning);
  }
  CErrorReportDlg dialog(folder, executableName);
  // With a FilePrompter installed, the description comes from "report-description", and any
  // "report-button" value other than "dont-send" sends.
  if (auto* scripted = dynamic_cast<FilePrompter*>(&Prompter())) {
    // Driven from the file: no window is waited for.
    dialog.Description()->setPlainText(scripted->Value(QStringLiteral("report-description")));
    if (scripted->Value(QStringLiteral("report-button")) == QLatin1String("dont-send")) {
      dialog.DontSend();
    } else {
      dialog.Send();
    }
    // The exit code is 0 either way; a scripted Send that finds nothing to send leaves the outcome
    // kOpen.
    return 0;
  }
  dialog.exec();
  return 0;
}

}  // namespace cr::ui
