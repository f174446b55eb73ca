#include <set>

#include "trace/trace.hpp"

#include "scheduler_support.hpp"

namespace qv::graph {
namespace {

using namespace testing;

const std::string kStart(START);
const std::string kEnd(END);

class SchedulerTest : public ::testing::Test {
 public:
  Json invoke(const JsonCompiledGraph& g, Json state, std::optional<std::string> thread = std::nullopt) {
    return rt::block_on(run_graph_from_start<JsonState>(g, std::move(state), std::move(thread))).to_json();
  }
  std::string invoke_error(const JsonCompiledGraph& g, Json state, std::optional<std::string> thread = std::nullopt) {
    return run_error([&]() { return run_graph_from_start<JsonState>(g, state, thread); });
  }
  Json resume(const JsonCompiledGraph& g, const std::string& thread, Json update = Json::object()) {
    return rt::block_on(resume_graph<JsonState>(g, thread, std::move(update))).to_json();
  }
  std::vector<Checkpoint> checkpoints(const JsonCompiledGraph& g, const std::string& thread) {
    return rt::block_on(g.checkpointer->list(thread));
  }
  NodeFn<JsonState> n(std::string name, Body body, std::shared_ptr<Gate> gate = nullptr,
                 std::shared_ptr<std::atomic<int>> finished = nullptr) {
    return node(calls, std::move(name), std::move(body), std::move(gate), std::move(finished));
  }

  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
};

// Routing without concurrency concerns: which tasks run and what the state becomes.
TEST_F(SchedulerTest, RoutingTable) {
  struct Case {
    std::string name;
    std::function<void(JsonGraph&, SchedulerTest&)> build;
    std::vector<std::string> calls;  // sorted
    Json final_state;
  };
  const std::vector<Case> cases = {
      {"entry to END runs nothing", [](JsonGraph& g, SchedulerTest&) { g.set_entry(kEnd); }, {}, {{"in", 1}}},
      {"static chain",
       [](JsonGraph& g, SchedulerTest& t) {
         g.add_node("a", t.n("a", update({{"log", {"a"}}})));
         g.add_node("b", t.n("b", update({{"log", {"b"}}})));
         g.set_entry("a");
         g.add_edge("a", "b");
         g.add_edge("b", kEnd);
       },
       {"a", "b"},
       {{"in", 1}, {"log", {"a", "b"}}}},
      {"same entry twice runs once",
       [](JsonGraph& g, SchedulerTest& t) {
         g.add_node("a", t.n("a", update(Json::object())));
         g.set_entry("a");
         g.set_entry("a");
       },
       {"a"},
       {{"in", 1}}},
      {"two entries run in one superstep",
       [](JsonGraph& g, SchedulerTest& t) {
         g.add_node("a", t.n("a", update({{"a", 1}})));
         g.add_node("b", t.n("b", update({{"b", 1}})));
         g.set_entry("a");
         g.set_entry("b");
       },
       {"a", "b"},
       {{"a", 1}, {"b", 1}, {"in", 1}}},
      {"two edges into one node give one task",
       [](JsonGraph& g, SchedulerTest& t) {
         g.add_node("a", t.n("a", update(Json::object())));
         g.add_node("b", t.n("b", update(Json::object())));
         g.add_node("j", t.n("j", update({{"xs", {1}}})));
         g.set_entry("a");
         g.set_entry("b");
         g.add_edge("a", "j");
         g.add_edge("b", "j");
         g.add_edge("a", "j");
       },
       {"a", "b", "j"},
       {{"in", 1}, {"xs", {1}}}},
      {"goto naming a node twice gives one task",
       [](JsonGraph& g, SchedulerTest& t) {
         g.add_node("a", t.n("a", go({"b", "b"})));
         g.add_node("b", t.n("b", update({{"xs", {1}}})));
         g.set_entry("a");
       },
       {"a", "b"},
       {{"in", 1}, {"xs", {1}}}},
      {"goto END ends the branch whatever the edges say",
       [](JsonGraph& g, SchedulerTest& t) {
         g.add_node("a", t.n("a", go({kEnd})));
         g.add_node("b", t.n("b", update(Json::object())));
         g.set_entry("a");
         g.add_edge("a", "b");
       },
       {"a"},
       {{"in", 1}}},
      {"empty goto ends the branch",
       [](JsonGraph& g, SchedulerTest& t) {
         g.add_node("a", t.n("a", go({})));
         g.add_node("b", t.n("b", update(Json::object())));
         g.set_entry("a");
         g.add_edge("a", "b");
       },
       {"a"},
       {{"in", 1}}},
      {"router names in order, conditional after static",
       [](JsonGraph& g, SchedulerTest& t) {
         g.add_node("a", t.n("a", update({{"pick", "c"}})));
         g.add_node("b", t.n("b", update(Json::object())));
         g.add_node("c", t.n("c", update(Json::object())));
         g.set_entry("a");
         g.add_edge("a", "b");
         g.add_conditional_edges("a", route([](const Json& s) {
                                   return std::vector<std::string>{s["pick"].get<std::string>(), kEnd};
                                 }));
       },
       {"a", "b", "c"},
       {{"in", 1}, {"pick", "c"}}},
      {"conditional entry sees the input state",
       [](JsonGraph& g, SchedulerTest& t) {
         g.add_node("x", t.n("x", update(Json::object())));
         g.add_node("y", t.n("y", update(Json::object())));
         g.add_conditional_edges(kStart, route([](const Json& s) {
                                   return std::vector<std::string>{s.contains("in") ? "y" : "x"};
                                 }));
       },
       {"y"},
       {{"in", 1}}},
      {"null update leaves the state and edges still decide",
       [](JsonGraph& g, SchedulerTest& t) {
         g.add_node("a", t.n("a", update(nullptr)));
         g.add_node("b", t.n("b", update({{"b", true}})));
         g.set_entry("a");
         g.add_edge("a", "b");
       },
       {"a", "b"},
       {{"b", true}, {"in", 1}}},
      {"node named END never runs",
       [](JsonGraph& g, SchedulerTest& t) {
         g.add_node(kEnd, t.n(kEnd, update({{"ran", true}})));
         g.set_entry(kEnd);
       },
       {},
       {{"in", 1}}},
  };
  for (const auto& c : cases) {
    calls = std::make_shared<Calls>();
    JsonGraph g = make_json_graph();
    c.build(g, *this);
    const Json got = invoke(compile(std::move(g)), {{"in", 1}});
    EXPECT_EQ(got, c.final_state) << c.name;
    EXPECT_EQ(calls->sorted_names(), c.calls) << c.name;
  }
}

TEST_F(SchedulerTest, SendsBecomeForkedTasks) {
  JsonGraph g = make_json_graph();
  g.add_node("split", n("split", [](const Json&) {
               NodeOutput out = node_output_set_update({{"items", {1, 2}}});
               out = node_output_push_send(std::move(out), Send{"w", {{"item", 1}}});
               out = node_output_push_send(std::move(out), Send{"w", {{"item", 2}}});
               out = node_output_push_send(std::move(out), Send{"w", nullptr});
               out = node_output_push_send(std::move(out), Send{kEnd, {{"item", 9}}});
               out.goto_ = std::vector<std::string>{"w"};
               return out;
             }));
  g.add_node("w", n("w", [](const Json& s) {
               return node_output_set_update(Json{{"done", Json::array({s.value("item", Json(0))})}});
             }));
  g.set_entry("split");
  const JsonCompiledGraph compiled = compile(std::move(g));
  const Json out = invoke(compiled, {{"base", true}}, "s");

  // One normal task and three forked ones; the END send makes none.
  auto inputs = calls->inputs_of("w");
  ASSERT_EQ(inputs.size(), 4u);
  std::multiset<std::string> seen;
  for (const auto& in : inputs) seen.insert(in.dump());
  EXPECT_EQ(seen, (std::multiset<std::string>{R"({"base":true,"items":[1,2]})", R"({"base":true,"items":[1,2]})",
                                              R"({"base":true,"item":1,"items":[1,2]})",
                                              R"({"base":true,"item":2,"items":[1,2]})"}));
  // The overrides only shaped the tasks' inputs, never the live state.
  EXPECT_FALSE(out.contains("item"));
  std::vector<int> done = out["done"].get<std::vector<int>>();
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, (std::vector<int>{0, 0, 1, 2}));

