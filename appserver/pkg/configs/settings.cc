/*
 * Turns the key-value store into one typed Settings object and supplies the fixed values that
 * override the configuration files. A Reader fetches and converts each key, keeping the first
 * failure; LoadSettings then checks the ports before handing the result out. The same pass over an
 * empty store yields the list of known keys. Fixed values sit in one table applied in two rounds,
 * the second of which needs the application port. InitSettings runs the whole sequence at start-up
 * and keeps the result for Loaded.
 */
#include "appserver/pkg/configs/settings.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "appserver/pkg/configs/env.h"
#include "yaml-cpp/yaml.h"

namespace kavrel::configs {
namespace {

using Kind = ConfigValue::Kind;

// absl::string_view is not std::string_view in the Abseil this builds with.
absl::string_view Absl(std::string_view s) { return absl::string_view(s.data(), s.size()); }

// Folds ASCII letters only; other bytes pass through unchanged.
std::string Lower(std::string_view key) { return absl::AsciiStrToLower(Absl(key)); }

// Words a refused value for an error message: a scalar is quoted, while a list or map is only
// named, so its contents are not printed.
std::string Describe(const ConfigValue& v) {
  switch (v.kind) {
    case Kind::kScalar: return absl::StrCat("\"", v.scalar, "\"");
    case Kind::kList: return "a list";
    case Kind::kMap: return "a map";
    case Kind::kNull: break;
  }
  return "nothing";
}

// Reads keys from a store, each at most once, and remembers the first value that does not
// convert. An absent key (or null) gives the fallback.
class Reader {
 public:
  // A null keys pointer means that the keys read are not recorded. The store is held by reference
  // and must outlive the reader.
  Reader(const ConfigStore& store, std::vector<std::string>* keys) : store_(store), keys_(keys) {}

  // Every read goes through here, so the recorded list is complete and in reading order, and a key
  // is noted even when the store lacks it.
  std::optional<ConfigValue> Value(std::string_view key) {
    if (keys_ != nullptr) keys_->emplace_back(key);
    return store_.Get(key);
  }

  // A scalar is taken as written, so a port given as 8080 reads as "8080". A list or map is
  // refused and the fallback returned.
  std::string Text(std::string_view key, std::string_view fallback = "") {
    std::optional<ConfigValue> v = Value(key);
    if (v && v->kind == Kind::kScalar) return v->scalar;
    if (v) Refuse(key, *v, "a text");
    return std::string(fallback);
  }

  bool Bool(std::string_view key, bool fallback = false) {
    return Converted(key, fallback, &ConfigValue::AsBool, "a boolean");
  }

  int64_t Int64(std::string_view key, int64_t fallback = 0) {
    return Converted(key, fallback, &ConfigValue::AsInt64, "an integer");
  }

  // Reads 64 bits first so that a large number is refused and not cut short: 3000000000 exceeds
  // 2147483647 and gives the message "3000000000" is not a 32-bit integer.
  int Int(std::string_view key, int fallback = 0) {
    const int64_t v = Int64(key, fallback);
    if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max()) {
      return static_cast<int>(v);
    }
    // Wraps the number as a scalar again, because Refuse describes a ConfigValue.
    Refuse(key, ConfigValue{Kind::kScalar, std::to_string(v), {}, {}, false}, "a 32-bit integer");
    return fallback;
  }

  // An absent key gives zero seconds, which PositiveOr can then replace with a default.
  std::chrono::seconds Seconds(std::string_view key) { return std::chrono::seconds(Int(key)); }

  // A list of texts; one text without brackets is a list of one.
  std::optional<std::vector<std::string>> TextList(std::string_view key) {
    std::optional<ConfigValue> v = Value(key);
    if (!v) return std::nullopt;
    std::vector<std::string> list;
    if (v->kind == Kind::kScalar) {
      // An empty text gives an empty list, which is different from the nullopt of an absent key.
      if (!v->scalar.empty()) list.push_back(v->scalar);
      return list;
    }
    // A map fails at once, and a single nested list or map among the elements refuses the whole
    // list, so no partial list is returned.
    bool texts = v->kind == Kind::kList;
    for (const ConfigValue& e : v->list) texts = texts && e.kind == Kind::kScalar;
    if (!texts) {
      Refuse(key, *v, "a list of texts");
      return std::nullopt;
    }
    for (const ConfigValue& e : v->list) list.push_back(e.scalar);
    return list;
  }

  const absl::Status& status() const { return status_; }

