/*
 * Keeps the interface language. Selectors and locale names map to a locale id, a translation
 * resource and a code, and the resource's XML becomes an id-to-text overlay. The chosen selector
 * is stored in the application settings. ApplyLanguage builds a complete new overlay and swaps it
 * in through CurrentOverlay only after the translation has loaded, so a failed load leaves the
 * previous texts, selector and default QLocale as they were. TranslatedText and
 * CurrentLanguageSelector both read that single overlay.
 */
#include "ui/language.h"

#include <QFile>
#include <QLocale>
#include <QSettings>
#include <QXmlStreamReader>
#include <memory>
#include <unordered_map>

#include "support/log.h"

// The translations are compiled into the GUI's static library; its resources
// are registered on first use.
static void RegisterTranslations() { Q_INIT_RESOURCE(translations); }

namespace cr::ui {

namespace {

// One language's state: the selector as applied and the translated strings by id; the default,
// selector 9 with no texts, is the built-in English.
struct Overlay {
  int selector = 9;
  std::unordered_map<int, QString> texts;
};

// Replaced whole on a language change; texts handed out before stay valid
// until the next change (GUI thread only).
std::unique_ptr<Overlay>& CurrentOverlay() {
  // Starts as the English overlay, so TranslatedText and CurrentLanguageSelector already answer
  // before any ApplyLanguage call.
  static std::unique_ptr<Overlay> overlay = std::make_unique<Overlay>();
  return overlay;
}

// The primary id that both Chinese variants share; the range check in LookUpLanguage picks
// simplified or traditional.
constexpr int kPrimaryChinese = 4;

}  // namespace

const std::vector<LanguageEntry>& LanguageMenu() {
  static const std::vector<LanguageEntry> menu = {
      {9, "English"},         {10, "Espa\u00f1ol"},    {22, "Portugu\u00eas"},
      {16, "Italiano"},       {7, "Deutsch"},          {12, "Fran\u00e7ais"},
      {17, "\u65e5\u672c\u8a9e"}, {19, "Nederlands"},   {31, "T\u00fcrk\u00e7e"},
      {2052, "\u7b80\u4f53\u4e2d\u6587"}, {1028, "\u7e41\u4f53\u4e2d\u6587"},
      {14, "Magyarorsz\u00e1g"}, {21, "Polski"},       {25, "\u0420\u043e\u0441\u0441\u0438\u044f"},
  };
  return menu;
}

QString AddYourLanguageAddress() { return {}; }

LanguageInfo LookUpLanguage(int selector) {
  // The low ten bits are the primary language: 1033 & 0x3FF = 9 gives English, and 2052 & 0x3FF =
  // 4 gives Chinese.
  const int primary = selector & 0x3FF;
  if (primary == kPrimaryChinese) {
    // Only full ids 2048..3071 are simplified: 2052 lands here, while 1028, 3076 and a bare 4 all
    // fall through to traditional.
    if (selector >= 2048 && selector <= 3071) return {2052, "chs", 146, "CN"};
    return {1028, "cht", 150, "ZH"};
  }
  switch (primary) {
    case 7: return {1031, "german", 147, "DE"};
    case 10: return {1034, "spanish", 148, "ES"};
    case 12: return {1036, "french", 149, "FR"};
    case 14: return {1038, "hungary", 162, "HU"};
    case 16: return {1040, "italian", 151, "IT"};
    case 17: return {1041, "japanese", 152, "JP"};
    case 19: return {1043, "dutch", 153, "NL"};
    case 21: return {1045, "polish", 164, "PL"};
    case 22: return {1046, "portuguese", 154, "PT"};
    case 25: return {1049, "russian", 163, "RU"};
    case 31: return {1055, "turkey", 155, "TR"};
    // Any other primary id, including unknown ones, becomes English with resource id 0, which
    // ApplyLanguage takes as nothing to load.
    default: return {1033, "english", 0, "EN"};
  }
}

int SelectorForLocaleName(const QString& name) {
  const QLocale locale(name);
  switch (locale.language()) {
    case QLocale::Chinese:
      // Simplified Chinese (China) is the full id 2052; Taiwan, Hong Kong
      // and the rest take the traditional texts.
      if (locale.territory() == QLocale::China || locale.script() == QLocale::SimplifiedChineseScript) {
        // zh_CN gives 2052, but a simplified-script locale of Taiwan or Hong Kong is excluded here
        // and takes the traditional branch.
        if (locale.territory() != QLocale::Taiwan && locale.territory() != QLocale::HongKong) return 2052;
      }
      // Hong Kong keeps its own full id 3076, which LookUpLanguage still maps to the traditional
      // texts because 3076 lies above 3071.
      return locale.territory() == QLocale::HongKong ? 3076 : 1028;
    case QLocale::German: return 7;
    case QLocale::English: return 9;
    case QLocale::Spanish: return 10;
    case QLocale::French: return 12;
    case QLocale::Hungarian: return 14;
    case QLocale::Italian: return 16;
    case QLocale::Japanese: return 17;
    case QLocale::Dutch: return 19;
    case QLocale::Polish: return 21;
    case QLocale::Portuguese: return 22;
    case QLocale::Russian: return 25;
    case QLocale::Turkish: return 31;
    // Languages without a menu entry take English.
    default: return 9;
  }
}

int SystemLanguageSelector() { return SelectorForLocaleName(QLocale::system().name()); }

bool ParseTranslation(const QByteArray& xml, std::vector<std::pair<int, QString>>* out) {
  QXmlStreamReader reader(xml);
  std::vector<std::pair<int, QString>> texts;
  bool root_seen = false;
  // Every start element at any depth is examined, so string elements nested below the root's
  // direct children still count.
  while (!reader.atEnd()) {
    reader.readNext();
    if (!reader.isStartElement()) continue;
    if (!root_seen) {
      // The first element must be the root resource; any other root refuses the document at once.
      if (reader.name() != u"resource") return false;
      root_seen = true;
      continue;
    }
    if (reader.name() != u"string") continue;
    bool ok = false;
    const int id = reader.attributes().value(QLatin1String("id")).toInt(&ok);
    // A string without a numeric id or without a value attribute is skipped, not an error;
    // duplicate ids are all kept, in document order.
    if (ok && reader.attributes().hasAttribute(QLatin1String("value"))) {
      texts.emplace_back(id, reader.attributes().value(QLatin1String("value")).toString());
    }
  }
  // An empty document fails here because no root was seen; out is assigned only on success.
  if (reader.hasError() || !root_seen) return false;
  *out = std::move(texts);
  return true;
}

bool ApplyLanguage(int selector) {
  // The comma expression runs the resource registration once, on the first call, through the
  // static's initialisation.
  static const bool registered = (RegisterTranslations(), true);
  (void)registered;
  const LanguageInfo info = LookUpLanguage(selector);
  auto overlay = std::make_unique<Overlay>();
  overlay->selector = selector;
  // English has resource id 0 and keeps an empty overlay, so every TranslatedText lookup returns
  // null while it is applied.
  if (info.resource_id != 0) {
    QFile file(QStringLiteral(":/lang/%1.xml").arg(info.resource_id));
    // Returning before the swap leaves the current overlay and default locale untouched.
    if (!file.open(QIODevice::ReadOnly)) return false;
    std::vector<std::pair<int, QString>> texts;
    if (!ParseTranslation(file.readAll(), &texts)) return false;
    // operator[] lets a later duplicate id overwrite an earlier one.
    for (auto& [id, text] : texts) overlay->texts[id] = std::move(text);
  }
  // The locale that goes with the language, for numbers and dates.
  static const std::unordered_map<int, const char*> names = {
      {1033, "en_US"}, {2052, "zh_CN"}, {1028, "zh_TW"}, {1031, "de_DE"}, {1034, "es_ES"},
      {1036, "fr_FR"}, {1038, "hu_HU"}, {1040, "it_IT"}, {1041, "ja_JP"}, {1043, "nl_NL"},
      {1045, "pl_PL"}, {1046, "pt_BR"}, {1049, "ru_RU"}, {1055, "tr_TR"}};
  if (auto it = names.find(info.locale_id); it != names.end()) {
    // Affects QLocale objects made with the default constructor from now on, for number and date
    // formatting.
    QLocale::setDefault(QLocale(QString::fromLatin1(it->second)));
  } else {
    LogLevel2("Set locale failed.");
  }
  // Only from this assignment on do the new selector and texts become visible to readers of the
  // overlay.
  CurrentOverlay() = std::move(overlay);
  return true;
}

int CurrentLanguageSelector() { return CurrentOverlay()->selector; }

int StoredLanguageSelector() {
  QSettings settings(QStringLiteral("Velmora"), QStringLiteral("Card Recovery"));
  bool ok = false;
  const int value = settings.value(QStringLiteral("nSelectLang")).toInt(&ok);
  // A missing key or a non-integer value yields -1, which RunWorker treats as no stored choice.
  return ok ? value : -1;
}

void StoreLanguageSelector(int selector) {
  QSettings settings(QStringLiteral("Velmora"), QStringLiteral("Card Recovery"));
  settings.setValue(QStringLiteral("nSelectLang"), selector);
  // Writes the choice to storage at once.
  settings.sync();
}

const QString* TranslatedText(int id) {
  const auto& texts = CurrentOverlay()->texts;
  auto it = texts.find(id);
  // Points into the current overlay's map; null when the id is missing, which under English is
  // every id.
  return it == texts.end() ? nullptr : &it->second;
}

}  // namespace cr::ui
