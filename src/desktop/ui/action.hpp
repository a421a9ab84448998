// Actions: what a key binding, a menu item or a button asks the application to do. Each kind has a
// registered name, a namespace, two colons and its type name ("korl::Quit"); some carry data
// ("korl::Navigate" carries its page). Key maps and menus hold actions as values and compare them;
// the registry builds them from a name and optional JSON data.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"

namespace korl_ui {

class Action {
 public:
  virtual ~Action() = default;
  virtual std::string_view name() const = 0;
  virtual std::unique_ptr<Action> clone() const = 0;
  // Same kind and same data.
  virtual bool same_as(const Action& other) const { return name() == other.name(); }

  template <typename A>
  const A* as() const {
    return name() == A::kName ? static_cast<const A*>(this) : nullptr;
  }
};

// The name and the copy of an action kind, from its kName.
template <typename Self>
class ActionOf : public Action {
 public:
  std::string_view name() const override { return Self::kName; }
  std::unique_ptr<Action> clone() const override {
    return std::make_unique<Self>(static_cast<const Self&>(*this));
  }
};

// An action without data: `struct Quit : UnitAction<Quit> { KORL_UI_ACTION_NAME("korl::Quit") };`
template <typename Self>
class UnitAction : public ActionOf<Self> {};

// An action with data: Self has operator== and a static
// `korl_core::Result<Self> from_json(const nlohmann::ordered_json&)`.
template <typename Self>
class DataAction : public ActionOf<Self> {
 public:
  bool same_as(const Action& other) const override {
    auto* o = other.template as<Self>();
    return o && static_cast<const Self&>(*this) == *o;
  }
};

#define KORL_UI_ACTION_NAME(text) static constexpr std::string_view kName = text;

using ActionBuilder =
    std::function<korl_core::Result<std::unique_ptr<Action>>(const nlohmann::ordered_json* data)>;

// Every action kind the application knows, by name.
class ActionRegistry {
 public:
  void add(std::string name, ActionBuilder build);
  template <typename A>
  void add() {
    if constexpr (std::is_base_of_v<DataAction<A>, A>) {
      add(std::string(A::kName), [](const nlohmann::ordered_json* data) {
        return with_data(
            A::kName, data,
            [](const nlohmann::ordered_json& j) -> korl_core::Result<std::unique_ptr<Action>> {
              auto a = A::from_json(j);
              if (!a) return korl_core::fail(std::move(a).error());
              return std::make_unique<A>(std::move(*a));
            });
      });
    } else {
      add(std::string(A::kName), [](const nlohmann::ordered_json* data) {
        return without_data(A::kName, data, [] { return std::make_unique<A>(); });
      });
    }
  }
  // An action without data that builds from whatever data a key binding passes with it.
  template <typename A>
  void add_ignoring_data() {
    add(std::string(A::kName),
        [](const nlohmann::ordered_json*) -> korl_core::Result<std::unique_ptr<Action>> {
          return std::make_unique<A>();
        });
  }
  // The action of that name, built from its data (null or absent for an action without data).
  korl_core::Result<std::unique_ptr<Action>> build(std::string_view name,
                                                   const nlohmann::ordered_json* data) const;
  bool contains(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  using DataParser =
      std::function<korl_core::Result<std::unique_ptr<Action>>(const nlohmann::ordered_json&)>;
  static korl_core::Result<std::unique_ptr<Action>> with_data(std::string_view name,
                                                              const nlohmann::ordered_json* data,
                                                              const DataParser& parse);
  static korl_core::Result<std::unique_ptr<Action>> without_data(
      std::string_view name, const nlohmann::ordered_json* data,
      const std::function<std::unique_ptr<Action>()>& make);

  std::map<std::string, ActionBuilder, std::less<>> builders_;
};

}  // namespace korl_ui
