// The desktop's messages to the local agent server; every JSON text compact
// with its keys in byte order.
#include "velmora/local_agent/answers.hpp"

#include <type_traits>

#include "velmora/common/json.hpp"

namespace velmora::local_agent {

namespace {

// The members a directory's or a plan's answer has in both forms.
json::Value answer_body(const LocalAnswer::Directory& d) {
  // A directory answer carries these three keys in both of its forms: task_answer_message adds a
  // "type" key to this body, and inbox_resolution_text writes the body as it stands.
  return json::Value::object({{"granted", d.granted}, {"path", d.path}, {"writable", d.writable}});
}
json::Value answer_body(const LocalAnswer::Plan& p) {
  // The mode is "interactive" whatever the answer holds, so a plan answer is always sent with
  // three keys besides its type.
  return json::Value::object({{"approved", p.approved}, {"feedback", p.feedback}, {"mode", "interactive"}});
}

// Only two words come out of this: "once" when the approval's flag is set, "deny" in every other
// case.
std::string decision(const LocalAnswer::Approval& a) { return a.once ? "once" : "deny"; }

}  // namespace

// Builds the refusal that stands in for a prompt nobody answered in time: no approval, an empty
// answer, an ungranted directory with an empty path, or a rejected plan with a fixed reason. The
// plan case breaks out to the final return, which also serves any value outside the four listed
// kinds.
LocalAnswer LocalAnswer::expired(Kind kind) {
  switch (kind) {
    case Kind::approval:
      return {Approval{false}};
    case Kind::question:
      return {Question{""}};
    case Kind::directory:
      return {Directory{false, "", false}};
    case Kind::plan:
      break;
  }
  return {Plan{false, "The response expired."}};
}

std::string opening_message(const std::string& text) {
  return json::write_sorted(json::Value::object({{"text", text}, {"type", "user_message"}}));
}

std::string interrupt_message() { return json::write_sorted(json::Value::object({{"type", "interrupt"}})); }

// Each answer kind gets its own "type" value. For example, Approval{true} is written as
// {"decision":"once","type":"approval"}, with keys in byte order because of write_sorted.
std::string task_answer_message(const LocalAnswer& answer) {
  return std::visit(
      [](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        json::Value message;
        if constexpr (std::is_same_v<T, LocalAnswer::Approval>) {
          message = json::Value::object({{"decision", decision(a)}, {"type", "approval"}});
        } else if constexpr (std::is_same_v<T, LocalAnswer::Question>) {
          message = json::Value::object({{"answer", a.answer}, {"type", "question_response"}});
        } else {
          message = answer_body(a);
          message.set("type",
                      std::is_same_v<T, LocalAnswer::Directory> ? "directory_response" : "plan_response");
        }
        return json::write_sorted(message);
      },
      answer.value);
}

// The inbox form drops the "type" key: an approval becomes its bare decision word, a question
// becomes its answer text unchanged, and a directory or plan becomes the sorted JSON of its body.
std::string inbox_resolution_text(const LocalAnswer& answer) {
  return std::visit(
      [](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, LocalAnswer::Approval>) return decision(a);
        else if constexpr (std::is_same_v<T, LocalAnswer::Question>) return a.answer;
        else return json::write_sorted(answer_body(a));
      },
      answer.value);
}

}  // namespace velmora::local_agent
