/*
 * Finds tasks whose picture awaits segmentation and runs them through a pool of threads. One
 * producer thread fetches a task at a time and puts it on a bounded queue; workers take it from
 * there, call DoSegment and hand the id back on a second queue, which a collector thread empties.
 * The shared set in_work holds the ids between those two ends, and the producer excludes them from
 * its query, since a task stays "Pending" in the store until its result is saved. The threads stop
 * when the context given to Start ends, and Join waits for them.
 */
#include "appserver/pkg/agent/segment/segment_executor.h"

#include <thread>

#include "absl/container/flat_hash_set.h"
#include "appserver/internal/log/log.h"
#include "appserver/pkg/agent/segment/segment_service.h"
#include "appserver/pkg/concurrency/bounded_queue.h"
#include "appserver/pkg/httpclient/httpclient.h"
#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/codec/time.h"
#include "appserver/pkg/mongodb/find.h"
#include "appserver/pkg/mongodb/mongodb.h"
#include "appserver/pkg/mongodb/model/words.h"
#include "appserver/pkg/tools/file_store_origins.h"
#include "base/mutex.h"

namespace kavrel::segment {
namespace {

using mongo::Doc;
using mongo::ObjectId;

}  // namespace

struct SegmentExecutor::State {
  explicit State(size_t capacity) : tasks(capacity), handed_back(capacity) {}
  concurrency::BoundedQueue<model::AgentTask> tasks;
  concurrency::BoundedQueue<ObjectId> handed_back;
  Mutex mu;
  // Ids that are queued, being worked on or not yet collected. An id left here is never fetched
  // again by this executor, so each path out of a worker has to remove it.
  absl::flat_hash_set<ObjectId> in_work ABSL_GUARDED_BY(mu);
  std::vector<std::thread> threads;
};

SegmentExecutor::SegmentExecutor(SegmentExecutorOptions options)
    : options_(options), state_(std::make_shared<State>(options.queue_capacity)) {}

// Blocks until the threads have ended, so the context passed to Start must be cancelled first.
SegmentExecutor::~SegmentExecutor() { Join(); }

void SegmentExecutor::Join() {
  for (std::thread& t : state_->threads) {
    if (t.joinable()) t.join();
  }
  state_->threads.clear();
}

absl::StatusOr<std::optional<model::AgentTask>> SegmentExecutor::FetchOne(
    const std::vector<ObjectId>& exclude) {
  const auto day_ago = std::chrono::system_clock::now() - std::chrono::hours(24);
  // One document cannot name a key twice: both conditions on the picture share it.
  Doc filter{{"segmentStatus", model::segment_status::kPending},
               {"updateTime", Doc{{"$gt", day_ago}}},
               {"requestParams.showimage", Doc{{"$exists", true}, {"$ne", ""}}},
               {"isDeleted", false}};
  // Added only when there is something to exclude. The ascending sort on _id below then gives the
  // oldest remaining task.
  if (!exclude.empty()) filter.Concat(Doc{{"_id", Doc{{"$nin", mongo::Array::Of(exclude)}}}});
  absl::StatusOr<model::AgentTask> task = mongodb::FindOneAs<model::AgentTask>(
      mongo::Background(), mongodb::MainDB().agent_task, filter, {.sort = Doc{{"_id", 1}}});
  if (mongodb::IsNoDocuments(task.status())) return std::nullopt;
  if (!task.ok()) {
    log::Errorf("error occurred while query not segment task , filter:%v , err:%v", filter.ToJson(),
                task.status());
    return task.status();
  }
  return *std::move(task);
}

// Returns OK once an outcome is saved, even when that outcome is a failure. An error means that
// the result was not saved: the picture path was empty, the call may be retried, or the save
// itself failed.
absl::Status SegmentExecutor::DoSegment(const model::AgentTask& task, const ContextPtr& ctx) {
  const std::string task_id = task.id.ToHex();
  const std::string show_image =
      task.request_params && task.request_params->show_image ? *task.request_params->show_image : "";
  if (show_image.empty()) {
    std::string text = common::Sprintf("do segment failed , showImage is empty , taskId:%v", task_id);
    log::Errorf("%v", text);
    return absl::FailedPreconditionError(text);
  }
  const SegmentServiceEndpoint& endpoint = ImageSegmentService().GetSegmentServer(task);
  log::Infof("beginning do image segment , taskId:%v , image:%v , apiServer:%v", task_id,
             show_image, endpoint.endpoint);
  const std::string address = tools::FileStoreReadOrigin() + show_image;

  SegmentCall call = SegmentApiInvoker().ImageSegment(endpoint, address, ctx);
  if (!call.status.ok()) {
    // Nothing is written, so the task stays "Pending" and a later fetch finds it again; other
    // failures are final and are saved with their text.
    if (call.retryable) return call.status;
    return ImageSegmentService().SaveImageSegment(task, std::string(call.status.message()), "", 0);
  }
  const SegmentRawResponse& answer = *call.response;
  // Serves only the error texts. It is dumped with the replace handler, so invalid UTF-8 in the
  // answer cannot throw while a failure is being reported.
  const nlohmann::json whole{{"data", answer.data}, {"message", answer.message}, {"success", answer.success}};
  if (!answer.success) {
    std::string text = common::Sprintf(
        "got unsuccessful response while doing imgseg request, image:%v ,apiServer:%v,segmentResult:%v",
        show_image, endpoint.endpoint, whole.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    log::Errorf("%v", text);
    return ImageSegmentService().SaveImageSegment(task, text, "", 0);
  }
  std::string data;
  try {
    // This dump is strict and throws on invalid UTF-8, so damaged data is saved as an error and
    // not altered silently.
    data = answer.data.dump();
  } catch (const nlohmann::json::exception& e) {
    std::string text = common::Sprintf(
        "error occurred while marshalling segment response data , image:%v  , apiServer:%v ,segmentResult:%v,err:%v",
        show_image, endpoint.endpoint,
        whole.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), e.what());
    log::Errorf("%v", text);
    return ImageSegmentService().SaveImageSegment(task, text, "", 0);
  }
  if (absl::Status saved = ImageSegmentService().SaveImageSegment(task, "", data, endpoint.version);
      !saved.ok()) {
    return saved;
  }
  log::Infof("image segment success , taskId:%v , image:%v , apiServer:%v", task_id, show_image,
             endpoint.endpoint);
  return absl::OkStatus();
}

absl::Status SegmentExecutor::Start(const ContextPtr& ctx) {
  // The threads hold copies of the state pointer and the options and never touch this.
  std::shared_ptr<State> state = state_;
  const SegmentExecutorOptions options = options_;
  // A setting of 0 or less still gives one worker.
  for (int i = 0; i < std::max(1, options.workers); ++i) {
    state->threads.emplace_back([state, options, ctx] {
      while (!ctx->Done()) {
        std::optional<model::AgentTask> task = state->tasks.Pop(ctx);
        if (!task) return;
        absl::Status err = DoSegment(*task, ctx);
        // The id is still in in_work during this pause, so the producer cannot pick the task up
        // again before it is over.
        if (httpclient::IsTransportError(err) && !ctx->Done()) ctx->WaitFor(options.network_pause);
        // When the push fails, the collector will not see the id, so the worker removes it from
        // the set itself.
        if (!state->handed_back.Push(task->id, ctx)) {
          MutexLock lock(state->mu);
          state->in_work.erase(task->id);
        }
      }
    });
  }
  // Producer.
  state->threads.emplace_back([state, options, ctx] {
    while (!ctx->Done()) {
      std::vector<ObjectId> exclude;
      {
        MutexLock lock(state->mu);
        // Copied under the lock so that the query runs without it. An id removed after the copy is
        // merely skipped for this one fetch.
        exclude.assign(state->in_work.begin(), state->in_work.end());
      }
      absl::StatusOr<std::optional<model::AgentTask>> task = FetchOne(exclude);
      if (!task.ok()) {
        ctx->WaitFor(options.error_pause);
        continue;
      }
      if (!task->has_value()) {
        ctx->WaitFor(options.idle_pause);
        continue;
      }
      {
        MutexLock lock(state->mu);
        // Must come before the push: a fast worker could otherwise hand the id back before it was
        // inserted, and it would then stay excluded for good.
        state->in_work.insert((*task)->id);
      }
      if (!state->tasks.Push(**std::move(task), ctx)) return;
    }
  });
  // Collector.
  state->threads.emplace_back([state, ctx] {
    while (true) {
      std::optional<ObjectId> id = state->handed_back.Pop(ctx);
      if (!id) return;
      MutexLock lock(state->mu);
      state->in_work.erase(*id);
    }
  });
  log::Infof("segment executor started");
  return absl::OkStatus();
}

SegmentExecutor& DefaultSegmentExecutor() {
  // Allocated and never deleted, so the destructor, which joins the threads, does not run at
  // program exit.
  static auto* executor = new SegmentExecutor();
  return *executor;
}

}  // namespace kavrel::segment
