// Stars, showcase and badges against the test MongoDB and the file-store stand-in.
#include "appserver/pkg/studio_case/studio_case.h"

#include "appserver/pkg/agent/agent_task_service.h"
#include "appserver/pkg/agent/executor/testing/world.h"
#include "appserver/pkg/agent/upscale/upscale_web.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/tools/image_codec.h"
#include "appserver/pkg/tools/tools.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "standins/fileserver/fileserver_standin.h"
#include "standins/webui/webui_standin.h"

namespace kavrel::studio_case {
namespace {

using ::testing::MatchesRegex;
using mongo::Doc;
using mongo::ObjectId;
using mongodb::codec::Time;

// Store key, without an origin, of the picture SetUp puts into the file store. Tests hand it over
// bare or made absolute through AddCdnPrefix, and Star below takes both forms.
constexpr char kImageKey[] = "nativefile/output/txt2img/r.png";

// Fixture for the tests below: the helpers write and read documents straight in the store, while
// Star goes through the services as a request does. Stars() and the badge counts read whole
// collections, so the tests rely on SetUp leaving nothing behind from an earlier test.
class StudioCaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The preview suffix configured here is the ending that the show_image pattern of the first
    // star test expects.
    world_ = &executor::testing::SetUpWorld("studio_case", "cdn:\n  suffixPreview: '?preview'\n");
    // The size matters: the name of a star's copy is expected to carry it, as in "_768x1024.png".
    world_->files->PutFile(kImageKey, standins::webui::MakePng(768, 1024, 7));
    uid_ = ObjectId::Generate().ToHex();
  }

  // A task with `runs` executions; the last one has a unit whose results are `images`.
  struct Seeded {
    model::AgentTask task;
    // Holds the run with the highest execute_seq, because Seed overwrites it on each pass.
    model::AgentTaskExecution execution;
    model::AgentTaskExecutionUnit unit;
  };
  Seeded Seed(std::vector<std::string> images, int runs = 1) {
    Seeded s;
    s.task.id = ObjectId::Generate();
    s.task.uid = uid_;
    s.task.name = "Coat";
    s.task.agent_name = "model";
    s.task.create_time = s.task.update_time = s.task.last_run_time = Time::Now().Add(-absl::Hours(5));
    // EXPECT rather than ASSERT, because ASSERT_TRUE returns without a value and so does not
    // compile in a function that returns Seeded.
    EXPECT_TRUE(Db().agent_task.InsertOne(mongo::Background(), mongodb::codec::ToBson(s.task)).ok());
    // Sequence numbers start at 1, so runs = 31 gives 1 to 31, and the page arithmetic of the
    // execution list counts on that.
    for (int i = 1; i <= runs; ++i) {
      model::AgentTaskExecution e;
      e.id = ObjectId::Generate();
      e.uid = uid_;
      // Documents refer to each other by hex string, while each one's own _id is an ObjectId.
      // Mixing the two forms in a filter would match nothing.
      e.task_id = s.task.id.ToHex();
      e.execute_seq = i;
      e.status = "Success";
      // A star takes its input picture, mask and prompts from these parameters of the run, and the
      // tests compare the stored star with these values.
      e.request_params = model::AgentRequestParams{.param_type = "prompt",
                                                   .show_image = "nativefile/upload/in.png",
                                                   .mask_base64 = "data:image/png;base64,M",
                                                   .pos_prompt = "a red coat",
                                                   .neg_prompt = "blur"};
      EXPECT_TRUE(Db().agent_task_execution.InsertOne(mongo::Background(), mongodb::codec::ToBson(e)).ok());
      s.execution = e;
    }
    s.unit.id = ObjectId::Generate();
    s.unit.uid = uid_;
    s.unit.task_id = s.task.id.ToHex();
    s.unit.execution_id = s.execution.id.ToHex();
    s.unit.status = "Success";
    for (const std::string& i : images) s.unit.results.push_back({.final_image = i});
    EXPECT_TRUE(Db().agent_task_execution_unit.InsertOne(mongo::Background(), mongodb::codec::ToBson(s.unit)).ok());
    return s;
  }

