/*
 * Upscales images as queued jobs. The job handler looks up the upscale task by image, takes a
 * latch slot and starts a thread, which asks the upscale service and then, in one transaction,
 * stores the result and confirms the reserved power. The error handler instead marks the task
 * failed and cancels the reservation, also in one transaction. Both changes demand that the task
 * is still pending, so only one of them can settle it. The threads are kept in a process-wide list
 * that a stop has to join.
 */
#include "appserver/pkg/agent/upscale/upscale.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "appserver/internal/log/log.h"
#include "appserver/internal/metrics/metrics.h"
#include "appserver/pkg/common/sprintf.h"
#include "appserver/pkg/concurrency/latch.h"
#include "appserver/pkg/configs/settings.h"
#include "appserver/pkg/httpclient/httpclient.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/codec/time.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/power/power.h"
#include "appserver/pkg/tools/tools.h"
#include "base/mutex.h"
#include "nlohmann/json.hpp"
#include "prometheus/histogram.h"

namespace kavrel::upscale {
namespace {

using mongo::Doc;
using Json = nlohmann::json;

// Shared by all upscale calls in the process. It is allocated once and not freed, so a thread
// still running at exit cannot meet a destroyed latch.
concurrency::ConcurrencyLatch& Latch() {
  static auto* latch = new concurrency::ConcurrencyLatch(2);
  return *latch;
}

// The threads of the upscale calls under way. A stop waits for them (JoinUpscaleCalls): a call
// left running would use the store and the metrics while the process tears them down.
class CallThreads {
 public:
  template <typename Fn>
  void Start(Fn&& fn) ABSL_LOCKS_EXCLUDED(mu_) {
    MutexLock lock(mu_);
    // Clears ended threads on each start, so the list does not grow with every call ever made. An
    // ended thread stays listed until the next start or JoinAll.
    JoinFinishedLocked();
    // Shared by the thread and its list entry, because entries move when the vector grows or
    // erases and the thread could not point into one.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Counted before the thread exists, so the count cannot miss a call that has begun or drop
    // below zero when one ends at once.
    running_.fetch_add(1);
    threads_.push_back(
        {std::thread([this, fn = std::forward<Fn>(fn), done]() mutable {
           fn();
           // The call's captures (its promise and latch slot among them) go before it counts
           // as ended.
           { auto ended = std::move(fn); }
           // Lowered before `done` is set: whoever sees the flag also sees a count without this
           // call.
           running_.fetch_sub(1);
           done->store(true);
         }),
         done});
  }
  void JoinAll() ABSL_LOCKS_EXCLUDED(mu_) {
    std::vector<Entry> all;
    {
      // Only the swap holds the lock; joining under it would block every Start for as long as the
      // slowest call. A call started after the swap is not waited for, so new work must have
      // stopped before.
      MutexLock lock(mu_);
      all.swap(threads_);
    }
    for (Entry& e : all) e.thread.join();
  }
  int Running() const { return running_.load(); }

