// Settings: the typed reading of the configuration of `web` and `scheduler`, one struct per area.
//
// Start-up builds the configuration store (files, then the built-in layer), reads every setting
// once with LoadSettings, and hands each area's struct to what reads it:
//
//   const configs::Settings& settings = configs::InitSettings();   // stops on a refused value
//   log::Init(settings.log);
//   mongodb::InitKavrelDDB(settings.mongodb);
//
// Each field names its key. A key that is absent reads as the field's default: the `kDefault*`
// constant where there is one, else the empty text, false or 0. Integers take decimal text (a
// fraction is truncated), booleans "1", "t", "true", "True", "TRUE" and the matching false forms.
// A value that does not convert, or that Validate refuses, stops the program with a message that
// names its key.
//
// Fixed keys: the built-in layer sets the keys of FixedSettings() over the files, so a file's value
// there is never used (start-up warns about each one a file sets). Their fields read what the
// store holds: the built-in value in the programs, whatever a test put in its store.
//
// Functions that read a setting when they run rather than at start-up (request handlers, services
// created on first use, the file-store address helpers) read Loaded(), the settings of this
// process.
//
// Thread-safety: Settings are plain values. Loaded() may be read from any thread once start-up
// has installed them; InitSettings and SetLoadedForTest are for start-up and tests only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "appserver/pkg/configs/config_store.h"

namespace kavrel::configs {

// log.*: the process logger.
struct LogSettings {
  std::string level;           // log.level (fixed)
  bool report_caller = false;  // log.reportCaller (fixed)
};

// web.* limits of the HTTP server (the server's own record: http::TransportSettings). Unset or
// non-positive values keep the defaults.
struct WebTransportSettings {
  static constexpr size_t kDefaultMaxBodyBytes = size_t{32} << 20;
  static constexpr std::chrono::seconds kDefaultReadTimeout{60};
  static constexpr std::chrono::seconds kDefaultWriteTimeout{60};
  static constexpr int kDefaultIoThreads = 2;
  static constexpr int kDefaultWorkers = 32;
  static constexpr int kDefaultLongWorkers = 16;
  static constexpr int kDefaultWaitWorkers = 64;
  static constexpr int kDefaultMaxConnections = 1000;
  static constexpr std::chrono::seconds kDefaultStallTimeout{5};

  size_t max_body_bytes = kDefaultMaxBodyBytes;                // web.maxBodyBytes
  std::chrono::milliseconds read_timeout = kDefaultReadTimeout;    // web.readTimeout, seconds
  std::chrono::milliseconds write_timeout = kDefaultWriteTimeout;  // web.writeTimeout, seconds
  int io_threads = kDefaultIoThreads;                          // web.ioThreads
  int workers = kDefaultWorkers;                               // web.workers
  int long_workers = kDefaultLongWorkers;                      // web.longWorkers
  int wait_workers = kDefaultWaitWorkers;                      // web.waitWorkers
  int max_connections = kDefaultMaxConnections;                // web.maxConnections
  // web.stallTimeout, seconds: at the connection cap, a request whose next bytes have not come
  // for this long may be closed.
  std::chrono::milliseconds stall_timeout = kDefaultStallTimeout;
  // web.allowedHosts (a list; one name without brackets is a list of one). Unset: the loopback
  // names and the listen host. Empty: every host.
  std::optional<std::vector<std::string>> allowed_hosts;
  // web.allowedOrigins: origins ("https://studio.example") of pages served elsewhere that may
  // call the API.
  std::vector<std::string> allowed_origins;
};

// web.auth.*: the one identity every request of this edition acts as.
struct WebAuthSettings {
  static constexpr std::string_view kDefaultUid = "64674672e2557c553803d519";
  static constexpr std::string_view kDefaultPhoneNumber = "13800138000";

  std::string uid{kDefaultUid};                    // web.auth.uid
  std::string phone_number{kDefaultPhoneNumber};   // web.auth.phoneNumber
};

// web.*: where `web` listens.
struct WebSettings {
  // Every request acts as the one fixed user, so by default only this machine may ask.
  static constexpr std::string_view kDefaultHost = "127.0.0.1";
  static constexpr int kDefaultPort = 8080;
  // Metrics tell about the machine and its work: by default only this machine may read them.
  static constexpr std::string_view kDefaultMetricsHost = "127.0.0.1";
  static constexpr int kDefaultMetricsPort = 3000;

  std::string host{kDefaultHost};          // web.host
  int port = kDefaultPort;                 // web.port (0: any free port)
  std::string metrics_host{kDefaultMetricsHost};  // web.metricsHost (empty: every interface)
  int metrics_port = kDefaultMetricsPort;  // web.metricsPort (0 or less: no metrics endpoint)
  WebTransportSettings transport;
  WebAuthSettings auth;