  // The request's flow: permission, the flags flipped, then DoStar.
  absl::Status Star(const Seeded& s, const std::string& image, bool is_star) {
    // DoStar wants an absolute address. AddCdnPrefix leaves one that is already absolute as it is,
    // so callers may pass either form.
    const std::string absolute = tools::AddCdnPrefix(image);
    auto unit = upscale::UpscaleWebService().CheckPermission(mongo::Background(), s.unit.id.ToHex(),
                                                             absolute, uid_);
    // A refused permission ends here with an error of its own, so DoStar is not reached.
    if (!unit) return absl::PermissionDeniedError("denied");
    std::vector<model::AgentTaskExecutionUnitResult> results = unit->results;
    // The loop goes on after a match, because one address may stand in several results: with
    // [image, other, image] entries 0 and 2 both change. DoStar stores the list as given and
    // expects the flag to be applied beforehand.
    for (auto& r : results) {
      if (r.final_image == absolute) r.is_star = is_star;
    }
    return MyStarService().DoStar(mongo::Background(), *unit, absolute, is_star, uid_, results);
  }

  static mongodb::KavrelMongoDB& Db() { return mongodb::MainDB(); }
  // No filter, so withdrawn stars and those of other users are included; an empty result therefore
  // shows that nothing was written at all.
  static std::vector<model::MyStar> Stars() {
    return mongodb::FindAllAs<model::MyStar>(mongo::Background(), Db().my_star, Doc{}).value();
  }
  // Reads the unit again from the store, because the copy in Seeded does not follow what the
  // services change.
  static model::AgentTaskExecutionUnit Unit(const Seeded& s) {
    return mongodb::FindOneAs<model::AgentTaskExecutionUnit>(
               mongo::Background(), Db().agent_task_execution_unit, Doc{{"_id", s.unit.id}})
        .value();
  }
  // Stars are numbered in the order they are made, so among n of them "u" followed by n - 1 is the
  // newest. No create time is set.
  void InsertStars(int n, const std::string& agent, const std::string& uid) {
    std::vector<Doc> docs;
    for (int i = 0; i < n; ++i) {
      model::MyStar st;
      st.id = ObjectId::Generate();
      st.uid = uid;
      st.agent_name = agent;
      st.unit_id = "u" + std::to_string(i);
      st.final_image = "f" + std::to_string(i);
      docs.push_back(mongodb::codec::ToBson(st));
    }
    // ASSERT_TRUE leaves only this helper, not the calling test, which goes on with whatever was
    // stored.
    ASSERT_TRUE(Db().my_star.InsertMany(mongo::Background(), docs).ok());
  }

  executor::testing::World* world_ = nullptr;
  std::string uid_;
};

