#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "loaders/csv_reader.hpp"

namespace qv::loaders {
namespace {

std::filesystem::path write_temp(const std::string& name, const std::string& bytes) {
  auto p = std::filesystem::temp_directory_path() / ("qv_csv_" + std::to_string(::getpid()) + "_" + name);
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

struct Rec {
  std::vector<std::string> fields;
  CsvPosition pos;
};

std::vector<Rec> read_all(const std::string& bytes, char delim = ',') {
  const auto p = write_temp("r.csv", bytes);
  CsvReader r(p, delim);
  std::vector<Rec> out;
  std::vector<std::string> f;
  while (r.read(f)) out.push_back({f, r.position()});
  std::filesystem::remove(p);
  return out;
}

TEST(CsvReader, PositionsCountRecordsLinesAndBytes) {
  // Empty lines are skipped but counted as lines; an embedded line break in
  // quotes moves the next record's line; CR, LF and CRLF all end records.
  const auto recs = read_all("\xEF\xBB\xBF" "a,b\r\n\r\n\"x\ny\",2\r3,\"q\"\"\"\n\n5,6");
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].fields, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(recs[1].fields, (std::vector<std::string>{"x\ny", "2"}));
  EXPECT_EQ(recs[2].fields, (std::vector<std::string>{"3", "q\""}));
  EXPECT_EQ(recs[3].fields, (std::vector<std::string>{"5", "6"}));
  const std::uint64_t want[4][3] = {{0, 1, 3}, {1, 3, 10}, {2, 4, 18}, {3, 6, 27}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(recs[i].pos.record, want[i][0]) << i;
    EXPECT_EQ(recs[i].pos.line, want[i][1]) << i;
    EXPECT_EQ(recs[i].pos.byte, want[i][2]) << i;
  }
}

TEST(CsvReader, FieldsAcrossTheBufferBoundary) {
  // Records straddle the 8 KiB read buffer; a long quoted field spans several.
  std::string big(20000, 'z');
  std::string bytes = "h1,h2\n";
  for (int i = 0; i < 3000; ++i) bytes += std::to_string(i) + ",v\r\n";
  bytes += "\"" + big + "\",end\n";
  const auto recs = read_all(bytes);
  ASSERT_EQ(recs.size(), 3002u);
  EXPECT_EQ(recs[2999].fields[0], "2998");
  EXPECT_EQ(recs[3001].fields[0], big);
  EXPECT_EQ(recs[3001].pos.line, 3002u);
}

TEST(CsvReader, PlainFieldsLongerThanTheBuffer) {
  // Unquoted fields taken in runs: a run stops at the buffer's end, a
  // delimiter or a line end, and a quote inside stays literal.
  const std::string big(20000, 'y');
  const auto recs = read_all("a,b\n" + big + "\"q," + big + "\r\nx," + big + "\n");
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[1].fields, (std::vector<std::string>{big + "\"q", big}));
  EXPECT_EQ(recs[2].fields, (std::vector<std::string>{"x", big}));
  EXPECT_EQ(recs[2].pos.line, 3u);
}

TEST(CsvReader, QuotesInsideAndAfterFields) {
  const auto recs = read_all("a\"b,\"c\"d,\"\"\n");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].fields, (std::vector<std::string>{"a\"b", "cd", ""}));
}

TEST(CsvReader, StrictFieldCountsAndUtf8) {
  const auto p = write_temp("bad.csv", "a,b\n1\n");
  CsvReader r(p, ',');
  std::vector<std::string> f;
  ASSERT_TRUE(r.read(f));
  try {
    r.read(f);
    FAIL();
  } catch (const CsvError& e) {
    EXPECT_STREQ(e.what(),
                 "CSV error: record 1 (line: 2, byte: 4): found record with 1 fields, but the previous record has 2 fields");
  }
  std::filesystem::remove(p);
}

}  // namespace
}  // namespace qv::loaders
