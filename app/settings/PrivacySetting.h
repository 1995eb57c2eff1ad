#pragma once

#include <QString>

#include <memory>
#include <optional>
#include <string>

#include "core/PrivacyMask.h"
#include "runner/format/Environment.h"

namespace console {

// The privacy rules the files the console writes go through: the history,
// a saved reply, a scenario run's reports, baselines and history. The screen
// shows the real answer. The rules come from the chosen environment's
// `privacy` value, else from the console's setting (Tools → Privacy rules…);
// the pseudonyms' key from $QOR_PRIVACY_KEY, else one made for this session
// and kept in memory only.
class PrivacySetting {
 public:
  PrivacySetting();

  // The rules for `environment`: its own, or the setting's. An error
  // ("FILE:LINE:COLUMN: ...") is kept as Failure(): the console then writes
  // no file that the rules should have masked, rather than one in clear.
  std::string Apply(const runner::Environment& environment);
  // Sets the console's rules file (empty: none) and keeps it in the
  // settings when it loads; the error and no change when it does not.
  std::string Choose(const std::string& path, const runner::Environment& environment);

  // The rules in force; null when none.
  const std::shared_ptr<const core::PrivacyMask>& Mask() const { return mask_; }
  // The rules file asked for (empty: none), loaded or not.
  const std::string& File() const { return file_; }
  // Why the rules asked for do not load; empty when they do (or none are).
  const std::string& Failure() const { return failure_; }
  // `text` as a file the console writes may hold it: through the rules when
  // set; nothing when they were asked for and do not load.
  std::optional<std::string> ForFile(std::string text) const;
  // For $QOR_PRIVACY_KEY of a qor-run the console starts, so that its
  // pseudonyms are the console's.
  const std::string& Key() const { return key_; }
  // What a copied command says of the values it carries: a shell comment
  // for the end of its last line.
  std::string CommandNote() const;

 private:
  std::string Load(const std::string& path);

  std::shared_ptr<const core::PrivacyMask> mask_;
  std::string file_;
  std::string failure_;
  std::string key_;
};

// The console's rules file in the settings (a path, never a key).
QString LoadPrivacyRulesPath();
void SavePrivacyRulesPath(const QString& path);

}  // namespace console
