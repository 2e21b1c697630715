// What the desktop tells the local agent server: a turn's opening message and
// interrupt on the task WebSocket, and the answers to the server's prompts,
// written either as task WebSocket messages or as inbox resolutions. Pure;
// any thread.
#pragma once

#include <string>
#include <variant>

namespace velmora::local_agent {

// An answer to one of the server's prompts.
struct LocalAnswer {
  struct Approval {
    bool once = false;  // else denied
    bool operator==(const Approval&) const = default;
  };
  struct Question {
    std::string answer;
    bool operator==(const Question&) const = default;
  };
  struct Directory {
    bool granted = false;
    std::string path;
    bool writable = false;
    bool operator==(const Directory&) const = default;
  };
  struct Plan {
    bool approved = false;
    std::string feedback;
    bool operator==(const Plan&) const = default;
  };
  std::variant<Approval, Question, Directory, Plan> value;
  bool operator==(const LocalAnswer&) const = default;

  enum class Kind { approval, question, directory, plan };
  // What a prompt of `kind` gets when its deadline passes unanswered: a
  // denial, an empty answer, no directory, a plan declined as expired.
  static LocalAnswer expired(Kind kind);
};

// {"text": text, "type": "user_message"}: the task text that opens a turn.
std::string opening_message(const std::string& text);
// {"type": "interrupt"}.
std::string interrupt_message();
// The answer as a task WebSocket message, with its "type".
std::string task_answer_message(const LocalAnswer& answer);
// The answer as an inbox item's resolution: an approval's "once" or "deny", a
// question's answer itself, and a directory's or a plan's JSON.
std::string inbox_resolution_text(const LocalAnswer& answer);

}  // namespace velmora::local_agent
