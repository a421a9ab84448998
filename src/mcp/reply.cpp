/*
 * Builds a reply and renders it for the protocol. The constructor turns every value into an
 * object, which set(), text() and structured() rely on, and into_result() joins the text and
 * structured forms with the error flag.
 */
#include "mcp/reply.hpp"

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "mcp/wording.hpp"

namespace korl_mcp::reply {

Reply::Reply(std::string summary, Json value) : summary_(std::move(summary)) {
  if (value.is_null()) {
    data_ = std::make_unique<Json>(Json::object());
  } else if (value.is_object()) {
    data_ = std::make_unique<Json>(std::move(value));
  } else {
    data_ = std::make_unique<Json>(Json{{"data", std::move(value)}});
  }
}

Reply Reply::from_error(const korl_core::Error& error) {
  std::string sentence = agent_sentence(error);
  // The same sentence is the summary and the error's message, so both forms of the result agree.
  Reply r(sentence, Json{{"error", korl_core::ErrorReport{error.code(), sentence}}});
  r.is_error_ = true;
  return r;
}

// A deep copy, since data_ is owned through a pointer. `other` must not be moved from: its data_
// would be null.
Reply::Reply(const Reply& other)
    : summary_(other.summary_),
      detail_(other.detail_),
      data_(std::make_unique<Json>(*other.data_)),
      is_error_(other.is_error_) {}

Reply& Reply::operator=(const Reply& other) {
  // The temporary is moved in, so a copy that throws leaves this reply unchanged.
  if (this != &other) *this = Reply(other);
  return *this;
}

// Defined here because the header only declares Json, and deleting data_ needs the full type.
Reply::~Reply() = default;

Reply Reply::with(std::string_view key, Json value) && {
  set(key, std::move(value));
  return std::move(*this);
}

Reply& Reply::set(std::string_view key, Json value) {
  (*data_)[std::string(key)] = std::move(value);
  return *this;
}

std::string Reply::text() const {
  if (detail_) {
    // A detail set to empty text also keeps the data out.
    if (detail_->empty()) return summary_;
    return summary_ + "\n\n" + *detail_;
  }
  if (data_->empty()) return summary_;
  return summary_ + "\n\n" + korl_core::json::compact(*data_);
}

Json Reply::structured() const {
  Json j = Json::object();
  auto own = data_->find("summary");
  j["summary"] = own != data_->end() ? *own : Json(summary_);
  for (auto it = data_->begin(); it != data_->end(); ++it) {
    if (it.key() != "summary") j[it.key()] = it.value();
  }
  return j;
}

Json Reply::into_result() && {
  Json content = Json::array();
  content.push_back(Json{{"type", "text"}, {"text", text()}});
  return Json{
      {"content", std::move(content)}, {"structuredContent", structured()}, {"isError", is_error_}};
}

}  // namespace korl_mcp::reply
