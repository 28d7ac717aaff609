/*
 * Holds the two installable components in atomic slots and wraps each call in a time limit and a
 * fallback, so callers get a plain answer instead of an exception or error status.
 */
#include "appserver/pkg/agent/executor/preprocess/outside.h"

#include <atomic>

namespace kavrel::preprocess {
namespace {

// Heap-allocated and never freed, so threads still running at process exit can read the slot.
std::atomic<std::shared_ptr<BraPromptDetector>>& Detector() {
  static auto* detector = new std::atomic<std::shared_ptr<BraPromptDetector>>();
  return *detector;
}
std::atomic<std::shared_ptr<DescriptionTranslator>>& Translator() {
  static auto* translator = new std::atomic<std::shared_ptr<DescriptionTranslator>>();
  return *translator;
}

}  // namespace

void SetBraPromptDetector(std::shared_ptr<BraPromptDetector> detector) {
  Detector().store(std::move(detector));
}
void SetDescriptionTranslator(std::shared_ptr<DescriptionTranslator> translator) {
  Translator().store(std::move(translator));
}

bool DetectBraPrompt(std::string_view text, const ContextPtr& ctx) {
  // The local copy keeps the component alive through the call even if another thread replaces or
  // removes it meanwhile.
  std::shared_ptr<BraPromptDetector> detector = Detector().load();
  if (!detector) return false;
  try {
    return detector->Detect(text, Context::WithTimeout(ctx, kOutsideCallTimeout));
  } catch (...) {
    return false;
  }
}

std::optional<std::string> TranslateDescription(std::string_view text, const ContextPtr& ctx) {
  std::shared_ptr<DescriptionTranslator> translator = Translator().load();
  if (!translator) return std::nullopt;
  try {
    absl::StatusOr<std::optional<std::string>> out =
        translator->Translate(text, Context::WithTimeout(ctx, kOutsideCallTimeout));
    if (!out.ok()) return std::nullopt;
    // A successful call may itself carry nullopt, which the caller cannot tell from a failure.
    return *std::move(out);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kavrel::preprocess
