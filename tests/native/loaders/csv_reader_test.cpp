#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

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

// The kept records' fields, each as text, and whatever the reader threw.
struct Kept {
  std::vector<std::vector<std::string>> records;
  std::string error;
};

Kept keep_all(CsvReader& r) {
  Kept out;
  std::vector<std::size_t> ends;
  std::vector<std::size_t> counts;
  std::size_t first = r.kept().size();
  try {
    for (;;) {
      const std::size_t before = ends.size();
      if (!r.next(ends)) break;
      counts.push_back(ends.size() - before);
    }
  } catch (const CsvError& e) {
    out.error = e.what();
  }
  // Offsets are read only now, after every read: they stay valid as the
  // buffer grows.
  const std::string_view kept = r.kept();
  std::size_t at = 0;
  for (std::size_t n : counts) {
    std::vector<std::string> fields;
    for (std::size_t i = 0; i < n; ++i, ++at) {
      fields.emplace_back(kept.substr(first, ends[at] - first));
      first = ends[at];
    }
    out.records.push_back(std::move(fields));
  }
  return out;
}

TEST(CsvReader, KeptRecordsLieBackToBackUnquoted) {
  // A record read() copies out is not kept: the next kept one starts where
  // the kept bytes ended.
  const auto p = write_temp("k.csv", "h1,h2\n\"a\"\"b\",c\r\n\"x,\ny\"z,\n\n,\"\"\n");
  CsvReader r(p, ',');
  std::vector<std::string> header;
  ASSERT_TRUE(r.read(header));
  EXPECT_EQ(header, (std::vector<std::string>{"h1", "h2"}));
  EXPECT_EQ(r.kept().size(), 0u);
  const Kept k = keep_all(r);
  EXPECT_EQ(k.error, "");
  ASSERT_EQ(k.records.size(), 3u);
  EXPECT_EQ(k.records[0], (std::vector<std::string>{"a\"b", "c"}));
  EXPECT_EQ(k.records[1], (std::vector<std::string>{"x,\nyz", ""}));
  EXPECT_EQ(k.records[2], (std::vector<std::string>{"", ""}));
  EXPECT_EQ(r.kept(), "a\"bcx,\nyz");
  EXPECT_EQ(r.position().line, 6u);
  const CsvBytes bytes = std::move(r).take();
  EXPECT_EQ(bytes.view(), "a\"bcx,\nyz");
  std::filesystem::remove(p);
}

TEST(CsvReader, ReadsAPipeWhoseSizeIsUnknown) {
  // No size to size the buffer by: it grows while records are kept and
  // while a quoted field is open across the writer's pieces.
  const auto p = std::filesystem::temp_directory_path() / ("qv_csv_" + std::to_string(::getpid()) + "_fifo");
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  std::string bytes = "id,text\n";
  std::vector<std::vector<std::string>> want;
  for (int i = 0; i < 20000; ++i) {
    std::string text =
        i % 7 == 0 ? "q\"" + std::to_string(i) + "\"\n" : std::string(static_cast<std::size_t>(i % 50), 'x');
    std::string quoted = "\"";
    for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    bytes += std::to_string(i) + "," + quoted + "\"\r\n";
    want.push_back({std::to_string(i), text});
  }
  std::thread writer([&] {
    std::ofstream out(p, std::ios::binary);
    for (std::size_t at = 0; at < bytes.size(); at += 3001) {
      const std::size_t n = std::min<std::size_t>(3001, bytes.size() - at);
      out.write(bytes.data() + at, static_cast<std::streamsize>(n)).flush();
    }
  });
  {
    CsvReader r(p, ',');
    EXPECT_EQ(r.size_hint(), 0u);
    std::vector<std::string> header;
    ASSERT_TRUE(r.read(header));
    const Kept k = keep_all(r);
    EXPECT_EQ(k.error, "");
    EXPECT_EQ(k.records, want);
  }
  writer.join();
  std::filesystem::remove(p);
}

TEST(CsvReader, Utf8IsCheckedFieldByField) {
  struct Case {
    const char* bytes;
    const char* error;  // after the stem; null when the records read
  };
  const std::string stem = "CSV parse error: record 1 (line 2, ";
  const Case cases[] = {
      {"a,b\n\xC3\xA9t\xC3\xA9,\xE2\x82\xAC\n", nullptr},
      {"a,b\n1,x\xffy\n",
       "field: 1, byte: 4): invalid utf-8: invalid UTF-8 in field 1 near byte index 1"},
      // A sequence cut by a delimiter is valid as a record, not as fields.
      {"a,b\n\xC3,\xA9\n",
       "field: 0, byte: 4): invalid utf-8: invalid UTF-8 in field 0 near byte index 0"},
      {"a,b\n\"\xE2\x82\",\"\xAC\"\n",
       "field: 0, byte: 4): invalid utf-8: invalid UTF-8 in field 0 near byte index 0"},
      {"\xC3\xA9,b\nx,\xC3\n",
       "field: 1, byte: 5): invalid utf-8: invalid UTF-8 in field 1 near byte index 0"},
  };
  for (const Case& c : cases) {
    const auto p = write_temp("u.csv", c.bytes);
    CsvReader r(p, ',');
    const Kept k = keep_all(r);
    EXPECT_EQ(k.error, c.error ? stem + c.error : "") << c.bytes;
    std::filesystem::remove(p);
  }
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
