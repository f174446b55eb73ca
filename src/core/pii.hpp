// Finding personal and secret data in text and replacing each finding by a
// marker naming its kind ("<EMAIL>").
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "text/regex.hpp"

namespace qv::core {

// Where a detector's matches can start, when only a few bytes can begin
// one: the scan tries the pattern, anchored, at those bytes alone.
struct PiiStartHint {
  std::array<bool, 256> bytes{};
  std::shared_ptr<const text::Regex> anchored;  // \G(?:pattern)
  // The longest match in bytes: each try sees only that much text past its
  // start (plus one character for a closing \b), so a try costs no more on
  // a long text than on a short one.
  std::size_t max_match_bytes = 0;
};

struct PiiDetector {
  std::string kind;
  std::shared_ptr<const text::Regex> pattern;  // shared by every copy
  std::shared_ptr<const PiiStartHint> start_hint;  // built-ins only; may be null
};

// Immutable once built; copies share the compiled expressions.
struct PiiScrubber {
  std::vector<PiiDetector> detectors;  // the order is the precedence on overlaps
  bool validate_luhn = true;
};

struct PiiReplacement {
  std::string kind;
  // The replaced text masked: one '*' per byte, so start + size() is its
  // end in the input while the record holds no secret.
  std::string original;
  std::string redacted;  // "<" kind ">"
  std::uint64_t start = 0;  // byte offset in the input
};

struct PiiScrubResult {
  std::string scrubbed;
  std::vector<PiiReplacement> replacements;  // ascending start
};

// Every built-in detector (AWS_ACCESS_KEY, JWT, EMAIL, SSN, CREDIT_CARD,
// PHONE, IPV4, IPV6), Luhn validation on. The expressions are compiled once
// per process.
PiiScrubber pii_scrubber_new();

// A detector of the caller's, in the restricted dialect with tight limits;
// throws text::RegexError when it does not compile.
PiiDetector pii_detector(std::string kind, std::string_view pattern);

// Throws Error::other("pii scrub: detector `{kind}` exceeded the match
// limit") when a caller's detector runs away (the built-ins cannot): a
// half-scrubbed text is never returned.
PiiScrubResult pii_scrub(const PiiScrubber& scrubber, std::string_view text);

// The ASCII digits of `text` (others ignored): 13 to 19 of them passing the
// Luhn checksum.
bool luhn_check(std::string_view text) noexcept;

}  // namespace qv::core
