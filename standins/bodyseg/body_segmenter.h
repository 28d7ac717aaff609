// A stand-in for the body-segmentation worker, for the local run. The real worker lives outside
// the system: it finds tasks whose body segmentation is pending, cuts the subject out of the
// task's picture and leaves the answer in "image_segment_body" (one document per task, keyed by
// the task id), which the scheduler's preprocess reads back. This one does the same with a plain
// rule: whatever differs from the picture's corner colour is the subject.
//
//   BodySegmenter segmenter({.mongodb_uri = uri, .db_name = "ai_native",
//                            .file_origin = "http://127.0.0.1:30000"});
//   segmenter.Start();        // polls in a thread of its own
//   ...
//   segmenter.Stop();         // also in the destructor
//
// A task it can segment gets the document with `base64Mask` (white subject on black) and
// `base64MaskedImage` (the picture, transparent outside the subject), both PNG data URLs, and
// its `segmentBodyStatus` becomes "Success"; a picture it cannot read or decode gets the
// document with `error` and the status "Error". Thread-safety: Start and Stop from one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "absl/status/statusor.h"

namespace kavrel::mongo {
class Pool;
}

namespace standins::bodyseg {

struct Segmentation {
  std::string mask_png;    // greyscale: 255 subject, 0 background
  std::string masked_png;  // RGBA: the picture, alpha 0 outside the subject
};

// Segments a PNG, JPEG or WebP picture; kInvalidArgument when it is no readable picture.
absl::StatusOr<Segmentation> SegmentPicture(std::string_view bytes);

struct BodySegmenterOptions {
  std::string mongodb_uri;
  std::string db_name = "ai_native";
  std::string file_origin;  // where stored files are read: origin + the task's showimage path
  std::chrono::milliseconds poll_interval{300};
};

class BodySegmenter {
 public:
  explicit BodySegmenter(BodySegmenterOptions options);
  ~BodySegmenter();
  BodySegmenter(const BodySegmenter&) = delete;
  BodySegmenter& operator=(const BodySegmenter&) = delete;

  // One pass: segments every pending task it finds; answers how many it settled.
  absl::StatusOr<int> RunOnce();

  void Start();
  void Stop();

 private:
  absl::StatusOr<int> Pass();

  BodySegmenterOptions options_;
  // Made on the first pass and again after a failed one: the database may come up after this
  // stand-in, or restart under it. Used by one pass at a time.
  std::unique_ptr<kavrel::mongo::Pool> pool_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // under mu_
};

}  // namespace standins::bodyseg
