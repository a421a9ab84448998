// The reply of every tool and job: a one-line summary, an optional longer detail, a structured
// data object and an error flag, and its form as the protocol's tool result.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"

namespace korl_mcp::reply {

using Json = nlohmann::ordered_json;

class Reply {
 public:
  // `value` becomes the data: null gives {}, an object is taken as it is, anything else is
  // wrapped as {"data": value}.
  Reply(std::string summary, Json value);
  static Reply from_error(const korl_core::Error& error);
  static Reply from(korl_core::Error error) { return from_error(error); }

  Reply(const Reply& other);
  Reply& operator=(const Reply& other);
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  ~Reply();

  // Sets `key` in the data: an existing key keeps its place, a new one goes last.
  Reply with(std::string_view key, Json value) &&;
  Reply& set(std::string_view key, Json value);

  const std::string& summary() const { return summary_; }
  const std::optional<std::string>& detail() const { return detail_; }
  void set_detail(std::string detail) { detail_ = std::move(detail); }
  const Json& data() const { return *data_; }
  bool is_error() const { return is_error_; }
  void set_error(bool error) { is_error_ = error; }

  // What the peer reads: the summary, and after an empty line the detail or else the data.
  std::string text() const;
  // {"summary", then the data's members}; a "summary" in the data wins and stays first.
  Json structured() const;
  // {"content": [{"type": "text", "text"}], "structuredContent", "isError"}.
  Json into_result() &&;

 private:
  std::string summary_;
  std::optional<std::string> detail_;
  std::unique_ptr<Json> data_;  // always an object
  bool is_error_ = false;
};

}  // namespace korl_mcp::reply
