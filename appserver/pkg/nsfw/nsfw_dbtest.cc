#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/testing/test_store.h"
#include "appserver/pkg/nsfw/nsfw.h"
#include "gtest/gtest.h"

namespace kavrel::nsfw {
namespace {

void AddWords(mongodb::KavrelMongoDB& db, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    mongo::Doc doc;
    doc.AppendUtf8("_id", w);
    ASSERT_TRUE(db.nsfw_word_record.InsertOne(doc).ok());
  }
}

TEST(CheckTextWithMongoWords, SubstringCaseAndEmptyWord) {
  auto& db = mongodb::testing::InstallTestMainDB("nsfw");
  EXPECT_FALSE(CheckTextWithMongoWords("anything at all").value()) << "no words: every text passes";

  AddWords(db, {"nude", "gore"});
  mongo::Doc odd;
  odd.AppendInt32("_id", 42);  // not text: skipped
  ASSERT_TRUE(db.nsfw_word_record.InsertOne(odd).ok());
  struct Case {
    const char* text;
    bool not_safe;
  };
  for (const Case& c : {Case{"a nude portrait", true}, Case{"seminudes", true},
                        Case{"a NUDE portrait", false}, Case{"gore", true},
                        Case{"a dress on a beach", false}, Case{"", false}}) {
    auto got = CheckTextWithMongoWords(c.text);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, c.not_safe) << c.text;
  }

  AddWords(db, {""});
  EXPECT_TRUE(CheckTextWithMongoWords("a dress on a beach").value()) << "an empty word matches all";
}

TEST(CheckTextWithMongoWords, QueryFailureIsAnError) {
  mongo::PoolOptions options;
  options.uri = "mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300&connectTimeoutMS=300";
  auto pool = mongo::Pool::Create(options);
  ASSERT_TRUE(pool.ok()) << pool.status();
  mongodb::SetMainDBForTest(std::make_unique<mongodb::KavrelMongoDB>(
      mongodb::MongoDatabase{*std::move(pool), "unreachable"}));
  auto got = CheckTextWithMongoWords("text");
  EXPECT_FALSE(got.ok());
}

TEST(NsfwChecker, EmptyServiceJudgesEverythingSafe) {
  Init();
  EXPECT_FALSE(NsfwChecker().CheckText("nude").value());
  EXPECT_FALSE(NsfwChecker().CheckImage("http://x/a.png").value());
}

}  // namespace
}  // namespace kavrel::nsfw