 private:
  // An entry may be dropped only after its thread was joined, since destroying a joinable
  // std::thread terminates the process.
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void JoinFinishedLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    for (auto it = threads_.begin(); it != threads_.end();) {
      // With the flag set the thread has nothing left but to return, so joining it under the lock
      // hardly waits.
      if (it->done->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  Mutex mu_;
  std::vector<Entry> threads_ ABSL_GUARDED_BY(mu_);
  std::atomic<int> running_{0};
};

CallThreads& Calls() {
  static auto* calls = new CallThreads();
  return *calls;
}

const UpscaleInvoker& DefaultInvoker() {
  static auto* invoker = new UpscaleInvoker();
  return *invoker;
}
// Not owned. Null selects the default invoker.
std::atomic<const UpscaleInvoker*> test_invoker{nullptr};
const UpscaleInvoker& Invoker() {
  const UpscaleInvoker* t = test_invoker.load();
  return t != nullptr ? *t : DefaultInvoker();
}

// The static reference makes registration happen once, on the first call; later calls reuse the
// family.
prometheus::Family<prometheus::Histogram>& UpscaleHistogram() {
  static auto& family = prometheus::BuildHistogram()
                            .Name("ai_backend_upscale_2k_image")
                            .Help("")
                            .Labels(metrics::MetricsConstLabels())
                            .Register(metrics::MetricsRegistry());
  return family;
}

// Records the seconds since `start` under the label success="true" or "false".
void Observe(bool success, std::chrono::steady_clock::time_point start) {
  prometheus::Histogram::BucketBoundaries buckets;
  // Doubles from 1 until there are ten limits: 1, 2, 4 and so on up to 512 seconds. A longer call
  // lands in the histogram's implicit last bucket.
  for (double v = 1; buckets.size() < 10; v *= 2) buckets.push_back(v);
  UpscaleHistogram()
      .Add({{"success", success ? "true" : "false"}}, buckets)
      .Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

std::string JsonKind(const Json& v) {
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Decodes like a strict JSON decoder into the record: a present, non-null member of another type
// fails the whole decode.
absl::StatusOr<UpscaleRawResponse> DecodeReply(const std::string& body) {
  // With exceptions off, malformed text gives a discarded value, which has to be tested before
  // anything else is asked of it.
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return absl::InvalidArgumentError("invalid character in JSON answer");
  if (!j.is_object()) {
    return absl::InvalidArgumentError("json: cannot unmarshal " + JsonKind(j) +
                                      " into Go value of type UpscaleRawResponse");
  }
  UpscaleRawResponse r;
  // Copies one text member. Missing or null leaves the field as it was, so {"code":null} decodes,
  // while {"code":2001} fails because the number is not turned into text.
  auto text = [&](const char* key, std::string* out) -> absl::Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return absl::OkStatus();
    if (!it->is_string()) {
      return absl::InvalidArgumentError(common::Sprintf(
          "json: cannot unmarshal %v into Go struct field UpscaleRawResponse.%v of type string",
          JsonKind(*it), key));
    }
    *out = it->get<std::string>();
    return absl::OkStatus();
  };
  if (absl::Status s = text("code", &r.code); !s.ok()) return s;
  if (absl::Status s = text("data", &r.data); !s.ok()) return s;
  if (absl::Status s = text("message", &r.message); !s.ok()) return s;
  // Same rule as for the text members: missing or null keeps the record's initial value, and a
  // string such as "true" is an error.
  if (auto it = j.find("success"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) {
      return absl::InvalidArgumentError(
          "json: cannot unmarshal " + JsonKind(*it) +
          " into Go struct field UpscaleRawResponse.success of type bool");
    }
    r.success = it->get<bool>();
  }
  return r;
}

}  // namespace

std::string UpscaleRawResponse::String() const {
  return common::Sprintf("{%v %v %v %v}", code, data, message, success);
}

absl::StatusOr<UpscaleRawResponse> UpscaleInvoker::Upscale(const std::string& service_url,
                                                           const std::string& absolute_image_url,
                                                           const ContextPtr& ctx) const {
  // The address is a value of the query, not part of it: escaped, so that its own "?", "&" and
  // "#" cannot change what the service is asked.
  const std::string url = service_url + "?url=" + httpclient::QueryEscape(absolute_image_url);
  absl::StatusOr<httpclient::Response> response =
      httpclient::Do(ctx, {.method = "GET", .url = url, .timeout = timeout_});
  if (!response.ok()) {
    log::Errorf("error occurred while doing imageupscale request,endpoint:%v,err:%v", url,
                response.status());
    return response.status();
  }
  // Any other status fails, other 2xx codes included, and the body is not decoded.
  if (response->status != 200) {
    log::Errorf("got error http response code while doing imageupscale request , endpoint:%v,responseStatus:%v,err:%v",
                url, response->status_text, nullptr);
    return absl::UnavailableError("request not success," + response->status_text);
  }
  absl::StatusOr<UpscaleRawResponse> reply = DecodeReply(response->body);
  if (!reply.ok()) {
    log::Errorf("error occurred while unmarshaling imgseg response ,endpoint:%v,response body:%v,err:%v",
                url, response->body, reply.status());
  }
  // May hold the decoding error. An answer that decodes can still report a failure; ImageUpscale
  // checks for that.
  return reply;
}

absl::StatusOr<UpscaleRawResponse> UpscaleInvoker::ImageUpscale(const std::string& service_url,
                                                                const std::string& image,
                                                                const ContextPtr& ctx) const {
  // Taken from the steady clock, so changes of the system time do not distort the duration. Each
  // path below observes exactly once.
  const auto start = std::chrono::steady_clock::now();
  // Only the request and the log use the absolute address; the stored task stays keyed by the
  // image as given.
  const std::string absolute = tools::AddCdnPrefix(image);
  absl::StatusOr<UpscaleRawResponse> reply = Upscale(service_url, absolute, ctx);
  if (!reply.ok()) {
    Observe(false, start);
    return reply.status();
  }
  // Status 200 is not enough: {"success":true,"data":""} counts as a failure too, because there
  // would be no result to store.
  if (!reply->success || reply->data.empty()) {
    Observe(false, start);
    std::string text = common::Sprintf(
        "got unsuccessful response while doing upscale request, image:%v ,apiServer:%v,upscaleResult:%v, returnData:%v",
        absolute, service_url, reply->String(), reply->data);
    log::Errorf("%v", text);
    // This code gets a short fixed text as its error; the full details go to the log only.
    if (reply->code == "2001") return absl::FailedPreconditionError("error 2001");
    return absl::FailedPreconditionError(text);
  }
  Observe(true, start);
  return reply;
}

// Three outcomes: the task, no value when none exists or it is marked deleted, and an error when
// the store fails. The image itself is the document's id.
absl::StatusOr<std::optional<model::UpscaleTask>> UpscaleServiceImpl::GetUpscaleTask(
    mongo::Ctx ctx, const std::string& image) const {
  absl::StatusOr<model::UpscaleTask> task = mongodb::FindOneAs<model::UpscaleTask>(
      ctx, mongodb::MainDB().upscale_task, Doc{{"_id", image}, {"isDeleted", false}});
  if (mongodb::IsNoDocuments(task.status())) return std::nullopt;
  if (!task.ok()) {
    log::Errorf("while upscaling image failed, getUpscaleTask error, err:%v", task.status());
    return task.status();
  }
  return *std::move(task);
}

// Moves the status only if it is still `from`, with the test and the write in one update. If two
// runs both try Pending to Completed, the second matches nothing and gets an error, which makes
// the surrounding transaction fail before it touches the power.
absl::Status UpscaleServiceImpl::UpdateUpscaleTaskStatus(mongo::Ctx ctx,
                                                         const std::optional<std::string>& result,
                                                         const absl::Status& cause,
                                                         const std::string& image,
                                                         std::string_view from,
                                                         std::string_view to) const {
  Doc set{{"status", to}, {"updateTime", mongodb::codec::Time::Now()}};
  // Result and error are written only when given; `$set` leaves a field that is not named as it
  // was.
  if (result) set.Concat(Doc{{"result", *result}});
  if (!cause.ok()) set.Concat(Doc{{"error", std::string(cause.message())}});
  absl::StatusOr<mongo::UpdateResult> r = mongodb::MainDB().upscale_task.UpdateOne(
      ctx, Doc{{"_id", image}, {"status", from}, {"isDeleted", false}}, Doc{{"$set", set}});
  if (!r.ok()) {
    log::Errorf("error occurred while updating UpscaleTask status to mongo , image:%v , err:%v", image,
                r.status());
    return r.status();
  }
  // Also reached when the image has no task or its task is deleted.
  if (r->modified_count == 0) {
    std::string text = common::Sprintf("updating UpscaleTask failed, image:%v , err:%v", image, nullptr);
    log::Errorf("%v", text);
    return absl::FailedPreconditionError(text);
  }
  return absl::OkStatus();
}

// The request is made before the transaction opens, so a slow service does not hold it open and a
// rerun of the transaction does not ask the service again.
absl::StatusOr<std::string> UpscaleServiceImpl::DoUpscale2k(const model::UpscaleTask& task,
                                                            const ContextPtr& ctx,
                                                            const UpscaleInvoker& invoker) const {
  const std::string& api_server = configs::Loaded().services.upscale_api_server;
  absl::StatusOr<UpscaleRawResponse> reply = invoker.ImageUpscale(api_server, task.image, ctx);
  if (!reply.ok()) {
    log::Errorf("while doing upscale request error, image:%v ,apiServer:%v, err:%v", task.image,
                api_server, reply.status());
    return reply.status();
  }
  absl::Status committed = mongodb::MainDB().ExecuteWithTransaction(
      mongo::Background(), [&](mongo::Session& s) -> absl::Status {
        if (absl::Status st = UpdateUpscaleTaskStatus(s, reply->data, absl::OkStatus(), task.image,
                                                      model::upscale_status::kPending,
                                                      model::upscale_status::kCompleted);
            !st.ok()) {
          return st;
        }
        // Last in the transaction: if confirming fails, the completed status is rolled back with
        // it and the task stays pending for another try.
        return power::UserPowerService().ConfirmConsumeUserPower(
            s, {.biz_type = std::string(model::power_biz_type::kUpscaleImage), .biz_id = task.unit_id});
      });
  if (!committed.ok()) {
    log::Errorf("while upscale image failed, update upscale task or confirm consume user power error ,image:%v ,apiServer:%v, err:%v",
                task.image, api_server, committed);
    return committed;
  }
  return reply->data;
}

// Counterpart of DoUpscale2k: pending becomes failed and the reservation made for the unit is
// cancelled, both or neither. An OK `cause` would leave the task without an error text.
absl::Status UpscaleServiceImpl::ErrorFinishTask(const model::UpscaleTask& task,
                                                 const absl::Status& cause) const {
  return mongodb::MainDB().ExecuteWithTransaction(
      mongo::Background(), [&](mongo::Session& s) -> absl::Status {
        if (absl::Status st = UpdateUpscaleTaskStatus(s, std::nullopt, cause, task.image,
                                                      model::upscale_status::kPending,
                                                      model::upscale_status::kFailed);
            !st.ok()) {
          return st;
        }
        return power::UserPowerService().CancelConsumeUserPower(
            s, {.biz_type = std::string(model::power_biz_type::kUpscaleImage), .biz_id = task.unit_id});
      });
}

const UpscaleServiceImpl& UpscaleService() {
  static auto* service = new UpscaleServiceImpl();
  return *service;
}

// Fulfils `result` exactly once on every path, either here or in the started thread. Failures ask
// for a retry.
void HandleUpScale(const ContextPtr& ctx, const model::AsyncTask& record,
                   std::promise<async_task::Result> result) {
  absl::StatusOr<std::optional<model::UpscaleTask>> task =
      UpscaleService().GetUpscaleTask(mongo::Background(), record.biz_id);
  if (!task.ok()) {
    result.set_value({.err = task.status(), .retry = true});
    return;
  }
  // A job delivered again after its task was settled, or whose task is gone, ends as a success
  // without a request and without taking a slot.
  if (!*task || (*task)->status != model::upscale_status::kPending) {
    result.set_value({});
    return;
  }
  absl::StatusOr<concurrency::Releasable> slot = Latch().Aquire(ctx);
  if (!slot.ok()) {
    result.set_value({.err = slot.status(), .retry = true});
    return;
  }
  // Chosen before the thread starts, so a later SetInvokerForTest does not affect this call. The
  // thread keeps the bare pointer.
  const UpscaleInvoker* invoker = &Invoker();
  // The thread owns the task, the slot and the promise, as this function returns while the call is
  // still running. The slot is held for the whole call, so the latch limits the requests under
  // way, not the number of handler invocations.
  Calls().Start([ctx, invoker, task = **std::move(task), slot = *std::move(slot),
                 result = std::move(result)]() mutable {
    absl::StatusOr<std::string> done = UpscaleService().DoUpscale2k(task, ctx, *invoker);
    if (done.ok()) {
      result.set_value({});
    } else {
      result.set_value({.err = done.status(), .retry = true});
    }
    // Comes after the promise is set, so whoever waits for the result may find the slot still
    // taken for a moment.
    slot.Release();
  });
}

// Call it once no more jobs are handed to HandleUpScale, and before the store and the metrics are
// torn down.
void JoinUpscaleCalls() { Calls().JoinAll(); }

int UpscaleCallsRunningForTest() { return Calls().Running(); }

// Reads the task again instead of relying on the job record: a task that is already completed,
// failed or deleted has nothing left to settle, and cancelling its power is skipped.
void HandleUpScaleError(const ContextPtr& /*ctx*/, const model::AsyncTask& record,
                        const absl::Status& cause, std::promise<absl::Status> done) {
  absl::StatusOr<std::optional<model::UpscaleTask>> task =
      UpscaleService().GetUpscaleTask(mongo::Background(), record.biz_id);
  if (!task.ok()) {
    done.set_value(task.status());
    return;
  }
  if (!*task || (*task)->status != model::upscale_status::kPending) {
    done.set_value(absl::OkStatus());
    return;
  }
  done.set_value(UpscaleService().ErrorFinishTask(**task, cause));
}

async_task::AsyncTaskHandler NewUpScaleTaskHandler() {
  // Registers the metric family while the handler is being set up instead of during the first
  // call.
  UpscaleHistogram();
  return async_task::AsyncTaskHandler{.task_type = std::string(model::async_task_type::kUpScale),
                                      .concurrency = 1,
                                      .queues = {},
                                      .max_retry = 3,
                                      .handle_func = HandleUpScale,
                                      .error_finish_func = HandleUpScaleError};
}

// Null restores the default invoker. The object must outlive every call started with it, so join
// the calls before destroying it.
void SetInvokerForTest(const UpscaleInvoker* invoker) { test_invoker.store(invoker); }

}  // namespace kavrel::upscale
