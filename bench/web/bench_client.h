// A load generator for the web benchmarks: N keep-alive connections, each sending the same GET
// and reading whole answers (Content-Length bodies), for a fixed time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace kavrel::bench {

// Holds the outcome of one load run. The rate counts successful requests only, and zero seconds
// gives 0 rather than a division by zero.
struct LoadResult {
  int64_t requests = 0;
  int64_t failures = 0;
  double seconds = 0;
  double PerSecond() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
};

// Opens a blocking connection to the loopback address. The caller owns the returned descriptor and
// has to close it; -1 means that the connection failed and leaves nothing to close.
inline int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  // Without this, a small request could be held back while earlier data is unacknowledged, and the
  // benchmark would measure that delay.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// Reads one answer; false on a closed connection or an answer without Content-Length.
inline bool ReadAnswer(int fd, std::string& buf) {
  // The caller passes the same buf for the whole life of a connection, because a read may bring in
  // bytes beyond the current answer.
  size_t header_end;
  char chunk[8192];
  while ((header_end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  size_t cl = buf.find("Content-Length: ");
  // The search covers the whole buffer, so a match beyond header_end lies in a body and does not
  // count. Two spellings of the header name are accepted.
  if (cl == std::string::npos || cl > header_end) cl = buf.find("content-length: ");
  if (cl == std::string::npos || cl > header_end) return false;
  // The 16 skips the header name, colon and space; the number ends at the carriage return.
  const size_t length = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
  // The 4 is the blank line's CRLF pair: with header_end 80 and length 7, the answer takes 91
  // bytes.
  const size_t total = header_end + 4 + length;
  while (buf.size() < total) {
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  buf.erase(0, total);
  return true;
}

// Runs one blocking client per thread. The threads use this function's locals by reference, so
// they have to be joined before it returns.
inline LoadResult RunLoad(int port, const std::string& request, int connections,
                          std::chrono::milliseconds duration) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> done{0}, failed{0};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&] {
      int fd = Connect(port);
      std::string buf;
      while (!stop.load(std::memory_order_relaxed)) {
        if (fd < 0 || write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
            !ReadAnswer(fd, buf)) {
          failed.fetch_add(1);
          if (fd >= 0) close(fd);
          // Half an answer from the old connection would be taken for the start of the next one.
          buf.clear();
          fd = Connect(port);
          continue;
        }
        done.fetch_add(1, std::memory_order_relaxed);
      }
      if (fd >= 0) close(fd);
    });
  }
  std::this_thread::sleep_for(duration);
  // The flag is looked at between requests, so a request under way is still finished and counted;
  // the time is therefore taken after the joins.
  stop = true;
  for (std::thread& t : threads) t.join();
  LoadResult r;
  r.requests = done.load();
  r.failures = failed.load();
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

}  // namespace kavrel::bench
