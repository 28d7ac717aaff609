// A hand-written HTTP/2 client (prior knowledge, no TLS) that opens gRPC calls and sends their
// request bytes as the benchmark chooses, including a message that never completes: a gRPC
// client always finishes the messages it starts, so it cannot play a sender that announces 30 MiB
// and then stalls. It answers the server's SETTINGS and PINGs (the broker closes a connection
// whose keepalive pings go unanswered) and obeys its flow-control windows. Benchmarks only.
//
//   bench::H2Connection connection(port);
//   int call = connection.Open("/broker.SdApi/Txt2Img", {{"authorization", "Bearer t"}});
//   connection.SendMessagePrefix(call, 31457279, 31457278);   // all but the last byte
//   connection.Ended(call);   // the server has ended the call (trailers or RST_STREAM)
//
// Thread-safety: every member may be called from any thread; one sending thread per call.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

class H2Connection {
 public:
  explicit H2Connection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      closed_ = true;
      return;
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    authority_ = "127.0.0.1:" + std::to_string(port);
    std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    WriteAll(preface + Frame(kSettings, 0, 0, ""));
    reader_ = std::thread([this] { ReadLoop(); });
  }

  ~H2Connection() { Close(); }

  // Shuts the socket: the server sees the connection end; every call counts as ended.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Opens a call: its headers, without ending the sender's side. Returns the stream id.
  int Open(const std::string& path, const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {":method", "POST"},         {":scheme", "http"}, {":path", path},
        {":authority", authority_}, {"content-type", "application/grpc"},
        {"te", "trailers"}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    std::string block;
    for (const auto& [name, value] : headers) {
      block += '\0';  // literal without indexing, new name
      AppendInt(&block, name.size(), 7, 0);
      block += name;
      AppendInt(&block, value.size(), 7, 0);
      block += value;
    }
    std::lock_guard write_lock(write_mu_);  // stream ids must reach the wire in order
    int id;
    {
      std::lock_guard lock(mu_);
      id = next_stream_;
      next_stream_ += 2;
      streams_[id] = Stream{peer_initial_window_, false};
    }
    WriteLocked(Frame(kHeaders, kEndHeaders, id, block));
    return id;
  }

  // Sends the 5-byte gRPC prefix of a message of `length` bytes and then `body_bytes` bytes of it,
  // as flow control allows. Returns the bytes of the body sent: fewer when the call ended first.
  int64_t SendMessagePrefix(int id, uint32_t length, int64_t body_bytes) {
    std::string prefix(5, '\0');
    prefix[1] = static_cast<char>(length >> 24);
    prefix[2] = static_cast<char>(length >> 16);
    prefix[3] = static_cast<char>(length >> 8);
    prefix[4] = static_cast<char>(length);
    if (!SendData(id, prefix)) return 0;
    const std::string chunk(16384, 'x');
    int64_t sent = 0;
    while (sent < body_bytes) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(body_bytes - sent, 16384));
      if (!SendData(id, chunk.substr(0, want))) break;
      sent += static_cast<int64_t>(want);
      body_sent_ += static_cast<int64_t>(want);
    }
    return sent;
  }

  bool Ended(int id) {
    std::lock_guard lock(mu_);
    auto it = streams_.find(id);
    return closed_ || it == streams_.end() || it->second.ended;
  }

  // Body bytes sent so far on every call of the connection.
  int64_t body_sent() const { return body_sent_.load(); }

 private:
  static constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6,
                           kGoaway = 7, kWindowUpdate = 8;
  static constexpr uint8_t kEndStream = 1, kAck = 1, kEndHeaders = 4;

  struct Stream {
    int64_t window = 65535;
    bool ended = false;
  };

  static void AppendInt(std::string* out, uint64_t value, int prefix_bits, uint8_t first) {
    const uint64_t limit = (1u << prefix_bits) - 1;
    if (value < limit) {
      out->push_back(static_cast<char>(first | value));
      return;
    }
    out->push_back(static_cast<char>(first | limit));
    value -= limit;
    while (value >= 128) {
      out->push_back(static_cast<char>((value & 127) | 128));
      value >>= 7;
    }
    out->push_back(static_cast<char>(value));
  }

  static std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& body) {
    std::string frame(9, '\0');
    frame[0] = static_cast<char>(body.size() >> 16);
    frame[1] = static_cast<char>(body.size() >> 8);
    frame[2] = static_cast<char>(body.size());
    frame[3] = static_cast<char>(type);
    frame[4] = static_cast<char>(flags);
    frame[5] = static_cast<char>((stream >> 24) & 0x7f);
    frame[6] = static_cast<char>(stream >> 16);
    frame[7] = static_cast<char>(stream >> 8);
    frame[8] = static_cast<char>(stream);
    return frame + body;
  }

  static uint32_t Be32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  }

  // Waits for window on the call and the connection, then sends `bytes` in one DATA frame
  // (callers keep it within the default frame size). False when the call or connection ended.
  bool SendData(int id, const std::string& bytes) {
    const int64_t size = static_cast<int64_t>(bytes.size());
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] {
        return closed_ || streams_[id].ended ||
               (streams_[id].window >= size && connection_window_ >= size);
      });
      if (closed_ || streams_[id].ended) return false;
      streams_[id].window -= size;
      connection_window_ -= size;
    }
    std::lock_guard write_lock(write_mu_);
    return WriteLocked(Frame(kData, 0, static_cast<uint32_t>(id), bytes));
  }

  bool WriteAll(const std::string& bytes) {
    std::lock_guard write_lock(write_mu_);
    return WriteLocked(bytes);
  }

  bool WriteLocked(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  bool ReadExactly(unsigned char* out, size_t size) {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::recv(fd_, out + done, size - done, 0);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  void EndStream(uint32_t id) {
    std::lock_guard lock(mu_);
    auto it = streams_.find(static_cast<int>(id));
    if (it != streams_.end()) it->second.ended = true;
  }

  void ReadLoop() {
    unsigned char header[9];
    std::vector<unsigned char> body;
    while (ReadExactly(header, sizeof(header))) {
      const size_t size = (size_t{header[0]} << 16) | (size_t{header[1]} << 8) | header[2];
      const uint8_t type = header[3];
      const uint8_t flags = header[4];
      const uint32_t stream = Be32(header + 5) & 0x7fffffff;
      body.resize(size);
      if (size > 0 && !ReadExactly(body.data(), size)) break;
      if (type == kSettings && !(flags & kAck)) {
        for (size_t i = 0; i + 6 <= size; i += 6) {
          const int key = (body[i] << 8) | body[i + 1];
          const uint32_t value = Be32(&body[i + 2]);
          if (key == 4) {  // SETTINGS_INITIAL_WINDOW_SIZE: applies to open streams too
            std::lock_guard lock(mu_);
            const int64_t delta = static_cast<int64_t>(value) - peer_initial_window_;
            peer_initial_window_ = value;
            for (auto& [id, s] : streams_) s.window += delta;
          }
        }
        WriteAll(Frame(kSettings, kAck, 0, ""));
      } else if (type == kPing && !(flags & kAck)) {
        WriteAll(Frame(kPing, kAck, 0, std::string(body.begin(), body.end())));
      } else if (type == kWindowUpdate && size == 4) {
        const int64_t increment = Be32(body.data()) & 0x7fffffff;
        std::lock_guard lock(mu_);
        if (stream == 0) {
          connection_window_ += increment;
        } else if (auto it = streams_.find(static_cast<int>(stream)); it != streams_.end()) {
          it->second.window += increment;
        }
      } else if (type == kRstStream || (type == kHeaders && (flags & kEndStream)) ||
                 (type == kData && (flags & kEndStream))) {
        EndStream(stream);
      } else if (type == kGoaway) {
        break;
      }
      cv_.notify_all();
    }
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  int fd_ = -1;
  std::string authority_;
  std::thread reader_;
  std::mutex write_mu_;  // one frame at a time on the socket
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;                   // guarded by mu_
  int next_stream_ = 1;                   // guarded by mu_
  int64_t connection_window_ = 65535;     // guarded by mu_
  int64_t peer_initial_window_ = 65535;   // guarded by mu_
  std::map<int, Stream> streams_;         // guarded by mu_
  std::atomic<int64_t> body_sent_{0};
};

}  // namespace bench
