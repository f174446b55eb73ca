#include "core/progress.hpp"

namespace qv::core {

ProgressSender progress_new(nlohmann::json initial) {
  auto [tx, rx] = rt::watch<nlohmann::json>(std::move(initial));
  return std::move(tx);  // rx goes here: a new observable has no observer
}

void progress_set(const ProgressSender& producer, nlohmann::json value) { producer.replace(std::move(value)); }

}  // namespace qv::core
