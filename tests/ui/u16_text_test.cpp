// Names from the medium reach Qt as UTF-16 code units and come back the same:
// characters outside the basic plane (a surrogate pair), a NUL inside a name
// and a lone surrogate from a damaged entry all pass through unchanged.

#include <QTest>
#include <string>

#include "ui/texts.h"

namespace cr::ui::test {

class U16TextTest : public QObject {
  Q_OBJECT

 private slots:
  void RoundTripKeepsEveryCodeUnit() {
    const std::u16string cases[] = {
        u"",
        u"DSC_0001.JPG",
        u"\u00C5rsberetning \u00E6\u00F8\u00E5.docx",
        u"\U0001F4F7 photo",                // surrogate pair
        std::u16string(u"a\0b", 3),          // NUL inside
        std::u16string(1, char16_t(0xD800)),  // lone high surrogate
    };
    for (const std::u16string& text : cases) {
      const QString q = FromU16(text);
      QCOMPARE(q.size(), qsizetype(text.size()));
      QVERIFY(ToU16(q) == text);
    }
    QCOMPARE(FromU16(u"\u00E6\u00F8"), QString::fromUtf8("\xC3\xA6\xC3\xB8"));
  }
};

}  // namespace cr::ui::test

QTEST_MAIN(cr::ui::test::U16TextTest)
#include "u16_text_test.moc"
