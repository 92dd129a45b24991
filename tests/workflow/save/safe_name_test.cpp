/*
 * Tests MakeSafeName, which turns a UTF-16 name read from the medium into one UTF-8 path
 * component, and NumberedName, which adds a zero-padded number to a name. The cases pin down which
 * characters are replaced by underscores, how dot-only and empty names are handled, and how the
 * 255-byte cap trims a name without splitting a character or losing the extension.
 */
#include "workflow/save/safe_name.h"

#include <gtest/gtest.h>

#include <string>

#include "support/text.h"

namespace cr {
namespace {

struct SafeNameCase {
  std::u16string name;
  std::string expected;
};

// Slashes and the nul are replaced by underscores, but backslashes are kept. A name that is only
// dots has each dot replaced, so "." becomes "_" and ".." becomes "__". Dots inside a longer name
// stay as they are. Non-ASCII names come out as their UTF-8 bytes.
TEST(SafeName, NamesFromTheMediumBecomeOneComponent) {
  const SafeNameCase cases[] = {
      {u"DSC_0001.JPG", "DSC_0001.JPG"},
      {u"", "_"},
      {u".", "_"},
      {u"..", "__"},
      {u"../../etc/passwd", ".._.._etc_passwd"},
      {u"/abs", "_abs"},
      {std::u16string(u"a\0b", 3), "a_b"},
      {u"caf\u00e9 \u65e5\u672c.txt", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.txt"},
      {std::u16string(1, char16_t(0xD800)) + u"x", "\xef\xbf\xbdx"},  // unpaired surrogate
      {u"#ELETED.TXT", "#ELETED.TXT"},
      {u"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MakeSafeName(c.name), c.expected);
  }
}

TEST(SafeName, LongNamesAreShortenedKeepingTheExtension) {
  const std::u16string long_base(300, u'a');
  // 300 bytes of stem plus 5 bytes of extension is 305 bytes. The stem is trimmed so the result is
  // exactly the limit and still ends in ".jpeg".
  const std::string safe = MakeSafeName(long_base + u".jpeg");
  EXPECT_EQ(safe.size(), kMaxNameBytes);
  EXPECT_EQ(safe.substr(safe.size() - 5), ".jpeg");

  // Three-byte characters are never cut in the middle.
  const std::u16string wide(100, u'\u65e5');  // 300 bytes of UTF-8
  const std::string cut = MakeSafeName(wide);
  EXPECT_EQ(cut.size(), 255u);  // 85 whole characters
  EXPECT_EQ(Utf8ToUtf16(cut), std::u16string(85, u'\u65e5'));

  // An extension too long to keep is cut with the rest.
  const std::string no_ext = MakeSafeName(u"x." + std::u16string(300, u'e'));
  EXPECT_EQ(no_ext.size(), kMaxNameBytes);
}

TEST(SafeName, NumberedNames) {
  struct Case {
    std::string name;
    uint32_t number;
    bool keep_extension;
    std::string expected;
  };
  // With keep_extension, the number goes before the last dot only, so "archive.tar.gz" keeps
  // ".tar" in its stem. ".hidden" is treated as all extension, which leaves an empty stem. The
  // number widens to four digits at 1000.
  const Case cases[] = {
      {"a.txt", 0, true, "a_000.txt"},
      {"README", 0, true, "README_000"},
      {"archive.tar.gz", 7, true, "archive.tar_007.gz"},
      {".hidden", 1, true, "_001.hidden"},
      {"name", 2, false, "name_002"},
      {"v1.2", 3, false, "v1.2_003"},
      {"a.txt", 1000, true, "a_1000.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NumberedName(c.name, c.number, c.keep_extension), c.expected) << c.name;
  }
  // A name at the length limit still fits once numbered, extension kept.
  const std::string full = std::string(251, 'b') + ".txt";
  const std::string numbered = NumberedName(full, 5, true);
  EXPECT_EQ(numbered.size(), kMaxNameBytes);
  EXPECT_EQ(numbered.substr(numbered.size() - 8), "_005.txt");
}

}  // namespace
}  // namespace cr
