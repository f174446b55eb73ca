#include "core/eval_records.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace {

using namespace qv::core;
using Json = nlohmann::json;

TEST(EvalReport, WriterTable) {
  EvalReport empty;
  EXPECT_EQ(eval_report_to_json(empty), R"({"per_case":[],"aggregate":{"n_cases":0,"n_errors":0,"means":{}}})");

  EvalReport r;
  EvalCaseResult ok;
  ok.input = "q";
  ok.expected = "a";
  ok.output = "a";
  ok.scores = Json{{"exact", 1.0}, {"contains", true}};
  ok.metadata = Json{{"k", 1}};
  EvalCaseResult failed;
  failed.input = "q2";
  failed.error = "target failed";
  r.per_case = {ok, failed};
  r.aggregate.n_cases = 2;
  r.aggregate.n_errors = 1;
  r.aggregate.means = Json{{"exact", 0.5}, {"contains", 1.0}};
  EXPECT_EQ(eval_report_to_json(r),
            R"({"per_case":[)"
            R"({"input":"q","expected":"a","output":"a","scores":{"contains":true,"exact":1.0},"metadata":{"k":1}},)"
            R"({"input":"q2","expected":null,"output":null,"scores":{},"error":"target failed","metadata":null}],)"
            R"("aggregate":{"n_cases":2,"n_errors":1,"means":{"contains":1.0,"exact":0.5}}})");
}

TEST(SynthCase, WriterOmitsUnsetExpected) {
  EXPECT_EQ(synth_case_to_json({"q", std::nullopt}), R"({"input":"q"})");
  EXPECT_EQ(synth_case_to_json({"q", "a"}), R"({"input":"q","expected":"a"})");
}

TEST(SynthBatch, ReaderAcceptsTable) {
  const std::pair<const char*, SynthBatch> cases[] = {
      {R"({"cases":[{"input":"q"}]})", {{{"q", std::nullopt}}}},
      {R"({"cases":[{"input":"q","expected":null,"note":1}]})", {{{"q", std::nullopt}}}},
      {R"({"cases":[{"expected":"a","input":"q"}],"other":[1]})", {{{"q", "a"}}}},
      {R"({})", {}},
      {R"([])", {}},
      {R"([[{"input":"q"}]])", {{{"q", std::nullopt}}}},
      {R"({"cases":[["q","a"]]})", {{{"q", "a"}}}},
      {R"({"cases":[["q"]]})", {{{"q", std::nullopt}}}},
      {R"({"cases":[["q",null]]})", {{{"q", std::nullopt}}}},
  };
  for (const auto& [text, batch] : cases) EXPECT_EQ(synth_batch_from_json(Json::parse(text)), batch) << text;
}

TEST(SynthBatch, ReaderErrorTable) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"cases":{}})", "invalid type: map, expected a sequence"},
      {R"({"cases":null})", "invalid type: null, expected a sequence"},
      {R"("x")", "invalid type: string \"x\", expected struct SynthBatch"},
      {R"({"cases":[{"expected":"a"}]})", "missing field `input`"},
      {R"({"cases":[{"input":1}]})", "invalid type: integer `1`, expected a string"},
      {R"({"cases":[{"input":null}]})", "invalid type: null, expected a string"},
      {R"({"cases":[{"input":"q","expected":2}]})", "invalid type: integer `2`, expected a string"},
      {R"({"cases":[[]]})", "invalid length 0, expected struct SynthCase with 2 elements"},
      {R"({"cases":[["q","a","x"]]})", "invalid length 3, expected fewer elements in array"},
      {R"([[],[]])", "invalid length 2, expected fewer elements in array"},
      {R"({"cases":[5]})", "invalid type: integer `5`, expected struct SynthCase"},
  };
  for (const auto& [text, error] : cases) {
    try {
      synth_batch_from_json(Json::parse(text));
      ADD_FAILURE() << "no error for " << text;
    } catch (const qv::Error& e) {
      EXPECT_EQ(e.detail(), error) << text;
    }
  }
}

}  // namespace
