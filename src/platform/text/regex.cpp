#define PCRE2_CODE_UNIT_WIDTH 8
#include "text/regex.hpp"

#include <pcre2.h>

#include <mutex>

#include <fmt/format.h>

namespace qv::text {

namespace {

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// One JIT stack per thread, handed to PCRE2 through the match context's
// callback so that one compiled pattern serves every thread.
pcre2_jit_stack* thread_jit_stack(void*) {
  struct Holder {
    pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
    ~Holder() {
      if (stack) pcre2_jit_stack_free(stack);
    }
  };
  thread_local Holder h;
  return h.stack;
}

// Match data per thread, grown to the largest group count seen. The plain
// pointer is what every match reads: without a destructor it needs no
// per-access initialisation check; the holder that frees it is touched only
// when it grows.
thread_local pcre2_match_data* t_match_data = nullptr;
thread_local std::uint32_t t_match_pairs = 0;

pcre2_match_data* grow_match_data(std::uint32_t pairs) {
  struct Holder {
    pcre2_match_data* md = nullptr;
    ~Holder() {
      if (md) pcre2_match_data_free(md);
      t_match_data = nullptr;
      t_match_pairs = 0;
    }
  };
  thread_local Holder h;
  if (h.md) pcre2_match_data_free(h.md);
  h.md = t_match_data = pcre2_match_data_create(pairs, nullptr);
  t_match_pairs = h.md ? pairs : 0;
  if (h.md == nullptr) throw RegexError("out of memory for match data", kNoGroup);
  return h.md;
}

inline pcre2_match_data* thread_match_data(std::uint32_t pairs) {
  if (t_match_data != nullptr && t_match_pairs >= pairs) return t_match_data;
  return grow_match_data(pairs);
}

}  // namespace

struct Regex::Impl {
  std::string pattern;
  pcre2_code* code = nullptr;
  pcre2_match_context* mctx = nullptr;
  // The same limits without the thread's JIT stack: the JIT then runs on a
  // small one of its own, asking for no thread-local per match.
  pcre2_match_context* small_stack_ctx = nullptr;
  std::size_t groups = 0;
  std::vector<std::string> names;
  bool jit = false;
  std::string compiled;  // the pattern as given to PCRE2
  std::uint32_t flags = 0;
  // match_at's anchored copy, JIT-compiled on first use: PCRE2 leaves the
  // JIT for a match-time PCRE2_ANCHORED, and its interpreter checks the UTF
  // of the whole rest of the subject on every call.
  std::once_flag anchored_once;
  pcre2_code* anchored = nullptr;

  ~Impl() {
    if (mctx) pcre2_match_context_free(mctx);
    if (small_stack_ctx) pcre2_match_context_free(small_stack_ctx);
    if (code) pcre2_code_free(code);
    if (anchored) pcre2_code_free(anchored);
  }

  void compile_anchored() {
    if (!jit) return;
    int err = 0;
    PCRE2_SIZE erroff = 0;
    anchored = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(compiled.data()), compiled.size(), flags | PCRE2_ANCHORED,
                             &err, &erroff, nullptr);
    if (anchored && pcre2_jit_compile(anchored, PCRE2_JIT_COMPLETE) != 0) {
      pcre2_code_free(anchored);
      anchored = nullptr;
    }
  }

  // Runs one match at `start` into the thread's match data; the match's
  // return code (> 0 pairs set, 0 all of them), or 0 with `md` null for none.
  int exec(std::string_view subject, std::size_t start, std::uint32_t extra, pcre2_match_data*& md,
           const pcre2_code* with = nullptr) const {
    md = thread_match_data(static_cast<std::uint32_t>(groups + 1));
    const pcre2_code* c = with ? with : code;
    const auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
    int rc = 0;
    if (small_stack_ctx && extra == 0 && start <= subject.size()) {
      // Straight into the JIT (invalid UTF is its own to handle); a match
      // that outgrows the small stack runs again on the thread's large one.
      rc = pcre2_jit_match(c, s, subject.size(), start, 0, md, small_stack_ctx);
      if (rc == PCRE2_ERROR_JIT_STACKLIMIT) rc = pcre2_jit_match(c, s, subject.size(), start, 0, md, mctx);
    } else {
      rc = pcre2_match(c, s, subject.size(), start, extra, md, mctx);
    }
    if (rc == PCRE2_ERROR_NOMATCH) {
      md = nullptr;
      return 0;
    }
    if (rc < 0) throw RegexError(fmt::format("regex match failed: {}", pcre2_message(rc)), kNoGroup);
    return rc;
  }

