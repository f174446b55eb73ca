#include "core/tool.hpp"

namespace qv::core {

std::string Tool::name() const { return std::move(schema().name); }

}  // namespace qv::core
