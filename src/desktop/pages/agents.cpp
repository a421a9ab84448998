/*
 * Draws the page where a user connects AI clients to korl, decides what agents may do in each open
 * project, and reads the log of their calls. AgentsPage::render reads the store and hands the data
 * to helpers that return elements, which are closures drawn when the finished page is rendered.
 * Clicks do not change what is being drawn: they dispatch an action or update the store or the
 * connections, and a later render shows the outcome. A permission change travels as a complete
 * copy of the project's agent settings, so the controls are disabled while such a change is being
 * written. The functions in the agents namespace work out labels and board lists from their
 * arguments alone, apart from those that build elements.
 */
#include "desktop/pages/agents.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <type_traits>
#include <variant>

#include "core/agent/clients.hpp"
#include "core/agent/connect.hpp"
#include "core/base/text.hpp"
#include "core/sys/paths.hpp"
#include "desktop/kit/button.hpp"
#include "desktop/kit/containers.hpp"
#include "desktop/kit/label.hpp"
#include "desktop/kit/list.hpp"
#include "desktop/kit/select.hpp"
#include "desktop/kit/toggle.hpp"
#include "desktop/pages/actions.hpp"
#include "desktop/shell/state/state.hpp"
#include "desktop/shell/updater/updater.hpp"
#include "desktop/store/store.hpp"
#include "desktop/store/times.hpp"
#include "desktop/ui/platform.hpp"

