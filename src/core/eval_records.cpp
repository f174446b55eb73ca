#include "core/eval_records.hpp"

#include "core/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qv::core {
namespace {

void write_optional(json::Writer& w, const std::optional<std::string>& s) {
  if (s) w.string(*s);
  else w.null();
}

SynthCase read_case(json::Reader& r) {
  SynthCase c;
  json::FieldSet f{"input", "expected"};
  r.record(
      "struct SynthCase",
      [&](json::MapAccess& m) {
        while (auto key = m.next_key()) {
          switch (f.claim(*key)) {
            case 0: c.input = r.string(); break;
            case 1: c.expected = r.optional_string(); break;
            default: r.skip();
          }
        }
        f.require(0);
      },
      [&](json::SeqAccess& s) {
        if (!s.next()) throw json::invalid_length(0, "struct SynthCase with 2 elements");
        c.input = r.string();
        if (s.next()) c.expected = r.optional_string();
      });
  return c;
}

std::vector<SynthCase> read_cases(json::Reader& r) {
  std::vector<SynthCase> cases;
  r.seq("a sequence", [&](json::SeqAccess& s) {
    while (s.next()) cases.push_back(read_case(r));
  });
  return cases;
}

}  // namespace

std::string eval_report_to_json(const EvalReport& report) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("per_case").begin_array();
  for (const auto& c : report.per_case) {
    w.begin_object().key("input").string(c.input);
    w.key("expected");
    write_optional(w, c.expected);
    w.key("output");
    write_optional(w, c.output);
    w.key("scores").value(c.scores);
    if (c.error) w.key("error").string(*c.error);
    w.key("metadata").value(c.metadata);
    w.end_object();
  }
  w.end_array().key("aggregate").begin_object();
  w.key("n_cases").u64(report.aggregate.n_cases);
  w.key("n_errors").u64(report.aggregate.n_errors);
  w.key("means").value(report.aggregate.means);
  w.end_object().end_object();
  return out;
}

std::string synth_case_to_json(const SynthCase& c) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("input").string(c.input);
  if (c.expected) w.key("expected").string(*c.expected);
  w.end_object();
  return out;
}

SynthBatch synth_batch_from_json(const nlohmann::json& value) {
  try {
    SynthBatch batch;
    json::ValueReader r(value);
    json::FieldSet f{"cases"};
    r.record(
        "struct SynthBatch",
        [&](json::MapAccess& m) {
          while (auto key = m.next_key()) {
            if (f.claim(*key) == 0) batch.cases = read_cases(r);
            else r.skip();
          }
        },
        [&](json::SeqAccess& s) {
          if (s.next()) batch.cases = read_cases(r);
        });
    return batch;
  } catch (const json::JsonError& e) {
    throw qv::Error::serialization(e.display());
  }
}

}  // namespace qv::core
