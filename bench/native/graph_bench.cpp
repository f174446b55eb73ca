// A chain of trivial native nodes through the superstep scheduler: each node
// bumps a counter in a small JSON state. Prints supersteps per second.
//
//   bench_graph [nodes] [runs]
#include <iostream>
#include <string>

#include "common.hpp"
#include "graph/json_state.hpp"
#include "rt/runtime.hpp"

namespace {

namespace asio = boost::asio;
using qv::graph::Json;

asio::awaitable<qv::graph::NodeOutput> bump(qv::graph::JsonState state) {
  const auto& i = std::get<qv::graph::JsonItemPtr>(state.fields().at("i"))->value;
  co_return qv::graph::node_output_set_update(Json{{"i", i.get<std::int64_t>() + 1}});
}

}  // namespace

int main(int argc, char** argv) {
  const int nodes = argc > 1 ? std::stoi(argv[1]) : 1000;
  const int runs = argc > 2 ? std::stoi(argv[2]) : 5;
  auto g = qv::graph::make_json_graph(16, static_cast<std::uint64_t>(nodes) + 1);
  for (int i = 0; i < nodes; ++i) g.add_node("n" + std::to_string(i), qv::graph::NodeFn<qv::graph::JsonState>(&bump));
  g.set_entry("n0");
  for (int i = 0; i + 1 < nodes; ++i) g.add_edge("n" + std::to_string(i), "n" + std::to_string(i + 1));
  auto compiled = qv::graph::compile(std::move(g));

  auto run_once = [&] {
    Json out = qv::rt::block_on(qv::graph::run_graph_from_start<qv::graph::JsonState>(compiled, Json{{"i", 0}}, std::nullopt)).to_json();
    if (out["i"] != nodes) throw std::runtime_error("the chain did not run every node");
  };
  run_once();  // warm: runtime threads
  double best = bench::best_round(run_once, 0.5, runs);
  nlohmann::json r = {{"nodes", nodes}, {"seconds", best}, {"supersteps_per_s", nodes / best},
                      {"us_per_node", best / nodes * 1e6}};
  std::cout << r.dump() << std::endl;
  return 0;
}
