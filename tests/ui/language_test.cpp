// Interface languages: the selector table, the stored choice, the carried
// translations, and what a switch renews.

#include <QDirIterator>
#include <QFile>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTreeWidget>
#include <map>
#include <set>

#include "tests/ui/ui_test_support.h"
#include "ui/device_page.h"
#include "ui/language.h"
#include "ui/main_frame.h"
#include "ui/settings_dialog.h"
#include "ui/texts.h"

namespace cr::ui::test {

namespace {

// Collects each %s, %d and %<digit> token of a text in a multiset, so two texts compare equal only
// when they hold the same tokens equally often, in any order. For example, "%1 of %d files" gives
// {%1, %d}, and of "%12" only "%1" is taken. The expression is static, so it is built once.
std::multiset<QString> Placeholders(const QString& text) {
  std::multiset<QString> out;
  static const QRegularExpression re(QStringLiteral("%[sd]|%[0-9]"));
  for (auto it = re.globalMatch(text); it.hasNext();) out.insert(it.next().captured());
  return out;
}

}  // namespace

// Every slot starts and ends on selector 9. initTestCase must manage to apply it, and cleanup
// applies it again after each slot without checking the result, so a switch made in one slot never
// reaches the English comparisons of the next.
class LanguageTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QVERIFY(ApplyLanguage(9)); }
  void cleanup() { ApplyLanguage(9); }

  // Each locale name goes through SelectorForLocaleName, and LookUpLanguage of that selector must
  // give the listed resource and name. zh_TW and zh_HK share 1028, and en_GB and sv_SE both come
  // out as 9 with resource 0.
  void SelectorTable() {
    const struct {
      const char* locale;
      int selector, resource;
      const char* name;
    } cases[] = {
        {"zh_CN", 2052, 146, "chs"}, {"zh_TW", 1028, 150, "cht"}, {"zh_HK", 3076, 150, "cht"},
        {"de_DE", 7, 147, "german"}, {"fr_FR", 12, 149, "french"}, {"ja_JP", 17, 152, "japanese"},
        {"tr_TR", 31, 155, "turkey"}, {"hu_HU", 14, 162, "hungary"}, {"pl_PL", 21, 164, "polish"},
        {"ru_RU", 25, 163, "russian"}, {"en_GB", 9, 0, "english"},   {"sv_SE", 9, 0, "english"},
    };
    for (const auto& c : cases) {
      const int selector = SelectorForLocaleName(QString::fromLatin1(c.locale));
      QCOMPARE(selector, c.selector);
      QCOMPARE(LookUpLanguage(selector).resource_id, c.resource);
      QCOMPARE(QString::fromLatin1(LookUpLanguage(selector).name), QString::fromLatin1(c.name));
    }
    QCOMPARE(LanguageMenu().size(), size_t{14});
    QCOMPARE(LanguageMenu().front().selector, 9);
    QCOMPARE(LanguageMenu()[9].selector, 2052);
    QCOMPARE(LanguageMenu()[10].selector, 1028);
    // "+Add Your Lang." leads nowhere in this build.
    QVERIFY(AddYourLanguageAddress().isEmpty());
  }

  void LanguagesWithoutTranslationKeepEnglishAndAreNotStored() {
    CCardMainFrame frame;
    QVERIFY(frame.ChangeLanguage(2052));
    QCOMPARE(StoredLanguageSelector(), 2052);
    QCOMPARE(Tr(kTxtNext), QStringLiteral("下一步"));
    // Selectors 14, 21 and 25 have resources 162 to 164, which the translation slot finds without
    // a file. Each makes ChangeLanguage return false and leaves both the current and the stored
    // selector on 2052.
    for (int selector : {14, 21, 25}) {
      QVERIFY(!frame.ChangeLanguage(selector));
      QCOMPARE(CurrentLanguageSelector(), 2052);
      QCOMPARE(StoredLanguageSelector(), 2052);
    }
    // 1028 gives the same kTxtNext text as 2052 but a different kTxtRefresh, so each selector
    // reads its own catalogue; going back to 9 also stores 9.
    QVERIFY(frame.ChangeLanguage(1028));
    QCOMPARE(Tr(kTxtNext), QStringLiteral("下一步"));
    QCOMPARE(Tr(kTxtRefresh), QStringLiteral("重新整理"));
    QVERIFY(frame.ChangeLanguage(9));
    QCOMPARE(Tr(kTxtRefresh), QStringLiteral("Refresh"));
    QCOMPARE(StoredLanguageSelector(), 9);
  }

  void SwitchRenewsThePageAndTheCatalogueTexts() {
    CCardMainFrame frame;
    QVERIFY(frame.ChangeLanguage(7));
    // Runs pending events so that the effects of the switch reach the existing device page before
    // its button and column header are read.
    QCoreApplication::processEvents();
    CCardPartiPage* page = frame.DevicePage();
    QCOMPARE(page->NextButton()->text(), QStringLiteral("Weiter"));
    QCOMPARE(page->Model()->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Gerät"));
    // A dialog built after a switch takes that language: German under 7, then English again once 9
    // is applied.
    CAdvancedSettingsDlg settings(&frame);
    QCOMPARE(settings.Tree()->topLevelItem(0)->text(0), QStringLiteral("Grafiken"));
    QVERIFY(frame.ChangeLanguage(9));
    CAdvancedSettingsDlg english(&frame);
    QCOMPARE(english.Tree()->topLevelItem(0)->text(0), QStringLiteral("Graphics"));
  }

  // For each of the ten resources, the file must open and parse, hold more than 50 texts, use only
  // ids that HasText knows, have no blank text and carry the placeholder multiset of the English
  // text. Resources 162 to 164 must have no file at all.
  void EveryTranslationIsWellFormedWithKnownIdsAndTheSamePlaceholders() {
    int files = 0;
    for (int id : {146, 147, 148, 149, 150, 151, 152, 153, 154, 155}) {
      QFile file(QStringLiteral(":/lang/%1.xml").arg(id));
      QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
      ++files;
      std::vector<std::pair<int, QString>> texts;
      QVERIFY2(ParseTranslation(file.readAll(), &texts), qPrintable(file.fileName()));
      QVERIFY(texts.size() > 50);
      for (const auto& [text_id, text] : texts) {
        const QString where = file.fileName() + QLatin1Char(' ') + QString::number(text_id);
        QVERIFY2(HasText(text_id), qPrintable(where));
        QVERIFY2(!text.trimmed().isEmpty(), qPrintable(where));
        // A translation that reorders "%1 … %2" passes, but one that drops a %d or turns it into
        // %s fails, because the multisets then differ.
        QVERIFY2(Placeholders(text) == Placeholders(EnglishText(text_id)), qPrintable(where));
        // The closing questions keep their trailing blank, as the English ones.
        if (text_id == kTxtLeaveResults || text_id == kTxtLeaveFoundPartitions) {
          QVERIFY2(text.endsWith(QLatin1Char(' ')), qPrintable(where));
        }
      }
    }
    QCOMPARE(files, 10);
    for (int id : {162, 163, 164}) QVERIFY(!QFile::exists(QStringLiteral(":/lang/%1.xml").arg(id)));
  }

  // Each refused input must return false and leave the vector as it was, still holding only the
  // pre-filled entry.
  void MalformedTranslationsAreRefused() {
    std::vector<std::pair<int, QString>> texts{{1, QStringLiteral("kept")}};
    const char* bad[] = {
        "<resource><string id=\"106\" value=\"x\"></resource>",  // not well-formed
        "<strings><string id=\"106\" value=\"x\"/></strings>",   // wrong root
        "",
    };
    for (const char* xml : bad) {
      QVERIFY(!ParseTranslation(QByteArray(xml), &texts));
      QCOMPARE(texts.size(), size_t{1});
    }
    // A well-formed document with a non-numeric id is accepted. The "x" entry is dropped and the
    // old content is replaced, leaving only "Nada".
    QVERIFY(ParseTranslation("<resource><string id=\"106\" value=\"Nada\"/><string id=\"x\" value=\"y\"/></resource>", &texts));
    QCOMPARE(texts.size(), size_t{1});
    QCOMPARE(texts[0].second, QStringLiteral("Nada"));
  }
};

}  // namespace cr::ui::test

CR_UI_TEST_MAIN(cr::ui::test::LanguageTest)
#include "language_test.moc"
