/*
 * Checks the decisions made by the route helpers: the status shown for a task, character counts,
 * display names, URL parsing and playground defaults, plus the body limits of the route table.
 * Most tests feed literal inputs or plain structs filled in place and compare the result. The body
 * limit test instead fills a Router through SetupRouter and walks what was registered, so a newly
 * added route is held to the small limit until its path is listed as one that carries pictures.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "appserver/http/handlers/routes.h"
#include "appserver/http/handlers/task_detail.h"
#include "appserver/http/handlers/task_list.h"
#include "appserver/http/handlers/task_routes.h"
#include "appserver/http/handlers/user_routes.h"
#include "appserver/http/handlers/utility_routes.h"

namespace kavrel::http {
namespace {

TEST(HttpTaskList, DecisionTable) {
  struct Case {
    const char* name;
    std::string agent;
    std::optional<std::string> newest;  // status of the newest execution
    bool show_image;
    std::string segment, body;
    std::string want;
  };
  // The newest execution is judged first, and the segmentation words matter only if it succeeded
  // or there is none. In the rows that never ran, the body word decides only when the segment word
  // is Closed: Closed with Pending gives "Segmenting", but OutOfDate with Pending gives an empty
  // string. A picture is needed too, except for text2image, which stays "Success" without one.
  const Case cases[] = {
      {"preprocess", "model", "PreProcess", true, "Success", "", "Pending"},
      {"waiting schedule", "text2image", "waitingSchedule", false, "", "", "Pending"},
      {"running wins", "model", "Running", true, "Success", "", "Running"},
      {"other word", "model", "Odd", false, "", "", "Odd"},
      {"text2image done", "text2image", "Success", false, "Closed", "Closed", "Success"},
      {"image2image done with picture", "image2image", "Success", true, "Closed", "Closed", "Success"},
      {"image2image done without picture", "image2image", "Success", false, "Closed", "Closed", ""},
      {"done while segmenting", "model", "Success", true, "Pending", "Closed", "Segmenting"},
      {"done with failed segmentation", "model", "Success", true, "Error", "", "Success"},
      {"never ran, body segmenting", "product", std::nullopt, true, "Closed", "Pending", "Segmenting"},
      {"never ran, both closed", "product", std::nullopt, true, "Closed", "Closed", ""},
      {"never ran, error", "model", std::nullopt, true, "Error", "Success", "SegmentError"},
      {"never ran, body error", "toy", std::nullopt, true, "Closed", "Error", "SegmentError"},
      {"never ran, success", "model", std::nullopt, true, "Success", "", "SegmentSuccess"},
      {"never ran, body success", "toy", std::nullopt, true, "Closed", "Success", "SegmentSuccess"},
      {"never ran, other", "toy", std::nullopt, true, "OutOfDate", "Pending", ""},
      {"never ran, no picture", "model", std::nullopt, false, "Pending", "", ""},
      {"case matters", "model", std::nullopt, true, "pending", "", ""},
  };
  for (const Case& c : cases) {
    model::AgentTask t;
    t.id = mongo::ObjectId::Generate();
    t.agent_name = c.agent;
    t.segment_status = c.segment;
    t.segment_body_status = c.body;
    // Set in every row, so "without picture" means that show_image is absent, not that the
    // parameters are.
    t.request_params = model::AgentRequestParams{};
    if (c.show_image) t.request_params->show_image = "s.png";
    std::map<std::string, std::vector<model::AgentTaskExecution>> executions;
    // Rows that never ran leave the map without an entry for the task, rather than with an empty
    // list.
    if (c.newest) {
      model::AgentTaskExecution older, newer;
      newer.status = *c.newest;
      older.status = "Running";
      // The list runs from newest to oldest. The older entry is "Running", so reading the wrong
      // end would turn the "Success" and "Pending" rows into "Running".
      executions[t.id.ToHex()] = {newer, older};
    }
    EXPECT_EQ(getFinalSegStatus(t, executions), c.want) << c.name;
  }
}

TEST(HttpTaskRoutes, CountsCharactersNotBytes) {
  EXPECT_EQ(CountCodePoints(""), 0u);
  EXPECT_EQ(CountCodePoints("abc"), 3u);
  // Ten characters of three bytes each in UTF-8, so counting bytes would give 30.
  EXPECT_EQ(CountCodePoints("商品图片生成任务第一"), 10u);
  // The emoji takes four bytes, or two UTF-16 units, yet counts as one.
  EXPECT_EQ(CountCodePoints("😀a"), 2u);
  // Neither byte can occur in valid UTF-8, and each one counts as a character instead of being
  // dropped.
  EXPECT_EQ(CountCodePoints("\xff\xfe"), 2u);
  EXPECT_EQ(CountCodePoints("\xe5\x95"), 2u);  // a cut character: each byte counts
}

TEST(HttpUserRoutes, PhoneThenEmail) {
  // A phone number wins over an email, and only its last four digits are shown.
  EXPECT_EQ(DisplayName("13812345678", "x@y", true), "****5678");
  // A number of just four digits gets the stars too, so nothing in the result tells it from a
  // longer one.
  EXPECT_EQ(DisplayName("5678", "", false), "****5678");
  EXPECT_EQ(DisplayName("", "shop_alice_x@y.com", true), "alice");
  EXPECT_EQ(DisplayName("", "shop_alice", true), "alice");
  EXPECT_EQ(DisplayName("", "shop_alice_x@y.com", false), "shop_alice_x@y.com");
  EXPECT_EQ(DisplayName("", "alice@y.com", true), "alice@y.com");
}

// Pictures travel in the bodies of uploads and of mask and task saves (masks as data URLs); every
// other route takes a request record of a few keys, and a body the size of a picture there is
// refused before it is read.
TEST(HttpRoutes, OnlyRoutesThatCarryPicturesTakeLargeBodies) {
  const std::set<std::string> pictures = {"/api/v1/asset/upload/image", "/api/v1/asset/upload/mask",
                                          "/api/v1/agent/task/saveMask", "/api/v1/agent/task/save"};
  Router router;
  SetupRouter(router);
  size_t large = 0;
  for (const auto& [path, methods] : router.routes()) {
    for (const auto& [method, route] : methods) {
      // The route is looked up again by method and path, so the limit compared belongs to the
      // route that Find returns.
      const size_t limit = router.BodyLimitOf(router.Find(method, path));
      if (pictures.contains(path)) {
        ++large;
        // A lower bound of 32 MiB (33,554,432 bytes); the other routes must match kSmallBody
        // exactly.
        EXPECT_GE(limit, size_t{32} << 20) << method << " " << path;
      } else {
        EXPECT_EQ(limit, kSmallBody) << method << " " << path;
      }
    }
  }
  // A listed path that isn't registered is never visited by the loop, so only this count catches
  // it. It also fails if one of the paths is registered under a second method.
  EXPECT_EQ(large, pictures.size());
}

TEST(HttpUtilityRoutes, AcceptsWhatTheSiteParserAccepts) {
  // Acceptance is wide: an empty string, relative paths and "mailto:x" pass. The bad escape "%zz"
  // is allowed in a query, but the list below shows it refused in a path.
  for (const char* ok : {"", "http://127.0.0.1:60030/api/prompt", "https://h/p?q=%zz", "/relative",
                         "a/b", "mailto:x", "http://[::1]:80/x", "http://h/%41"}) {
    EXPECT_TRUE(ParseUrl(ok).ok()) << ok;
  }
  // "1a:b/c" fails because a scheme can't start with a digit, and a relative path can't have a
  // colon in its first segment.
  for (const char* bad : {"://x", "http://h:port/", "http://[::1/x", "1a:b/c", "http://h/%zz",
                          "http://h/\x7f", "http://h/a\nb"}) {
    EXPECT_FALSE(ParseUrl(bad).ok()) << bad;
  }
}

TEST(HttpTaskDetail, FillOnlyPlaygroundTasksWithoutACheckpoint) {
  model::AgentTask t;
  // The parameters hold a seed but no checkpoint, so they count as unfilled: the batch count drops
  // from 8 to 4 and the seed is lost with the rest of the set.
  model::AgentRequestParams i2i{.param_type = "Image2Image", .batch_count = 8};
  i2i.playground_params = model::PlaygroundParams{.sd_seed = 5};
  TaskDetailHandler::populatePlaygroundDefaultParams(t, i2i);
  ASSERT_TRUE(i2i.playground_params.has_value());
  EXPECT_EQ(i2i.batch_count, 4);
  EXPECT_FALSE(i2i.playground_params->sd_seed.has_value()) << "the whole set is replaced";
  EXPECT_EQ(i2i.playground_params->sd_sampling_method, "Eulera");
  EXPECT_EQ(i2i.playground_params->sd_inpaint_full_res_padding, 32);
  EXPECT_EQ(i2i.playground_params->sd_checkpoint, "");

  model::AgentRequestParams t2i{.param_type = "Text2Image"};
  TaskDetailHandler::populatePlaygroundDefaultParams(t, t2i);
  // Denoising strength stays unset for text to image, which has no source picture to work from.
  EXPECT_FALSE(t2i.playground_params->sd_denoising_strength.has_value());
  EXPECT_EQ(t2i.playground_params->sd_width_and_height.width, 512);

  // A chosen checkpoint leaves everything alone: the batch count stays 8, and the missing VAE
  // isn't filled in.
  model::AgentRequestParams chosen{.param_type = "Text2Image", .batch_count = 8};
  chosen.playground_params = model::PlaygroundParams{.sd_checkpoint = "c"};
  TaskDetailHandler::populatePlaygroundDefaultParams(t, chosen);
  EXPECT_EQ(chosen.batch_count, 8);
  EXPECT_FALSE(chosen.playground_params->sd_vae.has_value());

  // A param_type outside the playground gets no parameters at all, not an empty set.
  model::AgentRequestParams category{.param_type = "template", .batch_count = 4};
  TaskDetailHandler::populatePlaygroundDefaultParams(t, category);
  EXPECT_FALSE(category.playground_params.has_value());
}

}  // namespace
}  // namespace kavrel::http
