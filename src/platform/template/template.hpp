// A Jinja-syntax template engine: {{ }}, {% %}, {# #}, "-" and "+"
// whitespace control, if/elif/else, for (with loop, filter and else), set
// (also of a block through filters), macro, call, filter, with, raw, blocks
// of the one template (rendered in place and by `self.name()`), the usual
// operators, filters and tests. Undefined names are strict: printing,
// iterating, testing the truth of or looking into one fails, while `defined`
// and `default` still answer. Values print as Python prints them, and one
// trailing newline of the source is dropped, as Jinja2 does by default.
// (Namespace `tmpl`: `template` is a keyword.)
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::tmpl {

// A compile or render failure; what() is "{message} (in {name}:{line})".
class TemplateError : public std::runtime_error {
 public:
  TemplateError(std::string message, std::string name, std::size_t line);
  const std::string& message() const noexcept { return message_; }
  std::size_t line() const noexcept { return line_; }

 private:
  std::string message_;
  std::size_t line_;
};

// Limits that turn runaway templates into errors instead of crashes.
struct Limits {
  std::size_t max_nesting = 200;           // blocks and expressions, parsing and rendering
  std::size_t max_range = 100'000;         // items of one range()
  std::size_t max_output = 32u << 20;      // bytes of output or of any one string built
  std::size_t max_loop_iterations = 10'000'000;
};

struct Node;

// Compiled once, rendered any number of times from any thread.
class Template {
 public:
  static Template compile(std::string_view source, std::string name = "<string>", Limits limits = {});
  // `context` must be an object (anything else renders with no variables).
  std::string render(const nlohmann::json& context) const;

  struct Compiled;

 private:
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace qv::tmpl