  // Runs one match at `start`; returns false when there is none.
  bool run(std::string_view subject, std::size_t start, std::uint32_t extra, Match* out) const {
    pcre2_match_data* md = nullptr;
    const int rc = exec(subject, start, extra, md);
    if (md == nullptr) return false;
    if (out) {
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(rc == 0 ? groups + 1 : rc), groups + 1);
      out->groups.assign(groups + 1, Match::Span{});
      for (std::size_t i = 0; i < n; ++i) {
        if (ov[2 * i] == PCRE2_UNSET) continue;
        out->groups[i] = {ov[2 * i], ov[2 * i + 1]};
      }
    }
    return true;
  }

  bool run_span(std::string_view subject, std::size_t start, std::uint32_t extra, std::size_t& begin,
                std::size_t& end) const {
    pcre2_match_data* md = nullptr;
    exec(subject, start, extra, md);
    if (md == nullptr) return false;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    begin = ov[0];
    end = ov[1];
    return true;
  }
};

namespace {

// Takes the 'u' flag out of a leading inline flag group such as "(?-u)" or
// "(?i-u)", which PCRE2 does not know, and applies it to the options.
std::string strip_unicode_flag(std::string_view pattern, RegexOptions& options) {
  if (pattern.size() < 3 || pattern[0] != '(' || pattern[1] != '?') return std::string(pattern);
  std::size_t close = 2;
  while (close < pattern.size() && std::string_view("imsxnuU-").find(pattern[close]) != std::string_view::npos) {
    ++close;
  }
  if (close >= pattern.size() || pattern[close] != ')') return std::string(pattern);
  const std::string_view flags = pattern.substr(2, close - 2);
  if (flags.find('u') == std::string_view::npos) return std::string(pattern);
  std::string kept;
  bool negated = false;
  for (char c : flags) {
    if (c == '-') {
      negated = true;
      kept.push_back(c);
    } else if (c == 'u') {
      options.ucp = !negated;
    } else {
      kept.push_back(c);
    }
  }
  if (!kept.empty() && kept.back() == '-') kept.pop_back();
  std::string out;
  if (!kept.empty()) out = "(?" + kept + ")";
  out.append(pattern.substr(close + 1));
  return out;
}

[[noreturn]] void refuse(std::string_view what, std::size_t at) {
  throw RegexError(fmt::format("{} is not supported (at offset {})", what, at), at);
}

// A lexical pass over the pattern: escapes, classes, \Q...\E quoting and
// (?x) comments are stepped over, so only real constructs are refused.
void check_restricted(std::string_view p, bool extended) {
  std::size_t i = 0;
  const std::size_t n = p.size();
  auto at = [&](std::size_t k) { return k < n ? p[k] : '\0'; };
  while (i < n) {
    const char c = p[i];
    if (c == '\\') {
      const char e = at(i + 1);
      if (e >= '1' && e <= '9') refuse("a backreference", i);
      if (e == 'g' || e == 'k') refuse("a backreference or subroutine call", i);
      if (e == 'K') refuse("\\K", i);
      if (e == 'C') refuse("\\C", i);
      if (e == 'Q') {
        const std::size_t end = p.find("\\E", i + 2);
        i = end == std::string_view::npos ? n : end + 2;
        continue;
      }
      i += 2;
      continue;
    }
    if (c == '[') {
      // A class: ']' right after '[' or '[^' is a literal; [:name:] inside.
      std::size_t k = i + 1;
      if (at(k) == '^') ++k;
      if (at(k) == ']') ++k;
      while (k < n && p[k] != ']') {
        if (p[k] == '\\') {
          if (at(k + 1) == 'Q') {
            const std::size_t end = p.find("\\E", k + 2);
            k = end == std::string_view::npos ? n : end + 2;
            continue;
          }
          k += 2;
        } else if (p[k] == '[' && at(k + 1) == ':') {
          const std::size_t end = p.find(":]", k + 2);
          k = end == std::string_view::npos ? k + 1 : end + 2;
        } else {
          ++k;
        }
      }
      i = k + 1;
      continue;
    }
    if (extended && c == '#') {
      const std::size_t end = p.find('\n', i);
      i = end == std::string_view::npos ? n : end + 1;
      continue;
    }
    if (c == '(') {
      const char a = at(i + 1);
      if (a == '*') refuse("a backtracking verb or assertion", i);
      if (a == '?') {
        const char b = at(i + 2);
        if (b == '#') {
          const std::size_t end = p.find(')', i);
          i = end == std::string_view::npos ? n : end + 1;
          continue;
        }
        if (b == '=' || b == '!' || (b == '<' && (at(i + 3) == '=' || at(i + 3) == '!')))
          refuse("look-around", i);
        if (b == '*') refuse("look-around", i);
        if (b == '(') refuse("a conditional", i);
        if (b == 'C') refuse("a callout", i);
        if (b == 'R' || b == '&' || b == '+' || (b >= '0' && b <= '9') || (b == '-' && at(i + 3) >= '0' && at(i + 3) <= '9'))
          refuse("recursion or a subroutine call", i);
        if (b == 'P' && (at(i + 3) == '=' || at(i + 3) == '>')) refuse("a backreference or subroutine call", i);
        // Inline flags: (?x) turns comments on for what follows.
        std::size_t k = i + 2;
        bool negated = false;
        while (k < n && std::string_view("imnsxJU^-").find(p[k]) != std::string_view::npos) {
          if (p[k] == '-') negated = true;
          if (p[k] == '^') negated = false;
          if (p[k] == 'x') extended = !negated;
          ++k;
        }
      }
    }
    ++i;
  }
}

}  // namespace