TEST_F(StudioCaseTest, StarUnstarAndStarAgainReviveOneDocument) {
  const std::string absolute = tools::AddCdnPrefix(kImageKey);
  // The same image twice in one unit: one request flips both.
  Seeded s = Seed({absolute, "http://127.0.0.1:1/other.png", absolute});
  ASSERT_TRUE(Star(s, kImageKey, true).ok());

  std::vector<model::MyStar> stars = Stars();
  ASSERT_EQ(stars.size(), 1u);
  // A copy, not a reference: stars is assigned anew after the second star, and the values of the
  // first one are still compared then.
  const model::MyStar first = stars[0];
  EXPECT_FALSE(first.is_deleted);
  EXPECT_EQ(first.uid, uid_);
  EXPECT_EQ(first.final_image, absolute);
  EXPECT_EQ(first.image, "nativefile/upload/in.png");
  EXPECT_EQ(first.mask_base64, "data:image/png;base64,M");
  EXPECT_EQ(first.param_type, "prompt");
  EXPECT_EQ(first.execute_seq, 1);
  EXPECT_EQ(first.unit_id, s.unit.id.ToHex());
  ASSERT_TRUE(first.my_stat_params.has_value());
  EXPECT_EQ(first.my_stat_params->pos_prompt, "a red coat");
  // A fresh star has one time in both fields; create_time must then survive the unstar and the
  // revival below.
  EXPECT_EQ(first.create_time, first.update_time);
  EXPECT_THAT(first.show_image,
              MatchesRegex(tools::CdnOrigin() + "/nativefile/upload/[0-9a-f-]{36}_768x1024\\.png\\?preview"));
  // The copy is JPEG data under its ".png" name, with a watermark asked for.
  auto uploads = world_->files->Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // JPEG data starts with these three bytes and PNG data does not. Since SetUp stored a PNG, this
  // shows that the picture was encoded again and not just copied.
  EXPECT_EQ(uploads[0].content.substr(0, 3), "\xff\xd8\xff");
  ASSERT_TRUE(tools::DecodeImage(uploads[0].content).ok());
  auto flags = Unit(s).results;
  EXPECT_TRUE(flags[0].is_star && flags[2].is_star);
  EXPECT_FALSE(flags[1].is_star);

  ASSERT_TRUE(Star(s, kImageKey, false).ok());
  // Unstarring keeps the document and only marks it, so there is still an element 0 to look at.
  EXPECT_TRUE(Stars()[0].is_deleted);
  EXPECT_FALSE(Unit(s).results[0].is_star);

  ASSERT_TRUE(Star(s, absolute, true).ok());
  stars = Stars();
  ASSERT_EQ(stars.size(), 1u);
  // The same id, create time and picture address together show that the old document was revived
  // and not replaced by a similar one.
  EXPECT_EQ(stars[0].id, first.id);
  EXPECT_EQ(stars[0].create_time, first.create_time);
  EXPECT_EQ(stars[0].show_image, first.show_image);
  EXPECT_FALSE(stars[0].is_deleted);
  EXPECT_EQ(world_->files->Uploads().size(), 1u) << "a revived star makes no new copy";
  EXPECT_TRUE(Unit(s).results[0].is_star);
}

TEST_F(StudioCaseTest, StarFailuresStoreNothing) {
  // An address that answers something that is not an image.
  world_->files->PutFile("nativefile/output/txt2img/page.png", "<html>error</html>");
  Seeded s = Seed({tools::AddCdnPrefix("nativefile/output/txt2img/page.png")});
  // The copy is made before the transaction, so when the picture cannot be decoded neither the
  // star nor the flag of the unit has been touched.
  EXPECT_FALSE(Star(s, "nativefile/output/txt2img/page.png", true).ok());
  EXPECT_TRUE(Stars().empty());
  EXPECT_FALSE(Unit(s).results[0].is_star);

  // The task is gone: the store's "no document".
  Seeded gone = Seed({tools::AddCdnPrefix(kImageKey)});
  // Only the task document is marked deleted. The run and the unit stay as seeded, so the error
  // below comes from the state of the task and not from a missing unit.
  ASSERT_TRUE(Db().agent_task.UpdateOne(mongo::Background(), Doc{{"_id", gone.task.id}},
                                        Doc{{"$set", Doc{{"isDeleted", true}}}}).ok());
  absl::Status st = Star(gone, kImageKey, true);
  EXPECT_TRUE(mongodb::IsNoDocuments(st)) << st;
  EXPECT_TRUE(Stars().empty());

  // An unstar without a star document only clears the flag.
  Seeded orphan = Seed({tools::AddCdnPrefix(kImageKey)});
  // The flag is written directly, because starring through the service would also create the star
  // document that this case must not have. The path "results.0.isStar" addresses the first element
  // of the array.
  ASSERT_TRUE(Db().agent_task_execution_unit.UpdateOne(
      mongo::Background(), Doc{{"_id", orphan.unit.id}},
      Doc{{"$set", Doc{{"results.0.isStar", true}}}}).ok());
  ASSERT_TRUE(Star(orphan, kImageKey, false).ok());
  EXPECT_TRUE(Stars().empty());
  EXPECT_FALSE(Unit(orphan).results[0].is_star);
}