  const auto list = checkpoints(compiled, "s");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].next_nodes, (std::vector<std::string>{"w"}));
  EXPECT_EQ(list[0].pending_sends,
            (std::vector<PendingSend>{{"w", {{"item", 1}}}, {"w", {{"item", 2}}}, {"w", nullptr}, {kEnd, {{"item", 9}}}}));
  EXPECT_TRUE(list[1].next_nodes.empty());
  EXPECT_TRUE(list[1].pending_sends.empty());
}

TEST_F(SchedulerTest, CheckpointPerSuperstepWithEncodedState) {
  JsonGraph g = make_json_graph();
  g.add_node("a", n("a", update({{"n", 300}, {"s", "hi"}})));
  g.add_node("b", n("b", update({{"xs", {1}}})));
  g.set_entry("a");
  g.add_edge("a", "b");
  const JsonCompiledGraph compiled = compile(std::move(g));
  const std::uint64_t before = now_unix_ms();
  invoke(compiled, Json::object(), "c");
  const auto list = checkpoints(compiled, "c");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].step, 1u);
  EXPECT_EQ(list[0].state, encode_json_state({{"n", 300}, {"s", "hi"}}));
  EXPECT_EQ(list[0].next_nodes, (std::vector<std::string>{"b"}));
  EXPECT_FALSE(list[0].pending_interrupt.has_value());
  EXPECT_EQ(list[1].step, 2u);
  EXPECT_EQ(decode_json_state(list[1].state), (Json{{"n", 300}, {"s", "hi"}, {"xs", {1}}}));
  EXPECT_GE(list[0].ts_ms, before);
  EXPECT_EQ(list[0].thread_id, "c");

  // Entry straight to END saves nothing.
  JsonGraph empty = make_json_graph();
  empty.set_entry(kEnd);
  const JsonCompiledGraph e = compile(std::move(empty));
  invoke(e, Json::object(), "c");
  EXPECT_TRUE(checkpoints(e, "c").empty());
}

