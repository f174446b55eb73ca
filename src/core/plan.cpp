#include "core/plan.hpp"

#include "text/unicode.hpp"

namespace qv::core {
namespace {

// Leading list markers: digits, '.', ')', '-', '*', ' ' and U+2022 BULLET.
std::string_view strip_markers(std::string_view s) {
  constexpr std::string_view kBullet = "\xE2\x80\xA2";
  while (!s.empty()) {
    const char c = s.front();
    if ((c >= '0' && c <= '9') || c == '.' || c == ')' || c == '-' || c == '*' || c == ' ') {
      s.remove_prefix(1);
    } else if (s.starts_with(kBullet)) {
      s.remove_prefix(kBullet.size());
    } else {
      break;
    }
  }
  return s;
}

}  // namespace

std::optional<std::string> PlanSteps::next() {
  while (!done_) {
    std::string_view line;
    const auto nl = rest_.find('\n');
    if (nl == std::string_view::npos) {
      line = rest_;
      rest_ = {};
      done_ = true;
    } else {
      line = rest_.substr(0, nl);
      rest_.remove_prefix(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      done_ = rest_.empty();  // nothing follows a trailing line feed
    }
    std::string_view step = text::trim(strip_markers(text::trim(line)));
    if (!step.empty()) return std::string(step);
  }
  return std::nullopt;
}

std::vector<std::string> plan_steps(std::string_view text) {
  std::vector<std::string> out;
  PlanSteps steps(text);
  while (auto s = steps.next()) out.push_back(std::move(*s));
  return out;
}

}  // namespace qv::core