  // Refuses a port above 65535 or a negative web.port.
  absl::Status Validate() const;
};

// mongodb.*
struct MongoSettings {
  std::string url;        // mongodb.url, with the user name and password of a deployment
  std::string db_name;    // mongodb.dbName (fixed)
  std::chrono::seconds connect_timeout{0};  // mongodb.connectTimeout, seconds (fixed)
  std::chrono::seconds timeout{0};          // mongodb.timeout, seconds (fixed)
  // mongodb.queryShapeLog: a file that records the shape of every query sent (no values).
  std::string query_shape_log;
};

// site.*
struct SiteSettings {
  std::string domain;            // site.domain
  std::string env;               // site.env ("native": no commercial descriptions in lists)
  std::string region;            // site.region (shown at start-up only)
  std::string cookie_token_key;  // site.cookieTokenKey
};

// cdn.*
struct CdnSettings {
  std::string domain;          // cdn.domain (fixed: the application origin)
  std::string suffix_preview;  // cdn.suffixPreview
  std::string suffix150;       // cdn.suffix150
  std::string suffix1024;      // cdn.suffix1024
  std::string suffix1280;      // cdn.suffix1280
};

// fileserver.<kind>.* (all fixed).
struct FileStoreKindSettings {
  std::string put_host;  // .putHost
  std::string get_host;  // .getHost
  std::string prefix;    // .prefix
};

// fileserver.*
struct FileServerSettings {
  // fileserver.getHost: the origin outside services fetch stored files from; its port is replaced
  // by APP_PORT_NUM before use.
  std::string get_host;
  FileStoreKindSettings inference_params;  // fileserver.inferenceParams.*
  FileStoreKindSettings segment_data;      // fileserver.segmentData.*
  FileStoreKindSettings upload;            // fileserver.upload.*
  FileStoreKindSettings text2img;          // fileserver.text2img.*
  FileStoreKindSettings img2img;           // fileserver.img2img.*
};

// task.* and taskStatusImage.*
struct TaskSettings {
  int id_step_len = 0;                // task.idStepLen (0 or less: step 1)
  std::string status_image_pending;   // taskStatusImage.pending
  std::string status_image_running;   // taskStatusImage.running
  std::string status_image_failed;    // taskStatusImage.failed
  std::string status_image_nsfw;      // taskStatusImage.nsfw
};

// image.* and imageWatermark
struct ImageSettings {
  static constexpr int64_t kDefaultMaxPixels = 50'000'000;

  bool crop_to_8 = false;                   // image.cropTo8
  int64_t max_pixels = kDefaultMaxPixels;   // image.maxPixels (0 or less: the default)
  bool watermark = false;                   // imageWatermark
};

// sd.*: the broker and the web UI.
struct SdSettings {
  std::string broker_endpoint;          // sd.broker.endpoint (fixed)
  std::string broker_token;             // sd.broker.token (empty: none)
  // sd.broker.plaintextToken: the token as plain metadata, to a loopback broker only.
  bool broker_plaintext_token = false;
  std::string webui_endpoint;           // sd.webui.endpoint (fixed)
  bool seed = false;                    // sd.seed (fixed)
  bool hires = false;                   // sd.hires (fixed)
};

// segment.apiServer.<name>.*: one segmentation service.
struct SegmentServerSettings {
  std::string endpoint;     // .endpoint (fixed)
  int64_t version = 1;      // .version (fixed; 0 or less: 1)
  int64_t concurrency = 1;  // .concurrency (0 or less: 1)
};

// segment.* and segmentDataToCos
struct SegmentSettings {
  SegmentServerSettings default_server;  // segment.apiServer.default.*
  SegmentServerSettings fine;            // segment.apiServer.fine.*
  SegmentServerSettings body;            // segment.apiServer.body.*
  bool data_to_cos = false;              // segmentDataToCos
};

// Addresses of the other outside services.
struct ServiceSettings {
  static constexpr std::string_view kDefaultGpuInfoUrl = "http://127.0.0.1:60030/api/gpuInfo";

