/*
 * Tests the word check against a real collection and against a server that cannot be reached, then
 * the default checker. Each test that reads words installs its own main store first, because
 * CheckTextWithMongoWords goes through MainDB().
 */
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/testing/test_store.h"
#include "appserver/pkg/nsfw/nsfw.h"
#include "gtest/gtest.h"

namespace kavrel::nsfw {
namespace {

// Returns void because gtest's ASSERT macros need that; a failed insert leaves this helper, not
// the calling test.
void AddWords(mongodb::KavrelMongoDB& db, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    ASSERT_TRUE(db.nsfw_word_record.InsertOne(mongo::Background(), {{"_id", w}}).ok());
  }
}

TEST(CheckTextWithMongoWords, SubstringCaseAndEmptyWord) {
  auto& db = mongodb::testing::InstallTestMainDB("nsfw");
  EXPECT_FALSE(CheckTextWithMongoWords(mongo::Background(), "anything at all").not_safe)
      << "no words: every text passes";

  AddWords(db, {"nude", "gore"});
  // An id that is not text is skipped.
  ASSERT_TRUE(db.nsfw_word_record.InsertOne(mongo::Background(), {{"_id", 42}}).ok());
  struct Case {
    const char* text;
    bool not_safe;
  };
  // "seminudes" is caught because "nude" sits inside it, while "NUDE" passes since bytes are
  // compared. The empty text passes because no non-empty word can be found in it.
  for (const Case& c : {Case{"a nude portrait", true}, Case{"seminudes", true},
                        Case{"a NUDE portrait", false}, Case{"gore", true},
                        Case{"a dress on a beach", false}, Case{"", false}}) {
    WordCheck got = CheckTextWithMongoWords(mongo::Background(), c.text);
    ASSERT_TRUE(got.error.ok()) << got.error;
    EXPECT_EQ(got.not_safe, c.not_safe) << c.text;
  }

  AddWords(db, {""});
  EXPECT_TRUE(CheckTextWithMongoWords(mongo::Background(), "a dress on a beach").not_safe)
      << "an empty word matches all";
}

// A caller that looks only at the verdict must still refuse a text it could not check.
TEST(CheckTextWithMongoWords, QueryFailureIsNotSafeAndAnError) {
  mongo::PoolOptions options;
  // The short timeouts let the query fail after a fraction of a second instead of the driver's
  // much longer default wait.
  options.uri = "mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300&connectTimeoutMS=300";
  auto pool = mongo::Pool::Create(options);
  ASSERT_TRUE(pool.ok()) << pool.status();
  mongodb::SetMainDBForTest(std::make_unique<mongodb::KavrelMongoDB>(
      mongodb::MongoDatabase{*std::move(pool), "unreachable"}));
  WordCheck got = CheckTextWithMongoWords(mongo::Background(), "text");
  EXPECT_FALSE(got.error.ok());
  EXPECT_TRUE(got.not_safe);
}

TEST(NsfwChecker, EmptyServiceJudgesEverythingSafe) {
  Init();
  // "nude" is a stored word in the test above, yet passes here: this checker does not look at the
  // collection.
  EXPECT_FALSE(NsfwChecker().CheckText("nude").value());
  EXPECT_FALSE(NsfwChecker().CheckImage("http://x/a.png").value());
}

}  // namespace
}  // namespace kavrel::nsfw