TEST_F(SchedulerTest, EventsOfASequentialRun) {
  JsonGraph g = make_json_graph(1);
  g.add_node("a", n("a", update({{"b", 1}, {"a", 2}})));
  g.add_node("b", n("b", update(nullptr)));
  g.add_node("c", n("c", update(Json::array({5}))));
  g.set_entry("a");
  g.add_edge("a", "b");
  g.add_edge("b", "c");
  Reader reader(start_graph_stream<JsonState>(compile(std::move(g)), Json::object(), std::string("ev")));
  EXPECT_EQ(reader.rest(), (std::vector<std::string>{
                               "graph_start ev",
                               "node_start a 1",
                               R"(node_end a 1 {"a":2,"b":1})",
                               "node_start b 2",
                               "node_end b 2 null",
                               "node_start c 3",
                               "node_end c 3 [5]",
                               "graph_end ev 3",
                               "<end>",
                           }));
}

TEST_F(SchedulerTest, EntryToEndStreamsStepsZero) {
  JsonGraph g = make_json_graph();
  g.set_entry(kEnd);
  Reader reader(start_graph_stream<JsonState>(compile(std::move(g)), Json::object(), std::string("z")));
  EXPECT_EQ(reader.rest(), (std::vector<std::string>{"graph_start z", "graph_end z 0", "<end>"}));
}

// Updates merge in completion order, and a router of a node completing later
// sees what completed before it in the same superstep.
TEST_F(SchedulerTest, CompletionOrderMerging) {
  auto gate_a = std::make_shared<Gate>();
  auto gate_b = std::make_shared<Gate>();
  JsonGraph g = make_json_graph();
  g.add_node("a", n("a", update({{"k", "a"}, {"log", {"a"}}}), gate_a));
  g.add_node("b", n("b", update({{"k", "b"}, {"log", {"b"}}, {"seen_by_router", true}}), gate_b));
  g.add_node("after_a", n("after_a", update(Json::object())));
  g.add_node("after_b", n("after_b", update(Json::object())));
  g.add_node("router_saw_b", n("router_saw_b", update(Json::object())));
  g.set_entry("a");
  g.set_entry("b");
  g.add_edge("a", "after_a");
  g.add_conditional_edges("a", route([](const Json& s) {
                            return s.contains("seen_by_router") ? std::vector<std::string>{"router_saw_b"}
                                                                : std::vector<std::string>{};
                          }));
  g.add_edge("b", "after_b");
  const JsonCompiledGraph compiled = compile(std::move(g));
  Reader reader(start_graph_stream<JsonState>(compiled, {{"log", Json::array()}}, std::string("m")));
  reader.until("graph_start");
  gate_b->open();
  reader.until("node_end b 1");
  gate_a->open();
  auto tail = without_starts(reader.rest());
  EXPECT_EQ(tail.front(), R"(node_end a 1 {"k":"a","log":["a"]})");
  EXPECT_EQ(tail.back(), "<end>");

  const auto list = checkpoints(compiled, "m");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(decode_json_state(list[0].state),
            (Json{{"k", "a"}, {"log", {"b", "a"}}, {"seen_by_router", true}}));
  // Next list in completion order: b's successors first.
  EXPECT_EQ(list[0].next_nodes, (std::vector<std::string>{"after_b", "after_a", "router_saw_b"}));
}

// Every task of a superstep starts from the state the superstep began with,
// even when a sibling's update was merged before it got its permit.
TEST_F(SchedulerTest, TasksSeeTheSuperstepSnapshot) {
  JsonGraph g = make_json_graph(1);
  g.add_node("a", n("a", update({{"k", 1}})));
  g.add_node("b", n("b", update({{"j", 1}})));
  g.add_node("c", n("c", update(Json::object())));
  g.set_entry("a");
  g.set_entry("b");
  g.add_edge("a", "c");
  const Json out = invoke(compile(std::move(g)), {{"s", 0}});
  EXPECT_EQ(out, (Json{{"j", 1}, {"k", 1}, {"s", 0}}));
  for (const auto& name : {"a", "b"}) {
    ASSERT_EQ(calls->inputs_of(name).size(), 1u);
    EXPECT_EQ(calls->inputs_of(name)[0], (Json{{"s", 0}})) << name;
  }
  EXPECT_EQ(calls->inputs_of("c")[0], out);
}

TEST_F(SchedulerTest, ParallelismBound) {
  constexpr int kTasks = 6;
  constexpr std::uint64_t kBound = 2;
  auto running = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  std::map<std::string, std::shared_ptr<Gate>> gates;
  JsonGraph g = make_json_graph(kBound);
  for (int i = 0; i < kTasks; ++i) {
    const std::string name = "p" + std::to_string(i);
    auto gate = std::make_shared<Gate>();
    gates[name] = gate;
    g.add_node(name, [=](JsonState) -> asio::awaitable<NodeOutput> {
      const int now = ++*running;
      int prev = most->load();
      while (now > prev && !most->compare_exchange_weak(prev, now)) {
      }
      co_await gate->wait();
      --*running;
      co_return node_output_set_update(Json::object());
    });
    g.set_entry(name);
  }
  Reader reader(start_graph_stream<JsonState>(compile(std::move(g)), Json::object(), std::string("p")));
  reader.until("graph_start");
  // A gate opens only while the bound is reached (or nothing else can start),
  // so a start beyond the bound shows up as a third waiting node.
  std::deque<std::string> waiting;
  int started = 0;
  int ended = 0;
  while (ended < kTasks) {
    const std::string e = reader.next();
    if (e.rfind("node_start ", 0) == 0) {
      ++started;
      waiting.push_back(e.substr(11, 2));
      ASSERT_LE(waiting.size(), kBound) << "more nodes started than permits";
    } else if (e.rfind("node_end ", 0) == 0) {
      ++ended;
    } else {
      FAIL() << "unexpected " << e;
    }
    while (!waiting.empty() && (waiting.size() == kBound || started == kTasks)) {
      gates[waiting.front()]->open();
      waiting.pop_front();
    }
  }
  EXPECT_EQ(reader.next(), "graph_end p 1");
  EXPECT_LE(most->load(), static_cast<int>(kBound));
}

