// Content checks: the forbidden-word check against collection "NSFW_word", and the text and
// image checker behind `INsfwService` (the installed one judges everything safe).
//
//   nsfw::Init();                                            // start-up, after the store
//   absl::StatusOr<bool> bad = nsfw::CheckTextWithMongoWords(description);
//   absl::StatusOr<bool> unsafe = nsfw::NsfwChecker().CheckText(prompt);
//
// Thread-safety: NsfwChecker() is set once at start-up and only read afterwards; the word check
// reads the collection on every call and keeps nothing in memory.
#pragma once

#include <string>

#include "absl/status/statusor.h"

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

// True as soon as `text` contains a stored word (exact bytes, case-sensitive; an empty stored
// word matches every text). A failing query or cursor is an error: callers treat the text as not
// safe. Words whose _id is not text are logged and skipped.
absl::StatusOr<bool> CheckTextWithMongoWords(const std::string& text);

}  // namespace kavrel::nsfw
