// The whole local system for tests of `web`'s API, and the roads a user takes through it. The
// processes are the built programs and stand-ins started by LocalSystem; a test is only a client,
// like the site's pages.
//
//   class MyTest : public e2e::SystemTest {};
//   TEST_F(MyTest, Road) { RunStudioRoad(); }
//
// Tests only; use from the test's main thread (LocalSystem's rule).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "appserver/pkg/tools/image_codec.h"
#include "nlohmann/json.hpp"
#include "standins/system/local_system.h"

namespace e2e {

using nlohmann::json;

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

class SystemTest : public ::testing::Test {
 protected:
  // Adjusts the options before the system starts (by default a MongoDB stand-in of its own and
  // quick generations).
  virtual void Configure(standins::system::LocalSystemOptions& options) { (void)options; }

  void SetUp() override;
  // Keeps the state folder and prints the end of every log when the test failed.
  void TearDown() override;

  // The envelope of a JSON exchange with `web`; HTTP status 200 is part of its contract.
  json Call(const std::string& method, const std::string& path, const std::string& body = "",
            const std::string& content_type = "application/json");
  json Post(const std::string& path, const json& body) { return Call("POST", path, body.dump()); }
  json Get(const std::string& path) { return Call("GET", path); }
  // A multipart upload of one file in the form field "image".
  json Upload(const std::string& path, const std::string& filename, const std::string& bytes);
  // The data of a success envelope; a failure envelope fails the test with its code and text.
  static json Data(const json& envelope, const std::string& what);
  // A stored file: addresses in answers are paths under the file store's origin.
  std::string Fetch(const std::string& address);
  kavrel::tools::Image FetchImage(const std::string& address);
  // Polls the task's executions until each listed one is "Success"; answers their entries.
  std::map<std::string, json> WaitForExecutions(const std::string& task_id,
                                                const std::set<std::string>& execution_ids);

  // A text-to-image batch task over `checkpoints` released by `strategy`, saved with two images
  // of 4 steps per execution: its id and the data of the save's answer (empty on failure).
  std::pair<std::string, json> SavePlaygroundBatch(const std::string& strategy,
                                                   const std::vector<std::string>& checkpoints,
                                                   const std::string& prompt);

  // A studio task from a product photo to downloaded images, then a star and an upscale of one of
  // them; the power balance follows every step from the seed's.
  void RunStudioRoad();
  // Playground batches over two checkpoints, one per schedule strategy that releases at once: each
  // becomes one execution per checkpoint, each execution generates its images with its
  // checkpoint; the balance follows from the seed's.
  void RunPlaygroundBatchRoad();

  // A task of every category with its prompt and its scene-template parameters (playground tasks
  // with theirs), made from a product photo and its mask, each run once to images; then
  // replicates of one of the results, named by the address the executions route shows: a task of
  // the replicate category with either kind of parameters, and one of the model category's own
  // replicate type, each run to images. (Text descriptions need a translator, an outside
  // component the local edition does not have.)
  void RunEveryCategoryRoad();

  std::unique_ptr<standins::system::LocalSystem> system_;
};

}  // namespace e2e
