// What the sidecar itself does with a 20 MB txt2img answer (two ~10 MB base64 images), without
// the web UI's time: decode the answer, build and encode the final reply, wrap it in the stream
// message and serialise that as a gRPC send does. Baseline in the same run: plain copies of the
// same bytes (one copy; and the three copies the work cannot avoid: reply, encoding, send buffer).
//
// Peak memory is measured per scenario in a child process: VmHWM above the RSS of the process
// before the answer existed, as a multiple of the answer's size.
//
//   sidecar_final_reply_bench [answer_megabytes=20] [rounds=15] [fixed]
//
// "fixed" pins glibc's mmap threshold at 1 MB, so every large buffer is a fresh mapping (page
// faults on every use, exact peaks); by default glibc's adaptive threshold applies, as in the
// running program, and buffers are reused from the heap.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include "imagegen/pkg/sidecar/handlers.h"
#include "imagegen/pkg/sidecar/http_call.h"
#include "base/base64.h"
#include "bench/report/report.h"
#include "imagegen/proto/broker/broker.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
using imagegen::sidecar::HttpResponse;

long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n + 1, nullptr, 10);
  }
  return -1;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A web UI answer of about `megabytes` MB, its body allocated as the HTTP client allocates it
// (size + padding).
HttpResponse MakeAnswer(size_t megabytes) {
  std::mt19937_64 random(42);
  const size_t raw_per_image = megabytes * 1000 * 1000 / 2 * 3 / 4;
  std::string body;
  {
    std::string image_a(raw_per_image, '\0'), image_b(raw_per_image, '\0');
    for (auto* image : {&image_a, &image_b}) {
      for (size_t i = 0; i + 8 <= image->size(); i += 8) {
        const uint64_t v = random();
        std::memcpy(image->data() + i, &v, 8);
      }
    }
    const std::string a = kavrel::Base64Encode(image_a), b = kavrel::Base64Encode(image_b);
    const std::string head = R"({"images":[")", mid = R"(",")",
                      tail = R"("],"parameters":{"prompt":"a bottle","steps":20},"info":"{\"seed\": 3, \"width\": 1024}"})";
    body.reserve(head.size() + a.size() + mid.size() + b.size() + tail.size() +
                 imagegen::sidecar::kBodyPadding);
    body += head;
    body += a;
    body += mid;
    body += b;
    body += tail;
  }
  HttpResponse response;
  response.status = 200;
  response.body = std::move(body);
  return response;
}

// The sidecar's work: returns the size of the serialised send buffer.
size_t SidecarWork(HttpResponse&& answer) {
  imagegen::sidecar::FinalReply reply =
      imagegen::sidecar::EncodeTxt2ImgFinalReply("sidecar-bench", std::move(answer), 12);
  if (!reply.answer_error.ok() || !reply.encoded_ok) std::abort();
  ::broker::SidecarMessage message;
  message.set_command(::broker::SidecarMessage::TXT2IMG_RESPONSE);
  message.set_payload(std::move(reply.encoded));
  grpc::ByteBuffer buffer;
  bool own = false;
  if (!grpc::SerializationTraits<::broker::SidecarMessage>::Serialize(message, &buffer, &own).ok()) {
    std::abort();
  }
  return buffer.Length();
}

// The baselines: plain copies of the answer's bytes.
size_t CopyOnce(HttpResponse&& answer) {
  std::string copy = answer.body;
  return copy.size();
}
size_t CopyThrice(HttpResponse&& answer) {
  std::string a = answer.body;
  std::string b = a;
  std::string c = b;
  return a.size() + b.size() + c.size();
}

struct Scenario {
  const char* name;
  std::function<size_t(HttpResponse&&)> run;
};

// Runs `scenario` once in a fresh child process and returns its peak RSS above the idle process,
// in bytes.
long PeakAboveIdle(const Scenario& scenario, size_t megabytes) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    const long idle_kb = StatusKb("VmRSS:");
    HttpResponse answer = MakeAnswer(megabytes);
    ResetPeak();  // forget the peak of building the answer; the answer itself stays resident
    volatile size_t sink = scenario.run(std::move(answer));
    (void)sink;
    long peak = (StatusKb("VmHWM:") - idle_kb) * 1024;
    if (write(pipe_fds[1], &peak, sizeof(peak)) != sizeof(peak)) _exit(1);
    _exit(0);
  }
  close(pipe_fds[1]);
  long peak = -1;
  if (read(pipe_fds[0], &peak, sizeof(peak)) != sizeof(peak)) peak = -1;
  close(pipe_fds[0]);
  waitpid(pid, nullptr, 0);
  return peak;
}

double MedianMs(const Scenario& scenario, size_t megabytes, int rounds) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    HttpResponse answer = MakeAnswer(megabytes);
    const auto start = Clock::now();
    volatile size_t sink = scenario.run(std::move(answer));
    (void)sink;
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const bool fixed = argc > 3 && std::string(argv[3]) == "fixed";
  if (fixed) mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  const size_t answer_bytes = MakeAnswer(megabytes).body.size();
  // Warm up the libraries (protobuf descriptors, simdjson kernel choice, gRPC) before measuring.
  SidecarWork(MakeAnswer(1));

  const Scenario scenarios[] = {
      {"copy the answer once (baseline)", CopyOnce},
      {"copy the answer three times", CopyThrice},
      {"sidecar: decode + build + encode + serialise", SidecarWork},
  };
  std::printf("answer: %.1f MB, %d rounds, median times, %s mmap threshold\n", answer_bytes / 1e6,
              rounds, fixed ? "fixed 1 MB" : "adaptive (glibc default)");
  const double baseline_ms = MedianMs(scenarios[0], megabytes, rounds);
  double three_copies_ms = 0;
  for (const Scenario& scenario : scenarios) {
    const double ms = &scenario == &scenarios[0] ? baseline_ms : MedianMs(scenario, megabytes, rounds);
    const long peak = PeakAboveIdle(scenario, megabytes);
    std::printf("%-46s %8.2f ms (%5.1fx baseline)  peak RSS above idle %6.1f MB = %.2fx answer\n",
                scenario.name, ms, ms / baseline_ms, peak / 1e6,
                static_cast<double>(peak) / answer_bytes);
    if (&scenario == &scenarios[1]) {
      three_copies_ms = ms;
    } else if (&scenario == &scenarios[2]) {
      // Against one copy, against the three copies the work cannot avoid, and the peak against
      // the answer's own size.
      kavrel::bench::Report("sidecar.final_reply.time", ms, "ms", baseline_ms);
      kavrel::bench::Report("sidecar.final_reply.time_vs_3_copies", ms, "ms", three_copies_ms);
      kavrel::bench::Report("sidecar.final_reply.peak_rss_above_idle", peak / 1e6, "MB",
                            answer_bytes / 1e6);
    }
  }
  return 0;
}
