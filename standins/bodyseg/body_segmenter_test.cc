/*
 * Gives SegmentPicture a drawn PNG and two inputs that are no picture, then decodes the returned
 * PNGs to check single pixels. It needs neither a database nor a file store.
 */
#include "standins/bodyseg/body_segmenter.h"

#include <gtest/gtest.h>

#include "appserver/pkg/tools/image_codec.h"

namespace standins::bodyseg {
namespace {

// A 16 x 12 grey picture with a red square at (4..11, 3..8).
std::string Product() {
  kavrel::tools::Image image{.width = 16, .height = 12};
  image.rgba.resize(16 * 12 * 4);
  for (int y = 0; y < 12; ++y) {
    for (int x = 0; x < 16; ++x) {
      uint8_t* p = &image.rgba[(y * 16 + x) * 4];
      // All four corners stay grey, so the background is 128 in each channel and the red lies 72 +
      // 108 + 108 = 288 away, far above the limit of 60.
      const bool inside = x >= 4 && x < 12 && y >= 3 && y < 9;
      p[0] = inside ? 200 : 128;
      p[1] = inside ? 20 : 128;
      p[2] = inside ? 20 : 128;
      p[3] = 255;
    }
  }
  return kavrel::tools::EncodePng(image).value();
}

TEST(SegmentPicture, MarksWhatDiffersFromTheCornersAsTheSubject) {
  absl::StatusOr<Segmentation> seg = SegmentPicture(Product());
  ASSERT_TRUE(seg.ok()) << seg.status();
  absl::StatusOr<kavrel::tools::Image> mask = kavrel::tools::DecodeImage(seg->mask_png);
  absl::StatusOr<kavrel::tools::Image> masked = kavrel::tools::DecodeImage(seg->masked_png);
  ASSERT_TRUE(mask.ok() && masked.ok());
  ASSERT_EQ(mask->width, 16);
  ASSERT_EQ(mask->height, 12);
  struct Case {
    int x, y;
    bool subject;
  } cases[] = {{0, 0, false}, {15, 11, false}, {3, 5, false},
               {4, 3, true},  {11, 8, true},   {7, 6, true}};
  for (const Case& c : cases) {
    const size_t at = (static_cast<size_t>(c.y) * 16 + c.x) * 4;
    EXPECT_EQ(mask->rgba[at], c.subject ? 255 : 0) << c.x << "," << c.y;
    EXPECT_EQ(masked->rgba[at + 3], c.subject ? 255 : 0) << c.x << "," << c.y;
    EXPECT_EQ(masked->rgba[at], c.subject ? 200 : 128) << "the picture's own colour";
  }
}

TEST(SegmentPicture, RefusesWhatIsNoPicture) {
  EXPECT_FALSE(SegmentPicture("not a picture").ok());
  EXPECT_FALSE(SegmentPicture("").ok());
}

}  // namespace
}  // namespace standins::bodyseg
