// Encoding and decoding an execution unit with its results, and an execution with request
// parameters, through the field tables (codec::ToBson / FromBson) and through hand-written
// libbson calls that produce the same bytes. Report the codec's times as ratios to the
// hand-written ones measured in the same run.
#include <benchmark/benchmark.h>
#include <bson/bson.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "appserver/pkg/mongodb/codec/codec.h"
#include "appserver/pkg/mongodb/model/tasks.h"
#include "bench/report/report.h"

namespace kavrel::model {
namespace {

// Each call generates a new id and reads the clock again, so two units never encode alike. Code
// that compares encodings has to encode the same unit twice, as kSameBytes does.
AgentTaskExecutionUnit MakeUnit() {
  AgentTaskExecutionUnit u;
  u.id = ObjectId::Generate();
  u.uid = "65a1b2c3d4e5f60718293a4b";
  u.idx = 3;
  u.agent_name = "model";
  u.agent_version = "v1.0";
  u.task_id = "65a1b2c3d4e5f60718293a4c";
  u.execution_id = "65a1b2c3d4e5f60718293a4d";
  for (int i = 0; i < 4; ++i) {
    // Only final_image is set, so each of the four result documents holds a single finalImage
    // field.
    u.results.push_back({.final_image = "http://127.0.0.1:30000/img2img/a" + std::to_string(i)});
  }
  u.debug_info = std::string(400, 'd');
  u.status = "Success";
  u.progress = 1;
  u.create_time = Time::Now();
  u.update_time = Time::Now();
  return u;
}

// An empty string leaves its key out of the document. The -1 makes libbson measure the key itself,
// while the value's length is passed, so the value needs no scan for a terminator.
void AppendStr(bson_t* b, const char* k, const std::string& v) {
  if (!v.empty()) bson_append_utf8(b, k, -1, v.data(), static_cast<int>(v.size()));
}

// The same bytes as codec::ToBson(unit), written by hand.
void HandEncode(const AgentTaskExecutionUnit& u, bson_t* b) {
  if (!u.id.IsZero()) {
    bson_oid_t oid = u.id.ToNative();
    // The number after a literal key is its length without the terminator, here 3 for "_id".
    // Change the two together, or the key written is not the one named.
    bson_append_oid(b, "_id", 3, &oid);
  }
  AppendStr(b, "uid", u.uid);
  if (u.idx != 0) bson_append_int32(b, "idx", 3, static_cast<int32_t>(u.idx));
  AppendStr(b, "agentName", u.agent_name);
  AppendStr(b, "agentVersion", u.agent_version);
  AppendStr(b, "taskId", u.task_id);
  AppendStr(b, "executionId", u.execution_id);
  if (!u.results.empty()) {
    bson_t arr;
    // Until bson_append_array_end, arr writes into b's own buffer, so nothing may be appended to b
    // itself in between. The same holds for r inside arr.
    bson_append_array_begin(b, "results", 7, &arr);
    char buf[16];
    for (size_t i = 0; i < u.results.size(); ++i) {
      const char* key;
      // BSON stores an array as a document with the keys "0", "1", "2" and so on. The key may
      // point into buf, which therefore outlives each append; 16 bytes hold the ten digits of the
      // largest uint32_t.
      bson_uint32_to_string(static_cast<uint32_t>(i), &key, buf, sizeof(buf));
      bson_t r;
      bson_append_document_begin(&arr, key, -1, &r);
      if (u.results[i].is_nsfw) bson_append_bool(&r, "isNsfw", 6, true);
      AppendStr(&r, "nsfwImage", u.results[i].nsfw_image);
      AppendStr(&r, "finalImage", u.results[i].final_image);
      if (u.results[i].is_star) bson_append_bool(&r, "isStar", 6, true);
      bson_append_document_end(&arr, &r);
    }
    bson_append_array_end(b, &arr);
  }
  AppendStr(b, "debugInfo", u.debug_info);
  AppendStr(b, "showErrorMsg", u.show_error_msg);
  AppendStr(b, "errorMsg", u.error_msg);
  AppendStr(b, "status", u.status);
  if (u.progress != 0) bson_append_double(b, "progress", 8, u.progress);
  // Written even when false, unlike isNsfw and isStar above. Skipping it would change the bytes
  // and stop the program in kSameBytes.
  bson_append_bool(b, "isDeleted", 9, u.is_deleted);
  if (!u.create_time.IsZero()) bson_append_date_time(b, "createTime", 10, u.create_time.UnixMillis());
  if (!u.update_time.IsZero()) bson_append_date_time(b, "updateTime", 10, u.update_time.UnixMillis());
  if (u.retry_time != 0) bson_append_int32(b, "retryTime", 9, static_cast<int32_t>(u.retry_time));
}

// The iterator must stand on a string value. The text is copied with its stored length, so the
// result stays valid after the document is gone.
std::string Str(const bson_iter_t& it) {
  uint32_t len;
  const char* s = bson_iter_utf8(&it, &len);
  return std::string(s, len);
}

// A hand-written decoder with the same type checks the codec makes on the common path.
bool HandDecode(const bson_t* doc, AgentTaskExecutionUnit* u) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return false;
  // One pass over the document, with the keys tested in the order HandEncode writes them. Unknown
  // keys are skipped and a missing key leaves its field untouched, so the caller passes a fresh
  // unit.
  while (bson_iter_next(&it)) {
    const char* k = bson_iter_key(&it);
    if (!strcmp(k, "_id")) u->id = ObjectId(*bson_iter_oid(&it));
    else if (!strcmp(k, "uid")) u->uid = Str(it);
    else if (!strcmp(k, "idx")) u->idx = bson_iter_as_int64(&it);
    else if (!strcmp(k, "agentName")) u->agent_name = Str(it);
    else if (!strcmp(k, "agentVersion")) u->agent_version = Str(it);
    else if (!strcmp(k, "taskId")) u->task_id = Str(it);
    else if (!strcmp(k, "executionId")) u->execution_id = Str(it);
    else if (!strcmp(k, "results")) {
      bson_iter_t arr, r;
      bson_iter_recurse(&it, &arr);
      // The array replaces earlier results instead of adding to them.
      u->results.clear();
      while (bson_iter_next(&arr)) {
        // A new result for each element, because false flags and empty strings are left out when
        // encoding; a reused one would carry them over from the element before.
        AgentTaskExecutionUnitResult res;
        bson_iter_recurse(&arr, &r);
        while (bson_iter_next(&r)) {
          const char* rk = bson_iter_key(&r);
          if (!strcmp(rk, "isNsfw")) res.is_nsfw = bson_iter_bool(&r);
          else if (!strcmp(rk, "nsfwImage")) res.nsfw_image = Str(r);
          else if (!strcmp(rk, "finalImage")) res.final_image = Str(r);
          else if (!strcmp(rk, "isStar")) res.is_star = bson_iter_bool(&r);
        }
        u->results.push_back(std::move(res));
      }
    } else if (!strcmp(k, "debugInfo")) u->debug_info = Str(it);
    else if (!strcmp(k, "showErrorMsg")) u->show_error_msg = Str(it);
    else if (!strcmp(k, "errorMsg")) u->error_msg = Str(it);
    else if (!strcmp(k, "status")) u->status = Str(it);
    else if (!strcmp(k, "progress")) u->progress = bson_iter_as_double(&it);
    else if (!strcmp(k, "isDeleted")) u->is_deleted = bson_iter_bool(&it);
    else if (!strcmp(k, "createTime")) u->create_time = Time::FromUnixMillis(bson_iter_date_time(&it));
    else if (!strcmp(k, "updateTime")) u->update_time = Time::FromUnixMillis(bson_iter_date_time(&it));
    else if (!strcmp(k, "retryTime")) u->retry_time = bson_iter_as_int64(&it);
  }
  return true;
}

void BM_EncodeUnit_Codec(benchmark::State& state) {
  // Built outside the loop, so generating the id and reading the clock are not timed.
  const AgentTaskExecutionUnit u = MakeUnit();
  for (auto _ : state) {
    mongo::Doc doc = mongodb::codec::ToBson(u);
    benchmark::DoNotOptimize(doc.native());
  }
}
BENCHMARK(BM_EncodeUnit_Codec);

void BM_EncodeUnit_Hand(benchmark::State& state) {
  const AgentTaskExecutionUnit u = MakeUnit();
  for (auto _ : state) {
    // A new document per iteration, so its set-up and release count here just as they do for the
    // document ToBson returns.
    mongo::Doc doc;
    HandEncode(u, doc.mutable_native());
    benchmark::DoNotOptimize(doc.native());
  }
}
BENCHMARK(BM_EncodeUnit_Hand);

void BM_DecodeUnit_Codec(benchmark::State& state) {
  // Both decoders read bytes made by the codec, encoded once before timing starts.
  const mongo::Doc doc = mongodb::codec::ToBson(MakeUnit());
  for (auto _ : state) {
    auto u = mongodb::codec::FromBson<AgentTaskExecutionUnit>(doc);
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_DecodeUnit_Codec);

void BM_DecodeUnit_Hand(benchmark::State& state) {
  const mongo::Doc doc = mongodb::codec::ToBson(MakeUnit());
  for (auto _ : state) {
    AgentTaskExecutionUnit u;
    benchmark::DoNotOptimize(HandDecode(doc.native(), &u));
    benchmark::DoNotOptimize(u);
  }
}
BENCHMARK(BM_DecodeUnit_Hand);

// Sanity: both encoders produce the same bytes (run once at start-up).
const bool kSameBytes = [] {
  // Runs during static initialisation, before main, so no time is reported for two encoders that
  // do different work.
  const AgentTaskExecutionUnit u = MakeUnit();
  mongo::Doc hand;
  HandEncode(u, hand.mutable_native());
  if (!(hand == mongodb::codec::ToBson(u))) {
    std::fprintf(stderr, "hand-written encoding differs from the codec's\n");
    std::abort();
  }
  return true;
}();

}  // namespace
}  // namespace kavrel::model

