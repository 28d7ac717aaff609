/*
 * Gathers process figures from the operating system and joins them with the metrics of one
 * process-wide registry, to be served over HTTP or written as text. A scrape calls
 * Gatherer::Collect, which reads the process values afresh and then appends the registry's
 * families. The registry and the gatherer are created on first use and share ownership of the
 * registry. StartMetricsServer wraps MetricsServer::Start with logging and then holds its thread
 * for good, unless listening fails.
 */
#include "appserver/internal/metrics/metrics.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "appserver/internal/log/log.h"
#include "prometheus/exposer.h"
#include "prometheus/text_serializer.h"

namespace kavrel::metrics {
namespace {

prometheus::MetricFamily Gauge(std::string name, std::string help, double value,
                               prometheus::MetricType type = prometheus::MetricType::Gauge) {
  prometheus::MetricFamily family;
  family.name = std::move(name);
  family.help = std::move(help);
  family.type = type;
  prometheus::ClientMetric metric;
  // A ClientMetric has a separate member for each metric type, so the value must go into the one
  // that matches family.type or it would be served as 0.
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  family.metric.push_back(metric);
  return family;
}

// A file that cannot be opened gives an empty string; the callers then find no marker in it and
// leave out the values or use 0.
std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Process metrics read from /proc, named as Prometheus client libraries name them.
class ProcessCollector : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> out;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    std::string stat = ReadFile("/proc/self/stat");
    // Fields after the command name, which is in parentheses and may hold blanks.
    size_t close = stat.rfind(')');
    if (close != std::string::npos && ticks > 0) {
      // Skips the parenthesis and the blank after it, so that f starts at the state field.
      std::vector<std::string> f = absl::StrSplit(stat.substr(close + 2), ' ');
      // f[0] is field 3 (state): utime is field 14, stime 15, num_threads 20, starttime 22,
      // vsize 23, rss 24.
      auto field = [&](size_t n) -> double {
        double v = 0;
        if (n - 3 < f.size()) (void)absl::SimpleAtod(f[n - 3], &v);
        return v;
      };
      // Both times are in clock ticks: with 100 ticks per second, 250 user and 50 system ticks
      // give 3 seconds.
      out.push_back(Gauge("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                          (field(14) + field(15)) / ticks, prometheus::MetricType::Counter));
      out.push_back(Gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", field(23)));
      // The resident size is counted in pages, unlike the virtual size above, which is already in
      // bytes.
      out.push_back(Gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
                          field(24) * page));
      // The kernel gives the start in ticks since boot, so the boot time in epoch seconds is added
      // to get an absolute time.
      out.push_back(Gauge("process_start_time_seconds",
                          "Start time of the process since unix epoch in seconds.",
                          BootTime() + field(22) / ticks));
      out.push_back(Gauge("runtime_threads", "Number of OS threads of the process.", field(20)));
    }
    out.push_back(Gauge("process_open_fds", "Number of open file descriptors.", OpenFds()));
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
      out.push_back(Gauge("process_max_fds", "Maximum number of open file descriptors.",
                          static_cast<double>(limit.rlim_cur)));
    }
    struct mallinfo2 heap = mallinfo2();
    // uordblks covers blocks allocated from the arenas and hblkhd the large blocks mapped
    // directly; neither includes the other.
    out.push_back(Gauge("runtime_heap_inuse_bytes", "Bytes of heap memory in use.",
                        static_cast<double>(heap.uordblks + heap.hblkhd)));
    return out;
  }

 private:
  static double BootTime() {
    std::istringstream in(ReadFile("/proc/stat"));
    std::string key;
    double value = 0;
    // Walks the file word by word, since btime stands on a line of its own after the CPU lines;
    // the word after it is the boot time in epoch seconds.
    while (in >> key) {
      if (key == "btime") {
        in >> value;
        return value;
      }
    }
    return 0;
  }
  static double OpenFds() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    double n = 0;
    while (struct dirent* e = readdir(dir)) {
      // Skips the entries for the directory itself and its parent, which are not descriptors.
      if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
    return n - 1;  // the descriptor of this listing
  }
};

class Gatherer : public prometheus::Collectable {
 public:
  explicit Gatherer(std::shared_ptr<prometheus::Registry> registry)
      : registry_(std::move(registry)) {}
  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> out = process_.Collect();
    std::vector<prometheus::MetricFamily> own = registry_->Collect();
    // Moves the families across, as own is a temporary copy; the process metrics stay in front of
    // the registry's.
    out.insert(out.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
    return out;
  }

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  ProcessCollector process_;
};

std::shared_ptr<prometheus::Registry>& RegistryPtr() {
  // Creation on first use lets other packages register metrics during static initialisation in any
  // order. The object is never deleted, so references to it stay valid while static objects are
  // destroyed at exit.
  static auto* registry =
      new std::shared_ptr<prometheus::Registry>(std::make_shared<prometheus::Registry>());
  return *registry;
}

}  // namespace

prometheus::Registry& MetricsRegistry() { return *RegistryPtr(); }

const prometheus::Labels& MetricsConstLabels() {
  static const auto* labels = new prometheus::Labels();
  return *labels;
}

std::shared_ptr<prometheus::Collectable> MetricsGatherer() {
  // Holds a lasting shared_ptr, because an Exposer keeps only a weak reference to a registered
  // collectable and would otherwise serve nothing from it.
  static auto* gatherer =
      new std::shared_ptr<prometheus::Collectable>(std::make_shared<Gatherer>(RegistryPtr()));
  return *gatherer;
}

std::string SerializeMetrics() {
  prometheus::TextSerializer serializer;
  return serializer.Serialize(MetricsGatherer()->Collect());
}

MetricsServer::MetricsServer(std::unique_ptr<prometheus::Exposer> exposer, int port)
    : exposer_(std::move(exposer)), port_(port) {}

// Defined here, where Exposer is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
MetricsServer::~MetricsServer() = default;

absl::StatusOr<std::unique_ptr<MetricsServer>> MetricsServer::Start(
    const std::string& bind_address) {
  std::unique_ptr<prometheus::Exposer> exposer;
  // The Exposer constructor throws when it cannot listen; the exception is turned into a status
  // here so that callers need no try block. The 2 is its number of worker threads.
  try {
    exposer = std::make_unique<prometheus::Exposer>(bind_address, 2);
  } catch (const std::exception& e) {
    return absl::UnavailableError("listen tcp " + bind_address + ": " + e.what());
  }
  exposer->RegisterCollectable(MetricsGatherer());
  // Asks for the real port, which differs from the requested one when bind_address ends in port 0.
  std::vector<int> ports = exposer->GetListeningPorts();
  int port = ports.empty() ? 0 : ports.front();
  return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(exposer), port));
}

void StartMetricsServer(const std::string& host, int port) {
  const std::string address = host + ":" + std::to_string(port);
  // The start line comes before the listen, so a taken port shows both lines.
  log::Infof("Metrics Server started at %v ", address);
  absl::StatusOr<std::unique_ptr<MetricsServer>> server =
      MetricsServer::Start((host.empty() ? "0.0.0.0" : host) + ":" + std::to_string(port));
  if (!server.ok()) {
    log::Errorf("error occurred while starting prometheus metrics server, err:%v",
                server.status());
    return;
  }
  // The endpoint lives as long as the process; this thread only keeps it.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace kavrel::metrics