TEST_F(SchedulerTest, RecursionLimit) {
  struct Case {
    std::string name;
    int chain;  // nodes in a line; 0 = a self-loop
    std::uint64_t limit;
    std::string error;  // empty: the run finishes
    std::size_t checkpoints;
  };
  const std::vector<Case> cases = {
      {"limit 0 with nothing to run finishes", -1, 0, "", 0},
      {"limit 0 runs no node", 1, 0, "recursion limit (0) reached", 0},
      {"exactly the limit finishes", 3, 3, "", 3},
      {"one superstep too many", 3, 2, "recursion limit (2) reached", 2},
      {"endless loop", 0, 5, "recursion limit (5) reached", 5},
  };
  for (const auto& c : cases) {
    calls = std::make_shared<Calls>();
    JsonGraph g = make_json_graph(16, c.limit);
    if (c.chain < 0) {
      g.set_entry(kEnd);
    } else if (c.chain == 0) {
      g.add_node("loop", n("loop", update({{"xs", {1}}})));
      g.set_entry("loop");
      g.add_edge("loop", "loop");
    } else {
      std::string prev = kStart;
      for (int i = 0; i < c.chain; ++i) {
        const std::string name = "n" + std::to_string(i);
        g.add_node(name, n(name, update(Json::object())));
        g.add_edge(prev, name);
        prev = name;
      }
      g.add_edge(prev, kEnd);
    }
    const JsonCompiledGraph compiled = compile(std::move(g));
    EXPECT_EQ(invoke_error(compiled, Json::object(), "r"), c.error.empty() ? "<no error>" : c.error) << c.name;
    EXPECT_EQ(checkpoints(compiled, "r").size(), c.checkpoints) << c.name;
    if (c.limit == 0) {
      EXPECT_TRUE(calls->names().empty()) << c.name;
    }
  }
}

TEST_F(SchedulerTest, ResumeAfterRecursionLimitGetsAFreshAllowance) {
  JsonGraph g = make_json_graph(16, 2);
  for (const auto& name : {"a", "b", "c", "d"}) g.add_node(name, n(name, update({{"log", {name}}})));
  g.set_entry("a");
  g.add_edge("a", "b");
  g.add_edge("b", "c");
  g.add_edge("c", "d");
  const JsonCompiledGraph compiled = compile(std::move(g));
  EXPECT_EQ(invoke_error(compiled, Json::object(), "f"), "recursion limit (2) reached");
  EXPECT_EQ(resume(compiled, "f"), (Json{{"log", {"a", "b", "c", "d"}}}));
  std::vector<std::uint64_t> steps;
  for (const auto& c : checkpoints(compiled, "f")) steps.push_back(c.step);
  EXPECT_EQ(steps, (std::vector<std::uint64_t>{1, 2, 1, 2}));
}

TEST_F(SchedulerTest, InterruptBeforeThenResume) {
  JsonGraph g = make_json_graph();
  g.add_node("a", n("a", update({{"log", {"a"}}})));
  g.add_node("b", n("b", update({{"log", {"b"}}})));
  g.add_node("x", n("x", update({{"log", {"x"}}})));
  g.set_entry("a");
  g.set_entry("x");
  g.add_edge("a", "b");
  g.interrupt_before("a");
  g.interrupt_before("b");
  const JsonCompiledGraph compiled = compile(std::move(g));

  Reader reader(start_graph_stream<JsonState>(compiled, {{"log", Json::array()}}, std::string("i")));
  EXPECT_EQ(reader.rest(), (std::vector<std::string>{"graph_start i", "interrupt a 0 null",
                                                      "<error> interrupted at node `a`"}));
  EXPECT_EQ(reader.next(), "<end>");  // the error is given once
  EXPECT_TRUE(calls->names().empty());
  auto list = checkpoints(compiled, "i");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].step, 0u);
  EXPECT_EQ(list[0].next_nodes, (std::vector<std::string>{"a", "x"}));
  EXPECT_EQ(list[0].pending_interrupt, (PendingInterrupt{"a", nullptr}));

  // Resume runs the interrupted superstep (numbered 1) without stopping, then
  // stops before b in the next one.
  try {
    resume(compiled, "i", {{"log", {"u"}}});
    ADD_FAILURE() << "no interrupt before b";
  } catch (const GraphError& e) {
    EXPECT_EQ(std::string(e.what()), "interrupted at node `b`");
  }
  list = checkpoints(compiled, "i");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].step, 1u);
  EXPECT_EQ(list[2].step, 1u);
  EXPECT_EQ(list[2].pending_interrupt, (PendingInterrupt{"b", nullptr}));
  const Json mid = decode_json_state(list[2].state);
  EXPECT_EQ(mid["log"].size(), 3u);  // u, then a and x in completion order
  EXPECT_EQ(mid["log"][0], "u");

  const Json done = resume(compiled, "i");
  EXPECT_EQ(done["log"].back(), "b");
  EXPECT_EQ(calls->sorted_names(), (std::vector<std::string>{"a", "b", "x"}));
}