 private:
  // Three outcomes: a value that converts is returned, one that does not is refused and replaced
  // by the fallback, and an absent one gives the fallback without an error. The conversion is
  // passed as a pointer to a ConfigValue member function.
  template <class T>
  T Converted(std::string_view key, T fallback, std::optional<T> (ConfigValue::*convert)() const,
              std::string_view type) {
    std::optional<ConfigValue> v = Value(key);
    std::optional<T> converted = v ? ((*v).*convert)() : std::nullopt;
    if (converted) return *converted;
    if (v) Refuse(key, *v, type);
    return fallback;
  }

  void Refuse(std::string_view key, const ConfigValue& v, std::string_view type) {
    // Keeps the first failure only, while reading goes on with fallbacks. The text "abc" under
    // web.port gives: configuration key web.port: "abc" is not an integer.
    if (!status_.ok()) return;
    status_ = absl::InvalidArgumentError(
        absl::StrCat("configuration key ", Absl(key), ": ", Describe(v), " is not ", Absl(type)));
  }

  const ConfigStore& store_;
  std::vector<std::string>* keys_;
  absl::Status status_;
};

// Zero and negative values both count as not configured. An absent number reads as 0 and so takes
// the fallback, which also means a key read this way cannot be set to 0.
template <class T>
T PositiveOr(T value, T fallback) {
  return value > T{} ? value : fallback;
}

// The kind is the middle part of the key: "upload" reads fileserver.upload.putHost,
// fileserver.upload.getHost and fileserver.upload.prefix.
FileStoreKindSettings ReadKind(Reader& r, std::string_view kind) {
  const std::string base = absl::StrCat("fileserver.", Absl(kind), ".");
  return {.put_host = r.Text(base + "putHost"),
          .get_host = r.Text(base + "getHost"),
          .prefix = r.Text(base + "prefix")};
}

// Version and concurrency are at least 1: an absent, zero or negative number becomes 1.
SegmentServerSettings ReadSegmentServer(Reader& r, std::string_view name) {
  const std::string base = absl::StrCat("segment.apiServer.", Absl(name), ".");
  return {.endpoint = r.Text(base + "endpoint"),
          .version = PositiveOr<int64_t>(r.Int64(base + "version"), 1),
          .concurrency = PositiveOr<int64_t>(r.Int64(base + "concurrency"), 1)};
}

// Reads each key unconditionally, because SettingsKeys runs this same function on an empty store.
// A read placed behind a condition on another value could be missing from that list.
Settings Read(Reader& r) {
  Settings s;
  s.log = {.level = r.Text("log.level"), .report_caller = r.Bool("log.reportCaller")};

  WebSettings& web = s.web;
  web.host = r.Text("web.host", WebSettings::kDefaultHost);
  // The ports skip PositiveOr, so a configured 0 is kept, and the range is checked later by
  // Validate.
  web.port = r.Int("web.port", WebSettings::kDefaultPort);
  web.metrics_host = r.Text("web.metricsHost", WebSettings::kDefaultMetricsHost);
  web.metrics_port = r.Int("web.metricsPort", WebSettings::kDefaultMetricsPort);
  WebTransportSettings& t = web.transport;
  using T = WebTransportSettings;
  // The sign is dealt with before the cast; a negative number cast directly to size_t would become
  // an enormous limit.
  t.max_body_bytes = static_cast<size_t>(
      PositiveOr<int64_t>(r.Int64("web.maxBodyBytes"), T::kDefaultMaxBodyBytes));
  t.read_timeout = PositiveOr(r.Seconds("web.readTimeout"), T::kDefaultReadTimeout);
  t.write_timeout = PositiveOr(r.Seconds("web.writeTimeout"), T::kDefaultWriteTimeout);
  t.io_threads = PositiveOr(r.Int("web.ioThreads"), T::kDefaultIoThreads);
  t.workers = PositiveOr(r.Int("web.workers"), T::kDefaultWorkers);
  t.long_workers = PositiveOr(r.Int("web.longWorkers"), T::kDefaultLongWorkers);
  t.wait_workers = PositiveOr(r.Int("web.waitWorkers"), T::kDefaultWaitWorkers);
  t.max_connections = PositiveOr(r.Int("web.maxConnections"), T::kDefaultMaxConnections);
  t.stall_timeout = PositiveOr(r.Seconds("web.stallTimeout"), T::kDefaultStallTimeout);
  // Stays optional, so an absent key can be told from an empty list. The origins on the next line
  // drop that difference: absent and empty are the same there.
  t.allowed_hosts = r.TextList("web.allowedHosts");
  t.allowed_origins = r.TextList("web.allowedOrigins").value_or(std::vector<std::string>{});
  web.auth.uid = r.Text("web.auth.uid", WebAuthSettings::kDefaultUid);
  web.auth.phone_number = r.Text("web.auth.phoneNumber", WebAuthSettings::kDefaultPhoneNumber);

  // These timeouts have no default here: without a value in the store they are zero seconds.
  s.mongodb = {.url = r.Text("mongodb.url"),
               .db_name = r.Text("mongodb.dbName"),
               .connect_timeout = r.Seconds("mongodb.connectTimeout"),
               .timeout = r.Seconds("mongodb.timeout"),
               .query_shape_log = r.Text("mongodb.queryShapeLog")};
  s.site = {.domain = r.Text("site.domain"),
            .env = r.Text("site.env"),
            .region = r.Text("site.region"),
            .cookie_token_key = r.Text("site.cookieTokenKey")};
  s.cdn = {.domain = r.Text("cdn.domain"),
           .suffix_preview = r.Text("cdn.suffixPreview"),
           .suffix150 = r.Text("cdn.suffix150"),
           .suffix1024 = r.Text("cdn.suffix1024"),
           .suffix1280 = r.Text("cdn.suffix1280")};
  s.fileserver = {.get_host = r.Text("fileserver.getHost"),
                  .inference_params = ReadKind(r, "inferenceParams"),
                  .segment_data = ReadKind(r, "segmentData"),
                  .upload = ReadKind(r, "upload"),
                  .text2img = ReadKind(r, "text2img"),
                  .img2img = ReadKind(r, "img2img")};
  // The status images come from their own top-level taskStatusImage section, not from below task.
  s.task = {.id_step_len = r.Int("task.idStepLen"),
            .status_image_pending = r.Text("taskStatusImage.pending"),
            .status_image_running = r.Text("taskStatusImage.running"),
            .status_image_failed = r.Text("taskStatusImage.failed"),
            .status_image_nsfw = r.Text("taskStatusImage.nsfw")};
  s.image = {.crop_to_8 = r.Bool("image.cropTo8"),
             .max_pixels = PositiveOr(r.Int64("image.maxPixels"), ImageSettings::kDefaultMaxPixels),
             .watermark = r.Bool("imageWatermark")};
  s.sd = {.broker_endpoint = r.Text("sd.broker.endpoint"),
          .broker_token = r.Text("sd.broker.token"),
          .broker_plaintext_token = r.Bool("sd.broker.plaintextToken"),
          .webui_endpoint = r.Text("sd.webui.endpoint"),
          .seed = r.Bool("sd.seed"),
          .hires = r.Bool("sd.hires")};
  s.segment = {.default_server = ReadSegmentServer(r, "default"),
               .fine = ReadSegmentServer(r, "fine"),
               .body = ReadSegmentServer(r, "body"),
               .data_to_cos = r.Bool("segmentDataToCos")};
  s.services = {.upscale_api_server = r.Text("upscale.apiServer"),
                .psd_server = r.Text("psd.server"),
                .gpu_service_endpoint = r.Text("gpuservice.endpoint"),
                .gpu_info_url =
                    r.Text("gpuservice.gpuInfoUrl", ServiceSettings::kDefaultGpuInfoUrl),
                .text_description_api_server = r.Text("textDescription.apiServer"),
                .prompt_suggesting_api = r.Text("prompt.suggesting.api")};
  s.plan = {.every_user_paying = r.Bool("txt2ImgAndImg2ImgAvailable")};
  // Both switches are on unless the configuration turns them off, unlike the other booleans here,
  // which default to false.
  s.scheduler.wakeups = r.Bool("scheduler.wakeups", true);
  s.scheduler.watch_writes = r.Bool("scheduler.watchWrites", true);
  s.scheduler.off_peak = {.pre_process_count = r.Int64("scheduler.offPeak.line.preProcessCount"),
                          .inference_count = r.Int64("scheduler.offPeak.line.inferenceCount"),
                          .running_count = r.Int64("scheduler.offPeak.line.runningCount"),
                          .pending_req_num = r.Int64("scheduler.offPeak.line.pendingReqNum")};
  // Playground values keep their original shape, be it text, list or map. Absent keys get no
  // entry, so Find can report them as missing.
  for (std::string_view key : kPlaygroundKeys) {
    std::optional<ConfigValue> v = r.Value(key);
    if (v) s.playground.entries[Lower(key)] = *std::move(v);
  }
  // This is the top-level defaultCheckpoint, a different key from playground.defaultCheckpoint,
  // which has a fixed value below.
  s.playground.detail_default_checkpoint = r.Text("defaultCheckpoint");
  return s;
}

absl::Status RefusePort(std::string_view key, int port) {
  return absl::InvalidArgumentError(
      absl::StrCat("configuration key ", Absl(key), ": ", port, " is not a port (0 to 65535)"));
}

}  // namespace

