/*
 * Checks that the public text and details survive copying a status, and that marking an existing
 * error leaves its code and message alone.
 */
#include "appserver/pkg/common/public_error.h"

#include <gtest/gtest.h>

namespace kavrel::common {
namespace {

TEST(PublicErrorTest, TextAndDetailsSurviveCopiesAndWrapping) {
  absl::Status plain = absl::InternalError("disk full");
  EXPECT_FALSE(IsPublicError(plain));
  EXPECT_EQ(PublicText(plain), "");

  absl::Status err = PublicError("图片不符合要求", nlohmann::json{{"minSize", 512}});
  absl::Status copy = err;
  EXPECT_TRUE(IsPublicError(copy));
  EXPECT_EQ(PublicText(copy), "图片不符合要求");
  EXPECT_EQ(copy.message(), "图片不符合要求");
  EXPECT_EQ((*PublicDetails(copy))["minSize"], 512);

  // The internal message and the public text differ here, which shows that they are stored apart.
  absl::Status wrapped = AsPublicError(absl::InvalidArgumentError("decode failed: bad png"), "图片不符合要求");
  EXPECT_EQ(wrapped.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(wrapped.message(), "decode failed: bad png");
  EXPECT_EQ(PublicText(wrapped), "图片不符合要求");
  EXPECT_FALSE(PublicDetails(wrapped).has_value());
}

}  // namespace
}  // namespace kavrel::common