RegexOptions untrusted_regex_options() {
  RegexOptions o;
  o.match_limit = 1'000'000;
  o.depth_limit = 100'000;
  o.heap_limit_kib = 64 * 1024;
  o.restricted = true;
  return o;
}

Regex::Regex(std::string_view source, RegexOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->pattern.assign(source);
  const std::string rewritten = strip_unicode_flag(source, options);
  const std::string_view pattern = rewritten;
  if (options.restricted) check_restricted(pattern, options.extended);
  std::uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (options.restricted) flags |= PCRE2_NEVER_BACKSLASH_C;
  if (options.ucp) flags |= PCRE2_UCP;
  if (options.caseless) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  if (options.dotall) flags |= PCRE2_DOTALL;
  if (options.extended) flags |= PCRE2_EXTENDED;
  if (options.dollar_end_only) flags |= PCRE2_DOLLAR_ENDONLY;
  int err = 0;
  PCRE2_SIZE erroff = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err, &erroff,
                              nullptr);
  if (impl_->code == nullptr) throw RegexError(pcre2_message(err), erroff);
  impl_->compiled = rewritten;
  impl_->flags = flags;
  if (options.jit) impl_->jit = pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE) == 0;
  impl_->mctx = pcre2_match_context_create(nullptr);
  if (impl_->mctx == nullptr) throw RegexError("out of memory for match context", kNoGroup);
  pcre2_set_match_limit(impl_->mctx, options.match_limit);
  pcre2_set_depth_limit(impl_->mctx, options.depth_limit);
  pcre2_set_heap_limit(impl_->mctx, options.heap_limit_kib);
  if (impl_->jit) {
    impl_->small_stack_ctx = pcre2_match_context_copy(impl_->mctx);
    if (impl_->small_stack_ctx == nullptr) throw RegexError("out of memory for match context", kNoGroup);
    pcre2_jit_stack_assign(impl_->mctx, thread_jit_stack, nullptr);
  }

  std::uint32_t count = 0;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &count);
  impl_->groups = count;
  impl_->names.assign(count + 1, std::string());
  std::uint32_t name_count = 0, entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMECOUNT, &name_count);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(impl_->code, PCRE2_INFO_NAMETABLE, &table);
  for (std::uint32_t i = 0; i < name_count; ++i) {
    PCRE2_SPTR e = table + i * entry_size;
    const std::size_t idx = (static_cast<std::size_t>(e[0]) << 8) | e[1];
    if (idx < impl_->names.size()) impl_->names[idx] = reinterpret_cast<const char*>(e + 2);
  }
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

const std::string& Regex::pattern() const noexcept { return impl_->pattern; }
std::size_t Regex::group_count() const noexcept { return impl_->groups; }
bool Regex::jit_compiled() const noexcept { return impl_->jit; }
const std::vector<std::string>& Regex::group_names() const noexcept { return impl_->names; }

std::size_t Regex::group_index(std::string_view name) const {
  for (std::size_t i = 1; i < impl_->names.size(); ++i) {
    if (impl_->names[i] == name) return i;
  }
  return kNoGroup;
}

bool Regex::is_match(std::string_view subject) const { return impl_->run(subject, 0, 0, nullptr); }

bool Regex::full_match(std::string_view subject) const {
  Match m;
  if (!impl_->run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, &m)) return false;
  return m.start() == 0 && m.end() == subject.size();
}

std::optional<Match> Regex::find(std::string_view subject, std::size_t start) const {
  if (start > subject.size()) return std::nullopt;
  Match m;
  if (!impl_->run(subject, start, 0, &m)) return std::nullopt;
  return m;
}

bool Regex::find_span(std::string_view subject, std::size_t start, std::size_t& begin, std::size_t& end) const {
  if (start > subject.size()) return false;
  return impl_->run_span(subject, start, 0, begin, end);
}