namespace korl_desktop::views {

namespace {

using korl_core::clients::Client;
using korl_core::config::AgentConfig;
using korl_core::text::iequals_ascii;
using korl_ui::Length;
using ui::Color;
using ui::Element;
using ui::button::Button;
using ui::button::ButtonSize;
using ui::button::ButtonStyle;
using ui::label::Label;
using ui::label::LabelSize;
using ui::label::LabelWrap;
using ui::label::Tag;
using ui::label::TagKind;
using Entity = korl_ui::Entity<store::Store>;

// Board ids are matched without regard to ASCII case, so "ab12" is found in a list that holds
// "AB12". An empty list holds nothing.
bool holds(const std::vector<std::string>& list, std::string_view id) {
  return std::ranges::any_of(list, [&](const std::string& e) { return iequals_ascii(e, id); });
}

// A column of elements, `gap` px apart.
Element column(std::vector<Element> children, float gap) {
  // The children move into the closure, which then owns them: it is drawn after the caller's
  // vector is gone.
  return [children = std::move(children), gap](korl_ui::Frame& f) {
    f.begin();
    ui::v_flex(f);
    f.style().gap = gap;
    ui::render_all(f, children);
    f.end();
  };
}

// The setters work on a temporary label, so it is moved into the return value before it ends with
// this statement.
Label small(std::string text, Color color, LabelSize size = LabelSize::Tiny) {
  return std::move(Label(std::move(text)).color(color).size(size));
}

// ---- the command-line tool and the clients

std::optional<updater::CliLink::Kind> cli_link(korl_ui::App& app) {
  // An app without an updater gives no kind at all. That equals none of the kinds korl_banner
  // compares with, so the banner falls through to its instructions for building or installing by
  // hand.
  if (!app.has_global<updater::GlobalUpdater>()) return std::nullopt;
  return app.global<updater::GlobalUpdater>().updater.read().cli().kind;
}

// The handler keeps its own copy of the entity handle, because it runs on a click, after the
// function that made it has returned.
ui::ClickHandler rescan(const korl_ui::Entity<connections::Connections>& entity) {
  return [entity](const korl_ui::MouseEvent&, korl_ui::Window&, korl_ui::App& app) {
    app.update(entity, [](connections::Connections& c, connections::Connections::Context& cx) {
      c.refresh(cx);
    });
  };
}

// Whether the build folder this korl-desktop runs from (build/desktop/korl-desktop) holds a
// build of korl (build/korl), which then needs only installing.
bool korl_built(const korl_core::clients::Machine& machine) {
  if (!machine.exe_dir) return false;
  const auto korl = machine.exe_dir->parent_path() / "korl";
  // With an error code the check reports a missing or unreadable path as false instead of
  // throwing. The access call then also rules out a file that this user may not execute.
  std::error_code ec;
  return std::filesystem::is_regular_file(korl, ec) && ::access(korl.c_str(), X_OK) == 0;
}

// Picks one message by falling through the cases in order: the search itself failed, the app can
// install the tool, a build lies ready, or nothing is there yet. Every case but the app's own
// install offers a button to look again.
Element korl_banner(const connections::Connections& c,
                    const korl_ui::Entity<connections::Connections>& entity, korl_ui::App& app) {
  const auto& program = c.program();
  // Without a result, or with the tool found, there is nothing to warn about. The empty element
  // tells the caller to add nothing.
  if (!program || std::holds_alternative<connections::program::Found>(*program)) return {};
  auto check_again = ui::element(Button("check-korl", "Check again")
                                     .size(ButtonSize::Small)
                                     .on_click(rescan(entity)));
  if (const auto* failed = std::get_if<connections::program::Failed>(&*program)) {
    return ui::element(ui::layout::Banner(ui::layout::Tone::Warning, failed->sentence)
                           .title("Could not look for the korl command-line tool")
                           .trailing(check_again));
  }
  using Kind = updater::CliLink::Kind;
  const auto link = cli_link(app);
  // A stand-by value: each branch below replaces it, and the shared title is set once at the end.
  ui::layout::Banner banner(ui::layout::Tone::Warning, "");
  // Linking belongs here as well, so that the install button stays in place and shows its loading
  // state while the link is being made.
  if (link == Kind::Missing || link == Kind::Occupied || link == Kind::Linking) {
    banner = ui::layout::Banner(ui::layout::Tone::Warning,
                                "Agents start korl through its command-line tool. This app carries "
                                "one; install it and agents can use it.")
                 .trailing(ui::element(Button("install-korl", "Install command line tool")
                                           .size(ButtonSize::Small)
                                           .loading(link == Kind::Linking)
                                           .on_click(dispatch(InstallCommandLineTool{}))));
  } else if (korl_built(c.machine())) {
    banner = ui::layout::Banner(ui::layout::Tone::Warning,
                                "Agents start korl through its command-line tool, and none was "
                                "found beside this app or on the PATH. Install the korl you built "
                                "beside korl-desktop, then check again.")
                 .footer(ui::element(ui::button::CopyField(
                     "install-korl", "cmake --install build --prefix ~/.local")))
                 .trailing(check_again);
  } else {
    // Installing a build of korl-desktop alone installs no korl: it is built first.
    banner = ui::layout::Banner(ui::layout::Tone::Warning,
                                "Agents start korl through its command-line tool, and none was "
                                "found beside this app or on the PATH. Build korl, install it "
                                "beside korl-desktop, then check again.")
                 .footer(ui::element(ui::button::CopyField("install-korl",
                                                           updater::kInstallCommands)))
                 .trailing(check_again);
  }
  return ui::element(banner.title("The korl command-line tool is not installed"));
}

// No entry means that nothing is under way for this client; callers use the empty result as
// "idle".
std::optional<connections::Work> busy_with(const connections::Connections& c, Client client) {
  auto found = c.busy().find(client);
  if (found == c.busy().end()) return std::nullopt;
  return found->second;
}

// The last change that went through, in a line.
std::optional<std::string> applied_text(const connections::Connections& c, Client client) {
  auto found = c.applied().find(client);
  if (found == c.applied().end()) return std::nullopt;
  const auto& applied = found->second;
  // The visitor is compiled once per kind of change and the last branch takes whatever is neither
  // a command nor a write. A write looks the same for connecting and disconnecting, so the
  // recorded work decides between "Wrote korl into" and "Removed korl from".
  return std::visit(
      [&](const auto& change) -> std::string {
        using C = std::decay_t<decltype(change)>;
        if constexpr (std::is_same_v<C, korl_core::clients::Command>) {
          return "Ran " + korl_core::clients::shell_line(change.program, change.args);
        } else if constexpr (std::is_same_v<C, korl_core::clients::Write>) {
          return (applied.work == connections::Work::Connect ? "Wrote korl into "
                                                             : "Removed korl from ") +
                 c.tilde(change.path);
        } else {
          return "Nothing needed to change";
        }
      },
      applied.change);
}

// The disclosure under a row: what the client starts, what Connect would change, or how to
// connect it by hand.
Element client_detail(std::size_t index, const connections::Connection& row,
                      const connections::Connections& c) {
  // The first state that fits wins: a configured server, then a client that is not installed, then
  // the planned change. The result is an empty element if there is no plan or the plan is neither
  // a command nor a write, and client_item leaves it out.
  const auto& state = row.state;
  const std::string id = fmt::format("client-detail-{}", index);
  auto mono = [](std::string text) {
    return ui::element(small(std::move(text), Color::Muted).mono());
  };
  if (state.server) {
    // The command goes through tilde() and the arguments follow unchanged, joined by spaces: a
    // command "korl" with the argument "mcp" reads "korl mcp".
    std::vector<std::string> words{c.tilde(state.server->command)};
    words.insert(words.end(), state.server->args.begin(), state.server->args.end());
    return ui::element(
        ui::list::Disclosure(id, "What it starts").child(mono(fmt::format("{}", fmt::join(words, " ")))));
  }
  if (!state.installed) {
    return ui::element(ui::list::Disclosure(id, "Add it yourself")
                           .child(ui::button::CopyField(fmt::format("copy-client-{}", index),
                                                        agents::command_text(row))));
  }
  if (!row.plan) return {};
  if (const auto* command = std::get_if<korl_core::clients::Command>(&*row.plan)) {
    return ui::element(ui::list::Disclosure(id, "What Connect changes")
                           .child(mono("Runs " + korl_core::clients::shell_line(command->program,
                                                                                command->args))));
  }
  if (const auto* write = std::get_if<korl_core::clients::Write>(&*row.plan)) {
    return ui::element(ui::list::Disclosure(id, "What Connect changes")
                           .child(mono("Adds korl to " + c.tilde(write->path) +
                                       ", keeping everything else in the file")));
  }
  return {};
}

// Chooses the button in the order connection_tag uses for its tag, so the two agree: work under
// way first, then connected, then not installed.
Element client_action(std::size_t index, const connections::Connection& row,
                      const connections::Connections& c) {
  const std::string id = fmt::format("client-action-{}", index);
  const auto client = row.state.client;
  // While work is under way the button gets no click handler, so the same row cannot start a
  // second change.
  if (const auto work = busy_with(c, client)) {
    const bool connecting = *work == connections::Work::Connect;
    return ui::element(Button(id, connecting ? "Connecting…" : "Disconnecting…")
                           .style(connecting ? ButtonStyle::Secondary : ButtonStyle::Ghost)
                           .loading());
  }
  if (row.state.server) {
    return ui::element(Button(id, "Disconnect")
                           .style(ButtonStyle::Ghost)
                           .on_click(dispatch(DisconnectClient(client))));
  }
  if (!row.state.installed) {
    // The text is worked out now and stored in the handler. It comes from command_text, as does
    // the copy field under the row, so both give the same command. Without a platform the click
    // does nothing.
    return ui::element(Button(id, "Copy command")
                           .style(ButtonStyle::Ghost)
                           .on_click([text = agents::command_text(row)](
                                         const korl_ui::MouseEvent&, korl_ui::Window&,
                                         korl_ui::App& app) {
                             if (auto* platform = app.platform()) platform->write_clipboard(text);
                           }));
  }
  if (row.plan) {
    return ui::element(Button(id, "Connect").on_click(dispatch(ConnectClient(client))));
  }
  // The client is installed but there is no plan to carry out, so the button stays visible but
  // disabled; client_item explains why in the description.
  return ui::element(Button(id, "Connect").disabled());
}

// ---- permissions

const store::PolicyEdit* edit_of(const store::Store& s, const std::filesystem::path& folder) {
  // The pointer leads into the store's own map and is null if the folder has no edit. Use it
  // during the current render and do not keep it in a handler.
  auto found = s.policy_edits.find(folder);
  return found == s.policy_edits.end() ? nullptr : &found->second;
}

// Wide enough for the board select to say "Bound board: none yet" in full; the switches of
// the rows below line up with the select's right edge.
constexpr float kPermissionControlWidth = 224;

// All permission rows share one trailing width, which is what keeps their controls aligned.
Element permission_row(std::string id, std::string title, std::string description,
                       Element control) {
  return ui::element(ui::list::ListItem(std::move(id), std::move(title))
                         .description(std::move(description))
                         .description_color(Color::Placeholder)
                         .trailing(std::move(control))
                         .trailing_width(kPermissionControlWidth));
}

// Hands the project's whole [agent] table to the store.
void write_agent(const Entity& store, live::ProjectId id, AgentConfig agent, korl_ui::App& app) {
  // The callback borrows the id and the settings from this call and moves the settings out, so it
  // relies on update() running it before returning.
  app.update(store, [&](store::Store& s, store::Store::Context& cx) {
    s.set_agent(id, std::move(agent), cx);
  });
}

// Serves both Flash and Erase: the member pointer says which flag to change. The handler copies
// the settings seen at render time and changes that one field. With flash off and erase on,
// switching flash on writes both as on and keeps the board list.
Element policy_switch(std::string id, bool on, bool disabled, const Entity& store,
                      live::ProjectId project, const AgentConfig& agent, bool AgentConfig::*flag) {
  return ui::element(
      ui::toggle::Switch(std::move(id), on)
          .disabled(disabled)
          .on_toggle([store, project, agent, flag](bool value, korl_ui::Window&,
                                                   korl_ui::App& app) {
            AgentConfig next = agent;
            next.*flag = value;
            write_agent(store, project, std::move(next), app);
          }));
}

// Needs a project whose config could be read, since it is dereferenced at once; policy_group
// checks this before calling.
Element boards_select(std::size_t p, const live::Opened& project, const store::Store& s,
                      const Entity& store, bool disabled) {
  const AgentConfig agent = project.config->agent_config();
  const auto bound = project.config->board_id();
  const auto& boards = s.live.boards;
  // These are the boards the policy ends up with, whereas agent.boards is the list as written and
  // may be absent.
  const std::vector<std::string> effective =
      project.policy ? project.policy->boards : std::vector<std::string>{};
  // Makes the handler for one option, with the complete list it will store. No list means the
  // bound board applies, an empty list means no boards at all, and the two must not be mixed up.
  auto set_boards = [&](std::optional<std::vector<std::string>> list) {
    return [store, id = project.id, agent, list = std::move(list)](korl_ui::Window&,
                                                                   korl_ui::App& app) {
      AgentConfig next = agent;
      next.boards = list;
      write_agent(store, id, std::move(next), app);
    };
  };
  ui::select::Select select(fmt::format("agent-boards-{}", p),
                            agents::boards_summary(agent, bound, boards));
  select.disabled(disabled).full_width();
  // Chosen when no list is written. Picking it removes the list, which hands the decision back to
  // the bound board.
  select.option(agents::bound_choice(bound, boards), !agent.boards, set_boards(std::nullopt));
  // The list must be present and empty for this to be chosen; an absent list belongs to the option
  // above.
  select.option("No boards", agent.boards && agent.boards->empty(),
                set_boards(std::vector<std::string>{}));
  for (const auto& candidate : agents::candidates(effective, boards)) {
    // A tick needs a written list, so a board that is allowed just by being bound shows under the
    // first option instead. The outcome of a click is computed here in advance: with no list and
    // "A" in effect, clicking "B" stores "A" and "B".
    select.option(candidate.label, agent.boards && holds(effective, candidate.id),
                  set_boards(agents::toggled(candidate.id, agent.boards, effective, boards)));
  }
  return ui::element(std::move(select));
}

// Builds one project's block from top to bottom: a heading, then either the controls or one error
// row, then a banner if the last change failed.
Element policy_group(std::size_t p, const live::Opened& project, const store::Store& s,
                     const Entity& store) {
  const auto* edit = edit_of(s, project.project.dir);
  // No edit counts as not saving. The flag disables all three controls, since each would write the
  // whole settings table from the values shown now.
  const bool saving = edit && edit->writing();
  std::vector<Element> parts;
  // The heading holds a reference to the project, not a copy. It therefore has to be drawn while
  // the store's projects are unchanged, as happens when render() draws the page before returning.
  parts.push_back([&project, saving](korl_ui::Frame& f) {
    f.begin();
    ui::h_flex(f);
    f.style().gap = 8;
    small(project.project.name, Color::Default, LabelSize::Small).weight(500).render(f);
    Tag(project.chip()).render(f);
    small(live::abbreviate(korl_core::config::ProjectConfig::path(project.project.dir)),
          Color::Placeholder)
        .mono()
        .grow()
        .wrap(LabelWrap::Truncate)
        .render(f);
    if (saving) Tag("saving…").kind(TagKind::Accent).render(f);
    f.end();
  });

  ui::list::List rows;
  // The controls need the parsed config to start from, and the board texts need the policy. If
  // either is missing, one error row replaces them all.
  if (!project.config || !project.policy) {
    // The policy's own error is the more exact reason; the general sentence serves when the policy
    // is there but the config is not.
    const std::string why = project.policy ? std::string("korl.toml cannot be read.")
                                           : project.policy.error();
    rows.child(ui::list::ListItem(fmt::format("policy-error-{}", p), "korl.toml cannot be read")
                   .description(fmt::format("{} Agents may touch no board until it parses.", why))
                   .description_color(Color::Error));
  } else {
    const AgentConfig agent = project.config->agent_config();
    // Judged by the boards in effect rather than the written list, so a project with no list and
    // no board in effect gets the same warning as one with an empty list.
    const bool none = project.policy->boards.empty();
    rows.child(permission_row(
        fmt::format("agent-boards-row-{}", p), "Boards",
        none ? "None chosen: agents can build and read logs, but not flash, erase or reset."
             : "The boards agents may touch. Reset is always allowed on them.",
        boards_select(p, project, s, store, saving)));
    rows.child(permission_row(fmt::format("agent-flash-row-{}", p), "Flash",
                              "Build and write firmware to those boards.",
                              policy_switch(fmt::format("agent-flash-{}", p), agent.flash, saving,
                                            store, project.id, agent, &AgentConfig::flash)));
    rows.child(permission_row(fmt::format("agent-erase-row-{}", p), "Erase",
                              "Wipe all flash on those boards, firmware and stored data.",
                              policy_switch(fmt::format("agent-erase-{}", p), agent.erase, saving,
                                            store, project.id, agent, &AgentConfig::erase)));
  }
  parts.push_back(ui::element(std::move(rows)));

  if (const auto* failed = edit ? edit->failed() : nullptr) {
    // The banner stays for as long as the store keeps the failed edit, and Dismiss clears it. The
    // handler copies the folder, which is the key of the edit, because it runs after this function
    // has returned.
    parts.push_back(ui::element(
        ui::layout::Banner(ui::layout::Tone::Error, failed->text)
            .title("Could not change the agent policy")
            .trailing(ui::element(
                Button(fmt::format("policy-dismiss-{}", p), "Dismiss")
                    .style(ButtonStyle::Ghost)
                    .size(ButtonSize::Small)
                    .on_click(on_store(store, [folder = project.project.dir](auto& st, auto& cx) {
                      st.dismiss_policy_error(folder, cx);
                    }))))));
  }
  return column(std::move(parts), 8);
}

// ---- activity

const live::Opened* open_project(const store::Store& s, const std::filesystem::path& folder) {
  // Folders are compared through same_folder rather than as plain paths, and the first match wins.
  // The returned pointer leads into the store's project list, so it must not outlive a change to
  // that list.
  for (const auto& p : s.projects) {
    if (state::same_folder(p.project.dir, folder)) return &p;
  }
  return nullptr;
}

// The group's name and the position within the group form the ids of the row and its button, which
// keeps them distinct between clients.
Element call_item(const std::string& name, std::size_t i, const live::Activity& call,
                  const store::Store& s) {
  using Kind = korl_core::audit::Outcome::Kind;
  const auto kind = call.outcome.kind();
  ui::list::ListItem row(fmt::format("{}-{}", name, i), call.tool.str());
  if (call.board) {
    row.badge(ui::element(
        small(fmt::format("on {}", call.board->str()), Color::Placeholder, LabelSize::XSmall)
            .grow()
            .wrap(LabelWrap::Truncate)));
  }
  // The sentence takes the description if there is one, and the arguments fill in otherwise. A
  // denied call shows its sentence in the error colour.
  if (call.sentence) {
    row.description(call.sentence->str())
        .description_color(kind == Kind::Denied ? Color::Error : Color::Muted);
  } else if (call.arguments) {
    row.description(call.arguments->str()).description_color(Color::Placeholder);
  }

  std::vector<Element> below;
  // With both present the sentence has already taken the description, so the arguments move below
  // it. With one alone, nothing is repeated here.
  if (call.sentence && call.arguments) {
    below.push_back(ui::element(small(call.arguments->str(), Color::Muted, LabelSize::XSmall)
                                    .wrap(LabelWrap::Truncate)));
  }
  // Only a project open here may have its korl.toml written from a call: a folder that
  // agent.log names is what an agent process claims.
  if (call.allow) {
    if (const auto* project = open_project(s, call.allow->project)) {
      // This asks for the policy as it stands now, not as it was when the call was made. Once
      // permission has been given, the old denied call shows a tag in place of the button.
      const auto policy = s.policy_of(project->project.dir);
      if (policy && policy->allows(call.allow->action, call.allow->board)) {
        below.push_back(ui::element(Tag("allowed now").kind(TagKind::Success)));
      } else {
        // The board as the call gave it is preferred for display, with the id from the allow data
        // as fallback. The action receives both, so the wording on the button does not decide
        // which board is allowed.
        const std::string board = call.board ? call.board->str() : call.allow->board;
        const auto* edit = edit_of(s, project->project.dir);
        below.push_back(ui::element(
            Button(fmt::format("allow-{}-{}", name, i),
                   fmt::format("Allow {} on {}…",
                               korl_core::config::action_name(call.allow->action), board))
                .size(ButtonSize::Small)
                .disabled(edit && edit->writing())
                .on_click(dispatch(AllowAgent(*call.allow, board)))));
      }
    }
  }
  if (!below.empty()) row.footer(column(std::move(below), 4));

  // Whatever is neither ok nor denied is shown as failed, and that would include an outcome kind
  // added later.
  const auto [outcome, tone] = kind == Kind::Ok       ? std::pair{"ok", TagKind::Success}
                               : kind == Kind::Denied ? std::pair{"denied", TagKind::Error}
                                                      : std::pair{"failed", TagKind::Warning};
  // The tag and the time are copied into the closure, so drawing the trailing part does not depend
  // on the call still being there.
  row.trailing([tag = Tag(outcome).kind(tone), when = call.when.str()](korl_ui::Frame& f) {
    f.begin();
    ui::v_flex(f);
    f.style().align_items = korl_ui::Align::End;
    f.style().gap = 4;
    tag.render(f);
    small(when, Color::Placeholder).render(f);
    f.end();
  });
  return ui::element(std::move(row));
}

// Kept between frames for each client's group; a group starts collapsed.
struct ShowAll {
  bool on = false;
};

// Rows are built for all calls of the client, hidden ones included, and the closure draws just as
// many as the current state asks for. Expanding therefore needs a new draw but no new data.
Element client_calls(const live::ClientActivity& group, const store::Store& s) {
  const std::string name = group.client.str();
  std::vector<Element> calls;
  calls.reserve(group.calls.size());
  for (std::size_t i = 0; i < group.calls.size(); ++i) {
    calls.push_back(call_item(name, i, group.calls[i], s));
  }
  const std::size_t n = group.calls.size();
  const std::string header = fmt::format(
      "{} · last {}", n == 1 ? std::string("1 call") : fmt::format("{} calls", n), group.ago.str());
  return [name, calls = std::move(calls), n, header](korl_ui::Frame& f) {
    // The frame is named after the client and not after its position, so the name stays the same
    // if the groups change order.
    f.begin(fmt::format("activity-all-{}", name));
    ui::v_flex(f);
    f.style().gap = 6;
    auto& all = f.kept_state<ShowAll>();
    // Never more than there are calls: if kCollapsed were 5, then 3 calls would show 3 rows, while
    // 8 would show 5 rows and a button saying "Show 3 more".
    const std::size_t shown = all.on ? n : std::min(n, agents::kCollapsed);
    f.begin();
    ui::h_flex(f);
    f.style().gap = 8;
    small(name, Color::Default, LabelSize::Small).weight(500).render(f);
    small(header, Color::Placeholder, LabelSize::XSmall).render(f);
    f.end();
    ui::list::List list;
    for (std::size_t i = 0; i < shown; ++i) list.child(calls[i]);
    list.render(f);
    // Without this test a short list would get a button with nothing to reveal. It compares with
    // the limit and not with the rows shown, so the button remains after expanding and can fold
    // the list again.
    if (n > agents::kCollapsed) {
      // The state lives while the group is rendered, which outlasts the frame's handlers.
      Button(fmt::format("activity-toggle-{}", name),
             all.on ? std::string("Show fewer") : fmt::format("Show {} more", n - shown))
          .style(ButtonStyle::Ghost)
          .size(ButtonSize::Small)
          .on_click([state = &all](const korl_ui::MouseEvent&, korl_ui::Window& w, korl_ui::App&) {
            // The flag is a plain value that notifies nobody when it changes, so the window is
            // told to render and draw again.
            state->on = !state->on;
            w.model_changed(std::nullopt);
            w.request_draw();
          })
          .render(f);
    }
    f.end();
  };
}

Element placeholder(std::string text) {
  return ui::element(Label(std::move(text)).color(Color::Placeholder));
}

}  // namespace

namespace agents {

// Gives the word that follows --client in the command from command_text. These are fixed
// command-line words, separate from the display names shown on the page.
std::string_view command_name(Client client) {
  switch (client) {
    case Client::ClaudeCode:
      return "claude-code";
    case Client::Codex:
      return "codex";
    case Client::Cursor:
      return "cursor";
    case Client::VsCode:
      return "vscode";
    case Client::ClaudeDesktop:
      return "claude-desktop";
  }
  // The switch has no default, which lets a compiler warn about an enumerator without a case. This
  // line gives a value outside the listed ones a result as well.
  return "claude-code";
}

// A planned command is shown exactly as it would be run. A plan that writes a file, or no plan,
// has no command of its own, so korl's installer is named instead: for Cursor this gives "korl mcp
// install --client cursor".
std::string command_text(const connections::Connection& row) {
  if (row.plan) {
    if (const auto* command = std::get_if<korl_core::clients::Command>(&*row.plan)) {
      return korl_core::clients::shell_line(command->program, command->args);
    }
  }
  return fmt::format("korl mcp install --client {}", command_name(row.state.client));
}

// Work under way comes before the settled states, so a client being disconnected reads
// "disconnecting…" even while its server entry is still there.
Element connection_tag(const connections::Connection& row, const connections::Connections& c) {
  if (const auto work = busy_with(c, row.state.client)) {
    return ui::element(Tag(*work == connections::Work::Connect ? "connecting…" : "disconnecting…")
                           .kind(TagKind::Accent));
  }
  if (row.state.server) return ui::element(Tag("connected").kind(TagKind::Success));
  return ui::element(Tag(row.state.installed ? "not connected" : "not installed"));
}

// Assembles one client's row; the description, the tag and the button are each chosen separately
// from the same state. In the description a problem comes first and hides the other texts.
Element client_item(std::size_t index, const connections::Connection& row,
                    const connections::Connections& c) {
  const auto& state = row.state;
  ui::list::ListItem item(fmt::format("client-{}", index),
                          std::string(korl_core::clients::display_name(state.client)));
  item.badge(connection_tag(row, c));
  if (state.problem) {
    item.description(*state.problem).description_color(Color::Error);
  } else if (state.server) {
    item.description("Starts korl's MCP server in every project.");
  } else if (!state.installed) {
    item.description("Not found on this computer.");
  } else if (!row.plan) {
    // Reached for an installed client that has no plan, the same state in which client_action
    // disables the Connect button.
    item.description("Connecting needs the korl command-line tool, see above.");
  } else if (busy_with(c, state.client)) {
    // The server check comes earlier in the chain, so this text can speak of adding: the row has
    // no server entry at this point.
    item.description("Adding korl to its settings…");
  } else {
    item.description("Installed. Connect adds korl to its settings.");
  }

  std::vector<Element> below;
  // The notes under a row add up: a failure, the last change that went through and the detail can
  // all appear together, in this order.
  if (auto failed = c.failed().find(state.client); failed != c.failed().end()) {
    below.push_back(ui::element(small("Last attempt failed: " + failed->second, Color::Error)));
  }
  if (auto applied = applied_text(c, state.client)) {
    below.push_back(ui::element(small(std::move(*applied), Color::Muted).mono()));
  }
  // An empty element tests as false, so a row without details gets no blank line in its footer.
  if (auto detail = client_detail(index, row, c)) below.push_back(std::move(detail));
  if (!below.empty()) item.footer(column(std::move(below), 4));
  item.trailing(client_action(index, row, c));
  return ui::element(std::move(item));
}

// Looks for a plugged-in board by id, ignoring case. An entry without a match comes back
// unchanged, so a board that is not plugged in still shows as it is written.
std::string board_label(const std::string& entry, const std::vector<live::Board>& boards) {
  for (const auto& b : boards) {
    if (iequals_ascii(b.id, entry)) return b.label();
  }
  return entry;
}

// A written list takes precedence over the bound board. If "A1" is plugged in with the label
// Kitchen and "B2" is not, the list "A1", "B2" reads "Kitchen, B2".
std::string boards_summary(const AgentConfig& agent, const std::optional<std::string>& bound,
                           const std::vector<live::Board>& boards) {
  if (agent.boards) {
    if (agent.boards->empty()) return "No boards";
    std::vector<std::string> labels;
    for (const auto& entry : *agent.boards) labels.push_back(board_label(entry, boards));
    return fmt::format("{}", fmt::join(labels, ", "));
  }
  return bound_choice(bound, boards);
}

// Used both as the first option and as the summary of the select, so the closed control and the
// option it stands for read the same.
std::string bound_choice(const std::optional<std::string>& bound,
                         const std::vector<live::Board>& boards) {
  return bound ? "Bound board: " + board_label(*bound, boards) : "Bound board: none yet";
}

// Lists the plugged-in boards first and then the ids in effect that are not among them. Boards
// "AA" and "BB" with "bb" and "CC" in effect give "AA", "BB" and "CC (not plugged in)", so an
// allowed board can still be removed after it is unplugged.
std::vector<Candidate> candidates(const std::vector<std::string>& effective,
                                  const std::vector<live::Board>& boards) {
  std::vector<Candidate> out;
  // The check looks at the result built so far, so a duplicate is dropped whether it comes from
  // the same input or from the other one.
  auto known = [&](std::string_view id) {
    return std::ranges::any_of(out, [&](const Candidate& c) { return iequals_ascii(c.id, id); });
  };
  for (const auto& b : boards) {
    if (!known(b.id)) out.push_back({b.id, b.label()});
  }
  for (const auto& entry : effective) {
    if (!known(entry)) out.push_back({entry, fmt::format("{} (not plugged in)", entry)});
  }
  return out;
}

// Returns the complete new list for a click on one board and changes none of its inputs. Whether
// the click adds or removes depends on the boards in effect, not on the written entries.
std::vector<std::string> toggled(const std::string& id,
                                 const std::optional<std::vector<std::string>>& explicit_list,
                                 const std::vector<std::string>& effective,
                                 const std::vector<live::Board>& boards) {
  // Without a written list the boards in effect are the starting point, so the first addition
  // keeps the board that was allowed until then.
  std::vector<std::string> start = explicit_list ? *explicit_list : effective;
  if (!holds(effective, id)) {
    start.push_back(id);
    return start;
  }
  // The policy maps an explicit list entry by entry, so the entry at a position stands for the
  // id at that position: that is how a name of an unplugged board is found.
  const bool paired = explicit_list && explicit_list->size() == effective.size();
  std::vector<std::string> out;
  for (std::size_t i = 0; i < start.size(); ++i) {
    const auto& entry = start[i];
    // An entry may also be the name of a plugged-in board. Names are compared exactly, unlike ids,
    // where case is ignored.
    const bool names_it = std::ranges::any_of(boards, [&](const live::Board& b) {
      return iequals_ascii(b.id, id) && b.name && *b.name == entry;
    });
    // The loop goes on after a match, so a board entered twice, say by id and by name, loses both
    // entries. One left behind would keep it allowed.
    if (iequals_ascii(entry, id) || names_it || (paired && iequals_ascii(effective[i], id))) continue;
    out.push_back(entry);
  }
  return out;
}

}  // namespace agents

// All sections are built from one read of the store, and the elements are drawn by the last
// statement, while that reference is still in scope.
void AgentsPage::render(korl_ui::Frame& f) const {
  const auto& s = store_.read();
  ui::layout::Page page;
  page.child(ui::label::Headline("AI agents"));
  page.child(small("Connected agents can build, flash and read logs through korl. They only touch "
                   "boards a project allows, and everything they do is logged below.",
                   Color::Muted, LabelSize::Small));

  // The store may have no connections yet. The null pointer stands for that below and leads to the
  // same placeholder as an empty list.
  const connections::Connections* c = s.connections ? &s.connections->read() : nullptr;
  if (c) {
    if (auto banner = korl_banner(*c, *s.connections, f.app())) page.child(std::move(banner));
  }
  page.child(ui::layout::Section("Clients").description(
      "Connect adds korl's MCP server to the client's own settings, for every project. Restart an "
      "app after connecting it."));
  if (!c || c->rows().empty()) {
    page.child(placeholder("Looking for agents on this computer…"));
  } else {
    ui::list::List clients;
    // The position becomes part of the ids in the row, which keeps the buttons and disclosures of
    // different clients apart.
    for (std::size_t i = 0; i < c->rows().size(); ++i) {
      clients.child(agents::client_item(i, c->rows()[i], *c));
    }
    page.child(std::move(clients));
  }

  page.child(ui::layout::Section("Project permissions")
                 .description("What agents may do to boards, kept in the [agent] section of each "
                              "open project's korl.toml. Changes are written there at once; other "
                              "lines and comments stay as they were."));
  if (s.projects.empty()) {
    page.child(placeholder("Open a project to choose what its agents may do."));
  } else {
    std::vector<Element> groups;
    for (std::size_t p = 0; p < s.projects.size(); ++p) {
      // The position separates the ids of the controls, while the changes themselves go by project
      // id and folder.
      groups.push_back(policy_group(p, s.projects[p], s, store_));
    }
    page.child(column(std::move(groups), 20));
  }

  page.child(ui::layout::Section("Activity").trailing(ui::element(
      small(live::abbreviate(korl_core::paths::agent_log()), Color::Placeholder).mono())));
  if (s.live.clients.empty()) {
    page.child(placeholder(
        "Nothing yet. Calls show up here as agents make them: builds, flashes, logs read."));
  } else {
    std::vector<Element> groups;
    for (const auto& group : s.live.clients) groups.push_back(client_calls(group, s));
    page.child(column(std::move(groups), 16));
  }
  // The closures collected above run here, including those that refer to the store's projects.
  page.render(f);
}

}  // namespace korl_desktop::views