// A star and the deletion of its task are ordered: a deletion that lands while the star is being
// made (its picture is being copied) wins, the star is answered as of a task that is gone, and
// no live star of the deleted task remains; nor does a withdrawn star come back to life once its
// task is deleted. A withdrawal still only withdraws.
TEST_F(StudioCaseTest, AStarDoesNotOutliveTheDeletionOfItsTask) {
  Seeded s = Seed({tools::AddCdnPrefix(kImageKey)});
  // The hook runs inside the upload, after the permission check and before the transaction, which
  // puts the deletion exactly between the two.
  world_->files->SetUploadHook([&](const standins::fileserver::Upload&) {
    EXPECT_TRUE(agent::AgentTaskService().DeleteTask(mongo::Background(), s.task).ok());
  });
  absl::Status st = Star(s, kImageKey, true);
  // Taken out before the second half: it holds s by reference and would otherwise run again when
  // the revived task's picture is uploaded.
  world_->files->SetUploadHook(nullptr);
  ASSERT_EQ(world_->files->Uploads().size(), 1u) << "the deletion ran during the copy";
  EXPECT_TRUE(mongodb::IsNoDocuments(st)) << st;
  // An empty collection passes as well; the rule is only that no live star is left.
  for (const model::MyStar& star : Stars()) EXPECT_TRUE(star.is_deleted) << star.id.ToHex();
  // Star passed a result list with the flag set, so a false flag here shows that the unit's change
  // was not stored either.
  EXPECT_FALSE(Unit(s).results[0].is_star);

  // Here the star is withdrawn before the task goes, so the last star request takes the revival
  // path, where no copy is made and the upload hook could not help.
  Seeded revived = Seed({tools::AddCdnPrefix(kImageKey)});
  ASSERT_TRUE(Star(revived, kImageKey, true).ok());
  ASSERT_TRUE(Star(revived, kImageKey, false).ok());
  ASSERT_TRUE(agent::AgentTaskService().DeleteTask(mongo::Background(), revived.task).ok());
  st = Star(revived, kImageKey, true);
  EXPECT_TRUE(mongodb::IsNoDocuments(st)) << st;
  for (const model::MyStar& star : Stars()) EXPECT_TRUE(star.is_deleted) << star.id.ToHex();
  EXPECT_TRUE(Star(revived, kImageKey, false).ok());
}

TEST_F(StudioCaseTest, StarsOfATaskCarryTheirExecutionPage) {
  Seeded s = Seed({tools::AddCdnPrefix(kImageKey)}, /*runs=*/31);
  ASSERT_TRUE(Star(s, kImageKey, true).ok());
  // A star of run 1, which stands on page 2 of 31 runs.
  model::MyStar old = Stars()[0];
  // A new id is needed because the copied one is already in the collection, where _id must be
  // unique.
  old.id = ObjectId::Generate();
  old.execute_seq = 1;
  old.show_case_submission_status = "Submitted";
  ASSERT_TRUE(Db().my_star.InsertOne(mongo::Background(), mongodb::codec::ToBson(old)).ok());

  auto list = MyStarService().GetMyStarByTaskIdAndUid(mongo::Background(), s.task.id.ToHex(), uid_, 30);
  ASSERT_TRUE(list.ok()) << list.status();
  ASSERT_EQ(list->size(), 2u);
  // Order follows the age of the stars, not of the runs: the star of run 31 was stored first and
  // precedes the later one of run 1, although both carry the same create time.
  EXPECT_EQ((*list)[0].execute_seq, 31);
  EXPECT_EQ((*list)[0].result[0].page_number, 1);
  EXPECT_EQ((*list)[0].task_name, "Coat");
  // This is the run's input picture. The star document's own show_image, which names the JPEG
  // copy, is a different value.
  EXPECT_EQ((*list)[0].show_image, "nativefile/upload/in.png");
  EXPECT_FALSE((*list)[0].is_submitted);
  EXPECT_EQ((*list)[1].result[0].page_number, 2);
  EXPECT_TRUE((*list)[1].is_submitted);

  EXPECT_TRUE(MyStarService().GetMyStarByTaskIdAndUid(mongo::Background(), s.task.id.ToHex(),
                                                      "someone else", 30).value().empty());
  auto missing = MyStarService().GetMyStarByTaskIdAndUid(mongo::Background(),
                                                         ObjectId::Generate().ToHex(), uid_, 30);
  EXPECT_TRUE(mongodb::IsNoDocuments(missing.status()));
  auto malformed = MyStarService().GetMyStarByTaskIdAndUid(mongo::Background(), "zz", uid_, 30);
  EXPECT_FALSE(malformed.ok());
  // A malformed id must not look like a missing task, so that callers can tell a bad request from
  // a deleted task.
  EXPECT_FALSE(mongodb::IsNoDocuments(malformed.status()));

  EXPECT_TRUE(MyStarService().GetMyStarByIdAndUid(mongo::Background(), old.id.ToHex(), uid_).ok());
  EXPECT_FALSE(MyStarService().GetMyStarByIdAndUid(mongo::Background(), old.id.ToHex(), "x").ok());
  EXPECT_FALSE(MyStarService().GetMyStarByIdAndUid(mongo::Background(), "bad", uid_).ok());
}

