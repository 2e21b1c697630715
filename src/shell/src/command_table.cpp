/*
 * Maps command names sent by the page to `Command` values and runs them. `match_command` picks a
 * constant table by the name's length and compares only the names in it. `handle_invoke` runs
 * synchronous commands on the spot. It hands `pick_folder` to its dialog, and moves every other
 * asynchronous call into a shared `Invocation` that runs on the runtime's blocking pool. `run`
 * dispatches each command to its row helper or its dictation, pairing or keep-awake call. It
 * fetches state through `CommandArgs`, and any failure to read a state or argument becomes the
 * reply.
 */
#include "velmora/shell/command_table.hpp"

#include <array>
#include <exception>
#include <string>
#include <utility>

#include "commands_pending.hpp"
#include "velmora/dictation/speech_engine.hpp"
#include "velmora/pairing/remote_commands.hpp"
#include "velmora/pairing/remote_runtime.hpp"
#include "velmora/remote_state/remote_service.hpp"
#include "velmora/shell/keep_awake.hpp"

namespace velmora::shell {
namespace {

// One name-to-command pair; the tables below hold them grouped by the name's length.
struct Row {
  std::string_view name;
  Command command;
};

using C = Command;
// Each table holds the names of exactly the length in its suffix; `pick_folder`, for example, is
// 11 characters. A new command must go into the table for its length, and a new length needs its
// own case in `rows_of_length`, or `match_command` never finds it.
constexpr Row k11[] = {{"pick_folder", C::pick_folder}};
constexpr Row k13[] = {{"get_autostart", C::get_autostart}, {"set_autostart", C::set_autostart}};
constexpr Row k14[] = {{"get_keep_awake", C::get_keep_awake},
                       {"set_keep_awake", C::set_keep_awake},
                       {"stop_dictation", C::stop_dictation},
                       {"install_update", C::install_update}};
constexpr Row k15[] = {{"get_app_version", C::get_app_version},
                       {"start_dictation", C::start_dictation},
                       {"dictation_level", C::dictation_level},
                       {"download_update", C::download_update},
                       {"set_tray_locale", C::set_tray_locale}};
constexpr Row k16[] = {{"cancel_dictation", C::cancel_dictation},
                       {"check_for_update", C::check_for_update},
                       {"remote_get_state", C::remote_get_state}};
constexpr Row k17[] = {{"start_window_drag", C::start_window_drag},
                       {"open_external_url", C::open_external_url}};
constexpr Row k18[] = {{"remote_set_enabled", C::remote_set_enabled}};
constexpr Row k20[] = {{"get_dictation_status", C::get_dictation_status},
                       {"clear_pending_update", C::clear_pending_update},
                       {"remote_start_pairing", C::remote_start_pairing},
                       {"remote_revoke_device", C::remote_revoke_device}};
constexpr Row k21[] = {{"remote_cancel_pairing", C::remote_cancel_pairing}};
constexpr Row k22[] = {{"verify_dictation_model", C::verify_dictation_model},
                       {"delete_dictation_model", C::delete_dictation_model},
                       {"remote_refresh_pairing", C::remote_refresh_pairing},
                       {"remote_confirm_pairing", C::remote_confirm_pairing}};
constexpr Row k24[] = {{"download_dictation_model", C::download_dictation_model},
                       {"remote_copy_pairing_code", C::remote_copy_pairing_code}};
constexpr Row k26[] = {{"mark_dictation_test_passed", C::mark_dictation_test_passed}};
constexpr Row k31[] = {{"cancel_dictation_model_download", C::cancel_dictation_model_download}};

// Lengths that have no table return an empty span, so no comparison is made at all.
std::span<const Row> rows_of_length(std::size_t length) {
  switch (length) {
    case 11:
      return k11;
    case 13:
      return k13;
    case 14:
      return k14;
    case 15:
      return k15;
    case 16:
      return k16;
    case 17:
      return k17;
    case 18:
      return k18;
    case 20:
      return k20;
    case 21:
      return k21;
    case 22:
      return k22;
    case 24:
      return k24;
    case 26:
      return k26;
    case 31:
      return k31;
    default:
      return {};
  }
}

json::Value status_json(const dictation::DictationStatus& status) {
  return dictation::write_dictation_status(status);
}

// Errors pass through unchanged. A `DictationStatus` is written with `write_dictation_status`, and
// any other type goes through the `json::Value` constructor.
template <class T>
Result<json::Value> to_json(Result<T> result) {
  if (!result) return std::move(result).take_error();
  if constexpr (std::is_same_v<T, dictation::DictationStatus>) return status_json(*result);
  else return json::Value(std::move(*result));
}

using Engine = dictation::SpeechEngine;

// A blocking dictation step that breaks off (an exception escapes it, such as
// std::bad_alloc) answers with its command's prefix and the failure's text
// rather than taking the pool thread down.
template <class Step>
Result<json::Value> blocking_step(std::string_view prefix, Step&& step) {
  // For example, a `std::bad_alloc` during start replies "Dictation failed to start: " followed by
  // the exception's text.
  try {
    return step();
  } catch (const std::exception& e) {
    return fail(std::string(prefix) + e.what());
  } catch (...) {
    return fail(std::string(prefix) + "unknown failure");
  }
}
using Remote = pairing::RemoteRuntime;

// The live runtime comes first. While only the `RemoteLoading` marker is present, the reply is the
// loading message. Otherwise `a.state<Remote>()` decides the reply.
Result<std::shared_ptr<Remote>> remote_runtime(const CommandArgs& a) {
  if (auto service = a.states().get<Remote>()) return service;
  if (a.states().get<RemoteLoading>()) return fail(std::string(kRemoteLoadingMessage));
  return a.state<Remote>();
}

// Shell-supplied parameters are read first, then the page argument; the
// first that fails is the reply and the operation does not run.
#define VELMORA_ARG(var, expr)                                    \
  auto var##_result = (expr);                                     \
  if (!var##_result) return std::move(var##_result).take_error(); \
  auto& var = *var##_result

Result<json::Value> run(Command command, const CommandArgs& a) {
  switch (command) {
    case C::get_app_version:
      return json::Value(a.app().version());
    case C::get_autostart:
      return rows::get_autostart(a);
    case C::set_autostart:
      return rows::set_autostart(a);
    case C::get_keep_awake: {
      VELMORA_ARG(state, a.state<KeepAwakeState>());
      return json::Value(get_keep_awake(*state));
    }
    case C::set_keep_awake: {
      VELMORA_ARG(state, a.state<KeepAwakeState>());
      VELMORA_ARG(enabled, a.boolean("enabled"));
      return json::Value(set_keep_awake(*state, enabled));
    }
    case C::start_window_drag: {
      // Without a window lookup in the environment, or without a matching window, the reply is
      // `false` rather than an error.
      auto window = a.env().window ? a.env().window(a.call().window_label()) : nullptr;
      return json::Value(window ? window->begin_move_drag() : false);
    }
    case C::open_external_url:
      return rows::open_external_url(a);
    case C::pick_folder:
      // `handle_invoke` never sends `pick_folder` here. If it did, it would fall through to
      // "unknown command".
      break;  // answered by its dialog's callback (handle_invoke)
    case C::set_tray_locale:
      return rows::set_tray_locale(a);
    case C::check_for_update:
      return rows::check_for_update(a);
    case C::download_update:
      return rows::download_update(a);
    case C::install_update:
      return rows::install_update(a);
    case C::clear_pending_update:
      return rows::clear_pending_update(a);

    case C::start_dictation: {
      VELMORA_ARG(engine, a.state<Engine>());
      return blocking_step("Dictation failed to start: ",
                           [&] { return to_json(dictation::start_dictation(*engine)); });
    }
    case C::stop_dictation: {
      VELMORA_ARG(engine, a.state<Engine>());
      return blocking_step("Dictation stopped unexpectedly: ",
                           [&] { return to_json(dictation::stop_dictation(*engine)); });
    }
    case C::cancel_dictation: {
      VELMORA_ARG(engine, a.state<Engine>());
      // Replies null whatever state the recording was in.
      dictation::cancel_recording(*engine);
      return json::Value(nullptr);
    }
    case C::dictation_level: {
      VELMORA_ARG(engine, a.state<Engine>());
      return json::Value(dictation::dictation_level(*engine));
    }
    case C::get_dictation_status: {
      VELMORA_ARG(engine, a.state<Engine>());
      return status_json(dictation::dictation_status(*engine));
    }
    case C::download_dictation_model: {
      VELMORA_ARG(engine, a.state<Engine>());
      return blocking_step("Voice model download stopped unexpectedly: ",
                           [&] { return to_json(dictation::download_dictation_model(*engine, a.app())); });
    }
    case C::cancel_dictation_model_download: {
      VELMORA_ARG(engine, a.state<Engine>());
      dictation::request_download_cancel(*engine);
      return json::Value(nullptr);
    }
    case C::verify_dictation_model: {
      VELMORA_ARG(engine, a.state<Engine>());
      return blocking_step("Voice model verification stopped unexpectedly: ",
                           [&] { return to_json(dictation::verify_dictation_model(*engine)); });
    }
    case C::delete_dictation_model: {
      VELMORA_ARG(engine, a.state<Engine>());
      return to_json(dictation::delete_dictation_model(*engine));
    }
    case C::mark_dictation_test_passed: {
      VELMORA_ARG(engine, a.state<Engine>());
      // On success, the reply is a fresh status rather than the result of the mark.
      if (auto marked = dictation::mark_test_passed(*engine); !marked) return std::move(marked).take_error();
      return status_json(dictation::dictation_status(*engine));
    }

    case C::remote_get_state: {
      // Unlike the other remote commands, reading the state while loading gives a loading view
      // instead of an error.
      if (!a.states().get<Remote>() && a.states().get<RemoteLoading>()) return remote::loading_state_view();
      VELMORA_ARG(remote, a.state<Remote>());
      return pairing::remote_get_state(remote->service());
    }
    case C::remote_set_enabled: {
      VELMORA_ARG(remote, remote_runtime(a));
      VELMORA_ARG(enabled, a.boolean("enabled"));
      return pairing::remote_set_enabled(a.app(), a.runtime(), *remote, enabled);
    }
    case C::remote_start_pairing: {
      VELMORA_ARG(remote, remote_runtime(a));
      return pairing::remote_start_pairing(a.app(), *remote);
    }
    case C::remote_confirm_pairing: {
      VELMORA_ARG(remote, remote_runtime(a));
      return pairing::remote_confirm_pairing(a.app(), a.runtime(), *remote);
    }
    case C::remote_refresh_pairing: {
      VELMORA_ARG(remote, remote_runtime(a));
      return pairing::remote_refresh_pairing(a.app(), *remote);
    }
    case C::remote_cancel_pairing: {
      VELMORA_ARG(remote, remote_runtime(a));
      return pairing::remote_cancel_pairing(a.app(), *remote);
    }
    case C::remote_copy_pairing_code: {
      VELMORA_ARG(remote, remote_runtime(a));
      return pairing::remote_copy_pairing_code(a.app(), remote->service());
    }
    case C::remote_revoke_device: {
      VELMORA_ARG(remote, remote_runtime(a));
      VELMORA_ARG(device_id, a.string("deviceId"));
      return pairing::remote_revoke_device(a.app(), a.runtime(), *remote, device_id);
    }
  }
  // Reached only through `pick_folder` or a value outside the enumeration.
  return fail("unknown command");
}

#undef VELMORA_ARG

}  // namespace

// For example, `set_keep_awake` has 14 characters, so only the four names in `k14` are compared.
std::optional<Command> match_command(std::string_view name) {
  for (const Row& row : rows_of_length(name.size()))
    if (row.name == name) return row.command;
  return std::nullopt;
}

// Commands listed here run off the caller's thread; any other command runs inline in
// `handle_invoke`. A new blocking command must be added here.
bool is_async(Command command) {
  switch (command) {
    case C::pick_folder:
    case C::check_for_update:
    case C::download_update:
    case C::install_update:
    case C::start_dictation:
    case C::stop_dictation:
    case C::download_dictation_model:
    case C::verify_dictation_model:
    case C::remote_start_pairing:
    case C::remote_confirm_pairing:
    case C::remote_refresh_pairing:
    case C::remote_cancel_pairing:
    case C::remote_revoke_device:
      return true;
    default:
      return false;
  }
}

// A missing key and a key of the wrong type give different messages. For example, `{"enabled": 1}`
// is rejected with a type-mismatch message naming "a boolean".
Result<bool> CommandArgs::boolean(std::string_view key) const {
  const json::Value* value = call_.args().find(key);
  if (!value) return fail("command " + call_.command() + " missing required key " + std::string(key));
  if (!value->is_bool())
    return fail("invalid args `" + std::string(key) + "` for command `" + call_.command() +
                "`: " + json::type_mismatch(*value, "a boolean"));
  return value->as_bool();
}

Result<std::string> CommandArgs::string(std::string_view key) const {
  const json::Value* value = call_.args().find(key);
  if (!value) return fail("command " + call_.command() + " missing required key " + std::string(key));
  if (!value->is_string())
    return fail("invalid args `" + std::string(key) + "` for command `" + call_.command() +
                "`: " + json::type_mismatch(*value, "a string"));
  return value->as_string();
}

// The message names the field and the command, for example "state not managed for field `x` on
// command `get_keep_awake`".
std::string CommandArgs::state_missing(std::string_view field) const {
  return "state not managed for field `" + std::string(field) + "` on command `" + call_.command() + "`";
}

bool handle_invoke(Invocation& call, CommandEnv& env) {
  const auto command = match_command(call.command());
  // False lets the caller try other handlers for names not in the table.
  if (!command) return false;
  if (!is_async(*command)) {
    CommandArgs args(call, env);
    // The reply is given before returning, so `call` is fully answered when `handle_invoke`
    // returns true.
    call.answer(run(*command, args));
    return true;
  }
  // The folder picker answers from its dialog's callback instead.
  if (*command == C::pick_folder) {
    rows::pick_folder(std::move(call), env);
    return true;
  }
  // One detached task per call. Every async operation blocks (network,
  // dialogs, hashing, transcription), so the task runs on the blocking pool
  // and never stalls the runtime's scheduler threads.
  auto task = std::make_shared<Invocation>(std::move(call));
  // The environment's references belong to the application, which outlives
  // every task; the environment itself is copied.
  env.runtime.spawn_blocking([task, env, command]() mutable {
    CommandArgs args(*task, env);
    // The task holds the only remaining `Invocation`, which is answered once from the pool thread.
    task->answer(run(*command, args));
  });
  return true;
}

}  // namespace velmora::shell
