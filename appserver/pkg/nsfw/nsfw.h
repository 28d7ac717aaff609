// Content checks: the forbidden-word check against collection "NSFW_word", and the text and
// image checker behind `INsfwService` (the installed one judges everything safe).
//
//   nsfw::Init();                                            // start-up, after the store
//   nsfw::WordCheck words = nsfw::CheckTextWithMongoWords(ctx, description);
//   if (!words.error.ok()) ...; else if (words.not_safe) ...
//   absl::StatusOr<bool> unsafe = nsfw::NsfwChecker().CheckText(prompt);
//
// Thread-safety: NsfwChecker() is set once at start-up and only read afterwards; the word check
// reads the collection on every call and keeps nothing in memory.
#pragma once

#include <string>

#include "absl/status/statusor.h"
#include "appserver/pkg/mongodb/driver/ctx.h"

namespace kavrel::nsfw {

// True: not safe.
class INsfwService {
 public:
  virtual ~INsfwService() = default;
  virtual absl::StatusOr<bool> CheckImage(const std::string& image_url) const = 0;
  virtual absl::StatusOr<bool> CheckText(const std::string& text) const = 0;
};

// `emptyNsfwService`: everything is safe.
class EmptyNsfwService : public INsfwService {
 public:
  absl::StatusOr<bool> CheckImage(const std::string&) const override { return false; }
  absl::StatusOr<bool> CheckText(const std::string&) const override { return false; }
};

// Installs EmptyNsfwService as NsfwChecker and logs "Init empty nsfw service".
void Init();
// The installed checker; the empty one before Init.
const INsfwService& NsfwChecker();

struct WordCheck {
  bool not_safe = false;
  absl::Status error;
};
// not_safe as soon as `text` contains a stored word (exact bytes, case-sensitive; an empty stored
// word matches every text). A failing query or cursor answers not safe together with the error,
// so a caller that looks only at the verdict still refuses the text. Words whose _id is not text
// are logged and skipped.
WordCheck CheckTextWithMongoWords(mongo::Ctx ctx, const std::string& text);

}  // namespace kavrel::nsfw
