#include "core/output_fixer.hpp"

#include "core/error.hpp"
#include "json/reader.hpp"

namespace qv::core {
namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  out.append(s, pos);
  s = std::move(out);
}

}  // namespace

std::string fixer_user_text(std::string_view raw, std::string_view error, std::string_view format_instructions) {
  std::string block;
  if (!format_instructions.empty()) {
    block = "\nThe correct format is:\n\n<format>\n";
    block += format_instructions;
    block += "\n</format>\n";
  }
  std::string text =
      "The previous output failed to parse:\n\n<error>\n{error}\n</error>\n\nThe previous output "
      "was:\n\n<previous_output>\n{raw}\n</previous_output>\n{format_block}\nReturn ONLY the corrected output. No "
      "explanation, no prose, no markdown code fences.";
  // In sequence, so placeholders arriving inside earlier insertions are
  // replaced too.
  replace_all(text, "{error}", error);
  replace_all(text, "{raw}", raw);
  replace_all(text, "{format_block}", block);
  return text;
}

asio::awaitable<std::string> fix_with_llm(std::string raw, std::string error, std::string format_instructions,
                                          ChatModelPtr model, const ChatOptions& options) {
  std::vector<Message> conversation;
  conversation.push_back(Message::system(std::string(kFixerSystemPrompt)));
  conversation.push_back(Message::user(fixer_user_text(raw, error, format_instructions)));
  ChatResponse reply = co_await model->invoke(std::move(conversation), options);
  co_return message_text(reply.message);
}

asio::awaitable<Json> parse_json_with_retry(std::string raw, std::string instructions, ChatModelPtr model,
                                            std::uint64_t max_retries, ChatOptions options) {
  std::string current = std::move(raw);
  for (std::uint64_t attempt = 0;; ++attempt) {
    std::string error;
    try {
      co_return json::parse(current);
    } catch (const json::JsonError& e) {
      Error failure = Error::serialization(e.display());
      if (attempt == max_retries) throw failure;
      error = failure.display();
    }
    current = co_await fix_with_llm(std::move(current), std::move(error), instructions, model, options);
  }
}

}  // namespace qv::core
