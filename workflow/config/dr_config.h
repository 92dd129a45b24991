#pragma once
// The edition profile: the texts and links through which the rest of the
// program asks for the edition's names, version and web addresses.

#include <cstdint>
#include <string>

namespace cr {

class CDRConfig {
 public:
  virtual ~CDRConfig() = default;
  virtual std::u16string GetHomePageUrl() const = 0;
  virtual std::u16string GetSupportPageUrl() const = 0;
  virtual std::u16string GetUpdatePageUrl() const = 0;
  virtual std::u16string GetSocialPageUrl1() const = 0;
  virtual std::u16string GetSocialPageUrl2() const = 0;
  virtual std::u16string GetNewsFeedUrl() const = 0;       // an XML document
  virtual std::u16string GetTranslationPageUrl() const = 0;
  virtual std::u16string GetSupportEmail() const = 0;
  virtual std::u16string GetSupportName() const = 0;
  // "%d.%d" of the packed version: low 16 bits major, high 16 bits minor.
  virtual std::u16string GetVersionText() const = 0;
  virtual std::u16string GetProductName() const = 0;
  virtual std::u16string GetMakerName() const = 0;
  virtual uint32_t GetPackedVersion() const = 0;
};

// "%d.%d" of a packed version (low 16 bits major, high 16 bits minor).
std::u16string FormatPackedVersion(uint32_t packed);
// The packed form of a major and minor version.
uint32_t PackVersion(int major, int minor);

// This edition: "Card Recovery" by "Velmora".
class CardDRConfig : public CDRConfig {
 public:
  std::u16string GetHomePageUrl() const override { return {}; }
  std::u16string GetSupportPageUrl() const override { return {}; }
  std::u16string GetUpdatePageUrl() const override { return {}; }
  std::u16string GetSocialPageUrl1() const override { return {}; }
  std::u16string GetSocialPageUrl2() const override { return {}; }
  std::u16string GetNewsFeedUrl() const override { return {}; }
  std::u16string GetTranslationPageUrl() const override { return {}; }
  // Where crash reports are mailed; placeholders until the edition has a
  // support desk.
  std::u16string GetSupportEmail() const override { return u"support@cardrecovery.invalid"; }
  std::u16string GetSupportName() const override { return u"Card Recovery Support"; }
  std::u16string GetVersionText() const override { return FormatPackedVersion(GetPackedVersion()); }
  std::u16string GetProductName() const override { return u"Card Recovery"; }
  std::u16string GetMakerName() const override { return u"Velmora"; }
  // The program's version (support/version.h), major and minor.
  uint32_t GetPackedVersion() const override;
};

// The profile of the running edition.
const CDRConfig& GetDRConfig();

}  // namespace cr
