// Regular expressions on PCRE2: compiled once (UTF + UCP, so \w \b \s \d are
// Unicode-aware; JIT when available), matched from any number of threads at
// once. Offsets are byte offsets into the UTF-8 subject.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::text {

class RegexError : public std::runtime_error {
 public:
  // `offset`: byte offset in the pattern where compiling failed (npos for
  // match-time failures such as a hit limit).
  RegexError(std::string message, std::size_t offset)
      : std::runtime_error(std::move(message)), offset_(offset) {}
  std::size_t offset() const noexcept { return offset_; }

 private:
  std::size_t offset_;
};

struct RegexOptions {
  bool caseless = false;   // (?i)
  bool multiline = false;  // (?m): ^ and $ at line breaks
  bool dotall = false;     // (?s): . matches line feeds
  bool extended = false;   // (?x)
  bool ucp = true;         // Unicode properties for \w \d \s \b and POSIX classes
  // '$' outside multiline mode matches only at the very end, not before a
  // final line feed.
  bool dollar_end_only = true;
  bool jit = true;         // JIT-compile when the library supports it
  // Backtracking limits; exceeding one makes the match throw RegexError.
  std::uint32_t match_limit = 10'000'000;
  std::uint32_t depth_limit = 1'000'000;
  std::uint32_t heap_limit_kib = 20'000'000;  // the library's default
  // Refuses (RegexError) look-around, backreferences, recursion and
  // subroutine calls, conditionals, callouts, backtracking verbs, \C and \K:
  // what callers may hand in is plain matching.
  bool restricted = false;
};

// For patterns that come from outside (scorers, extra PII detectors, model
// output): the restricted syntax and limits that end a runaway match fast.
RegexOptions untrusted_regex_options();

static constexpr std::size_t kNoGroup = static_cast<std::size_t>(-1);

// One match: group 0 is the whole match; a group that did not take part has
// start == end == kNoGroup.
struct Match {
  struct Span {
    std::size_t start = kNoGroup;
    std::size_t end = kNoGroup;
    bool matched() const noexcept { return start != kNoGroup; }
  };
  std::vector<Span> groups;

  std::size_t start() const noexcept { return groups[0].start; }
  std::size_t end() const noexcept { return groups[0].end; }
  // The text of group i in `subject`, or an empty view when it did not match.
  std::string_view str(std::string_view subject, std::size_t i = 0) const {
    const Span& s = groups.at(i);
    if (!s.matched()) return {};
    return subject.substr(s.start, s.end - s.start);
  }
};

class Regex {
 public:
  // Throws RegexError with PCRE2's message when the pattern does not compile.
  // A leading inline flag group may also hold 'u': "(?-u)" turns the Unicode
  // classes off (like ucp = false), "(?u)" keeps them on.
  explicit Regex(std::string_view pattern, RegexOptions options = {});
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  const std::string& pattern() const noexcept;
  // True when the pattern runs on PCRE2's JIT.
  bool jit_compiled() const noexcept;
  // Number of capture groups (group 0 not counted).
  std::size_t group_count() const noexcept;
  // Index of a named group, or kNoGroup.
  std::size_t group_index(std::string_view name) const;
  // Names of the groups by index (empty for unnamed ones); index 0 is "".
  const std::vector<std::string>& group_names() const noexcept;

  // True when the pattern matches anywhere in `subject`.
  bool is_match(std::string_view subject) const;
  // True when the pattern matches the whole subject.
  bool full_match(std::string_view subject) const;
  // First match starting at or after byte `start`.
  std::optional<Match> find(std::string_view subject, std::size_t start = 0) const;
  // As find, giving only the whole match's span, without allocating (for
  // scanners that run it millions of times).
  bool find_span(std::string_view subject, std::size_t start, std::size_t& begin, std::size_t& end) const;
  // A match that begins exactly at `start`, its end in `end`. Nothing past
  // the subject is read, so a view cut short bounds the work.
  bool match_at(std::string_view subject, std::size_t start, std::size_t& end) const;
  // All non-overlapping matches, left to right; after an empty match the
  // search resumes one character later.
  std::vector<Match> find_all(std::string_view subject) const;
  // Replaces every match (or the first `limit` when limit > 0). In the
  // template, $n / ${n} insert group n, $name / ${name} a named group (the
  // longest run of letters, digits and '_' after '$'), $$ a dollar sign; an
  // unknown or unmatched group inserts nothing.
  std::string replace(std::string_view subject, std::string_view replacement, std::size_t limit = 0) const;
  // Replaces every match with the text the callback returns.
  std::string replace_with(std::string_view subject,
                           const std::function<std::string(const Match&)>& fn) const;
  // The pieces between matches (like splitting on a separator pattern).
  std::vector<std::string_view> split(std::string_view subject) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The pattern text with every regex metacharacter escaped.
std::string regex_escape(std::string_view literal);

}  // namespace qv::text