TEST_F(SchedulerTest, InterruptAfterAbortsUnfinishedSiblings) {
  auto gate_slow = std::make_shared<Gate>();
  JsonGraph g = make_json_graph();
  g.add_node("fast", n("fast", update({{"fast", true}})));
  g.add_node("slow", n("slow", update({{"slow", true}}), gate_slow));
  g.add_node("next", n("next", update({{"next", true}})));
  g.set_entry("fast");
  g.set_entry("slow");
  g.add_edge("fast", "next");
  g.add_edge("slow", "next");
  g.interrupt_after("fast");
  const JsonCompiledGraph compiled = compile(std::move(g));

  Reader reader(start_graph_stream<JsonState>(compiled, Json::object(), std::string("ia")));
  auto events = without_starts(reader.rest());
  EXPECT_EQ(events, (std::vector<std::string>{"graph_start ia", R"(node_end fast 1 {"fast":true})",
                                               "interrupt fast 1 null", "<error> interrupted at node `fast`"}));
  gate_slow->open();  // too late: whatever the aborted task does now is discarded
  auto list = checkpoints(compiled, "ia");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].step, 1u);
  EXPECT_EQ(list[0].next_nodes, (std::vector<std::string>{"next"}));
  EXPECT_EQ(list[0].pending_interrupt, (PendingInterrupt{"fast", nullptr}));

  EXPECT_EQ(resume(compiled, "ia"), (Json{{"fast", true}, {"next", true}}));
  EXPECT_LE(calls->inputs_of("slow").size(), 1u);  // not rerun by resume
}

TEST_F(SchedulerTest, NodeErrorCancelsSiblings) {
  auto never = std::make_shared<Gate>();
  auto sleeper_finished = std::make_shared<std::atomic<int>>(0);
  JsonGraph g = make_json_graph();
  g.add_node("bad", n("bad", fail("boom")));
  g.add_node("sleeper", n("sleeper", update({{"s", 1}}), never, sleeper_finished));
  g.add_node("later", n("later", update(Json::object())));
  g.set_entry("bad");
  g.set_entry("sleeper");
  g.add_edge("bad", "later");
  const JsonCompiledGraph compiled = compile(std::move(g));

  Reader reader(start_graph_stream<JsonState>(compiled, Json::object(), std::string("e")));
  EXPECT_EQ(without_starts(reader.rest()),
            (std::vector<std::string>{"graph_start e", "node_error bad 1 boom", "node_error sleeper 1 cancelled",
                                      "<error> boom"}));
  EXPECT_TRUE(checkpoints(compiled, "e").empty());
  EXPECT_EQ(sleeper_finished->load(), 0);
  EXPECT_EQ(calls->inputs_of("later").size(), 0u);
}

// The error recorded first (in completion order) is the run's; a node that
// would finish after the cancellation reports "cancelled" instead.
TEST_F(SchedulerTest, FirstErrorInCompletionOrderWins) {
  auto gate_a = std::make_shared<Gate>();
  auto gate_b = std::make_shared<Gate>();
  JsonGraph g = make_json_graph();
  g.add_node("a", n("a", fail("a failed"), gate_a));
  g.add_node("b", n("b", fail("b failed"), gate_b));
  g.set_entry("a");
  g.set_entry("b");
  Reader reader(start_graph_stream<JsonState>(compile(std::move(g)), Json::object(), std::string("fe")));
  reader.until("graph_start");
  gate_b->open();
  auto events = without_starts(reader.until("node_error b"));
  EXPECT_TRUE(events.empty());
  gate_a->open();
  EXPECT_EQ(without_starts(reader.rest()), (std::vector<std::string>{"node_error a 1 cancelled", "<error> b failed"}));
}

TEST_F(SchedulerTest, NodeFailureKinds) {
  struct Case {
    std::string name;
    NodeFn<JsonState> fn;
    std::string prefix;
    std::string suffix;
  };
  const std::vector<Case> cases = {
      {"graph error", [](JsonState) -> asio::awaitable<NodeOutput> { throw GraphError::other("node `a` failed: x"); },
       "node `a` failed: x", ""},
      {"shared error", [](JsonState) -> asio::awaitable<NodeOutput> { throw qv::Error::timeout(); },
       qv::Error::timeout().display(), ""},
      {"fault", [](JsonState) -> asio::awaitable<NodeOutput> { throw std::runtime_error("broken"); },
       "node `a` panicked with message \"broken\"", ""},
  };
  for (const auto& c : cases) {
    JsonGraph g = make_json_graph();
    g.add_node("a", c.fn);
    g.set_entry("a");
    const std::string text = invoke_error(compile(std::move(g)), Json::object());
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << c.name << ": " << text;
    EXPECT_TRUE(text.size() >= c.suffix.size() && text.compare(text.size() - c.suffix.size(), c.suffix.size(),
                                                               c.suffix) == 0)
        << c.name << ": " << text;
  }
}

