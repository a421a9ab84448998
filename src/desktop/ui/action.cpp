/*
 * Maps action names to builders and turns a name with optional JSON into an action or an error.
 * The builders made by the header's templates call the two data checks, so a lookup comes first
 * and the data is judged inside the builder.
 */
#include "desktop/ui/action.hpp"

#include <nlohmann/json.hpp>

namespace korl_ui {

namespace {
korl_core::Error action_error(std::string text) {
  return korl_core::Error::io(korl_core::IoError::other(std::move(text)));
}
}  // namespace

void ActionRegistry::add(std::string name, ActionBuilder build) {
  // Adding a name again replaces its builder.
  builders_.insert_or_assign(std::move(name), std::move(build));
}

korl_core::Result<std::unique_ptr<Action>> ActionRegistry::build(
    std::string_view name, const nlohmann::ordered_json* data) const {
  auto it = builders_.find(name);
  if (it == builders_.end())
    return korl_core::fail(action_error("no action is named " + std::string(name)));
  // The pointer goes on unchanged, null included; each builder decides what that means.
  return it->second(data);
}

bool ActionRegistry::contains(std::string_view name) const {
  return builders_.contains(name);
}

std::vector<std::string> ActionRegistry::names() const {
  std::vector<std::string> out;
  // The map is sorted, so the names come out in order.
  for (const auto& [name, _] : builders_) out.push_back(name);
  return out;
}

korl_core::Result<std::unique_ptr<Action>> ActionRegistry::with_data(
    std::string_view name, const nlohmann::ordered_json* data, const DataParser& parse) {
  // JSON null counts as no data, here and in without_data.
  if (!data || data->is_null())
    return korl_core::fail(
        action_error(std::string("the action ").append(name).append(" needs data")));
  return parse(*data);
}

korl_core::Result<std::unique_ptr<Action>> ActionRegistry::without_data(
    std::string_view name, const nlohmann::ordered_json* data,
    const std::function<std::unique_ptr<Action>()>& make) {
  if (data && !data->is_null())
    return korl_core::fail(
        action_error(std::string("the action ").append(name).append(" takes no data")));
  return make();
}

}  // namespace korl_ui
