// A plain POSIX socket WebSocket client for the tests: the handshake over
// HttpClient, then frames written and read byte for byte, so that tests can
// also send what a browser never would (oversized or binary frames, bytes
// before the handshake's reply) and leave pings unanswered.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Support/HttpClient.hpp"

namespace TestSupport {

struct WebSocketFrame {
  int Opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::string Payload;
  // The status code of a close frame; 1005 when it carries none.
  std::uint16_t CloseCode() const;
};

class WebSocketClient {
 public:
  struct Options {
    std::string Host = "127.0.0.1";                            // the handshake's Host field
    std::vector<std::pair<std::string, std::string>> Headers;  // beside the handshake's own
    std::string Early;        // bytes sent right behind the handshake, in the same write
    int ReceiveBuffer = 0;    // SO_RCVBUF before connecting, when not 0
    bool AnswerPings = true;  // pong every ping, as browsers do
  };

  // Connects to 127.0.0.1:`port` and sends the handshake for `target`.
  WebSocketClient(unsigned short port, const std::string& target, Options options);
  WebSocketClient(unsigned short port, const std::string& target)
      : WebSocketClient(port, target, Options{}) {}

  // The handshake's reply; Status 0 when none came.
  const HttpResponse& Reply() const { return reply_; }
  bool Upgraded() const { return reply_.Status == 101; }

  bool SendText(std::string_view text) { return SendFrame(1, text); }
  // One masked frame (FIN set).
  bool SendFrame(int opcode, std::string_view payload);

  // The next frame other than a ping (pings are counted, and answered when
  // AnswerPings); nullopt when none comes within `timeout` or the
  // connection ends.
  std::optional<WebSocketFrame> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next text frame whose "type" is `type`, skipping others; nullopt as
  // Read.
  std::optional<WebSocketFrame> ReadType(std::string_view type,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whether the server ends the connection (a reset or the end of input,
  // after any frames) within `timeout`; the client's side is then shut
  // down too.
  bool Ended(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  int Pings() const { return pings_; }
  int Fd() const { return http_.Fd(); }

  // The bytes of one masked client frame (FIN set).
  static std::string FrameBytes(int opcode, std::string_view payload);

 private:
  enum class Received { Bytes, Nothing, End };
  // Appends what comes next to the buffer; Nothing when nothing came by
  // `deadline`, End when the connection ended.
  Received receive(std::chrono::steady_clock::time_point deadline);
  bool fill(std::chrono::steady_clock::time_point deadline);

  HttpClient http_;
  HttpResponse reply_;
  std::string buffer_;
  bool answerPings_;
  int pings_ = 0;
};

// The "type" of a frame's JSON text, "" when it has none.
std::string FrameType(const std::string& json);

}  // namespace TestSupport
