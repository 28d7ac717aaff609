/*
 * Checks how the configuration store layers its sources: a base application.yaml, an optional
 * overlay file named without its extension, and built-in values that beat both. Most cases write
 * small YAML files into a temporary directory, load them and read keys back through the typed
 * getters; others parse YAML text directly. The later cases change environment variables and the
 * process-wide store, so they unset the variables again, and the one that installs its own store
 * puts an empty one back at the end.
 */
#include "appserver/pkg/configs/config_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "appserver/pkg/configs/consts.h"
#include "appserver/pkg/configs/env.h"
#include "appserver/pkg/configs/settings.h"

namespace kavrel::configs {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Owns a fresh directory for one test and deletes it with its contents on destruction, so it must
// outlive each load that reads from it.
class ConfigDir {
 public:
  ConfigDir() {
    // The process id keeps test processes running at the same time apart; the counter keeps
    // several directories of one process apart.
    path_ = std::filesystem::temp_directory_path() /
            ("kavrel-configs-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~ConfigDir() { std::filesystem::remove_all(path_); }
  void Write(const std::string& name, const std::string& text) const {
    // The stream is a temporary, so it is flushed and closed at the end of the statement and the
    // text is on disk before a load follows. Writing the same name again replaces the file.
    std::ofstream(path_ / name) << text;
  }
  std::string path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// A failed load is recorded as a test failure but does not stop the test: the caller gets an empty
// store, so its later dereferences stay valid and simply read empty values.
std::unique_ptr<ConfigStore> LoadOrDie(const ConfigDir& dir, const std::string& overlay = "") {
  // Loading prints a banner to standard output. The capture must be ended before another begins,
  // because GoogleTest allows one at a time.
  testing::internal::CaptureStdout();
  auto store = LoadConfigStore({dir.path(), overlay});
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(store.ok()) << store.status();
  return store.ok() ? *std::move(store) : std::make_unique<ConfigStore>();
}

TEST(ConfigStore, BuiltInsWinOverFilesKeyByKey) {
  ConfigDir dir;
  dir.Write("application.yaml", R"(
log:
  level: debug
mongodb:
  dbName: other
  url: mongodb://u:p@127.0.0.1:27017/?replicaSet=rs0
playground:
  isCommercialDescription: "commercial use allowed"
scheduler:
  strategy:
    balance: b
    custom: fourth
segment:
  apiServer:
    default:
      endpoint: http://elsewhere:1
      concurrency: 4
)");
  auto store = LoadOrDie(dir);
  EXPECT_EQ(store->GetString("log.level"), "info");
  EXPECT_EQ(store->GetString("mongodb.dbName"), "ai_native");
  // The file has no mongodb.timeout, so this 5 comes from the built-in alone.
  EXPECT_EQ(store->GetInt("mongodb.timeout"), 5);
  EXPECT_FALSE(store->GetBool("log.reportCaller"));
  // No built-in for the connection string: the file's value stands.
  EXPECT_EQ(store->GetString("mongodb.url"), "mongodb://u:p@127.0.0.1:27017/?replicaSet=rs0");
  // An absent built-in is no override.
  EXPECT_EQ(store->GetString("playground.isCommercialDescription"), "commercial use allowed");
  // A whole-map built-in stands for its section.
  EXPECT_EQ(store->GetStringMapString("scheduler.strategy"),
            (std::map<std::string, std::string>{
                {"balance", "正常执行"}, {"immediate", "插队执行"}, {"offpeak", "空闲执行"}}));
  // Nested built-ins do not hide their siblings from the file.
  EXPECT_EQ(store->GetString("segment.apiServer.default.endpoint"), "http://127.0.0.1:30001");
  // The file's concurrency survives beside the overridden endpoint, because there is no built-in
  // for that key.
  EXPECT_EQ(store->GetInt("segment.apiServer.default.concurrency"), 4);
  // Reading the section as a map gives the merged view: concurrency from the file, endpoint and
  // version from the built-ins, with numbers turned into text.
  EXPECT_EQ(store->GetStringMapString("segment.apiServer.default"),
            (std::map<std::string, std::string>{
                {"concurrency", "4"}, {"endpoint", "http://127.0.0.1:30001"}, {"version", "1"}}));
  // Sections the file never mentions are still readable through their built-ins.
  EXPECT_TRUE(store->GetBool("sd.seed"));
  EXPECT_EQ(store->GetInt("scheduler.offPeak.line.runningCount"), 3);
}

// The same section appears in both files, so each kind of value shows its own merge rule.
TEST(ConfigStore, OverlayReplacesScalarsAndListsAndMergesMaps) {
  ConfigDir dir;
  dir.Write("application.yaml", R"(
a:
  text: base
  list: [1, 2, 3]
  map: {x: 1, y: 2}
  keep: yes-kept
)");
  dir.Write("local.yaml", R"(
a:
  text: over
  list: [9]
  map: {y: 3, z: 4}
b: new
)");
  auto store = LoadOrDie(dir, "local");
  EXPECT_EQ(store->GetString("a.text"), "over");
  // A list is replaced as a whole: [1, 2, 3] under [9] gives one element, not four and not [9, 2,
  // 3].
  EXPECT_EQ(store->GetStringSlice("a.list"), (std::vector<std::string>{"9"}));
  // Maps merge by key: x stays 1 from the base, y changes from 2 to 3, and z is added by the
  // overlay.
  EXPECT_EQ(store->GetStringMapString("a.map"),
            (std::map<std::string, std::string>{{"x", "1"}, {"y", "3"}, {"z", "4"}}));
  EXPECT_EQ(store->GetString("a.keep"), "yes-kept");
  EXPECT_EQ(store->GetString("b"), "new");
}

TEST(ConfigStore, KeysFoldToLowerCaseAtEveryDepth) {
  auto store = ConfigStore::FromYamlText(R"(
Outer:
  MixedKey: v
  Items:
    - {ModelName: a, Title: A}
)");
  ASSERT_TRUE(store.ok());
  EXPECT_EQ((*store)->GetString("outer.mixedkey"), "v");
  EXPECT_EQ((*store)->GetString("OUTER.MIXEDKEY"), "v");
  // Lookups on a raw YAML node are case-sensitive, so this shows that the stored names themselves
  // are folded, including those of maps inside lists. Code that walks a node must use lower-case
  // names.
  YAML::Node outer = (*store)->GetNode("Outer");
  EXPECT_TRUE(outer["mixedkey"].IsDefined());
  EXPECT_FALSE(outer["MixedKey"].IsDefined());
  EXPECT_EQ(outer["items"][0]["modelname"].as<std::string>(), "a");
  (*store)->SetBuiltin("Built.In", YAML::Load("{CamelKey: 1}"));
  // Built-ins follow the same folding, both for the key path and for the names inside a map value.
  EXPECT_EQ((*store)->GetStringMapString("built.in"),
            (std::map<std::string, std::string>{{"camelkey", "1"}}));
}

// The plain getters never report a problem: a missing key, a wrong kind or text that does not
// convert reads as an empty text, false or 0.
TEST(ConfigStore, MissingKeysAndBadConversionsReadEmpty) {
  auto store = ConfigStore::FromYamlText("a: {list: [1], text: abc, empty: ~}\n");
  ASSERT_TRUE(store.ok());
  const ConfigStore& s = **store;
  EXPECT_EQ(s.GetString("no.such.key"), "");
  EXPECT_FALSE(s.GetBool("no.such.key"));
  EXPECT_EQ(s.GetInt("no.such.key"), 0);
  EXPECT_EQ(s.GetInt64("a.text"), 0);
  EXPECT_FALSE(s.GetBool("a.text"));
  EXPECT_EQ(s.GetString("a.list"), "");
  // A YAML null counts as not set, just like a key that is absent.
  EXPECT_FALSE(s.IsSet("a.empty"));
  EXPECT_FALSE(s.IsSet("no.such.key"));
  EXPECT_TRUE(s.IsSet("a.text"));
  // Decode, unlike the getters, returns a status, so a caller can tell a missing key from a real
  // zero.
  EXPECT_FALSE(s.Decode<int>("no.such.key").ok());
  EXPECT_EQ(s.Decode<std::vector<int>>("a.list").value(), std::vector<int>{1});
}

// The message prefix tells which step failed: "read" for the base file, "merge" for the overlay,
// whether the file is absent or is not valid YAML.
TEST(ConfigStore, StopMessagesForMissingOrMalformedFiles) {
  ConfigDir empty_dir;
  auto missing = LoadConfigStore({empty_dir.path(), ""});
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(std::string(missing.status().message()), StartsWith("failed to read config file: "));

  ConfigDir bad;
  bad.Write("application.yaml", "a: [unclosed\n");
  auto malformed = LoadConfigStore({bad.path(), ""});
  ASSERT_FALSE(malformed.ok());
  EXPECT_THAT(std::string(malformed.status().message()),
              StartsWith("failed to read config file: "));

  ConfigDir good;
  good.Write("application.yaml", "a: 1\n");
  auto no_overlay = LoadConfigStore({good.path(), "nope"});
  ASSERT_FALSE(no_overlay.ok());
  EXPECT_THAT(std::string(no_overlay.status().message()),
              StartsWith("failed to merge config file: "));
  // The base file in this directory is still valid, so the failure can come only from the overlay.
  good.Write("broken.yaml", "a: {b\n");
  auto bad_overlay = LoadConfigStore({good.path(), "broken"});
  ASSERT_FALSE(bad_overlay.ok());
  EXPECT_THAT(std::string(bad_overlay.status().message()),
              StartsWith("failed to merge config file: "));
}

TEST(ConfigStoreDeathTest, InitStopsTheProcessWithTheMessage) {
  ConfigDir empty_dir;
  ::setenv("APP_CONFIG_DIR", empty_dir.path().c_str(), 1);
  ::unsetenv("CONFIG_FILE");
  // The statement runs in a child process, which inherits the variables set above. The matcher
  // looks at that child's standard error, and the exit code must be exactly 1.
  EXPECT_EXIT(InitConfigStore(), testing::ExitedWithCode(1),
              HasSubstr("failed to read config file: "));
  ::unsetenv("APP_CONFIG_DIR");
}

TEST(ConfigStore, EnvironmentChoosesFilesAndPrintsTheBanner) {
  ::unsetenv("APP_CONFIG_DIR");
  ::setenv("CONFIG_FILE", "", 1);
  // An empty CONFIG_FILE means no overlay, and an unset APP_CONFIG_DIR gives the relative default
  // directory.
  ConfigFiles files = ConfigFilesFromEnv();
  EXPECT_EQ(files.dir, "resources/configs");
  EXPECT_EQ(files.overlay, "");

  ConfigDir dir;
  dir.Write("application.yaml", "a: 1\n");
  testing::internal::CaptureStdout();
  auto store = LoadConfigStore({dir.path(), ""});
  // The overlay name is printed in front of ".yaml", so with no overlay nothing stands between the
  // colon and the dot.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "===============ConfigFile:.yaml=============\n");
  ASSERT_TRUE(store.ok());
  ::unsetenv("CONFIG_FILE");
}

TEST(ConfigStore, AppPortNumEntersTheOrigin) {
  // A null value stands for an unset variable, in which case the port falls back to 30000.
  for (const auto& [value, port] :
       std::vector<std::pair<const char*, std::string>>{{"8123", "8123"}, {nullptr, "30000"}}) {
    if (value == nullptr) {
      ::unsetenv("APP_PORT_NUM");
    } else {
      ::setenv("APP_PORT_NUM", value, 1);
    }
    // The file sets cdn.domain to another host so that the checks below prove the native origin
    // replaces it.
    auto store = ConfigStore::FromYamlText("cdn: {domain: http://example.com:1}\n");
    ASSERT_TRUE(store.ok());
    SetStoreForTest(*std::move(store));
    testing::internal::CaptureStdout();
    // Init reads the variable again on each pass; AppPortNum by itself would keep the port of the
    // first pass. It has to come before the native values and the constants, which are built from
    // the port.
    env::Init(SiteSettings{});
    testing::internal::GetCapturedStdout();
    InitNativeConfig();
    consts::Init(LoadSettings(Store()).value());
    const std::string origin = "http://127.0.0.1:" + port;
    EXPECT_EQ(Store().GetString("cdn.domain"), origin);
    EXPECT_EQ(consts::Get().cdn_domain, origin);
    for (const char* kind : {"inferenceParams", "segmentData", "upload", "text2img", "img2img"}) {
      EXPECT_EQ(Store().GetString(std::string("fileserver.") + kind + ".getHost"), origin) << kind;
    }
    EXPECT_EQ(Store().GetString("fileserver.upload.prefix"), "nativefile/upload/");
  }
  ::unsetenv("APP_PORT_NUM");
  // Later tests in this process must not see the store of the last pass.
  SetStoreForTest(std::make_unique<ConfigStore>());
}

TEST(ConfigStore, ShippedBaseFileLoads) {
  const char* src = std::getenv("KAVREL_SOURCE_DIR");
  std::string dir = std::string(src == nullptr ? "." : src) + "/resources/configs";
  testing::internal::CaptureStdout();
  auto store = LoadConfigStore({dir, ""});
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(store.ok()) << store.status();
  // The connection string has no built-in, so the shipped file itself has to supply it.
  EXPECT_FALSE((*store)->GetString("mongodb.url").empty());
}

}  // namespace
}  // namespace kavrel::configs
