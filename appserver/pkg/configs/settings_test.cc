/*
 * Checks that the settings loader, the table of fixed keys, the shipped YAML file and the README
 * tables agree with one another. Most tests turn a short YAML text into a store, run LoadSettings
 * on it and compare the resulting fields or the exact error message. Where the built-in layer
 * matters, ApplyBuiltins and then ApplyNativeBuiltins run on the store before it is loaded or read
 * back. The tests of the shipped file and the README read the source tree, while the start-up test
 * writes its own configuration directory and passes it through the environment.
 */
#include "appserver/pkg/configs/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"

namespace kavrel::configs {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Without KAVREL_SOURCE_DIR the paths are relative, so the tests that read the source tree then
// have to run from its root.
std::string SourceDir() {
  const char* src = std::getenv("KAVREL_SOURCE_DIR");
  return src == nullptr ? "." : src;
}

// A file that cannot be opened gives empty text, not an error, so callers assert that the text is
// not empty before they rely on it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Lower(std::string_view s) {
  return absl::AsciiStrToLower(absl::string_view(s.data(), s.size()));
}

// Never returns null: YAML that is refused records a test failure and gives an empty store, so
// callers may dereference the result at once.
std::unique_ptr<ConfigStore> StoreOf(const std::string& yaml) {
  auto store = ConfigStore::FromYamlText(yaml);
  EXPECT_TRUE(store.ok()) << store.status();
  return store.ok() ? *std::move(store) : std::make_unique<ConfigStore>();
}

// `key` is `prefix` or lies inside it (both folded to lower case).
bool Within(std::string_view key, std::string_view prefix) {
  const std::string k = Lower(key);
  const std::string p = Lower(prefix);
  // The added dot keeps the match on whole path segments: "web.port" lies inside "web", but
  // "website.x" does not.
  return k == p || absl::StartsWith(k, p + ".");
}

bool WithinAny(std::string_view key, const std::vector<std::string>& prefixes) {
  for (const std::string& p : prefixes) {
    if (Within(key, p)) return true;
  }
  return false;
}

std::vector<std::string> FixedKeys() {
  std::vector<std::string> keys;
  for (const FixedSetting& f : FixedSettings()) keys.emplace_back(f.key);
  return keys;
}

// The dotted paths of every value in `v` that is not a map (lists count as one value).
void Leaves(const ConfigValue& v, const std::string& path, std::vector<std::string>* out) {
  // A list ends the descent like a scalar does: {web: {port: 1, allowedHosts: [a, b]}} gives
  // "web.port" and "web.allowedHosts". A map without entries adds nothing to `out`.
  if (v.kind != ConfigValue::Kind::kMap) {
    out->push_back(path);
    return;
  }
  // The root is called with an empty path, and joining it with a dot would give ".web" instead of
  // "web".
  for (const auto& [k, e] : v.map) Leaves(e, path.empty() ? k : path + "." + k, out);
}

TEST(Settings, TheShippedFileHoldsOnlyKeysThatAreReadAndNotFixed) {
  const std::string text = ReadFile(SourceDir() + "/resources/configs/application.yaml");
  ASSERT_FALSE(text.empty());
  std::vector<std::string> leaves;
  Leaves(ConfigValue::FromYaml(YAML::Load(text)), "", &leaves);
  ASSERT_FALSE(leaves.empty());
  const std::vector<std::string> read = SettingsKeys();
  const std::vector<std::string> fixed = FixedKeys();
  for (const std::string& key : leaves) {
    // The leaf is looked up inside the read keys, not the other way round, because some keys are
    // read as a whole value: a leaf such as scheduler.strategy.balance is covered by
    // scheduler.strategy.
    EXPECT_TRUE(WithinAny(key, read)) << key << " is in application.yaml but nothing reads it";
    EXPECT_FALSE(WithinAny(key, fixed))
        << key << " is in application.yaml but the built-in layer fixes it";
  }
  // And the file still loads into valid settings.
  auto store = ConfigStore::LoadFiles(SourceDir() + "/resources/configs", "");
  ASSERT_TRUE(store.ok()) << store.status();
  // The built-in layer is not applied here, so the file's values have to convert and validate on
  // their own.
  EXPECT_TRUE(LoadSettings(**store).ok());
}

