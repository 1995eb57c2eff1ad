/*
 * Turns the path of a rules file into the mask that text goes through before it is written. The
 * constructor fixes the key first, since each mask is built with it. Apply and Choose settle which
 * path counts, and Load replaces path, mask and failure text together. ForFile then has three
 * outcomes: scrubbed text with a mask, nothing after a failure, and the text unchanged with
 * neither.
 */
#include "app/settings/PrivacySetting.h"

#include <QSettings>

#include <openssl/rand.h>

#include <cstdlib>

#include "app/settings/ConsoleSettings.h"
#include "app/widgets/LocalText.h"

namespace console {

PrivacySetting::PrivacySetting() {
  if (const char* set = std::getenv("QOR_PRIVACY_KEY"); set && *set) {
    key_ = set;
    return;
  }
  // A key for this session: the same value gets the same pseudonym in the
  // console's history and in the runs it starts, never across sessions.
  unsigned char random[32];
  // On any other result the key stays empty, and Load then refuses the rules instead of masking
  // with an empty key.
  if (RAND_bytes(random, sizeof random) == 1) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char b : random) {
      // High half first: 0x3f adds "3" and then "f", so 32 bytes make a key of 64 characters.
      key_ += kHex[b >> 4];
      key_ += kHex[b & 15];
    }
  }
}

std::string PrivacySetting::Load(const std::string& path) {
  // The old mask goes before anything can fail, so a failed load never leaves the previous file's
  // rules in force.
  mask_.reset();
  file_ = path;
  failure_.clear();
  if (path.empty()) return {};
  std::string error;
  if (key_.empty()) error = "privacy: no random key could be made for the pseudonyms";
  auto rules = error.empty() ? core::LoadPrivacyRules(path, error) : std::nullopt;
  if (!rules) {
    failure_ = error;
    return error;
  }
  mask_ = std::make_shared<const core::PrivacyMask>(std::move(*rules), key_);
  return {};
}

std::string PrivacySetting::Apply(const runner::Environment& environment) {
  const std::string own = environment.Value("privacy");
  const std::string path = !own.empty() ? own : ToLocal8(LoadPrivacyRulesPath());
  // Only a path already in force is skipped. After a failure the same path is loaded again at the
  // next call, so a corrected file is picked up.
  if (path == file_ && failure_.empty() && (mask_ || path.empty())) return {};
  return Load(path);
}

std::optional<std::string> PrivacySetting::ForFile(std::string text) const {
  if (!failure_.empty()) return std::nullopt;
  return mask_ ? mask_->Scrub(std::move(text)) : text;
}

std::string PrivacySetting::Choose(const std::string& path, const runner::Environment& environment) {
  if (!path.empty()) {
    std::string error;
    // A trial load whose rules are dropped: an error returns before the setting or the current
    // mask has changed.
    if (!core::LoadPrivacyRules(path, error)) return error;
  }
  SavePrivacyRulesPath(FromLocal8(path));
  // The environment's own path still wins here over the one just saved.
  return Apply(environment);
}

std::string PrivacySetting::CommandNote() const {
  // A comment after the command: pasted into a shell it changes nothing.
  if (mask_)
    return "  # values as the history keeps them: the console writes it under the privacy rules " + file_ +
           ", so patient details are pseudonyms (rows kept before the rules were set hold real ones)";
  return "  # values as the history keeps them: no privacy rules are set, so this command may carry real patient "
         "details";
}

QString LoadPrivacyRulesPath() {
  const QSettings settings;
  return settings.value("privacy/rulesFile").toString();
}

void SavePrivacyRulesPath(const QString& path) {
  QSettings settings;
  if (path.isEmpty()) settings.remove("privacy/rulesFile");
  else settings.setValue("privacy/rulesFile", path);
  SecureSettings(settings);
}

}  // namespace console
