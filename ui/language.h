#pragma once
// The interface languages: the table of selectors, the translations (XML
// documents compiled in as Qt resources, ":/lang/<resource id>.xml", with a
// root "resource" holding "string" elements with "id" and "value"), the
// overlay of the string table they make, and the stored choice.

#include <QString>
#include <vector>

namespace cr::ui {

struct LanguageEntry {
  int selector;        // the menu's command id
  const char* label;   // the menu text
};

// The menu's languages, in menu order.
const std::vector<LanguageEntry>& LanguageMenu();
// "+Add Your Lang." and its command id.
inline constexpr int kAddYourLanguageCommand = 127;
inline constexpr char kAddYourLanguageLabel[] = "+Add Your Lang.";
// Where "+Add Your Lang." leads; empty in this build, so the item does nothing.
QString AddYourLanguageAddress();

// What a selector (a primary language id, or a full id for Chinese) maps to.
struct LanguageInfo {
  int locale_id;       // 2052, 1028, 1031, ...
  const char* name;    // "chs", "english", ...
  int resource_id;     // 146..164, 0 for English
  const char* code;    // "CN", "EN", ...
};
LanguageInfo LookUpLanguage(int selector);

// The selector of the system's language (QLocale::system()).
int SystemLanguageSelector();
// The selector of a locale name such as "zh_CN", "de_DE", "hu".
int SelectorForLocaleName(const QString& name);

// Applies a selector: loads its translation (or the built-in English) and
// makes it the overlay of the string table. False when the translation
// cannot be loaded; the previous language then stays.
bool ApplyLanguage(int selector);
// The selector applied last (9, English, before any).
int CurrentLanguageSelector();

// Parses a translation document into id -> text. False (and `out` left
// alone) when it is not well-formed or its root is not "resource".
bool ParseTranslation(const QByteArray& xml, std::vector<std::pair<int, QString>>* out);

// The stored choice, "nSelectLang" in the profile of "Velmora"; -1 when none.
int StoredLanguageSelector();
void StoreLanguageSelector(int selector);

// The overlay's text of an id; null when the current language has none.
const QString* TranslatedText(int id);

}  // namespace cr::ui
