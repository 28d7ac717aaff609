/*
 * Runs the file-store client over real HTTP against a local test store. The fixture starts that
 * store, points the configured hosts at its ports and calls Init, so the tests use the same
 * accessors as the rest of the program. Each test then compares what the client returned with what
 * the store recorded, and some inject a status or a delay through Faults. One test builds its own
 * client, because the time limit of the shared instances is too long to wait for.
 */
#include "appserver/pkg/fileserver/fileserver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "absl/strings/str_replace.h"
#include "appserver/internal/log/log.h"
#include "appserver/pkg/configs/settings.h"
#include "standins/fileserver/fileserver_standin.h"

namespace kavrel::fileserver {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using standins::fileserver::Faults;
using standins::fileserver::FileStoreStandin;

class FileServerTest : public testing::Test {
 protected:
  // The order matters: the ports are known only once the store has started, and Init reads the
  // hosts from settings that must already carry them.
  void SetUp() override {
    auto standin = FileStoreStandin::Start({});
    ASSERT_TRUE(standin.ok()) << standin.status();
    standin_ = *std::move(standin);
    // The built-in hosts and prefixes of the local edition, with the stand-in's ports.
    auto store = configs::ConfigStore::FromYamlText("{}");
    ASSERT_TRUE(store.ok());
    // The origin port is passed in directly; the upload port has no argument here, so the loop
    // below patches it into each putHost.
    configs::ApplyNativeBuiltins(store->get(), std::to_string(standin_->origin_port()));
    for (const char* kind : {"inferenceParams", "segmentData", "upload", "text2img", "img2img"}) {
      // With an upload port of 41234, ":60020" becomes ":41234" and the rest of the address stays.
      // A putHost without ":60020" would pass through unchanged, and its uploads would miss the
      // store.
      std::string key = std::string("fileserver.") + kind + ".putHost";
      (*store)->SetBuiltin(key, absl::StrReplaceAll((*store)->GetString(key),
                                                    {{":60020", ":" + std::to_string(
                                                                           standin_->upload_port())}}));
    }
    // An empty sink swallows the line that Init logs; passing nullptr afterwards removes the sink
    // again.
    log::SetSinkForTest([](std::string_view) {});
    Init(configs::LoadSettings(**store).value().fileserver);
    log::SetSinkForTest(nullptr);
  }

  std::unique_ptr<FileStoreStandin> standin_;
};

TEST_F(FileServerTest, EveryKindStoresUnderItsPrefixAndReadsBack) {
  struct Case {
    const IFileServer* server;
    std::string name;
    std::string want_key;
  };
  // The accessors are called inside the test body, after SetUp has run Init. The last name is
  // itself an upload key plus a suffix, so its slashes must survive: "nativestorage/" followed by
  // the whole path gives the key.
  const Case cases[] = {
      {&InferenceParamsFileServer(), "65f0c0ffee.inferenceParams",
       "nativestorage/output/inference_params/65f0c0ffee.inferenceParams"},
      {&Text2ImgFileServer(), "0b6f4c7e-7d1e-4a53-9a1e-3f1f0e0c9d11.png",
       "nativefile/output/txt2img/0b6f4c7e-7d1e-4a53-9a1e-3f1f0e0c9d11.png"},
      {&Img2ImgFileServer(), "u.png", "nativefile/output/img2img/u.png"},
      {&UploadFileServer(), "x.png", "nativefile/upload/x.png"},
      {&SegmentDataFileServer(), "nativefile/upload/x.png.segmentAnythingData",
       "nativestorage/nativefile/upload/x.png.segmentAnythingData"},
  };
  for (const auto& c : cases) {
    // The length 3 is needed because the literal begins with a NUL, which would otherwise end it
    // at once. The NUL and the 0xff byte show up any truncation or text conversion of the body.
    const std::string body = "bytes of " + c.name + std::string("\0\x01\xff", 3);
    auto key = c.server->Put(c.name, body, {});
    ASSERT_TRUE(key.ok()) << c.name << ": " << key.status();
    EXPECT_EQ(*key, c.want_key);
    // The store is asked directly as well as through Get, so that mistakes in Put and Get which
    // cancel each other out cannot pass.
    EXPECT_EQ(standin_->GetFile(c.want_key).value_or("<none>"), body) << c.name;
    auto back = c.server->Get(*key);
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.status();
    EXPECT_EQ(*back, body);
  }
}

TEST_F(FileServerTest, UploadIsOneMultipartPartNamedFile) {
  // Both values of the watermark option must produce the same upload, hence one set of
  // expectations for the two.
  ASSERT_TRUE(UploadFileServer().Put("x.png", "abc", {.need_img_watermark = true}).ok());
  ASSERT_TRUE(UploadFileServer().Put("x.png", "abc", {.need_img_watermark = false}).ok());
  auto uploads = standin_->Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  for (const auto& u : uploads) {
    // The name does not appear in the request path; it travels only as the file name of the part.
    EXPECT_EQ(u.path, "/upload/");
    EXPECT_THAT(u.request_content_type, StartsWith("multipart/form-data; boundary="));
    EXPECT_EQ(u.part_count, 1u);
    EXPECT_EQ(u.field_name, "file");
    EXPECT_EQ(u.file_name, "x.png");
    EXPECT_EQ(u.part_content_type, "application/octet-stream");
    EXPECT_EQ(u.content, "abc");
  }
}

TEST_F(FileServerTest, NonOkAnswersAreErrors) {
  Faults faults;
  faults.upload_status = 500;
  standin_->SetFaults(faults);
  auto put = UploadFileServer().Put("x.png", "abc", {});
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.status().message(), "upload failed with status: 500");