TEST_F(StudioCaseTest, GalleryPages) {
  // One more than the page size of 40: page 1 returns all 41, and its last entry comes back as the
  // only one on page 2, which skips 40.
  InsertStars(41, "model", uid_);
  InsertStars(2, "toy", uid_);
  // Without the filter on uid there would be 44 "model" stars, and page 2 would return 4 instead
  // of 1.
  InsertStars(3, "model", "another user");
  struct Case {
    std::string name, tag, agent;
    int64_t page, offset;
    int want;  // -1: an error
  };
  // The skip is (page - 1) * 40, plus the offset from page 2 on. Page 2 with offset -1 skips 39 of
  // 41 and leaves 2; page 3 skips 80 and leaves none. Page 0 gives -40, and its offset of 40 must
  // not lift that to a valid 0. "Every category" has 43 stars but is cut at 41.
  for (const Case& c : std::vector<Case>{
           {"first page reads one more", "star", "model", 1, 0, 41},
           {"offset ignored on page 1", "star", "model", 1, 5, 41},
           {"second page", "star", "model", 2, 0, 1},
           {"offset applied from page 2", "star", "model", 2, -1, 2},
           {"every category", "star", "", 1, 0, 41},
           {"other category", "star", "toy", 1, 0, 2},
           {"beyond the end", "star", "model", 3, 0, 0},
           {"page 0", "star", "model", 0, 40, -1},
           {"showcase of nothing", "showcase", "model", 1, 0, 0},
           {"unknown tag", "Star", "model", 1, 0, -1},
           {"empty tag", "", "model", 1, 0, -1}}) {
    auto page = NewStudioCaseList(mongo::Background(), c.tag,
                                  {.uid = uid_, .agent_name = c.agent, .page = c.page,
                                   .page_size = 40, .offset = c.offset});
    if (c.want < 0) {
      EXPECT_FALSE(page.ok()) << c.name;
      // An error holds no page, so the size check below must not be reached.
      continue;
    }
    ASSERT_TRUE(page.ok()) << c.name << ": " << page.status();
    EXPECT_EQ(static_cast<int>(page->size()), c.want) << c.name;
  }
  // Newest first.
  auto page = NewStudioCaseList(mongo::Background(), "star",
                                {.uid = uid_, .agent_name = "toy", .page = 1, .page_size = 40});
  EXPECT_EQ((*page)[0].unit_id, "u1");
  // The entry's image is the star's final_image; InsertStars sets no input picture.
  EXPECT_EQ((*page)[0].image, "f1");
}

