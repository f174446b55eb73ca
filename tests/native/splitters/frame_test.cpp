#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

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

TEST(OrderedStream, ConsumesInOrderEachAfterItsProduce) {
  constexpr std::size_t n = 400;
  std::vector<std::atomic<int>> produced(n);
  std::vector<std::size_t> consumed;
  std::atomic<int> own_or_waits{0};
  const auto caller = std::this_thread::get_id();
  bool consumed_elsewhere = false;
  qv::par::ordered_stream(
      n,
      [&](std::size_t i) {
        // Early items slow, so later ones finish first.
        if (i < 10) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        produced[i].fetch_add(1);
      },
      [&](std::size_t i) {
        EXPECT_EQ(produced[i].load(), 1) << i;
        consumed_elsewhere = consumed_elsewhere || std::this_thread::get_id() != caller;
        consumed.push_back(i);
      },
      [&](const std::function<void()>& fn) {
        ++own_or_waits;
        fn();
      });
  ASSERT_EQ(consumed.size(), n);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(consumed[i], i);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(produced[i].load(), 1) << i;
  EXPECT_FALSE(consumed_elsewhere);
  EXPECT_GE(own_or_waits.load(), 1);  // at least the final wait for the pool
  qv::par::ordered_stream(
      0, [](std::size_t) { FAIL(); }, [](std::size_t) { FAIL(); }, [](const std::function<void()>& fn) { fn(); });
}

TEST(OrderedStream, AThrowStopsTheStreamAndReachesTheCaller) {
  struct Case {
    bool in_produce;
    std::size_t at;
  };
  for (const Case c : {Case{true, 0}, Case{true, 150}, Case{false, 0}, Case{false, 299}}) {
    std::atomic<int> running{0};
    std::vector<std::size_t> consumed;
    EXPECT_THROW(qv::par::ordered_stream(
                     300,
                     [&](std::size_t i) {
                       ++running;
                       std::this_thread::sleep_for(std::chrono::microseconds(50));
                       --running;
                       if (c.in_produce && i == c.at) throw std::runtime_error("bad item");
                     },
                     [&](std::size_t i) {
                       consumed.push_back(i);
                       if (!c.in_produce && i == c.at) throw std::runtime_error("bad consume");
                     },
                     [](const std::function<void()>& fn) { fn(); }),
                 std::runtime_error)
        << c.in_produce << " " << c.at;
    // No produce still runs once the caller has the error, and nothing past
    // a failed item was consumed.
    EXPECT_EQ(running.load(), 0);
    for (std::size_t i = 0; i < consumed.size(); ++i) ASSERT_EQ(consumed[i], i);
    if (c.in_produce) EXPECT_LE(consumed.size(), c.at);
    else EXPECT_EQ(consumed.size(), c.at + 1);
  }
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
