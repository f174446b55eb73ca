// Native halves of bench/tools_bench.py. Each mode prints one JSON object.
//
//   bench_tools sqlite <db> <rows> <rows-out>   the SQLite query task; writes the rows' JSON text
//   bench_tools shell <calls>                   the shell tool running `true`
//   bench_tools html <file> <text-out>          html_to_text; writes the text
//   bench_tools calc <exprs-file> <results-out> the calculator over one expression a line
//   bench_tools sqlite_tool <db> <rows> <rows-out>  the whole sqlite_query tool: guard, authorizer, task
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>
#include <string>

#include "common.hpp"
#include "json/writer.hpp"
#include "html/html.hpp"
#include "rt/runtime.hpp"
#include "tools-utils/calculator.hpp"
#include "tools-utils/shell.hpp"
#include "tools-utils/sqlite_query.hpp"

namespace {

int sqlite_mode(const std::string& db, std::size_t rows, const std::string& out_path) {
  qv::tools::SqliteQuery q;
  q.db_path = db;
  q.sql = "SELECT * FROM t";
  q.max_rows = rows;
  q.max_output_bytes = std::size_t{1} << 30;
  nlohmann::json last;
  auto once = [&] { last = qv::rt::block_on(qv::tools::sqlite_query_task(q)); };
  once();
  const double best = bench::best_round(once, 1.0, 5);
  std::ofstream(out_path, std::ios::binary) << qv::json::dump_compact(last["rows"]);
  std::cout << nlohmann::json{{"seconds", best}, {"rows", last["row_count"]}}.dump() << std::endl;
  return 0;
}

int shell_mode(int calls) {
  qv::tools::ShellTool tool("/tmp", {"true"});
  auto once = [&] {
    for (int i = 0; i < calls; ++i) {
      auto r = qv::rt::block_on(tool.call({{"command", "true"}}));
      if (r["exit_code"] != 0) throw std::runtime_error("true failed");
    }
  };
  once();
  const double best = bench::best_round(once, 1.0, 3);
  std::cout << nlohmann::json{{"seconds_per_call", best / calls}}.dump() << std::endl;
  return 0;
}

int html_mode(const std::string& file, const std::string& out_path) {
  const std::string html = bench::read_file(file);
  std::string text;
  auto once = [&] { text = qv::html::html_to_text(html, true); };
  const double best = bench::best_round(once, 1.0, 3);
  std::ofstream(out_path, std::ios::binary) << text;
  std::cout << nlohmann::json{{"seconds", best}, {"mb_per_s", html.size() / best / 1e6}}.dump() << std::endl;
  return 0;
}

int calc_mode(const std::string& file, const std::string& out_path) {
  std::vector<nlohmann::json> args;
  std::istringstream lines(bench::read_file(file));
  for (std::string line; std::getline(lines, line);) args.push_back({{"expression", line}});
  qv::tools::CalculatorTool tool;
  nlohmann::json results = nlohmann::json::array();
  auto once = [&] {
    results = nlohmann::json::array();
    for (const auto& a : args) {
      try {
        results.push_back(tool.apply(a)["result"]);
      } catch (const qv::Error&) {
        results.push_back(nullptr);  // division by zero, as the reference counts it
      }
    }
  };
  const double best = bench::best_round(once, 1.0, 5);
  std::ofstream(out_path, std::ios::binary) << results.dump();
  std::cout << nlohmann::json{{"evals_per_s", args.size() / best}}.dump() << std::endl;
  return 0;
}

int sqlite_tool_mode(const std::string& db, std::size_t rows, const std::string& out_path) {
  qv::tools::SqliteQueryTool tool(db, {"t"}, rows, std::size_t{1} << 30, true, false);
  nlohmann::json last;
  auto once = [&] { last = qv::rt::block_on(tool.call({{"sql", "SELECT * FROM t"}})); };
  once();
  const double best = bench::best_round(once, 1.0, 5);
  std::ofstream(out_path, std::ios::binary) << qv::json::dump_compact(last["rows"]);
  std::cout << nlohmann::json{{"seconds", best}, {"rows", last["row_count"]}}.dump() << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sqlite" && argc == 5) return sqlite_mode(argv[2], std::stoul(argv[3]), argv[4]);
  if (mode == "shell" && argc == 3) return shell_mode(std::stoi(argv[2]));
  if (mode == "html" && argc == 4) return html_mode(argv[2], argv[3]);
  if (mode == "calc" && argc == 4) return calc_mode(argv[2], argv[3]);
  if (mode == "sqlite_tool" && argc == 5) return sqlite_tool_mode(argv[2], std::stoul(argv[3]), argv[4]);
  std::cerr << "usage: bench_tools sqlite <db> <rows> <out> | shell <calls> | html <file> <out>\n";
  return 2;
}
