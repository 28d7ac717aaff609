/*
 * Checks the parts of the gallery code that need no store: page arithmetic, the list of category
 * names, the JSON forms and the JPEG encoder. Each test calls free functions on values built in
 * place, so there is no fixture, shared state or required order.
 */
#include "appserver/pkg/studio_case/studio_case.h"

#include "appserver/pkg/studio_case/jpeg.h"
#include "appserver/pkg/tools/image_codec.h"
#include "gtest/gtest.h"

namespace kavrel::studio_case {
namespace {

TEST(StudioCaseTest, ExecutionPageNumber) {
  struct Case {
    int64_t count, seq, want;
  };
  // With 30 runs a page, the page is (count - seq) / 30 + 1 in whole numbers: run 2 of 31 gives 29
  // / 30 + 1 = 1, run 1 gives 30 / 30 + 1 = 2.
  for (const Case& c : std::vector<Case>{{31, 31, 1}, {31, 2, 1}, {31, 1, 2}, {30, 1, 1},
                                          {30, 30, 1}, {61, 1, 3}, {1, 1, 1}}) {
    EXPECT_EQ(CalculateExecutionPageNumber(c.count, c.seq, 30), c.want)
        << c.count << " runs, run " << c.seq;
  }
}

TEST(StudioCaseTest, OnlyTheNineCategoriesAreAgentNames) {
  for (const char* ok : {"model", "mannequin", "children", "product", "toy", "accessory",
                         "replicate", "text2image", "image2image"}) {
    EXPECT_TRUE(IsKnownAgentName(ok)) << ok;
  }
  // Matching is exact, so a capital letter or a trailing space is enough to be refused.
  for (const char* bad : {"", "Model", "model.x", "$set", "a.b", "model ", "showcase"}) {
    EXPECT_FALSE(IsKnownAgentName(bad)) << bad;
  }
}

TEST(StudioCaseTest, JsonForms) {
  EXPECT_EQ(ToJson(ListShowcaseResponse{.id = "1", .show_image = "s"}).dump(),
            R"({"id":"1","showImage":"s","image":"","taskId":"","executionId":"","unitId":""})");
  // An optional prompt that holds "" is written, while the plain empty final_image is left out.
  DetailResponse d{.param_type = "prompt", .pos_prompt = "", .neg_prompt = "n"};
  EXPECT_EQ(ToJson(d).dump(), R"({"paramType":"prompt","isSubmitted":false,"posPrompt":"","negPrompt":"n"})");
  MyStarByTaskResponse s{.id = "a", .execute_seq = 3,
                         .result = {{.id = "u", .page_number = 1, .is_star = true, .status = "Success"}}};
  EXPECT_EQ(ToJson(s).dump(),
            R"({"id":"a","executeSeq":3,"result":[{"id":"u","pageNumber":1,"isStar":true,"status":"Success"}],"isSubmitted":false})");
}

TEST(StudioCaseTest, JpegCopyKeepsTheSize) {
  tools::Image img;
  img.width = 7;
  img.height = 5;
  img.rgba.assign(7 * 5 * 4, 200);
  // Byte 3 is the alpha of the first pixel. JPEG has no alpha channel, so the encoder must cope
  // with transparency.
  img.rgba[3] = 0;  // one transparent pixel
  absl::StatusOr<std::string> jpeg = internal::EncodeJpeg(img);
  ASSERT_TRUE(jpeg.ok()) << jpeg.status();
  EXPECT_EQ(jpeg->substr(0, 3), "\xff\xd8\xff");
  absl::StatusOr<tools::Image> back = tools::DecodeImage(*jpeg);
  ASSERT_TRUE(back.ok()) << back.status();
  EXPECT_EQ(back->width, 7);
  EXPECT_EQ(back->height, 5);
  EXPECT_FALSE(internal::EncodeJpeg(tools::Image{}).ok());
}

}  // namespace
}  // namespace kavrel::studio_case