bool Regex::match_at(std::string_view subject, std::size_t start, std::size_t& end) const {
  if (start > subject.size()) return false;
  std::call_once(impl_->anchored_once, [this] { impl_->compile_anchored(); });
  if (impl_->anchored == nullptr) {
    std::size_t begin = 0;
    return impl_->run_span(subject, start, PCRE2_ANCHORED, begin, end);
  }
  pcre2_match_data* md = nullptr;
  impl_->exec(subject, start, 0, md, impl_->anchored);
  if (md == nullptr) return false;
  end = pcre2_get_ovector_pointer(md)[1];
  return true;
}

namespace {

// Byte length of the character at i (1 for a byte that starts no valid
// sequence), so that the scan after an empty match never splits a character.
std::size_t char_len_at(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
  if (i + n > s.size()) n = 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

std::vector<Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  std::size_t pos = 0;
  std::size_t last_end = kNoGroup;
  while (pos <= subject.size()) {
    Match m;
    if (!impl_->run(subject, pos, 0, &m)) break;
    if (m.start() == m.end()) {
      // An empty match right after the previous match is skipped.
      if (m.start() != last_end) out.push_back(m);
      if (m.end() >= subject.size()) break;
      pos = m.end() + char_len_at(subject, m.end());
      last_end = kNoGroup;
      continue;
    }
    last_end = m.end();
    pos = m.end();
    out.push_back(std::move(m));
  }
  return out;
}

namespace {

void expand(std::string& out, std::string_view tpl, std::string_view subject, const Match& m, const Regex& re) {
  auto group_text = [&](std::string_view ref) -> std::string_view {
    std::size_t idx = kNoGroup;
    bool digits = !ref.empty();
    for (char c : ref) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      std::size_t v = 0;
      for (char c : ref) {
        v = v * 10 + static_cast<std::size_t>(c - '0');
        if (v > re.group_count()) return {};
      }
      idx = v;
    } else {
      idx = re.group_index(ref);
    }
    if (idx == kNoGroup || idx >= m.groups.size()) return {};
    return m.str(subject, idx);
  };
  for (std::size_t i = 0; i < tpl.size(); ++i) {
    const char c = tpl[i];
    if (c != '$' || i + 1 >= tpl.size()) {
      out.push_back(c);
      continue;
    }
    const char n = tpl[i + 1];
    if (n == '$') {
      out.push_back('$');
      ++i;
      continue;
    }
    if (n == '{') {
      const std::size_t close = tpl.find('}', i + 2);
      if (close == std::string_view::npos) {
        out.push_back(c);
        continue;
      }
      out.append(group_text(tpl.substr(i + 2, close - i - 2)));
      i = close;
      continue;
    }
    std::size_t j = i + 1;
    while (j < tpl.size() && (std::isalnum(static_cast<unsigned char>(tpl[j])) || tpl[j] == '_')) ++j;
    if (j == i + 1) {
      out.push_back(c);
      continue;
    }
    out.append(group_text(tpl.substr(i + 1, j - i - 1)));
    i = j - 1;
  }
}

}  // namespace

std::string Regex::replace(std::string_view subject, std::string_view replacement, std::size_t limit) const {
  std::string out;
  std::size_t last = 0;
  std::size_t done = 0;
  for (const Match& m : find_all(subject)) {
    if (limit != 0 && done == limit) break;
    out.append(subject.substr(last, m.start() - last));
    expand(out, replacement, subject, m, *this);
    last = m.end();
    ++done;
  }
  out.append(subject.substr(last));
  return out;
}

std::string Regex::replace_with(std::string_view subject, const std::function<std::string(const Match&)>& fn) const {
  std::string out;
  std::size_t last = 0;
  for (const Match& m : find_all(subject)) {
    out.append(subject.substr(last, m.start() - last));
    out.append(fn(m));
    last = m.end();
  }
  out.append(subject.substr(last));
  return out;
}

std::vector<std::string_view> Regex::split(std::string_view subject) const {
  std::vector<std::string_view> out;
  std::size_t last = 0;
  for (const Match& m : find_all(subject)) {
    out.push_back(subject.substr(last, m.start() - last));
    last = m.end();
  }
  out.push_back(subject.substr(last));
  return out;
}

std::string regex_escape(std::string_view literal) {
  std::string out;
  out.reserve(literal.size() * 2);
  for (char c : literal) {
    switch (c) {
      case '\\': case '.': case '+': case '*': case '?': case '(': case ')': case '|': case '[': case ']':
      case '{': case '}': case '^': case '$': case '#': case '&': case '-': case '~':
        out.push_back('\\');
        [[fallthrough]];
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace qv::text
