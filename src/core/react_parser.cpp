#include "core/react_parser.hpp"

#include <array>

#include "core/error.hpp"
#include "json/reader.hpp"
#include "text/unicode.hpp"

namespace qv::core {
namespace {

char fold(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool matches_at(std::string_view text, std::size_t p, std::string_view word) noexcept {
  if (p + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (fold(text[p + i]) != fold(word[i])) return false;
  return true;
}

std::size_t find_folded(std::string_view text, std::string_view word, std::size_t from) noexcept {
  if (word.empty() || word.size() > text.size()) return std::string_view::npos;
  for (std::size_t p = from; p + word.size() <= text.size(); ++p)
    if (matches_at(text, p, word)) return p;
  return std::string_view::npos;
}

constexpr std::array<std::string_view, 5> kMarkers{"Thought:", "Action Input:", "Action:", "Observation:",
                                                    "Final Answer:"};

// Where a section starting on its own line cuts `raw`: the offset of the line
// break before the marker, or 0 when only blanks and heading marks precede it.
std::size_t value_end(std::string_view raw) noexcept {
  std::size_t end = raw.size();
  for (std::string_view marker : kMarkers) {
    std::size_t from = 0;
    while (true) {
      std::size_t m = find_folded(raw, marker, from);
      if (m == std::string_view::npos || m >= end) break;
      std::size_t q = m;
      while (q > 0 && (raw[q - 1] == '\t' || raw[q - 1] == ' ' || raw[q - 1] == '#' || raw[q - 1] == '*')) --q;
      if (q == 0) {
        end = 0;
        break;
      }
      if (raw[q - 1] == '\n' || raw[q - 1] == '\r') {
        end = std::min(end, q - 1);
        break;
      }
      from = m + 1;
    }
  }
  return end;
}

nlohmann::json decode_action_input(std::string_view value) {
  std::string_view body = text::trim(value);
  if (body.size() >= 3 && body.substr(0, 3) == "```") {
    std::string_view rest = body.substr(3);
    if (auto lf = rest.find('\n'); lf != std::string_view::npos) rest = rest.substr(lf + 1);
    if (rest.size() >= 3 && rest.substr(rest.size() - 3) == "```") {
      body = text::trim(rest.substr(0, rest.size() - 3));
    } else if (auto close = rest.find("```"); close != std::string_view::npos) {
      body = text::trim(rest.substr(0, close));
    }
  }
  if (body.empty()) return nlohmann::json(std::string());
  try {
    return json::parse(body);
  } catch (const json::JsonError&) {
    return nlohmann::json(std::string(body));
  }
}

std::string excerpt(std::string_view text) {
  if (text.size() <= 100) return std::string(text);
  // Never split a character: the cut moves back to the last boundary.
  std::string out(text.substr(0, text::floor_char_boundary(text, 100)));
  out += "...";
  return out;
}

}  // namespace

std::optional<std::string> find_react_label(std::string_view text, std::string_view label) {
  for (std::size_t p = find_folded(text, label, 0); p != std::string_view::npos;
       p = find_folded(text, label, p + 1)) {
    if (p > 0) {
      char b = text[p - 1];
      if (b != '\t' && b != '\n' && b != '\r' && b != ' ' && b != '#' && b != '*') continue;
    }
    std::size_t q = p + label.size();
    while (q < text.size() && (text[q] == '\t' || text[q] == ' ' || text[q] == '*')) ++q;
    if (q >= text.size() || text[q] != ':') continue;
    std::string_view raw = text.substr(q + 1);
    while (!raw.empty() && raw.front() == '*') raw.remove_prefix(1);
    std::string_view value = text::trim(raw.substr(0, value_end(raw)));
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::string_view react_step_kind(const ReActStep& step) noexcept {
  return std::holds_alternative<ReActAction>(step) ? "action" : "final";
}

ReActStep parse_react_step(std::string_view text) {
  auto thought = find_react_label(text, "Thought");
  if (auto answer = find_react_label(text, "Final Answer"))
    return ReActFinal{std::move(thought), std::move(*answer)};
  auto tool = find_react_label(text, "Action");
  auto input = find_react_label(text, "Action Input");
  if (!tool && !input)
    throw Error::parse("ReAct parse: no `Action:`+`Action Input:` pair and no `Final Answer:` in " +
                       excerpt(text));
  if (!tool) throw Error::parse("ReAct parse: found `Action Input:` but no `Action:`");
  if (!input) throw Error::parse("ReAct parse: found `Action:` but no `Action Input:`");
  return ReActAction{std::move(thought), std::move(*tool), decode_action_input(*input)};
}

std::string react_format_instructions(const std::vector<std::string>& tools) {
  static constexpr std::string_view kGrammar =
      "\n\n"
      "Use the following format to reason:\n"
      "\n"
      "Thought: reason about what to do next.\n"
      "Action: <exact name of one of the tools above>\n"
      "Action Input: <JSON object, or a plain string, matching the tool's expected input>\n"
      "Observation: (the tool's response will be provided here)\n"
      "... (Thought/Action/Action Input/Observation may repeat)\n"
      "\n"
      "When you have enough information to answer the user's question, respond with:\n"
      "\n"
      "Thought: I have the final answer.\n"
      "Final Answer: <your final answer to the user>";
  std::string out = "You have access to the following tools:\n";
  if (tools.empty()) {
    out += "(no tools available \u2014 you must respond with Final Answer only)";
  } else {
    for (std::size_t i = 0; i < tools.size(); ++i) {
      if (i) out += '\n';
      out += "- ";
      out += tools[i];
    }
  }
  out += kGrammar;
  return out;
}

}  // namespace qv::core
