/*
 * Speaks the client side of WebSocket over an HttpClient's socket. The constructor sends the
 * upgrade request, keeps the reply and moves any bytes that followed it into buffer_. Read cuts
 * frames off the front of buffer_ and receives more until one is whole, so frames split over
 * several packets or packed into one are handled alike. Each reading call fixes its deadline on
 * entry, so skipped frames do not prolong the wait. Ended discards buffered data and shuts the
 * socket down, so it belongs last.
 */
#include "Support/WebSocketClient.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace TestSupport {

// Builds one final, masked frame, as the protocol demands of clients. Opcode 1 with "hi" gives
// 0x81, 0x82, four mask bytes and two masked payload bytes, 8 in all.
std::string WebSocketClient::FrameBytes(int opcode, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | opcode));
  const std::size_t n = payload.size();
  // Up to 125 the length fits in the second byte; 126 there announces two length bytes and 127
  // eight, high byte first. A length of 300 is written as 0xFE 0x01 0x2C.
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  static thread_local std::mt19937 random(std::random_device{}());
  char mask[4];
  for (char& m : mask) m = static_cast<char>(random());
  out.append(mask, 4);
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return out;
}

// 1005 is the protocol's code for a close frame without a status. The unsigned casts prevent sign
// extension: 0x03 0xE8 gives 3 * 256 + 232 = 1000.
std::uint16_t WebSocketFrame::CloseCode() const {
  if (Payload.size() < 2) return 1005;
  return static_cast<std::uint16_t>(static_cast<unsigned char>(Payload[0]) << 8 |
                                    static_cast<unsigned char>(Payload[1]));
}

WebSocketClient::WebSocketClient(unsigned short port, const std::string& target, Options options)
    : http_(port, "127.0.0.1", false), answerPings_(options.AnswerPings) {
  // Set before connecting, because TCP settles its window scaling during the handshake.
  if (options.ReceiveBuffer > 0)
    ::setsockopt(http_.Fd(), SOL_SOCKET, SO_RCVBUF, &options.ReceiveBuffer,
                 sizeof options.ReceiveBuffer);
  // A failed step throws nothing; it leaves reply_ as it was initialised and buffer_ empty.
  if (!http_.Connect()) return;
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + options.Host +
                        "\r\nUpgrade: websocket\r\n"
                        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                        "Sec-WebSocket-Version: 13\r\n";
  for (const auto& [name, value] : options.Headers) request += name + ": " + value + "\r\n";
  // Early travels in the same send as the request, so the server can receive frames before it has
  // answered the upgrade.
  request += "\r\n" + options.Early;
  if (!http_.Send(request)) return;
  if (auto reply = http_.Read()) reply_ = std::move(*reply);
  buffer_ = http_.Pending();
}

bool WebSocketClient::SendFrame(int opcode, std::string_view payload) {
  std::string bytes = FrameBytes(opcode, payload);
  std::string_view left = bytes;
  while (!left.empty()) {
    // send may take only part of the bytes. MSG_NOSIGNAL turns a closed connection into a false
    // return instead of a SIGPIPE.
    ssize_t n = ::send(Fd(), left.data(), left.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Nothing means the deadline passed or poll failed; End covers an orderly close as well as a
// reset. After an interrupted call the remaining time is worked out afresh.
WebSocketClient::Received WebSocketClient::receive(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Received::Nothing;
    pollfd p{Fd(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Received::Nothing;
    char chunk[65536];
    ssize_t n = ::recv(Fd(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Received::End;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return Received::Bytes;
  }
}

bool WebSocketClient::fill(std::chrono::steady_clock::time_point deadline) {
  return receive(deadline) == Received::Bytes;
}

// The buffer is examined before any waiting, so a frame already received is returned even with a
// zero timeout.
std::optional<WebSocketFrame> WebSocketClient::Read(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A whole frame in the buffer?
    if (buffer_.size() >= 2) {
      auto at = [&](std::size_t i) { return static_cast<unsigned char>(buffer_[i]); };
      std::size_t length = at(1) & 0x7f;
      std::size_t head = 2;
      if (length == 126) {
        head = 4;
        // Until the extended length has arrived, length holds the marker 126 or 127; that does no
        // harm, as the size check against head fails as well.
        if (buffer_.size() >= head) length = at(2) << 8 | at(3);
      } else if (length == 127) {
        head = 10;
        if (buffer_.size() >= head) {
          length = 0;
          for (std::size_t i = 2; i < 10; ++i) length = length << 8 | at(i);
        }
      }
      const bool masked = (at(1) & 0x80) != 0;
      if (masked) head += 4;
      // Comparing by subtraction avoids the overflow head + length could have with a huge 64-bit
      // length; the first test keeps the subtraction from wrapping.
      if (buffer_.size() >= head && buffer_.size() - head >= length) {
        WebSocketFrame frame;
        frame.Opcode = at(0) & 0x0f;
        frame.Payload = buffer_.substr(head, length);
        if (masked)
          for (std::size_t i = 0; i < length; ++i)
            frame.Payload[i] = static_cast<char>(frame.Payload[i] ^ buffer_[head - 4 + i % 4]);
        // Comes after unmasking, which still reads the mask from buffer_.
        buffer_.erase(0, head + length);
        // Pings are counted and never returned; the pong (opcode 10) echoes their payload. With
        // answerPings_ off the client plays a peer that has gone quiet.
        if (frame.Opcode == 9) {
          ++pings_;
          if (answerPings_) SendFrame(10, frame.Payload);
          continue;
        }
        return frame;
      }
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

// Frames of other types are dropped, not kept for a later call. A close frame is consumed too and
// ends the search.
std::optional<WebSocketFrame> WebSocketClient::ReadType(std::string_view type,
                                                        std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto frame = Read(left);
    if (!frame) return std::nullopt;
    if (frame->Opcode == 1 && FrameType(frame->Payload) == type) return frame;
    if (frame->Opcode == 8) return std::nullopt;
  }
}

// True once the server's side has ended; data arriving before that is thrown away.
bool WebSocketClient::Ended(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    buffer_.clear();
    switch (receive(deadline)) {
      case Received::Bytes: continue;
      case Received::Nothing: return false;
      case Received::End:
        // As a browser does once the server's side is closed: the server's
        // end of the closing handshake waits for this.
        ::shutdown(Fd(), SHUT_RDWR);
        return true;
    }
  }
}

// {"type": "message", ...} gives "message". The match includes the space after the colon, so text
// without it gives "".
std::string FrameType(const std::string& json) {
  // Frames are the server's own layout: "type": "<name>" comes first.
  constexpr std::string_view kKey = "\"type\": \"";
  auto at = json.find(kKey);
  if (at == std::string::npos) return "";
  at += kKey.size();
  auto end = json.find('"', at);
  return end == std::string::npos ? "" : json.substr(at, end - at);
}

}  // namespace TestSupport