// The store starts empty, so each value read back can only come from the built-in layer. This ties
// the table of fixed keys to what that layer really sets.
TEST(Settings, TheFixedTableIsTheBuiltInLayer) {
  ConfigStore store;
  ApplyBuiltins(&store);
  ApplyNativeBuiltins(&store, "8123");
  const std::vector<std::string> read = SettingsKeys();
  std::set<std::string> seen;
  for (const FixedSetting& f : FixedSettings()) {
    // Keys are folded first because two spellings that differ only in letter case name the same
    // setting.
    EXPECT_TRUE(seen.insert(Lower(f.key)).second) << f.key << " is listed twice";
    EXPECT_TRUE(WithinAny(f.key, read)) << f.key << " is fixed but nothing reads it";
    const std::string want = FixedValueText(f, "8123");
    if (f.kind == FixedSetting::Kind::kSection) {
      std::map<std::string, std::string> section;
      for (const auto& kv : YAML::Load(want)) {
        // The store gives a section's keys in lower case, so the expected map is folded as well:
        // "offPeak" becomes "offpeak". The values keep their case.
        section[Lower(kv.first.Scalar())] = kv.second.Scalar();
      }
      EXPECT_EQ(store.GetStringMapString(f.key), section) << f.key;
    } else {
      EXPECT_EQ(store.GetString(f.key), want) << f.key;
    }
  }
  // Relies on the last entry of the table being an application origin; a key of another kind added
  // at the end makes this line fail.
  EXPECT_EQ(FixedValueText(FixedSettings().back(), "8123"), "http://127.0.0.1:8123");
}