  // Default faults take back the 500, so the 404 below comes from a file that was never stored.
  standin_->SetFaults({});
  auto get = UploadFileServer().Get("nativefile/upload/missing.png");
  ASSERT_FALSE(get.ok());
  EXPECT_EQ(get.status().message(), "request failed with status: 404");
}

TEST_F(FileServerTest, SlowAnswersHitTheExchangeLimit) {
  EXPECT_EQ(kExchangeLimit, absl::Seconds(3));
  // The limit of 300 ms is well under the 800 ms delay set below. The bound of 750 ms lies between
  // them: a client that waited for the delayed answer would exceed it.
  auto quick = NewNativeFileServer(standin_->UploadBase() + "/upload/", standin_->OriginBase(),
                                   "nativefile/upload/", NamePolicy::kFlat, absl::Milliseconds(300));
  // The file exists before the read, so Get can fail only through the delay and not with a 404.
  standin_->PutFile("nativefile/upload/slow.png", "data");
  Faults faults;
  faults.upload_delay_ms = 800;
  faults.get_delay_ms = 800;
  standin_->SetFaults(faults);
  // The first pass times Put, the second Get.
  for (int i = 0; i < 2; ++i) {
    auto start = std::chrono::steady_clock::now();
    absl::Status status = i == 0 ? quick->Put("y.png", "abc", {}).status()
                                 : quick->Get("nativefile/upload/slow.png").status();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status.code(), absl::StatusCode::kDeadlineExceeded) << status;
    EXPECT_LT(took, std::chrono::milliseconds(750));
  }
  standin_->SetFaults({});
}

TEST_F(FileServerTest, NamesThatCouldLeaveTheirFolderAreRefusedUnsent) {
  // A ".." is refused anywhere in the name, even in "a..png" where it is no path component. The
  // explicit length 6 keeps the characters after the NUL in the last name.
  const std::string refused_flat[] = {"",        "../x.png", "a/b.png", "..",     "a\\b.png",
                                      "x\n.png", "x\r.png",  "/x.png",  "a..png", std::string("x\0.png", 6)};
  for (const auto& name : refused_flat) {
    auto key = UploadFileServer().Put(name, "abc", {});
    ASSERT_FALSE(key.ok()) << name;
    EXPECT_EQ(key.status().code(), absl::StatusCode::kInvalidArgument) << name;
  }
  const std::string refused_nested[] = {"../x", "a/../../x", "/etc/passwd", "a\\b", "a/\tb"};
  for (const auto& name : refused_nested) {
    EXPECT_FALSE(SegmentDataFileServer().Put(name, "abc", {}).ok()) << name;
  }
  // No upload reached the store from either loop, which shows that the refusal comes before
  // sending.
  EXPECT_TRUE(standin_->Uploads().empty());
  EXPECT_FALSE(UploadFileServer().Get("nativefile/../../etc/passwd").ok());
  EXPECT_TRUE(ValidateName("0b6f4c7e-7d1e-4a53-9a1e-3f1f0e0c9d11_512x768.png", NamePolicy::kFlat).ok());
  // A whole URL counts as a nested name: the colon and the empty component in "//" are accepted.
  EXPECT_TRUE(
      ValidateName("http://127.0.0.1:30000/nativefile/upload/a.png.segmentAnythingData",
                   NamePolicy::kNested)
          .ok());
}

}  // namespace
}  // namespace kavrel::fileserver