absl::Status WebSettings::Validate() const {
  // Port 0 is accepted. The web port is checked first, so it is the one reported when both ports
  // are out of range.
  if (port < 0 || port > 65535) return RefusePort("web.port", port);
  if (metrics_port > 65535) return RefusePort("web.metricsPort", metrics_port);
  return absl::OkStatus();
}

absl::Status Settings::Validate() const { return web.Validate(); }

// Folds the key the same way as when the entries were stored, so the caller's spelling does not
// matter. The result is a copy, or nullopt when the key was not configured.
std::optional<ConfigValue> PlaygroundSettings::Find(std::string_view key) const {
  auto it = entries.find(Lower(key));
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

absl::StatusOr<Settings> LoadSettings(const ConfigStore& store) {
  Reader reader(store, nullptr);
  Settings settings = Read(reader);
  // Must be looked at before the ranges: a refused value has already been replaced by its
  // fallback, so Validate could pass on settings that do not match the file.
  if (!reader.status().ok()) return reader.status();
  if (absl::Status valid = settings.Validate(); !valid.ok()) return valid;
  return settings;
}

std::vector<std::string> SettingsKeys() {
  std::vector<std::string> keys;
  // With nothing in the store each read takes its fallback and none can be refused, so the status
  // carries no information here.
  ConfigStore empty;
  Reader reader(empty, &keys);
  (void)Read(reader);
  return keys;
}

// ---- Fixed keys --------------------------------------------------------------------------------

namespace {

using FixedKind = FixedSetting::Kind;

// Set right after the files are read.
constexpr FixedSetting First(std::string_view key, std::string_view value,
                             FixedKind kind = FixedKind::kText) {
  return {key, value, kind, false};
}
// Set by ApplyNativeBuiltins: the local file store, GPU service and origin.
constexpr FixedSetting Native(std::string_view key, std::string_view value) {
  return {key, value, FixedKind::kText, true};
}
// The value is left empty because the origin depends on the port, which is known only when the
// table is applied.
constexpr FixedSetting NativeOriginAt(std::string_view key) {
  return {key, "", FixedKind::kOrigin, true};
}

// The one list of fixed keys, used both to apply them and to report files that try to set them.
// Keys and values are views of string literals, so they stay valid for the life of the process.
// Numbers and booleans are written as text and converted when read.
constexpr std::array kFixed = {
    First("log.level", "info"),
    First("log.reportCaller", "false"),
    First("mongodb.dbName", "ai_native"),
    First("mongodb.timeout", "5"),
    First("mongodb.connectTimeout", "5"),
    First("segment.apiServer.default.endpoint", "http://127.0.0.1:30001"),
    First("segment.apiServer.default.version", "1"),
    First("segment.apiServer.fine.endpoint", "http://127.0.0.1:30001"),
    First("segment.apiServer.fine.version", "1"),
    First("segment.apiServer.body.endpoint", "http://127.0.0.1:30002"),
    First("segment.apiServer.body.version", "1"),
    First("psd.server", "http://127.0.0.1:30001/download"),
    First("upscale.apiServer", "http://127.0.0.1:30001/api/imgto4k"),
    First("sd.broker.endpoint", "127.0.0.1:60041"),
    First("sd.webui.endpoint", "http://127.0.0.1:60040"),
    First("playground.defaultCheckpoint", "请选择模型"),
    First("playground.defaultVae", "Automatic"),
    First("sd.seed", "true"),
    First("sd.hires", "true"),
    First("scheduler.offPeak.line.inferenceCount", "0"),
    First("scheduler.offPeak.line.preProcessCount", "0"),
    First("scheduler.offPeak.line.runningCount", "3"),
    First("scheduler.offPeak.line.pendingReqNum", "0"),
    First("scheduler.strategy", "{balance: 正常执行, immediate: 插队执行, offPeak: 空闲执行}",
          FixedKind::kSection),
    Native("fileserver.inferenceParams.putHost", "http://127.0.0.1:60020/output/inference_params/"),
    NativeOriginAt("fileserver.inferenceParams.getHost"),
    Native("fileserver.inferenceParams.prefix", "nativestorage/output/inference_params/"),
    Native("fileserver.segmentData.putHost", "http://127.0.0.1:60020"),
    NativeOriginAt("fileserver.segmentData.getHost"),
    Native("fileserver.segmentData.prefix", "nativestorage/"),
    Native("fileserver.upload.putHost", "http://127.0.0.1:60020/upload/"),
    NativeOriginAt("fileserver.upload.getHost"),
    Native("fileserver.upload.prefix", "nativefile/upload/"),
    Native("fileserver.text2img.putHost", "http://127.0.0.1:60020/output/txt2img/"),
    NativeOriginAt("fileserver.text2img.getHost"),
    Native("fileserver.text2img.prefix", "nativefile/output/txt2img/"),
    Native("fileserver.img2img.putHost", "http://127.0.0.1:60020/output/img2img/"),
    NativeOriginAt("fileserver.img2img.getHost"),
    Native("fileserver.img2img.prefix", "nativefile/output/img2img/"),
    Native("gpuservice.endpoint", "http://127.0.0.1:60030"),
    NativeOriginAt("cdn.domain"),
};

// Applies one of the two rounds. The port matters only in the native round, since all origin
// entries are native.
void Apply(ConfigStore* store, bool native, std::string_view port) {
  for (const FixedSetting& f : kFixed) {
    if (f.native != native) continue;
    switch (f.kind) {
      case FixedKind::kText: store->SetBuiltin(f.key, f.value); break;
      case FixedKind::kOrigin: store->SetBuiltin(f.key, NativeOrigin(port)); break;
      // The section text is parsed as YAML and set as one map, so it stands for the entire section
      // and names added by a file do not show through.
      case FixedKind::kSection: store->SetBuiltin(f.key, YAML::Load(std::string(f.value))); break;
    }
  }
}

}  // namespace

std::span<const FixedSetting> FixedSettings() { return kFixed; }

// For a section this is the unparsed YAML text from the table, braces included.
std::string FixedValueText(const FixedSetting& fixed, std::string_view port) {
  return fixed.kind == FixedKind::kOrigin ? NativeOrigin(port) : std::string(fixed.value);
}

// Lists, in table order, the file settings that have no effect. A file with log.level: debug gives
// "log.level is fixed at info; the file's value is not used". Both rounds are covered, whether or
// not they have been applied.
std::vector<std::string> FixedKeysSetByFiles(const ConfigStore& store, std::string_view port) {
  std::vector<std::string> lines;
  for (const FixedSetting& f : kFixed) {
    if (!store.SetByFiles(f.key)) continue;
    lines.push_back(absl::StrCat(Absl(f.key), " is fixed at ", FixedValueText(f, port),
                                 "; the file's value is not used"));
  }
  return lines;
}

// The empty port is never used, because this round holds no origin entries.
void ApplyBuiltins(ConfigStore* store) { Apply(store, false, ""); }

void ApplyNativeBuiltins(ConfigStore* store, std::string_view port) { Apply(store, true, port); }

// ---- The process's settings --------------------------------------------------------------------

namespace {
Settings*& LoadedSlot() {
  // Starts as default settings, so Loaded can be called before InitSettings. The object is never
  // freed and therefore outlives other statics.
  static Settings* slot = new Settings();
  return slot;
}
}  // namespace

// The order matters: the files come first, then the native values that override them, and only
// then the typed copy. Settings loaded before the native step would miss the local file store
// hosts and the cdn.domain origin.
const Settings& InitSettings() {
  InitConfigStore();
  InitNativeConfig();
  absl::StatusOr<Settings> settings = LoadSettings(Store());
  if (!settings.ok()) {
    std::fprintf(stderr, "%s\n", std::string(settings.status().message()).c_str());
    std::fflush(stderr);
    // A configuration that cannot be used ends the process with code 1, after the message has been
    // flushed to standard error.
    std::exit(1);
  }
  *LoadedSlot() = *std::move(settings);
  return Loaded();
}

// The reference stays valid for the life of the process. InitSettings and SetLoadedForTest assign
// into the same object, so a reference taken earlier sees the new values.
const Settings& Loaded() { return *LoadedSlot(); }

void SetLoadedForTest(Settings settings) { *LoadedSlot() = std::move(settings); }

}  // namespace kavrel::configs