TEST(Settings, AFixedKeyAFileSetsIsNamedWithItsValue) {
  // Mixes fixed keys with free neighbours: log.level, scheduler.strategy and
  // fileserver.upload.getHost are fixed, while scheduler.wakeups, the segment concurrency and
  // fileserver.getHost are not and must give no warning.
  auto store = StoreOf(R"(
log: {level: debug}
scheduler:
  strategy: {custom: fourth}
  wakeups: false
segment: {apiServer: {default: {concurrency: 4}}}
fileserver: {upload: {getHost: http://elsewhere:1}, getHost: http://127.0.0.1:1}
)");
  // ElementsAre checks the order too. Setting one entry inside a fixed section, here `custom`, is
  // enough for a warning about the whole section.
  EXPECT_THAT(FixedKeysSetByFiles(*store, "8123"),
              ElementsAre("log.level is fixed at info; the file's value is not used",
                          "scheduler.strategy is fixed at {balance: 正常执行, immediate: 插队执行, "
                          "offPeak: 空闲执行}; the file's value is not used",
                          "fileserver.upload.getHost is fixed at http://127.0.0.1:8123; the "
                          "file's value is not used"));
  // The built-in layer still wins where the warnings say so.
  ApplyBuiltins(store.get());
  ApplyNativeBuiltins(store.get(), "8123");
  const Settings s = LoadSettings(*store).value();
  EXPECT_EQ(s.log.level, "info");
  EXPECT_EQ(s.fileserver.upload.get_host, "http://127.0.0.1:8123");
  // Free keys beside fixed ones keep the file's value after the built-in layer is applied.
  EXPECT_EQ(s.segment.default_server.concurrency, 4);
  EXPECT_FALSE(s.scheduler.wakeups);
  EXPECT_THAT(FixedKeysSetByFiles(*StoreOf("{}"), "8123"), IsEmpty());
}

// No built-in layer is applied either, so a fixed key such as mongodb.timeout reads as its field's
// default, 0, and not as the value the programs run with.
TEST(Settings, AnEmptyStoreGivesTheDefaults) {
  const Settings s = LoadSettings(ConfigStore()).value();
  EXPECT_EQ(s.web.host, "127.0.0.1");
  EXPECT_EQ(s.web.port, 8080);
  EXPECT_EQ(s.web.metrics_port, 3000);
  EXPECT_EQ(s.web.transport.max_body_bytes, size_t{32} << 20);
  EXPECT_EQ(s.web.transport.read_timeout, std::chrono::seconds(60));
  EXPECT_EQ(s.web.transport.stall_timeout, std::chrono::seconds(5));
  EXPECT_EQ(s.web.transport.workers, 32);
  // Unset must stay distinct from an empty list, because the two mean different sets of hosts.
  EXPECT_FALSE(s.web.transport.allowed_hosts.has_value());
  EXPECT_EQ(s.web.auth.uid, "64674672e2557c553803d519");
  EXPECT_EQ(s.web.auth.phone_number, "13800138000");
  EXPECT_EQ(s.image.max_pixels, 50'000'000);
  EXPECT_EQ(s.services.gpu_info_url, "http://127.0.0.1:60030/api/gpuInfo");
  EXPECT_TRUE(s.scheduler.wakeups);
  EXPECT_TRUE(s.scheduler.watch_writes);
  EXPECT_EQ(s.segment.fine.version, 1);
  EXPECT_EQ(s.segment.fine.concurrency, 1);
  EXPECT_EQ(s.mongodb.timeout, std::chrono::seconds(0));
  EXPECT_TRUE(s.playground.entries.empty());
}

TEST(Settings, ValuesAreReadAsTheirKeysSay) {
  struct Case {
    std::string name;
    std::string yaml;
    std::function<void(const Settings&)> check;
  } cases[] = {
      {"non-positive limits keep their defaults",
       "web: {workers: 0, readTimeout: -3, maxBodyBytes: 0, stallTimeout: 2}",
       [](const Settings& s) {
         // Each limit falls back by itself: the three values of 0 or less give the defaults, while
         // stallTimeout in the same map is kept as 2 seconds.
         EXPECT_EQ(s.web.transport.workers, 32);
         EXPECT_EQ(s.web.transport.read_timeout, std::chrono::seconds(60));
         EXPECT_EQ(s.web.transport.max_body_bytes, size_t{32} << 20);
         EXPECT_EQ(s.web.transport.stall_timeout, std::chrono::seconds(2));
       }},
      {"one host without brackets is a list of one; [] is every host",
       "web: {allowedHosts: studio.example, allowedOrigins: []}",
       [](const Settings& s) {
         // Comparing the optional with a vector also proves that it is set, since an empty
         // optional equals no vector.
         EXPECT_EQ(s.web.transport.allowed_hosts, std::vector<std::string>{"studio.example"});
         EXPECT_THAT(s.web.transport.allowed_origins, IsEmpty());
       }},
      {"an empty host list is kept", "web: {allowedHosts: []}",
       [](const Settings& s) {
         ASSERT_TRUE(s.web.transport.allowed_hosts.has_value());
         EXPECT_THAT(*s.web.transport.allowed_hosts, IsEmpty());
       }},
      {"a set but empty identity stays empty", "web: {auth: {uid: ''}}",
       [](const Settings& s) { EXPECT_EQ(s.web.auth.uid, ""); }},
      {"segment versions and concurrency below 1 count as 1",
       "segment: {apiServer: {default: {version: 0, concurrency: -2}, body: {version: 4, "
       "concurrency: 3, endpoint: 'http://y:2'}}}",
       [](const Settings& s) {
         EXPECT_EQ(s.segment.default_server.version, 1);
         EXPECT_EQ(s.segment.default_server.concurrency, 1);
         EXPECT_EQ(s.segment.body.version, 4);
         EXPECT_EQ(s.segment.body.concurrency, 3);
         EXPECT_EQ(s.segment.body.endpoint, "http://y:2");
       }},
      {"keys ignore letter case; fractions are truncated",
       "WEB: {PORT: 9090.7}\nimageWatermark: True\nmongodb: {connectTimeout: 2}",
       [](const Settings& s) {
         // Covers two rules at once: WEB.PORT is found as web.port, and 9090.7 is cut to 9090, not
         // rounded to 9091.
         EXPECT_EQ(s.web.port, 9090);
         EXPECT_TRUE(s.image.watermark);
         EXPECT_EQ(s.mongodb.connect_timeout, std::chrono::seconds(2));
       }},
      {"playground values are kept whole for the catalogue",
       "playground: {vaes: [{id: a, value: b}], defaultVae: X}\n"
       "scheduler: {strategy: {Balance: B}}",
       [](const Settings& s) {
         // The lookup folds the key it is given, so "playground.VAES" finds the entry written as
         // `vaes`.
         ASSERT_TRUE(s.playground.Find("playground.VAES").has_value());
         EXPECT_EQ(s.playground.Find("playground.vaes")->list.size(), 1u);
         EXPECT_EQ(s.playground.Find("playground.defaultVae")->scalar, "X");
         // Keys nested in a value kept whole are folded too: `Balance` in the file is found as
         // "balance".
         EXPECT_EQ(s.playground.Find("scheduler.strategy")->map.count("balance"), 1u);
         EXPECT_FALSE(s.playground.Find("playground.loras").has_value());
       }},
  };
  for (const Case& c : cases) {
    // The temporary store is gone after this statement; the checks can still run because Settings
    // holds plain values of its own.
    absl::StatusOr<Settings> s = LoadSettings(*StoreOf(c.yaml));
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.status();
    c.check(*s);
  }
}

// Covers both stages of refusal. "abc" and 3000000000, which is above the 32-bit maximum of
// 2147483647, fail to convert, and the message quotes their text. 70000 converts but is out of
// range for a port, so its message shows the bare number. For [[a]] the message names the inner
// list, the element that is not a text.
TEST(Settings, AValueNoProgramCouldUseIsRefusedByItsKey) {
  struct Case {
    std::string yaml;
    std::string message;
  } cases[] = {
      {"web: {port: abc}", "configuration key web.port: \"abc\" is not an integer"},
      {"web: {port: 70000}", "configuration key web.port: 70000 is not a port (0 to 65535)"},
      {"web: {port: -1}", "configuration key web.port: -1 is not a port (0 to 65535)"},
      {"web: {metricsPort: 65536}",
       "configuration key web.metricsPort: 65536 is not a port (0 to 65535)"},
      {"web: {workers: 3000000000}",
       "configuration key web.workers: \"3000000000\" is not a 32-bit integer"},
      {"scheduler: {wakeups: yes}",
       "configuration key scheduler.wakeups: \"yes\" is not a boolean"},
      {"site: {domain: {a: 1}}", "configuration key site.domain: a map is not a text"},
      {"web: {allowedHosts: {a: 1}}",
       "configuration key web.allowedHosts: a map is not a list of texts"},
      {"web: {allowedOrigins: [[a]]}",
       "configuration key web.allowedOrigins: a list is not a list of texts"},
      {"sd: {broker: {token: [a]}}", "configuration key sd.broker.token: a list is not a text"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<Settings> s = LoadSettings(*StoreOf(c.yaml));
    ASSERT_FALSE(s.ok()) << c.yaml;
    EXPECT_EQ(s.status().code(), absl::StatusCode::kInvalidArgument) << c.yaml;
    // Compares the whole message, so a change of wording in the loader has to be made in this
    // table as well.
    EXPECT_EQ(s.status().message(), c.message) << c.yaml;
  }
  // Metrics ports of 0 or less mean "no endpoint".
  EXPECT_TRUE(LoadSettings(*StoreOf("web: {metricsPort: -1, port: 0}")).ok());
}

TEST(SettingsDeathTest, StartUpStopsOnARefusedValueNamingItsKey) {
  // The process id keeps test processes running at the same time on one machine out of each
  // other's directory.
  const std::string dir = ::testing::TempDir() + "/kavrel-settings-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before InitSettings reads it.
  std::ofstream(dir + "/application.yaml") << "web: {port: eighty}\n";
  ::setenv("APP_CONFIG_DIR", dir.c_str(), 1);
  ::unsetenv("CONFIG_FILE");
  // The statement runs in a child process that sees the environment set above, so the exit ends
  // only the child and this process goes on to clean up.
  EXPECT_EXIT(InitSettings(), testing::ExitedWithCode(1),
              "configuration key web.port: \"eighty\" is not an integer");
  ::unsetenv("APP_CONFIG_DIR");
  std::filesystem::remove_all(dir);
}

// The keys in backquotes in the first cell of the table rows between two markers of the README,
// each with its whole row.
std::map<std::string, std::string> ReadmeRows(const std::string& readme,
                                              const std::string& section) {
  const std::string begin = "<!-- settings:" + section + ":begin -->";
  const std::string end = "<!-- settings:" + section + ":end -->";
  const size_t from = readme.find(begin);
  const size_t to = readme.find(end);
  EXPECT_NE(from, std::string::npos) << begin;
  EXPECT_NE(to, std::string::npos) << end;
  std::map<std::string, std::string> rows;
  // The expectations above only record a failure, so return here: substr would throw if the begin
  // marker was not found.
  if (from == std::string::npos || to == std::string::npos) return rows;
  for (absl::string_view line : absl::StrSplit(readme.substr(from, to - from), '\n')) {
    // Skips the table's heading and separator rows as well as any prose between the markers.
    if (!absl::StartsWith(line, "| `")) continue;
    // Takes the text between the first two bars: in "| `a.b` | x |" the second bar is at index 8,
    // so 7 characters are taken from index 1.
    const absl::string_view cell = line.substr(1, line.find('|', 1) - 1);
    std::vector<std::string> parts = absl::StrSplit(cell, '`');
    // Splitting at backquotes puts the quoted parts at odd indexes: " `a.b`, `c.d` " gives " ",
    // "a.b", ", ", "c.d", " ". A row that names several keys is stored once under each.
    for (size_t i = 1; i < parts.size(); i += 2) {
      EXPECT_TRUE(rows.emplace(parts[i], std::string(line)).second) << parts[i] << " listed twice";
    }
  }
  return rows;
}

std::set<std::string> Keys(const std::map<std::string, std::string>& rows) {
  std::set<std::string> keys;
  for (const auto& [key, row] : rows) keys.insert(key);
  return keys;
}

TEST(Settings, TheReadmeListsEverySettingOnceAsOperatorsOrFixed) {
  const std::string readme = ReadFile(SourceDir() + "/README.md");
  ASSERT_FALSE(readme.empty());
  std::set<std::string> fixed;
  for (const FixedSetting& f : FixedSettings()) fixed.emplace(f.key);
  std::set<std::string> operators;
  for (const std::string& key : SettingsKeys()) {
    // Matches the exact spelling, unlike Within, so the table of fixed keys and SettingsKeys must
    // write a key with the same letter case.
    if (!fixed.contains(key)) operators.insert(key);
  }
  // Comparing whole sets catches a setting the README lacks as well as a row whose setting no
  // longer exists.
  EXPECT_EQ(Keys(ReadmeRows(readme, "operator")), operators);
  const std::map<std::string, std::string> rows = ReadmeRows(readme, "fixed");
  EXPECT_EQ(Keys(rows), fixed);
  // Each fixed row shows the value the built-in layer sets.
  for (const FixedSetting& f : FixedSettings()) {
    auto row = rows.find(std::string(f.key));
    // A missing row has already failed the comparison of the key sets above.
    if (row == rows.end()) continue;
    std::vector<std::string> shown;
    switch (f.kind) {
      case FixedSetting::Kind::kText: shown = {std::string(f.value)}; break;
      // The origin depends on the port, so the README row has to name the variable instead of
      // showing one address.
      case FixedSetting::Kind::kOrigin: shown = {"APP_PORT_NUM"}; break;
      case FixedSetting::Kind::kSection:
        // Only the values of a section have to appear in its row; its keys are not checked.
        for (const auto& kv : YAML::Load(std::string(f.value))) shown.push_back(kv.second.Scalar());
        break;
    }
    for (const std::string& value : shown) {
      EXPECT_TRUE(absl::StrContains(row->second, value)) << f.key << " should show " << value;
    }
  }
}

}  // namespace
}  // namespace kavrel::configs
