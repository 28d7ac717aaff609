/*
 * Sends a task's picture to a segmentation server and stores what comes back. Init fills one
 * process-wide set of endpoints, invoker and service, and the accessors abort when it has not run.
 * ImageSegment turns a picture address into a SegmentCall that says whether a retry makes sense;
 * SaveImageSegment turns the outcome into database writes. The two don't call each other: the
 * caller picks an endpoint with GetSegmentServer, runs the exchange and passes the texts on. The
 * task's status in the database decides whether a result is still wanted.
 */
#include "appserver/pkg/agent/segment/segment_service.h"

#include <cstdio>
#include <cstdlib>

#include "absl/strings/str_cat.h"
#include "appserver/internal/log/log.h"
#include "appserver/internal/metrics/metrics.h"
#include "appserver/pkg/common/sprintf.h"
#include "appserver/pkg/httpclient/httpclient.h"
#include "appserver/pkg/mongodb/codec/time.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/tools/image_download.h"
#include "appserver/pkg/tools/tools.h"
#include "prometheus/histogram.h"

namespace kavrel::segment {
namespace {

using Json = nlohmann::json;
using mongo::Doc;

// Members start empty, which is how Require notices a missing Init. There is no lock, so Init must
// finish before other threads use the accessors, and must not run again while references they
// returned are in use.
struct Globals {
  std::optional<SegmentServiceEndpoint> fine, def, body;
  std::unique_ptr<SegmentApiInvokerImpl> invoker;
  std::unique_ptr<SegmentServiceImpl> service;
};
// Allocated once and not deleted, so threads still running at process exit don't meet a destroyed
// object.
Globals& G() {
  static auto* g = new Globals();
  return *g;
}

// Aborts because the accessors return plain references and have no way to report an error.
template <typename T>
const T& Require(const std::optional<T>& v) {
  if (!v) {
    std::fprintf(stderr, "segment package used before segment::Init\n");
    std::abort();
  }
  return *v;
}
template <typename T>
const T& Require(const std::unique_ptr<T>& v) {
  if (!v) {
    std::fprintf(stderr, "segment package used before segment::Init\n");
    std::abort();
  }
  return *v;
}

// The static reference registers the family on the first call; later calls get the same family.
prometheus::Family<prometheus::Histogram>& SegmentHistogram() {
  static auto& family = prometheus::BuildHistogram()
                            .Name("ai_backend_image_segment")
                            .Help("")
                            .Labels(metrics::MetricsConstLabels())
                            .Register(metrics::MetricsRegistry());
  return family;
}

// Ten doubling bounds in seconds: 1, 2, 4 and so on up to 512. A call of 200 s counts in the
// bucket that ends at 256.
prometheus::Histogram::BucketBoundaries Buckets() {
  prometheus::Histogram::BucketBoundaries b;
  for (double v = 1; b.size() < 10; v *= 2) b.push_back(v);
  return b;
}

SegmentCall Failed(absl::Status status, bool retryable) {
  return SegmentCall{.response = std::nullopt, .status = std::move(status), .retryable = retryable};
}

}  // namespace

SegmentServiceEndpoint MakeEndpoint(std::string_view name,
                                    const configs::SegmentServerSettings& server) {
  return SegmentServiceEndpoint{
      .name = std::string(name),
      .endpoint = server.endpoint,
      .version = server.version,
      .latch = std::make_shared<concurrency::ConcurrencyLatch>(server.concurrency)};
}

void Init(const configs::SegmentSettings& settings) {
  Globals& g = G();
  g.fine = MakeEndpoint("fine", settings.fine);
  g.def = MakeEndpoint("default", settings.default_server);
  g.body = MakeEndpoint("body", settings.body);
  g.invoker = std::make_unique<SegmentApiInvokerImpl>();
  g.service = std::make_unique<SegmentServiceImpl>(settings.data_to_cos);
  // Registers the metric at start-up instead of during the first exchange.
  SegmentHistogram();
}

const SegmentServiceEndpoint& FineEndpoint() { return Require(G().fine); }
const SegmentServiceEndpoint& DefaultEndpoint() { return Require(G().def); }
const SegmentServiceEndpoint& BodyEndpoint() { return Require(G().body); }
const SegmentApiInvokerImpl& SegmentApiInvoker() { return Require(G().invoker); }
const SegmentServiceImpl& ImageSegmentService() { return Require(G().service); }

std::string SegmentDataFileName(const mongo::ObjectId& task_id) {
  return task_id.ToHex() + ".segmentAnythingData";
}

SegmentCall SegmentApiInvokerImpl::ImageSegment(const SegmentServiceEndpoint& endpoint,
                                                const std::string& image_address,
                                                const ContextPtr& ctx) const {
  // Started before the download, so the observed time covers download, wait for a slot and
  // exchange, and can exceed timeout_.
  const auto start = std::chrono::steady_clock::now();
  // Wrapped in a lambda so that the early returns inside still reach the histogram below.
  SegmentCall call = [&]() -> SegmentCall {
    const std::string target = endpoint.endpoint + "/api/imgseg-base64";
    absl::StatusOr<tools::DownloadedImage> image = tools::DownloadImageToBase64(image_address);
    if (!image.ok()) return Failed(image.status(), false);

    std::string body;
    try {
      // The braces form a JSON object because each inner pair starts with a string. dump() throws
      // on text that is not valid UTF-8, hence the try.
      body = Json{{"image_url", tools::AddCdnPrefix(image_address)}, {"image", image->base64}}.dump();
    } catch (const Json::exception& e) {
      log::Errorf("error occurred while marshalling segment request params,%v", e.what());
      return Failed(absl::InvalidArgumentError(e.what()), true);
    }
    httpclient::Request request{.method = "POST",
                                .url = target,
                                .headers = {{"Content-Type", "application/json"}},
                                .body = std::move(body),
                                .timeout = timeout_};
    // Taken only after the picture is downloaded and encoded, so a slow picture host doesn't
    // occupy one of the server's slots.
    absl::StatusOr<concurrency::Releasable> slot = endpoint.latch->Aquire(ctx);
    if (!slot.ok()) return Failed(slot.status(), true);
    absl::StatusOr<httpclient::Response> response = httpclient::Do(ctx, request);
    // Given back before the answer is checked or parsed, since that work no longer concerns the
    // server.
    slot->Release();
    if (!response.ok()) {
      log::Errorf("error occurred while doing imgseg request,endpoint:%v,err:%v", target,
                  response.status());
      // The status is passed on unchanged so that httpclient::IsTransportError still recognises
      // it.
      return Failed(response.status(), true);
    }
    // Anything but exactly 200 is a failure, 204 included.
    if (response->status != 200) {
      log::Errorf("got error http response code while doing imgseg request , endpoint:%v,responseStatus:%v,err:%v",
                  target, response->status_text, nullptr);
      return Failed(absl::UnavailableError("request not success," + response->status_text), true);
    }
    // Without exceptions, broken JSON gives a discarded value, which is no object and so fails in
    // the same branch as a wrong shape. A missing or null "message" or "success" is accepted;
    // {"success": "yes"} is rejected. The contains() checks come first because operator[] would
    // insert a missing key.
    Json parsed = Json::parse(response->body, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object() || (parsed.contains("message") && !parsed["message"].is_string() &&
                                !parsed["message"].is_null()) ||
        (parsed.contains("success") && !parsed["success"].is_boolean() &&
         !parsed["success"].is_null())) {
      absl::Status err = absl::InvalidArgumentError(
          parsed.is_discarded() ? "invalid character in JSON answer" : "unexpected JSON answer");
      log::Errorf("error occurred while unmarshaling imgseg response ,endpoint:%v,response body:%v,err:%v",
                  target, response->body, err);
      return Failed(err, true);
    }
    // Absent or null fields keep their defaults: null data, empty message, success false.
    SegmentRawResponse raw;
    if (auto it = parsed.find("data"); it != parsed.end()) raw.data = std::move(*it);
    if (auto it = parsed.find("message"); it != parsed.end() && it->is_string()) raw.message = *it;
    if (auto it = parsed.find("success"); it != parsed.end() && it->is_boolean()) raw.success = *it;
    // OK means the exchange worked, not that the picture was segmented: response->success may
    // still be false, and the caller has to look at it.
    return SegmentCall{.response = std::move(raw), .status = absl::OkStatus(), .retryable = false};
  }();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The "success" label follows the exchange status, so an answer with success false still counts
  // as "true".
  SegmentHistogram()
      .Add({{"success", call.status.ok() ? "true" : "false"}, {"endpoint", endpoint.endpoint}},
           Buckets())
      .Observe(seconds);
  return call;
}

const SegmentServiceEndpoint& SegmentServiceImpl::GetSegmentServer(
    const model::AgentTask& task) const {
  // The "body" endpoint is not chosen here. The result refers to the shared endpoint, so callers
  // compete for the same latch.
  return task.agent_name == model::agent_name::kAccessory ? FineEndpoint() : DefaultEndpoint();
}

absl::Status SegmentServiceImpl::SaveImageSegment(const model::AgentTask& task,
                                                  const std::string& error_text,
                                                  const std::string& data_text,
                                                  int64_t version) const {
  const std::string task_id = task.id.ToHex();
  const std::string show_image =
      task.request_params && task.request_params->show_image ? *task.request_params->show_image : "";
  std::string cos_key;
  // The upload comes before the database writes, so a record never names a key whose data failed
  // to store. If it fails, the task is untouched and stays "Pending". An error result has no data
  // and skips this.
  if (!data_text.empty() && segment_data_to_cos_) {
    const fileserver::IFileServer& store =
        data_store_ != nullptr ? *data_store_ : fileserver::SegmentDataFileServer();
    // Named by the task, not by the picture's address: an address may be a URL with a query, and
    // two tasks may share a picture.
    absl::StatusOr<std::string> key =
        store.Put(SegmentDataFileName(task.id), data_text, {.need_img_watermark = false});
    if (!key.ok()) {
      log::Errorf("while PutSegmentDataToCos, put error, err:%v", key.status());
      return key.status();
    }
    cos_key = *std::move(key);
  }

  // One timestamp serves the record and the task. createTime sits in $set, so a later result
  // renews it too.
  const mongodb::codec::Time now = mongodb::codec::Time::Now();
  Doc set{{"image", show_image}, {"createTime", now}, {"updateTime", now}};
  Doc unset;
  // Puts a field in either $set or $unset, never both, which MongoDB would reject as a conflict.
  // The value given to $unset is ignored.
  auto put = [&](std::string_view key, bool present, const auto& value) {
    if (present) {
      set.Concat(Doc{{key, value}});
    } else {
      // A later result replaces an earlier one whole: no stale error next to new data.
      unset.Concat(Doc{{key, ""}});
    }
  };
  // With error_text "timeout", error is set while version, data and segmentDataCosKey are removed.
  // With inline data, version and data are set and the other two removed.
  put("version", error_text.empty(), version);
  put("error", !error_text.empty(), error_text);
  // The field of the other storage mode is removed as well. The web side prefers segmentDataCosKey
  // when present, so a key left from an earlier mode would hide new inline data.
  if (segment_data_to_cos_) {
    put("segmentDataCosKey", !cos_key.empty(), cos_key);
    put("data", false, "");
  } else {
    put("data", !data_text.empty(), data_text);
    put("segmentDataCosKey", false, "");
  }
  Doc update{{"$set", set}};
  if (!unset.empty()) update.Concat(Doc{{"$unset", unset}});
  const std::string_view status =
      error_text.empty() ? model::segment_status::kSuccess : model::segment_status::kError;

  // One transaction, so that a task is not marked finished without its record. It runs on the
  // background context, independent of the caller's.
  return mongodb::MainDB().ExecuteWithTransaction(
      mongo::Background(), [&](mongo::Session& s) -> absl::Status {
        // The status in the filter makes check and change one atomic step. It runs first, so an
        // unwanted result returns before the stored record is touched.
        absl::StatusOr<mongo::UpdateResult> marked = mongodb::MainDB().agent_task.UpdateOne(
            s, Doc{{"_id", task.id}, {"segmentStatus", model::segment_status::kPending}},
            Doc{{"$set", Doc{{"segmentStatus", status}, {"updateTime", now}}}});
        if (!marked.ok()) {
          log::Errorf("error occurred while updating AgentTask segmentStatus to mongo , taskId%v ,err:%v",
                      task_id, marked.status());
          return marked.status();
        }
        if (marked->matched_count == 0) {
          // Closed, reset or already answered meanwhile: this result is no longer wanted.
          log::Warnf("segment result dropped, task no longer pending, taskId:%v", task_id);
          return absl::OkStatus();
        }
        // The key here is the id as hex text, whereas agent_task uses the ObjectId itself; mixing
        // them up would match nothing. The upsert creates the record for a first result and
        // updates it for a later one.
        absl::StatusOr<mongo::UpdateResult> saved = mongodb::MainDB().image_segment.UpdateOne(
            s, Doc{{"_id", task_id}}, update, {.upsert = true});
        if (!saved.ok()) {
          log::Errorf("error occurred while inserting ImageSegment to mongo , taskId%v ,err:%v",
                      task_id, saved.status());
          return saved.status();
        }
        return absl::OkStatus();
      });
}

}  // namespace kavrel::segment
