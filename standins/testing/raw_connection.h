// A plain TCP connection to a loopback port, for what an HTTP client library would not send: half
// a request, a made-up Host, nothing at all.
//
//   testing::RawConnection raw(port);
//   raw.Send("GET /healthStatus HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
//   std::string answer = raw.ReadToClose();
//
// Not thread-safe; move-free (it owns its descriptor).
#pragma once

#include <string>
#include <string_view>

namespace kavrel::testing {

class RawConnection {
 public:
  // Connects to 127.0.0.1:`port`; connected() tells whether it did (no descriptor left, refused).
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  void Send(std::string_view bytes);
  // Everything until the server closes the connection (or 10 s pass).
  std::string ReadToClose();
  // Whether the server has closed the connection, without waiting.
  bool ClosedByServer() const;

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace kavrel::testing