TEST_F(SchedulerTest, RouterFailureFailsTheRun) {
  JsonGraph g = make_json_graph();
  g.add_node("a", n("a", update({{"a", 1}})));
  g.add_node("b", n("b", update(Json::object())));
  g.set_entry("a");
  g.add_edge("a", "b");
  g.add_conditional_edges("a", route([](const Json&) -> std::vector<std::string> {
                            throw GraphError::other("router returned 5");
                          }));
  const JsonCompiledGraph compiled = compile(std::move(g));
  EXPECT_EQ(invoke_error(compiled, Json::object(), "rf"), "router returned 5");
  EXPECT_TRUE(checkpoints(compiled, "rf").empty());
  EXPECT_EQ(calls->sorted_names(), (std::vector<std::string>{"a"}));
}

TEST_F(SchedulerTest, UnknownTargetsFailWhenAboutToRun) {
  struct Case {
    std::string name;
    std::function<void(JsonGraph&, SchedulerTest&)> build;
    std::string error;
    std::size_t checkpoints;
  };
  const std::vector<Case> cases = {
      {"router names no node",
       [](JsonGraph& g, SchedulerTest& t) {
         g.add_node("a", t.n("a", update(Json::object())));
         g.set_entry("a");
         g.add_conditional_edges("a", route([](const Json&) { return std::vector<std::string>{"ghost"}; }));
       },
       "unknown node `ghost`", 1},
      {"goto names no node",
       [](JsonGraph& g, SchedulerTest& t) {
         g.add_node("a", t.n("a", go({"ok", "ghost"})));
         g.add_node("ok", t.n("ok", update(Json::object())));
         g.set_entry("a");
       },
       "unknown node `ghost`", 1},
      {"send to no node",
       [](JsonGraph& g, SchedulerTest& t) {
         g.add_node("a", t.n("a", [](const Json&) {
                      return node_output_push_send(node_output_set_update(nullptr), Send{"ghost", nullptr});
                    }));
         g.set_entry("a");
       },
       "unknown node `ghost`", 1},
      {"static edge to START",
       [](JsonGraph& g, SchedulerTest& t) {
         g.add_node("a", t.n("a", update(Json::object())));
         g.set_entry("a");
         g.add_edge("a", kStart);
       },
       "unknown node `__start__`", 1},
      {"conditional entry names no node",
       [](JsonGraph& g, SchedulerTest&) {
         g.add_conditional_edges(kStart, route([](const Json&) { return std::vector<std::string>{"ghost"}; }));
       },
       "unknown node `ghost`", 0},
  };
  for (const auto& c : cases) {
    calls = std::make_shared<Calls>();
    JsonGraph g = make_json_graph();
    c.build(g, *this);
    const JsonCompiledGraph compiled = compile(std::move(g));
    EXPECT_EQ(invoke_error(compiled, Json::object(), "u"), c.error) << c.name;
    EXPECT_EQ(checkpoints(compiled, "u").size(), c.checkpoints) << c.name;
    // A sibling of the missing node is never started.
    EXPECT_EQ(calls->inputs_of("ok").size(), 0u) << c.name;
    // Resume repeats the failure from the last saved superstep.
    if (c.checkpoints > 0) {
      EXPECT_EQ(run_error([&]() { return resume_graph<JsonState>(compiled, "u", Json::object()); }), c.error) << c.name;
    }
  }
}

TEST_F(SchedulerTest, ResumeEdgeCases) {
  JsonGraph g = make_json_graph();
  g.add_node("a", n("a", update({{"xs", {2}}})));
  g.set_entry("a");
  const JsonCompiledGraph compiled = compile(std::move(g));

  EXPECT_EQ(run_error([&]() { return resume_graph<JsonState>(compiled, "nobody", Json::object()); }),
            "checkpoint error: no checkpoint for nobody");

  // A finished thread: the update is merged and returned, nothing is saved.
  invoke(compiled, {{"xs", {1}}}, "done");
  EXPECT_EQ(resume(compiled, "done", {{"xs", {3}}}), (Json{{"xs", {1, 2, 3}}}));
  EXPECT_EQ(checkpoints(compiled, "done").size(), 1u);
  EXPECT_EQ(resume(compiled, "done", {{"xs", 5}}), (Json{{"xs", 5}}));

  // A state that does not decode.
  Checkpoint bad;
  bad.thread_id = "bad";
  bad.state = std::string("\xc1", 1);
  rt::block_on(compiled.checkpointer->put(bad));
  const std::string text = run_error([&]() { return resume_graph<JsonState>(compiled, "bad", Json::object()); });
  EXPECT_EQ(text.rfind("msgpack-decode: ", 0), 0u) << text;
}

TEST_F(SchedulerTest, ResumeRebuildsNormalThenForkedTasks) {
  JsonGraph g = make_json_graph(1);
  g.add_node("split", n("split", [](const Json&) {
               NodeOutput out = node_output_set_update(Json::object());
               out = node_output_push_send(std::move(out), Send{"w", {{"i", 1}}});
               return node_output_push_goto(std::move(out), "w");
             }));
  g.add_node("w", n("w", [](const Json& s) { return node_output_set_update({{"got", {s.value("i", 0)}}}); }));
  g.set_entry("split");
  g.interrupt_before("w");
  const JsonCompiledGraph compiled = compile(std::move(g));
  EXPECT_EQ(invoke_error(compiled, Json::object(), "rs"), "interrupted at node `w`");
  const auto list = checkpoints(compiled, "rs");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].next_nodes, (std::vector<std::string>{"w"}));
  EXPECT_EQ(list[1].pending_sends, (std::vector<PendingSend>{{"w", {{"i", 1}}}}));
  Json got = resume(compiled, "rs")["got"];
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Json{0, 1}));
}

