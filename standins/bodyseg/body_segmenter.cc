/*
 * Moves tasks from "Pending" to a stored answer. The thread made by Start calls RunOnce, which
 * sees to a connection pool and hands over to Pass; Pass reads a batch of tasks, fetches each
 * picture over HTTP, runs SegmentPicture and writes the answer before it marks the task. A
 * database failure ends the pass and drops the pool, so the next pass connects afresh. mu_ guards
 * only the stop flag, not the pool, so RunOnce must not be called while the thread is running.
 */
#include "standins/bodyseg/body_segmenter.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <httplib.h>

#include "absl/strings/str_cat.h"
#include "appserver/pkg/mongodb/driver/collection.h"
#include "appserver/pkg/mongodb/driver/doc.h"
#include "appserver/pkg/mongodb/driver/pool.h"
#include "appserver/pkg/tools/image_codec.h"
#include "appserver/pkg/tools/image_download.h"
#include "base/base64.h"

namespace standins::bodyseg {
namespace {

using kavrel::mongo::Background;
using kavrel::mongo::Doc;
using kavrel::mongo::ObjectId;

constexpr char kPending[] = "Pending";
// How far (sum of the three channels) a pixel must lie from the corner colour to be the subject.
constexpr int kSubjectDistance = 60;

std::string DataUrl(const std::string& png) {
  return "data:image/png;base64," + kavrel::Base64Encode(png);
}

// No answer at all becomes kUnavailable, while an answer other than 200 becomes kNotFound. Pass
// depends on this difference: only the first leaves the task pending.
absl::StatusOr<std::string> Fetch(const std::string& origin, const std::string& path) {
  httplib::Client client(origin);
  client.set_connection_timeout(5);
  client.set_read_timeout(30);
  httplib::Result res = client.Get(path);
  if (!res) return absl::UnavailableError(absl::StrCat("cannot read ", origin, path));
  if (res->status != 200) {
    return absl::NotFoundError(absl::StrCat(origin, path, " answered ", res->status));
  }
  return res->body;
}

}  // namespace

absl::StatusOr<Segmentation> SegmentPicture(std::string_view bytes) {
  absl::StatusOr<kavrel::tools::Image> decoded = kavrel::tools::DecodeImage(bytes);
  if (!decoded.ok()) return decoded.status();
  kavrel::tools::Image image = *std::move(decoded);
  const int w = image.width, h = image.height;
  // The corner lookups below use w - 1 and h - 1, which would index before the buffer for an empty
  // picture.
  if (w <= 0 || h <= 0) return absl::InvalidArgumentError("empty picture");
  // The background: the mean colour of the four corners.
  int background[3] = {0, 0, 0};
  for (auto [x, y] : {std::pair{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}}) {
    // Pixels lie row by row, four bytes each: in a 16 x 12 picture the last corner starts at (11 *
    // 16 + 15) * 4 = 764. The cast comes first so that the product is not computed in int.
    const uint8_t* p = &image.rgba[(static_cast<size_t>(y) * w + x) * 4];
    for (int c = 0; c < 3; ++c) background[c] += p[c];
  }
  for (int& c : background) c /= 4;
  std::vector<uint8_t> mask(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < mask.size(); ++i) {
    uint8_t* p = &image.rgba[i * 4];
    const int distance = std::abs(p[0] - background[0]) + std::abs(p[1] - background[1]) +
                         std::abs(p[2] - background[2]);
    // The comparison is strict, so a distance of exactly 60 is still background. In a 1 x 1
    // picture all four corners are the same pixel, the distance is 0 and no subject is found.
    mask[i] = distance > kSubjectDistance ? 255 : 0;
    // Replaces the picture's own alpha, so transparency it came with is lost; the colour under a
    // transparent pixel stays.
    p[3] = mask[i];
  }
  // Alpha was just rewritten in rgba, so the separate alpha16 data no longer agrees with it and
  // must not reach the encoder.
  image.alpha16.clear();
  Segmentation out;
  absl::StatusOr<std::string> mask_png = kavrel::tools::EncodeGreyPng(w, h, mask);
  if (!mask_png.ok()) return mask_png.status();
  absl::StatusOr<std::string> masked_png = kavrel::tools::EncodePng(image);
  if (!masked_png.ok()) return masked_png.status();
  out.mask_png = *std::move(mask_png);
  out.masked_png = *std::move(masked_png);
  return out;
}

BodySegmenter::BodySegmenter(BodySegmenterOptions options) : options_(std::move(options)) {}

BodySegmenter::~BodySegmenter() { Stop(); }

absl::StatusOr<int> BodySegmenter::RunOnce() {
  if (pool_ == nullptr) {
    // The short timeouts also bound how long Stop may have to wait for a pass that cannot reach
    // the database.
    absl::StatusOr<std::unique_ptr<kavrel::mongo::Pool>> pool =
        kavrel::mongo::Pool::Create({.uri = options_.mongodb_uri,
                                     .connect_timeout = std::chrono::seconds(2),
                                     .server_selection_timeout = std::chrono::seconds(2),
                                     .app_name = "body segmentation stand-in"});
    if (!pool.ok()) return pool.status();
    pool_ = *std::move(pool);
  }
  absl::StatusOr<int> settled = Pass();
  if (!settled.ok()) pool_.reset();
  return settled;
}

// Returns at the first database error. Tasks settled before it stay settled, though their count is
// not reported.
absl::StatusOr<int> BodySegmenter::Pass() {
  kavrel::mongo::Database db = pool_->GetDatabase(options_.db_name);
  kavrel::mongo::Collection tasks = db.GetCollection("img2img_task");
  kavrel::mongo::Collection answers = db.GetCollection("image_segment_body");
  // Takes at most 20 tasks in _id order; the rest wait for a later pass. The projection leaves out
  // the other request parameters, which are not needed here.
  absl::StatusOr<std::vector<Doc>> found = tasks.FindAll(
      Background(),
      Doc{{"segmentBodyStatus", kPending},
          {"isDeleted", false},
          {"requestParams.showimage", Doc{{"$exists", true}, {"$ne", ""}}}},
      {.sort = Doc{{"_id", 1}}, .limit = 20,
       .projection = Doc{{"_id", 1}, {"requestParams.showimage", 1}}});
  if (!found.ok()) return found.status();

  int settled = 0;
  for (const Doc& task : *found) {
    absl::StatusOr<ObjectId> id = task.GetObjectId("_id");
    absl::StatusOr<std::string> image = task.GetUtf8("requestParams.showimage");
    if (!id.ok() || !image.ok()) continue;
    const auto now = std::chrono::system_clock::now();
    // The answer is keyed by the id as hex text, whereas the task itself is keyed by the ObjectId,
    // so the two writes below filter on different types.
    Doc answer{{"_id", id->ToHex()}, {"image", *image}, {"version", 1},
               {"createTime", now},  {"updateTime", now}};
    absl::StatusOr<std::string> bytes = Fetch(options_.file_origin, *image);
    // The file store may not hold a just-uploaded picture yet, or be down: try again next pass.
    if (!bytes.ok() && absl::IsUnavailable(bytes.status())) continue;
    // Carries a failed fetch over as the segmentation's status, so both kinds of failure end in
    // the same "error" answer.
    absl::StatusOr<Segmentation> seg =
        bytes.ok() ? SegmentPicture(*bytes) : absl::StatusOr<Segmentation>(bytes.status());
    if (seg.ok()) {
      answer.AppendUtf8("base64Mask", DataUrl(seg->mask_png));
      answer.AppendUtf8("base64MaskedImage", DataUrl(seg->masked_png));
      answer.AppendUtf8("error", "");
    } else {
      answer.AppendUtf8("error", std::string(seg.status().message()));
    }
    // Stored before the task is marked, so whoever sees "Success" finds the document. If the pass
    // breaks off in between, the task is still pending and the next pass overwrites the same
    // document, masks and createTime included.
    absl::StatusOr<kavrel::mongo::UpdateResult> stored =
        answers.ReplaceOne(Background(), Doc{{"_id", id->ToHex()}}, answer, {.upsert = true});
    if (!stored.ok()) return stored.status();
    // Only a task still waiting is settled: one whose picture changed meanwhile is pending again
    // and is taken on the next pass.
    absl::StatusOr<kavrel::mongo::UpdateResult> marked = tasks.UpdateOne(
        Background(), Doc{{"_id", *id}, {"segmentBodyStatus", kPending}},
        Doc{{"$set", Doc{{"segmentBodyStatus", seg.ok() ? "Success" : "Error"}}}});
    if (!marked.ok()) return marked.status();
    std::printf("body segmentation of task %s: %s\n", id->ToHex().c_str(),
                seg.ok() ? "Success" : std::string(seg.status().message()).c_str());
    std::fflush(stdout);
    ++settled;
  }
  return settled;
}

void BodySegmenter::Start() {
  thread_ = std::thread([this] {
    std::string last_error;
    std::unique_lock lock(mu_);
    while (!stopping_) {
      // The pass runs without the lock, so Stop can set the flag while a download or query is
      // still going on.
      lock.unlock();
      absl::StatusOr<int> pass = RunOnce();
      // Each distinct failure once, so a database that is still starting does not flood the log.
      const std::string error = pass.ok() ? "" : std::string(pass.status().message());
      if (!error.empty() && error != last_error) {
        std::fprintf(stderr, "body segmentation pass failed: %s\n", error.c_str());
      }
      // A good pass clears this, so the same failure is reported again if it returns after a
      // recovery.
      last_error = error;
      lock.lock();
      // The predicate is tested before sleeping, so a Stop that came during the pass is not missed
      // although its notification found nobody waiting.
      cv_.wait_for(lock, options_.poll_interval, [this] { return stopping_; });
    }
  });
}

// Waits for a running pass to finish. A second call finds nothing to join, and since the flag is
// never cleared, a thread started afterwards would end without a pass.
void BodySegmenter::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace standins::bodyseg
