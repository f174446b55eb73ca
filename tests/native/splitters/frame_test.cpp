#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "par/ordered_map.hpp"
#include "splitters/html_header.hpp"
#include "splitters/markdown.hpp"
#include "splitters/recursive.hpp"

namespace {

using namespace qv::splitters;

qv::core::Document doc(std::string content) {
  qv::core::Document d;
  d.content = std::move(content);
  return d;
}

TEST(OrderedMap, JoinsInInputOrderUnderUnevenWork) {
  std::vector<int> items(500);
  for (int i = 0; i < 500; ++i) items[i] = i;
  // Early items are slow, so later ranges finish first.
  auto out = qv::par::ordered_flat_map(items, [](int i) {
    if (i < 20) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return std::vector<int>(static_cast<std::size_t>(i % 3), i);
  });
  std::vector<int> want;
  for (int i = 0; i < 500; ++i) want.insert(want.end(), static_cast<std::size_t>(i % 3), i);
  EXPECT_EQ(out, want);
  auto squares = qv::par::ordered_map(items, [](int i) { return i * i; });
  for (int i = 0; i < 500; ++i) ASSERT_EQ(squares[i], i * i);
  EXPECT_TRUE(qv::par::ordered_map(std::vector<int>{}, [](int i) { return i; }).empty());
}

TEST(OrderedMap, AThrowReachesTheCaller) {
  std::vector<int> items(100, 1);
  items[77] = 0;
  EXPECT_THROW(qv::par::ordered_map(items,
                                    [](int i) {
                                      if (i == 0) throw std::runtime_error("bad item");
                                      return i;
                                    }),
               std::runtime_error);
}

TEST(ChildSplitter, HandlesHoldTheirOwnCopy) {
  auto rec = RecursiveCharacterSplitter::make(5, 0);
  ChildSplitterPtr r = recursive_child_splitter(rec);
  rec.chunk_size = 1000;  // later changes do not reach the handle
  MarkdownHeaderSplitter md;
  ChildSplitterPtr m = markdown_child_splitter(md);
  md.max_depth = 0;
  ChildSplitterPtr h = html_child_splitter(HtmlHeaderSplitter{});

  qv::core::Document parent = doc("aaaa bbbb cccc");
  parent.id = "p";
  auto children = r->split_document(parent);
  ASSERT_EQ(children.size(), 3u);
  EXPECT_EQ(children[2].id, "p#2");
  parent.content = "# A\nx\n# B\ny";
  EXPECT_EQ(m->split_document(parent).size(), 2u);
  parent.content = "<h1>A</h1>x<h1>B</h1>y";
  auto html = h->split_document(parent);
  ASSERT_EQ(html.size(), 2u);
  EXPECT_EQ(html[1].metadata.at("h1"), "B");
}

}  // namespace