TEST_F(SchedulerTest, SubgraphNode) {
  JsonGraph sub = make_json_graph();
  sub.add_node("inner", node(calls, "inner", update({{"log", {"b"}}})));
  sub.set_entry("inner");
  const JsonCompiledGraph sub_compiled = compile(std::move(sub));

  JsonGraph g = make_json_graph();
  add_subgraph(g, "team", sub_compiled);
  g.set_entry("team");
  Reader reader(start_graph_stream<JsonState>(compile(std::move(g)), {{"log", {"a"}}}, std::string("parent")));
  EXPECT_EQ(reader.rest(), (std::vector<std::string>{"graph_start parent", "node_start team 1",
                                                      R"(node_end team 1 {"log":["a","b"]})", "graph_end parent 1",
                                                      "<end>"}));
  EXPECT_EQ(calls->inputs_of("inner")[0], (Json{{"log", {"a"}}}));

  // A failing subgraph fails its node with the subgraph's text inside.
  JsonGraph bad_sub = make_json_graph(16, 0);
  bad_sub.add_node("x", node(calls, "x", update(Json::object())));
  bad_sub.set_entry("x");
  JsonGraph g2 = make_json_graph();
  add_subgraph(g2, "team", compile(std::move(bad_sub)));
  g2.set_entry("team");
  EXPECT_EQ(invoke_error(compile(std::move(g2)), Json::object()), "subgraph: recursion limit (0) reached");
}

TEST_F(SchedulerTest, SubgraphOnParentStateAppendsTwice) {
  JsonGraph sub = make_json_graph();
  sub.add_node("inner", node(calls, "inner", update({{"log", {"b"}}})));
  sub.set_entry("inner");
  JsonGraph g = make_json_graph();
  add_subgraph(g, "team", compile(std::move(sub)));
  g.set_entry("team");
  EXPECT_EQ(invoke(compile(std::move(g)), {{"log", {"a"}}}), (Json{{"log", {"a", "a", "b"}}}));
}

// A lone task is awaited without a race against its token; it must still
// stop when the run around it is abandoned (here: a subgraph whose parent
// superstep fails).
TEST_F(SchedulerTest, LoneTaskStopsWithItsAbandonedRun) {
  auto started = std::make_shared<Gate>();
  auto never = std::make_shared<Gate>();
  auto stuck_finished = std::make_shared<std::atomic<int>>(0);
  JsonGraph sub = make_json_graph();
  sub.add_node("stuck", NodeFn<JsonState>([=](JsonState) -> asio::awaitable<NodeOutput> {
                 started->open();
                 co_await never->wait();
                 ++*stuck_finished;
                 co_return node_output_set_update({{"s", 1}});
               }));
  sub.set_entry("stuck");
  JsonGraph g = make_json_graph();
  add_subgraph(g, "team", compile(std::move(sub)));
  // Fails only once the lone inner task is waiting.
  g.add_node("bad", n("bad", fail("boom"), started));
  g.set_entry("team");
  g.set_entry("bad");
  Reader reader(start_graph_stream<JsonState>(compile(std::move(g)), Json::object(), std::string("lone")));
  EXPECT_EQ(without_starts(reader.rest()),
            (std::vector<std::string>{"graph_start lone", "node_error bad 1 boom", "node_error team 1 cancelled",
                                      "<error> boom"}));
  EXPECT_EQ(stuck_finished->load(), 0);
}

// Stopping a stream cancels its run where it waits: the waiting node never
// finishes, nothing after it runs, and the stream ends with no further event.
TEST_F(SchedulerTest, StoppedStreamCancelsItsRun) {
  auto started = std::make_shared<Gate>();
  auto never = std::make_shared<Gate>();
  auto stuck_finished = std::make_shared<std::atomic<int>>(0);
  JsonGraph g = make_json_graph();
  g.add_node("stuck", NodeFn<JsonState>([=](JsonState) -> asio::awaitable<NodeOutput> {
               started->open();
               co_await never->wait();
               ++*stuck_finished;
               co_return node_output_set_update({{"s", 1}});
             }));
  g.add_node("after", n("after", update({{"t", 1}})));
  g.set_entry("stuck");
  g.add_edge("stuck", "after");
  Reader reader(start_graph_stream<JsonState>(compile(std::move(g)), Json::object(), std::string("stop")));
  EXPECT_EQ(reader.next(), "graph_start stop");
  EXPECT_EQ(reader.next(), "node_start stuck 1");
  rt::block_on(started->wait());
  reader.stop();
  EXPECT_EQ(reader.rest(), (std::vector<std::string>{"<end>"}));
  EXPECT_EQ(stuck_finished->load(), 0);
  EXPECT_TRUE(calls->names().empty());  // "after" never ran
}

