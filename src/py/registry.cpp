#include "py/registry.hpp"

namespace qv::py {

const std::vector<Submodule>& package_table() {
  static const std::vector<Submodule> table = {
      {"providers", {}},
      {"retrieval", {}},
      {"splitters", {}},
      {"loaders", {}},
      {"graph",
       {
           constant_entry("START", "__start__"),
           constant_entry("END", "__end__"),
       }},
      {"tools", {}},
      {"agents", {}},
      {"embeddings", {}},
      {"observability", {}},
      {"cache", {}},
      {"tokenizers", {}},
      {"memory", {}},
      {"mcp", {}},
      {"prompts", {}},
      {"parsers", {}},
      {"evaluators", {}},
      {"tracing", {}},
      {"store", {}},
      {"middleware", {}},
      {"deep_agent", {}},
  };
  return table;
}

}  // namespace qv::py