namespace {

// The console's table (without colours, so that the figure lines after it start clean), and each
// benchmark's real time per iteration kept for the figure lines.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  CollectingReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Aggregates such as mean or median are passed over. If a name is reported several times,
      // the last run's time stays.
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        // Time per iteration in the run's own unit: 0.002 s over 1000 iterations, in nanoseconds,
        // is stored as 2000 with "ns".
        times[run.benchmark_name()] = {run.GetAdjustedRealTime(),
                                       benchmark::GetTimeUnitString(run.time_unit)};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::pair<double, std::string>> times;
};

}  // namespace

int main(int argc, char** argv) {
  // Removes the library's own flags from argv, so the next check sees only what it did not
  // recognise.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::fflush(stdout);
  for (const char* what : {"EncodeUnit", "DecodeUnit"}) {
    // The keys are put together from the function names, for example "BM_EncodeUnit_Codec".
    // Renaming a benchmark without changing this drops its figure line silently.
    auto codec = reporter.times.find(std::string("BM_") + what + "_Codec");
    auto hand = reporter.times.find(std::string("BM_") + what + "_Hand");
    // A benchmark filter can leave out one half of a pair; without both times there is nothing to
    // compare.
    if (codec == reporter.times.end() || hand == reporter.times.end()) continue;
    // The hand-written time goes in as the baseline, and the unit printed is the codec's, so both
    // benchmarks of a pair must use the same time unit.
    kavrel::bench::Report(std::string("mongodb_codec.") + what, codec->second.first,
                          codec->second.second, hand->second.first);
  }
  return 0;
}
