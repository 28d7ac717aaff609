// The two outside components the preprocess relies on and that this system does not contain: the
// prompt classifier (`braPromptDetector`), which tells from a prompt or a text description whether
// the underwear checkpoint pair is needed, and the translator (`descriptionTranslator`) of text
// descriptions into English. A deployment installs its own; until then the safe defaults apply:
// the classifier answers "no", and without a translator every text-description build fails with
// "translate to en failed".
//
//   preprocess::SetBraPromptDetector(std::make_shared<MyClassifier>());   // at start-up
//   preprocess::SetDescriptionTranslator(std::make_shared<MyTranslator>());
//
// Both are called from preprocess threads (up to 15 builds at once), with a child of the build's
// cancellation context that also ends after kOutsideCallTimeout; they must be thread-safe and
// should return promptly once that context ends (a build waits for them).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "base/context.h"

namespace kavrel::preprocess {

// The bound of one call to an outside component.
inline constexpr std::chrono::seconds kOutsideCallTimeout{30};

class BraPromptDetector {
 public:
  virtual ~BraPromptDetector() = default;
  // True when `text` calls for the "bra" checkpoint pair.
  virtual bool Detect(std::string_view text, const ContextPtr& ctx) = 0;
};

class DescriptionTranslator {
 public:
  virtual ~DescriptionTranslator() = default;
  // The English translation, or nullopt when there is none. The error is not looked at.
  virtual absl::StatusOr<std::optional<std::string>> Translate(std::string_view text,
                                                              const ContextPtr& ctx) = 0;
};

// Installs (or, with null, removes) the component; safe while builds run (a build uses the one
// installed when it asks).
void SetBraPromptDetector(std::shared_ptr<BraPromptDetector> detector);
void SetDescriptionTranslator(std::shared_ptr<DescriptionTranslator> translator);

// What the builds ask: false without a classifier; nullopt without a translator. Exceptions of an
// installed component count as "no" and "no translation".
bool DetectBraPrompt(std::string_view text, const ContextPtr& ctx);
std::optional<std::string> TranslateDescription(std::string_view text, const ContextPtr& ctx);

}  // namespace kavrel::preprocess