  std::string upscale_api_server;           // upscale.apiServer (fixed)
  std::string psd_server;                   // psd.server (fixed)
  std::string gpu_service_endpoint;         // gpuservice.endpoint (fixed)
  std::string gpu_info_url{kDefaultGpuInfoUrl};  // gpuservice.gpuInfoUrl
  std::string text_description_api_server;  // textDescription.apiServer
  // prompt.suggesting.api: `web` stops at start-up when it does not parse as an address.
  std::string prompt_suggesting_api;
};

// txt2ImgAndImg2ImgAvailable
struct PlanSettings {
  bool every_user_paying = false;  // txt2ImgAndImg2ImgAvailable: every user counts as paying
};

// scheduler.offPeak.line.*: the off-peak strategy's idle test (all fixed).
struct OffPeakLines {
  int64_t pre_process_count = 0;  // .preProcessCount
  int64_t inference_count = 0;    // .inferenceCount
  int64_t running_count = 0;      // .runningCount
  int64_t pending_req_num = 0;    // .pendingReqNum
};

// scheduler.*
struct SchedulerSettings {
  // scheduler.wakeups: the jobs wake each other when one makes work for another; false leaves
  // each job to its poll.
  bool wakeups = true;
  // scheduler.watchWrites: the asynchronous-task dispatcher takes the records `web` writes from a
  // MongoDB change stream at once (only with wakeups); false leaves them to its poll.
  bool watch_writes = true;
  OffPeakLines off_peak;
};

// The keys the playground catalogue decodes into its records (each read as a whole value).
inline constexpr std::string_view kPlaygroundKeys[] = {
    "playground.adetailerParams",        "playground.checkpointPath",
    "playground.control_mode_map",       "playground.controllors",
    "playground.controllorsNormalParams", "playground.defaultCheckpoint",
    "playground.defaultVae",             "playground.hiresFixParams",
    "playground.hostedLoraImage",        "playground.inpaintFullReses",
    "playground.inpaintingFills",        "playground.inpaintingMaskInverts",
    "playground.isCommercialDescription", "playground.loraPath",
    "playground.loras",                  "playground.notCommercialDescription",
    "playground.resize_mode_map",        "playground.vaePath",
    "playground.vaes",                   "scheduler.strategy",
};

// playground.* and scheduler.strategy, as values for the catalogue to decode; defaultCheckpoint.
struct PlaygroundSettings {
  // The value at each key of kPlaygroundKeys that has one, under the key folded to lower case.
  std::map<std::string, ConfigValue> entries;
  // defaultCheckpoint (top level): the checkpoint a playground task's detail names when the task
  // has none.
  std::string detail_default_checkpoint;

  // The value at `key` (any letter case); nullopt when it has none.
  std::optional<ConfigValue> Find(std::string_view key) const;
};

struct Settings {
  LogSettings log;
  WebSettings web;
  MongoSettings mongodb;
  SiteSettings site;
  CdnSettings cdn;
  FileServerSettings fileserver;
  TaskSettings task;
  ImageSettings image;
  SdSettings sd;
  SegmentSettings segment;
  ServiceSettings services;
  PlanSettings plan;
  SchedulerSettings scheduler;
  PlaygroundSettings playground;

  // The first value no program could work with, as an InvalidArgument error naming its key.
  absl::Status Validate() const;
};

// Reads every setting from `store`, then Validate(). A value that does not convert to its field's
// type is an InvalidArgument error naming the key: "configuration key web.port: \"x\" is not an
// integer".
absl::StatusOr<Settings> LoadSettings(const ConfigStore& store);

// Every key LoadSettings reads, as written above (a value read whole counts as one key).
std::vector<std::string> SettingsKeys();

// ---- Fixed keys ------------------------------------------------------------------------------

// A key whose value the built-in layer sets over the files.
struct FixedSetting {
  enum class Kind {
    kText,     // `value` as it stands
    kOrigin,   // the application origin, NativeOrigin(APP_PORT_NUM)
    kSection,  // `value` is a YAML map that stands for the whole section
  };
  std::string_view key;
  std::string_view value;
  Kind kind = Kind::kText;
  // Set by ApplyNativeBuiltins (InitNativeConfig) rather than right after the files are read.
  bool native = false;
};

// Every fixed key, in the order the built-in layer sets them.
std::span<const FixedSetting> FixedSettings();

// The value a fixed key has in the built-in layer, as text ("info", "http://127.0.0.1:30000",
// "{balance: 正常执行, ...}"); `port` is APP_PORT_NUM.
std::string FixedValueText(const FixedSetting& fixed, std::string_view port);

// One warning for each fixed key the files of `store` set: "<key> is fixed at <value>; the
// file's value is not used".
std::vector<std::string> FixedKeysSetByFiles(const ConfigStore& store, std::string_view port);

// ---- The process's settings --------------------------------------------------------------------

// Process start-up: InitConfigStore, InitNativeConfig, LoadSettings of Store(). A refused value
// ends the process with status 1 after writing the message to standard error (the logger does not
// exist yet). Returns the settings that Loaded() gives from then on.
const Settings& InitSettings();

// The settings InitSettings loaded (default settings before it ran).
const Settings& Loaded();

// Replaces the process's settings; for tests only, never while other threads read them.
void SetLoadedForTest(Settings settings);

}  // namespace kavrel::configs
