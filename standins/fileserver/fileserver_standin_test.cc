#include "standins/fileserver/fileserver_standin.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

namespace standins::fileserver {
namespace {

// Sends one part called "file" with the fixed bytes "content"; only the path and the file name
// vary.
httplib::Result Upload(FileStoreStandin& s, const std::string& path, const std::string& name) {
  httplib::Client client("127.0.0.1", s.upload_port());
  httplib::MultipartFormDataItems items = {{"file", "content", name, "application/octet-stream"}};
  return client.Post(path.c_str(), items);
}

TEST(FileStoreStandin, StoresUploadsUnderTheRoutePrefixAndServesThem) {
  auto s = FileStoreStandin::Start({});
  ASSERT_TRUE(s.ok()) << s.status();
  auto res = Upload(**s, "/upload/", "a.png");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  httplib::Client origin("127.0.0.1", (*s)->origin_port());
  auto got = origin.Get("/nativefile/upload/a.png");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "content");
  EXPECT_EQ(got->get_header_value("Content-Type"), "image/png");
  // The next three fail for different reasons: a key never stored, a path with no route, and a
  // file name containing "..".
  EXPECT_EQ(origin.Get("/nativefile/upload/b.png")->status, 404);
  EXPECT_EQ(Upload(**s, "/nowhere/", "a.png")->status, 404);
  EXPECT_EQ(Upload(**s, "/upload/", "../escape.png")->status, 400);
}

TEST(FileStoreStandin, FaultsAreScriptableOverHttp) {
  auto s = FileStoreStandin::Start({});
  ASSERT_TRUE(s.ok()) << s.status();
  httplib::Client client("127.0.0.1", (*s)->upload_port());
  auto set = client.Post("/_standin/faults", R"({"upload_status": 503})", "application/json");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 200);
  EXPECT_EQ(Upload(**s, "/upload/", "a.png")->status, 503);
  // The scripted status is answered before the store step, so the key must be absent.
  EXPECT_FALSE((*s)->GetFile("nativefile/upload/a.png").has_value());
}

}  // namespace
}  // namespace standins::fileserver
