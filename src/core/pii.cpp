#include "core/pii.hpp"

#include <algorithm>
#include <iterator>
#include <map>

#include "par/pool.hpp"

#include "core/error.hpp"

namespace qv::core {

namespace {

constexpr const char* kPhone =
    "(?x)\n"
    "                \\b\n"
    "                (?: \\+ \\d{1,3} [\\s\\-]? )?      # optional country code\n"
    "                \\(? \\d{2,4} \\)? [\\s\\-]?        # area\n"
    "                \\d{3,4} [\\s\\-]? \\d{4}          # local\n"
    "                \\b";

// How a built-in's matches begin: with a decimal digit, or for phone
// numbers also with "+" or "(". A non-ASCII digit starts with a UTF-8 lead
// byte.
enum class Starts { Anywhere, Digit, PhoneMark };

struct Builtin {
  const char* kind;
  const char* pattern;
  Starts starts = Starts::Anywhere;
  // For the digit-led ones: the most characters a match can hold.
  std::size_t max_chars = 0;
};

constexpr Builtin kBuiltins[] = {
    {"AWS_ACCESS_KEY", R"(\b(?:AKIA|ASIA|AGPA|AIDA|AROA|AIPA|ANPA|ANVA|ASCA)[0-9A-Z]{16}\b)"},
    {"JWT", R"(\beyJ[0-9A-Za-z_\-]{10,}\.[0-9A-Za-z_\-]{10,}\.[0-9A-Za-z_\-]{10,}\b)"},
    {"EMAIL", R"(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b)"},
    {"SSN", R"(\b\d{3}-\d{2}-\d{4}\b)", Starts::Digit, 11},
    {"CREDIT_CARD", R"(\b(?:\d[ \-]?){12,18}\d\b)", Starts::Digit, 37},
    {"PHONE", kPhone, Starts::PhoneMark, 21},
    {"IPV4", R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)", Starts::Digit, 15},
    {"IPV6", R"(\b(?:[0-9a-fA-F]{1,4}:){2,7}[0-9a-fA-F]{0,4}\b)"},
};

// Below this the detectors scan one after another: a thread hand-off costs
// more than a chat message's scan.
constexpr std::size_t kParallelScanBytes = 64 * 1024;

struct Candidate {
  std::size_t detector;
  std::size_t start;
  std::size_t end;
};

}  // namespace

PiiDetector pii_detector(std::string kind, std::string_view pattern) {
  return {std::move(kind), std::make_shared<const text::Regex>(pattern, text::untrusted_regex_options()), nullptr};
}

namespace {

PiiDetector builtin_detector(const Builtin& b) {
  return {b.kind, std::make_shared<const text::Regex>(b.pattern), nullptr};
}

}  // namespace

namespace {

// Patterns led by \b\d get no start-byte map from the regex library (a
// Unicode digit class), so it would try them at every byte.
std::shared_ptr<const PiiStartHint> start_hint(const Builtin& b) {
  if (b.starts == Starts::Anywhere) return nullptr;
  auto hint = std::make_shared<PiiStartHint>();
  for (char c = '0'; c <= '9'; ++c) hint->bytes[static_cast<unsigned char>(c)] = true;
  for (unsigned lead = 0xC0; lead <= 0xFF; ++lead) hint->bytes[lead] = true;
  if (b.starts == Starts::PhoneMark) hint->bytes['+'] = hint->bytes['('] = true;
  hint->anchored = std::make_shared<const text::Regex>(std::string("\\G(?:") + b.pattern + ")");
  // A character (a Unicode digit or space among them) is at most 4 bytes.
  hint->max_match_bytes = b.max_chars * 4;
  return hint;
}

}  // namespace

PiiScrubber pii_scrubber_new() {
  // Compiled once; a built-in that fails to compile is a broken build.
  static const std::vector<PiiDetector> builtins = [] {
    std::vector<PiiDetector> out;
    for (const Builtin& b : kBuiltins) {
      out.push_back(builtin_detector(b));
      out.back().start_hint = start_hint(b);
    }
    return out;
  }();
  return {builtins, true};
}

bool luhn_check(std::string_view text) noexcept {
  unsigned digits = 0;
  for (char c : text) digits += (c >= '0' && c <= '9');
  if (digits < 13 || digits > 19) return false;
  unsigned sum = 0;
  bool twice = false;
  for (auto it = text.rbegin(); it != text.rend(); ++it) {
    if (*it < '0' || *it > '9') continue;
    unsigned d = static_cast<unsigned>(*it - '0');
    if (twice) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

namespace {

// The accepted findings, ordered by start. They never overlap one another,
// so a new one is tested against its neighbours only.
class Accepted {
 public:
  bool overlaps(std::size_t start, std::size_t end) const {
    auto it = by_start_.lower_bound(start);
    // A finding starting inside [start, end) overlaps unless it is empty and
    // starts exactly at `start`.
    for (auto j = it; j != by_start_.end() && j->first < end; ++j)
      if (j->first > start || j->second.end > start) return true;
    // Of the findings before `start`, only those sharing the nearest start can
    // reach past it (an empty finding never lies inside another).
    if (it == by_start_.begin()) return false;
    const std::size_t nearest = std::prev(it)->first;
    for (auto j = by_start_.lower_bound(nearest); j != it; ++j)
      if (j->second.end > start) return true;
    return false;
  }
  void add(Candidate c) { by_start_.emplace(c.start, c); }
  // In start order; equal starts in the order they were accepted.
  std::vector<Candidate> in_order() const {
    std::vector<Candidate> out;
    out.reserve(by_start_.size());
    for (const auto& [start, c] : by_start_) out.push_back(c);
    return out;
  }

 private:
  std::multimap<std::size_t, Candidate> by_start_;
};

// The matches of detector `d` that pass its Luhn filter, left to right.
std::vector<Candidate> detector_matches(const PiiScrubber& scrubber, std::size_t d, std::string_view text) {
  const PiiDetector& det = scrubber.detectors[d];
  const bool card = scrubber.validate_luhn && det.kind == "CREDIT_CARD";
  std::vector<Candidate> out;
  auto keep = [&](std::size_t start, std::size_t end) {
    if (!card || luhn_check(text.substr(start, end - start))) out.push_back({d, start, end});
  };
  if (!det.start_hint) {
    for (const text::Match& m : det.pattern->find_all(text)) keep(m.start(), m.end());
    return out;
  }
  // The same left-to-right, non-overlapping matches, tried only where one
  // can begin (these patterns never match empty text).
  const PiiStartHint& hint = *det.start_hint;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && !hint.bytes[static_cast<unsigned char>(text[pos])]) ++pos;
    if (pos == text.size()) break;
    // The library looks at the whole subject on every try (validity,
    // required bytes), so a try is given a window: the longest match and the
    // character after it, enough for every assertion the pattern makes.
    const std::size_t window = std::min(text.size(), pos + hint.max_match_bytes + 4);
    std::size_t begin = 0, end = 0;
    if (hint.anchored->find_span(text.substr(0, window), pos, begin, end) && begin == pos && end > pos) {
      keep(begin, end);
      pos = end;
    } else {
      ++pos;
    }
  }
  return out;
}

}  // namespace

PiiScrubResult pii_scrub(const PiiScrubber& scrubber, std::string_view text) {
  // Long texts scan with every detector at once; the findings are then
  // accepted in detector order as if scanned one after another.
  const std::size_t n = scrubber.detectors.size();
  std::vector<std::vector<Candidate>> matches(n);
  std::vector<char> ran_away(n, 0);
  auto scan = [&](std::size_t d) {
    try {
      matches[d] = detector_matches(scrubber, d, text);
    } catch (const text::RegexError&) {
      ran_away[d] = 1;
    }
  };
  if (text.size() >= kParallelScanBytes && n > 1) {
    par::for_each_index(n, 1, scan);
  } else {
    for (std::size_t d = 0; d < n; ++d) scan(d);
  }
  // The first detector in order that hit a limit is named, whichever failed first.
  for (std::size_t d = 0; d < n; ++d)
    if (ran_away[d])
      throw Error::other("pii scrub: detector `" + scrubber.detectors[d].kind + "` exceeded the match limit");
  Accepted found;
  for (const auto& list : matches)
    for (const Candidate& c : list)
      if (!found.overlaps(c.start, c.end)) found.add(c);
  const std::vector<Candidate> accepted = found.in_order();
  PiiScrubResult out;
  out.scrubbed.reserve(text.size());
  std::size_t cursor = 0;
  for (const Candidate& c : accepted) {
    if (c.start < cursor) continue;
    const std::string& kind = scrubber.detectors[c.detector].kind;
    out.scrubbed.append(text.substr(cursor, c.start - cursor));
    std::string marker = "<" + kind + ">";
    out.scrubbed += marker;
    out.replacements.push_back({kind, std::string(c.end - c.start, '*'), std::move(marker), c.start});
    cursor = c.end;
  }
  out.scrubbed.append(text.substr(cursor));
  return out;
}

}  // namespace qv::core
