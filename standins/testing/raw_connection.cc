/*
 * Opens a blocking loopback socket and passes bytes through it unparsed, holding the descriptor
 * until destruction.
 */
#include "standins/testing/raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kavrel::testing {

RawConnection::RawConnection(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  // Bounds each read, not the whole exchange: after 10 s of silence read fails and ReadToClose
  // returns what it has.
  timeval tv{10, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

void RawConnection::Send(std::string_view bytes) {
  (void)!write(fd_, bytes.data(), bytes.size());
}

std::string RawConnection::ReadToClose() {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd_, buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

bool RawConnection::ClosedByServer() const {
  char c;
  const ssize_t n = recv(fd_, &c, 1, MSG_DONTWAIT);
  // Zero is an orderly close, and errors such as a reset count as closed too. EAGAIN just means
  // that nothing has arrived yet on an open connection.
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace kavrel::testing
