// The request parser: Beast's HTTP/1 parser, filling the handler's Request
// straight away.
#pragma once

#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <string>

#include "Platform/Http/Request.hpp"

namespace Platform::Http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Body bytes held at once across every connection.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t bytes) : left_(static_cast<std::int64_t>(bytes)) {}
  bool Take(std::uint64_t bytes);
  void Give(std::uint64_t bytes) { left_.fetch_add(static_cast<std::int64_t>(bytes)); }

 private:
  std::atomic<std::int64_t> left_;
};

// Parses a request straight into the handler's Request: fields in arrival
// order (Beast's own field container groups equal names and caps a value at
// 64 KiB), the body appended as it comes.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  Request request;
  unsigned version = 11;
  bool head = false;
  // Chunks of a chunked body are taken from this as they arrive; past what
  // it has left, reading fails with body_limit and OverBudget set.
  BodyBudget* Budget = nullptr;
  std::uint64_t Taken = 0;
  bool OverBudget = false;

 private:
  void on_request_impl(bhttp::verb method, beast::string_view methodText, beast::string_view target,
                       int httpVersion, boost::system::error_code&) override {
    request.Method = std::string(methodText.data(), methodText.size());
    request.Target = std::string(target.data(), target.size());
    version = static_cast<unsigned>(httpVersion);
    head = method == bhttp::verb::head;
  }
  void on_response_impl(int, beast::string_view, int, boost::system::error_code& ec) override {
    ec = bhttp::error::bad_method;  // never a response here
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     boost::system::error_code&) override {
    // Trailer fields after a chunked body are dropped: a handler could not
    // tell them from the header that preceded the body.
    if (!is_header_done())
      request.Header.Add(std::string(name.data(), name.size()),
                         std::string(value.data(), value.size()));
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::system::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, boost::system::error_code&) override {
    request.Body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view,
                            boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 boost::system::error_code& ec) override {
    if (Budget != nullptr) {
      if (!Budget->Take(body.size())) {
        OverBudget = true;
        ec = bhttp::error::body_limit;
        return 0;
      }
      Taken += body.size();
    }
    request.Body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}
};

}  // namespace Platform::Http