TEST_F(StudioCaseTest, ShowcaseListAndDetails) {
  std::vector<Doc> docs;
  for (int i = 0; i < 3; ++i) {
    model::ExcellentExample e;
    e.id = ObjectId::Generate();
    e.agent_name = "model";
    e.show_image = "s" + std::to_string(i);
    e.final_image = "f";
    e.param_type = "template";
    // The newest entry is the deleted one, so it would head the list if the filter let it through.
    e.is_deleted = i == 2;
    e.excellent_example_params =
        model::MyStatParams{.pos_prompt = "hidden for templates", .location_name = "Beach",
                            .tag_names = {"red", "wool"}};
    docs.push_back(mongodb::codec::ToBson(e));
  }
  ASSERT_TRUE(Db().excellent_example.InsertMany(mongo::Background(), docs).ok());
  auto list = NewStudioCaseList(mongo::Background(), "showcase",
                                {.uid = "anyone", .agent_name = "model", .page = 1, .page_size = 40, .offset = 9});
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  // Entry s2 is deleted, which makes s1 the newest live one.
  EXPECT_EQ((*list)[0].show_image, "s1");
  EXPECT_EQ(ToJson((*list)[0])["taskId"], "");

  // A deleted entry is still answered, to anyone, never as submitted.
  auto deleted = NewStudioCaseDetail(mongo::Background(), "showcase",
                                     docs[2].GetObjectId("_id").value().ToHex(), "anyone");
  ASSERT_TRUE(deleted.ok());
  // The exact text fixes three rules: the prompt is left out for the "template" type though it is
  // stored, empty strings are left out, and isSubmitted is written even when false.
  EXPECT_EQ(ToJson(*deleted).dump(),
            R"({"paramType":"template","finalImage":"f","isSubmitted":false,"locationName":"Beach","tagNames":["red","wool"]})");
  EXPECT_FALSE(NewStudioCaseDetail(mongo::Background(), "showcase", "nothex", "anyone").ok());
  EXPECT_FALSE(NewStudioCaseDetail(mongo::Background(), "showcase", ObjectId::Generate().ToHex(), "a").ok());

  // Star details: a withdrawn star of the user is answered, another user's is not.
  Seeded s = Seed({tools::AddCdnPrefix(kImageKey)});
  ASSERT_TRUE(Star(s, kImageKey, true).ok());
  // Withdrawn on purpose: Detail still answers such a star, whereas GetMyStarByIdAndUid finds live
  // ones only.
  ASSERT_TRUE(Star(s, kImageKey, false).ok());
  const std::string id = Stars()[0].id.ToHex();
  auto mine = NewStudioCaseDetail(mongo::Background(), "star", id, uid_);
  ASSERT_TRUE(mine.ok()) << mine.status();
  EXPECT_EQ(mine->pos_prompt, "a red coat");
  EXPECT_EQ(mine->neg_prompt, "blur");
  EXPECT_FALSE(mine->location_name.has_value());
  EXPECT_FALSE(NewStudioCaseDetail(mongo::Background(), "star", id, "someone else").ok());
}

TEST_F(StudioCaseTest, BadgeViewTimes) {
  const BadegServiceImpl& badge = BadegService();
  // Two layers: value() requires the query to succeed, and has_value() then tells that there is no
  // record, which is not an error.
  EXPECT_FALSE(badge.GetShowcaseUpdateTime(mongo::Background(), "model").value().has_value());
  EXPECT_FALSE(badge.GetLastViewTime(mongo::Background(), uid_, "model").value().has_value());

  ASSERT_TRUE(badge.UpdateViewTime(mongo::Background(), uid_, "model").ok());
  // A second category must be added beside the first in the same document, so both times are read
  // back and the count stays 1.
  ASSERT_TRUE(badge.UpdateViewTime(mongo::Background(), uid_, "toy").ok());
  auto model_time = badge.GetLastViewTime(mongo::Background(), uid_, "model").value();
  ASSERT_TRUE(model_time.has_value());
  EXPECT_TRUE(badge.GetLastViewTime(mongo::Background(), uid_, "toy").value().has_value());
  EXPECT_FALSE(badge.GetLastViewTime(mongo::Background(), uid_, "children").value().has_value());
  EXPECT_EQ(Db().user_badge.CountDocuments(mongo::Background(), Doc{}).value(), 1);

  // Written directly, because the service only reads this collection.
  ASSERT_TRUE(Db().showcase_badge.InsertOne(mongo::Background(),
      Doc{{"_id", "b1"}, {"agentName", "model"}, {"updateTime", Time::FromUnixMillis(1000)}}).ok());
  EXPECT_EQ(badge.GetShowcaseUpdateTime(mongo::Background(), "model").value(), Time::FromUnixMillis(1000));

  // Names that would reshape the stored key path are refused before the store is asked.
  for (const char* bad : {"model.evil", "$where", "", "showcaseLastViewTime"}) {
    EXPECT_TRUE(absl::IsInvalidArgument(badge.UpdateViewTime(mongo::Background(), uid_, bad))) << bad;
    EXPECT_FALSE(badge.GetLastViewTime(mongo::Background(), uid_, bad).ok()) << bad;
  }
  EXPECT_EQ(Db().user_badge.CountDocuments(mongo::Background(), Doc{}).value(), 1);
}

}  // namespace
}  // namespace kavrel::studio_case
