#include "core/pii.hpp"

#include <algorithm>

namespace qv::core {

namespace {

constexpr const char* kPhone =
    "(?x)\n"
    "                \\b\n"
    "                (?: \\+ \\d{1,3} [\\s\\-]? )?      # optional country code\n"
    "                \\(? \\d{2,4} \\)? [\\s\\-]?        # area\n"
    "                \\d{3,4} [\\s\\-]? \\d{4}          # local\n"
    "                \\b";

struct Builtin {
  const char* kind;
  const char* pattern;
};

constexpr Builtin kBuiltins[] = {
    {"AWS_ACCESS_KEY", R"(\b(?:AKIA|ASIA|AGPA|AIDA|AROA|AIPA|ANPA|ANVA|ASCA)[0-9A-Z]{16}\b)"},
    {"JWT", R"(\beyJ[0-9A-Za-z_\-]{10,}\.[0-9A-Za-z_\-]{10,}\.[0-9A-Za-z_\-]{10,}\b)"},
    {"EMAIL", R"(\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b)"},
    {"SSN", R"(\b\d{3}-\d{2}-\d{4}\b)"},
    {"CREDIT_CARD", R"(\b(?:\d[ \-]?){12,18}\d\b)"},
    {"PHONE", kPhone},
    {"IPV4", R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)"},
    {"IPV6", R"(\b(?:[0-9a-fA-F]{1,4}:){2,7}[0-9a-fA-F]{0,4}\b)"},
};

struct Candidate {
  std::size_t detector;
  std::size_t start;
  std::size_t end;
};

}  // namespace

PiiDetector pii_detector(std::string kind, std::string_view pattern) {
  return {std::move(kind), std::make_shared<const text::Regex>(pattern)};
}

PiiScrubber pii_scrubber_new() {
  // Compiled once; a built-in that fails to compile is a broken build.
  static const std::vector<PiiDetector> builtins = [] {
    std::vector<PiiDetector> out;
    for (const Builtin& b : kBuiltins) out.push_back(pii_detector(b.kind, b.pattern));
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

PiiScrubResult pii_scrub(const PiiScrubber& scrubber, std::string_view text) {
  std::vector<Candidate> accepted;
  for (std::size_t d = 0; d < scrubber.detectors.size(); ++d) {
    const PiiDetector& det = scrubber.detectors[d];
    const bool card = scrubber.validate_luhn && det.kind == "CREDIT_CARD";
    for (const text::Match& m : det.pattern->find_all(text)) {
      const std::size_t start = m.start(), end = m.end();
      if (card && !luhn_check(text.substr(start, end - start))) continue;
      const bool overlaps = std::any_of(accepted.begin(), accepted.end(),
                                        [&](const Candidate& a) { return a.start < end && start < a.end; });
      if (!overlaps) accepted.push_back({d, start, end});
    }
  }
  std::stable_sort(accepted.begin(), accepted.end(),
                   [](const Candidate& a, const Candidate& b) { return a.start < b.start; });
  PiiScrubResult out;
  out.scrubbed.reserve(text.size());
  std::size_t cursor = 0;
  for (const Candidate& c : accepted) {
    if (c.start < cursor) continue;
    const std::string& kind = scrubber.detectors[c.detector].kind;
    out.scrubbed.append(text.substr(cursor, c.start - cursor));
    std::string marker = "<" + kind + ">";
    out.scrubbed += marker;
    out.replacements.push_back({kind, std::string(text.substr(c.start, c.end - c.start)), std::move(marker), c.start});
    cursor = c.end;
  }
  out.scrubbed.append(text.substr(cursor));
  return out;
}

}  // namespace qv::core
