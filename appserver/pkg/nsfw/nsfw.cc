/*
 * Checks text against forbidden words read from MongoDB, and hands out a process-wide checker
 * through an atomic pointer. The two are independent: the word check does not consult the
 * installed checker.
 */
#include "appserver/pkg/nsfw/nsfw.h"

#include <atomic>

#include "appserver/internal/log/log.h"
#include "appserver/pkg/mongodb/mongodb.h"

namespace kavrel::nsfw {
namespace {

const EmptyNsfwService kEmpty;
// Does not own its target; kEmpty has static storage, so a reference from NsfwChecker() needs no
// owner.
std::atomic<const INsfwService*> g_checker{&kEmpty};

}  // namespace

void Init() {
  g_checker.store(&kEmpty);
  log::Infof("Init empty nsfw service");
}

const INsfwService& NsfwChecker() { return *g_checker.load(); }

WordCheck CheckTextWithMongoWords(mongo::Ctx ctx, const std::string& text) {
  auto cursor = mongodb::MainDB().nsfw_word_record.Find(ctx, mongo::Doc());
  if (!cursor.ok()) {
    log::Errorf("Error loading database not_safe_for_work");
    return {.not_safe = true, .error = cursor.status()};
  }
  while (true) {
    auto next = cursor->Next();
    if (!next.ok()) {
      log::Errorf("Error loading database not_safe_for_work");
      return {.not_safe = true, .error = next.status()};
    }
    // An empty optional means the words ran out without a match; the default WordCheck says safe,
    // with an OK status.
    if (!next->has_value()) return {};
    auto word = (*next)->GetUtf8("_id");
    if (!word.ok()) {
      log::Errorf("skip NSFW word record %v: %v", **next, word.status());
      continue;
    }
    if (text.find(*word) != std::string::npos) return {.not_safe = true, .error = absl::OkStatus()};
  }
}

}  // namespace kavrel::nsfw