TEST_F(SchedulerTest, TracesNodeSpansAndSupersteps) {
  auto capture = std::make_shared<trace::CaptureSubscriber>(trace::Level::Debug);
  trace::ScopedSubscriber scoped(capture);
  JsonGraph g = make_json_graph();
  g.add_node("a", n("a", go({"b"})));
  g.add_node("b", n("b", update(Json::object())));
  g.set_entry("a");
  invoke(compile(std::move(g)), Json::object());
  std::vector<std::string> done;
  for (const auto& e : capture->events()) {
    if (e.target != kSchedulerTarget || e.message != "superstep done") continue;
    EXPECT_EQ(e.level, trace::Level::Debug);
    std::string text;
    for (const auto& f : e.fields) text += f.name + "=" + trace::field_text(f.value) + " ";
    done.push_back(text);
  }
  EXPECT_EQ(done, (std::vector<std::string>{"step=1 next=[Normal(b)] ", "step=2 next=[] "}));
}

TEST(ThreadIdTest, StrictlyIncreasingAndWellFormed) {
  std::uint64_t prev = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = generate_thread_id();
    ASSERT_EQ(id[0], 't');
    ASSERT_GE(id.size(), 14u);
    ASSERT_EQ(id.find_first_not_of("0123456789", 1), std::string::npos) << id;
    const std::uint64_t ms = std::stoull(id.substr(1));
    ASSERT_GT(ms, prev);
    prev = ms;
  }
}

TEST(EdgeSuccessorsTest, KeepsDuplicatesAndEnd) {
  JsonGraph g = make_json_graph();
  g.add_edge("a", "b");
  g.add_conditional_edges("a", route([](const Json&) { return std::vector<std::string>{"b", kEnd}; }));
  g.add_edge("a", "c");
  EXPECT_EQ(edge_successors(g, "a", JsonState()), (std::vector<std::string>{"b", "b", kEnd, "c"}));
  EXPECT_TRUE(edge_successors(g, "zzz", JsonState()).empty());
  auto [nodes, sends] = split_ready_tasks(
      {TaskDispatch::forked("f", 1), TaskDispatch::normal("x"), TaskDispatch::forked("g", nullptr)});
  EXPECT_EQ(nodes, (std::vector<std::string>{"x"}));
  EXPECT_EQ(sends, (std::vector<PendingSend>{{"f", 1}, {"g", nullptr}}));
}

}  // namespace
}  // namespace qv::graph

namespace qv::graph {
namespace {

// Remembers every thread a run saved checkpoints under.
class RecordingCheckpointer final : public Checkpointer {
 public:
  asio::awaitable<void> put(Checkpoint c) override {
    threads.insert(c.thread_id);
    co_await inner.put(std::move(c));
  }
  asio::awaitable<std::optional<Checkpoint>> latest(std::string t) override { return inner.latest(std::move(t)); }
  asio::awaitable<std::optional<Checkpoint>> get(std::string t, std::uint64_t step) override {
    return inner.get(std::move(t), step);
  }
  asio::awaitable<std::vector<Checkpoint>> list(std::string t) override { return inner.list(std::move(t)); }
  asio::awaitable<void> clear(std::string t) override { return inner.clear(std::move(t)); }

  InMemoryCheckpointer inner;
  std::set<std::string> threads;
};

TEST_F(SchedulerTest, GeneratedThreadsKeepNoCheckpoints) {
  struct Case {
    const char* name;
    Body body;
  };
  const Case cases[] = {
      {"finished run", update({{"a", 1}})},
      {"failed run", [](const Json&) -> NodeOutput { throw GraphError::other("boom"); }},
  };
  for (const auto& c : cases) {
    JsonGraph g = make_json_graph();
    g.add_node("a", n("a", update({{"x", 1}})));
    g.add_node("b", n("b", c.body));
    g.set_entry("a");
    g.add_edge("a", "b");
    JsonCompiledGraph compiled = compile(std::move(g));
    auto store = std::make_shared<RecordingCheckpointer>();
    compiled.checkpointer = store;
    invoke_error(compiled, Json::object());
    ASSERT_EQ(store->threads.size(), 1u) << c.name;
    EXPECT_TRUE(checkpoints(compiled, *store->threads.begin()).empty()) << c.name;
    // A named thread keeps its own.
    invoke_error(compiled, Json::object(), "named");
    EXPECT_FALSE(checkpoints(compiled, "named").empty()) << c.name;
  }
}

}  // namespace
}  // namespace qv::graph

namespace qv::graph {
namespace {

TEST_F(SchedulerTest, PanickedNodeIsReportedLikeAFailedOne) {
  JsonGraph g = make_json_graph();
  g.add_node("a", [](JsonState) -> asio::awaitable<NodeOutput> { throw std::runtime_error("broken"); });
  g.add_node("b", n("b", update(Json::object())));
  g.set_entry("a");
  g.add_edge("a", "b");
  Reader reader(start_graph_stream<JsonState>(compile(std::move(g)), Json::object(), std::string("p")));
  const std::string text = "node `a` panicked with message \"broken\"";
  EXPECT_EQ(without_starts(reader.rest()),
            (std::vector<std::string>{"graph_start p", "node_error a 1 " + text, "<error> " + text}));
  EXPECT_EQ(calls->inputs_of("b").size(), 0u);
}

}  // namespace
}  // namespace qv::graph
