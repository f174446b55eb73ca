// The remote loaders' pieces: URL component encoding, the listing and
// sitemap readers (with a fuzz pass over cut and hostile XML), the blocking
// client's two time-outs and body cap, and the warnings the loaders emit.
#include <gtest/gtest.h>

#include <random>

#include "../http/support.hpp"
#include "../sanitizer.hpp"
#include "http/blocking.hpp"
#include "loaders/s3.hpp"
#include "loaders/sitemap.hpp"
#include "loaders/web.hpp"
#include "trace/trace.hpp"

namespace {

using namespace std::chrono_literals;
using qv::http::testing::FakeHttp;
using json = nlohmann::json;
namespace blocking = qv::http::blocking;
namespace ld = qv::loaders;

TEST(PercentEncode, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"a b/~\xC3\xA9", "a%20b%2F~%C3%A9"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"", ""},
      {"?#&=%+:", "%3F%23%26%3D%25%2B%3A"},
      {"\xD9\xA3", "%D9%A3"},  // a non-ASCII digit is encoded
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ld::percent_encode(in), out) << in;
}

TEST(SitemapParse, PagesChildrenAndValues) {
  struct Case {
    std::string text;
    std::vector<std::string> pages, children;
  };
  const Case cases[] = {
      {"<urlset><url><LOC>\n https://a/1 \n</LOC></url><url><loc x='y'>https://a/2</loc></url></urlset>",
       {"https://a/1", "https://a/2"}, {}},
      {"<SiteMapIndex><sitemap><loc>https://a/s.xml</loc></sitemap></SiteMapIndex>", {}, {"https://a/s.xml"}},
      // Any mention marks an index, a comment included.
      {"<urlset><!-- <sitemapindex --><loc>https://a/x</loc></urlset>", {}, {"https://a/x"}},
      {"<loc>https://a/?a=1&amp;b=&#50;</loc>", {"https://a/?a=1&b=2"}, {}},
      {"<loc>https://a/&bogus;</loc><loc>https://a/ok</loc>", {"https://a/ok"}, {}},
      {"<loc><![CDATA[https://a/c]]></loc><loc>  </loc>", {}, {}},
      {"not xml at all", {}, {}},
  };
  for (const Case& c : cases) {
    const ld::SitemapEntries e = ld::parse_sitemap(c.text);
    EXPECT_EQ(e.pages, c.pages) << c.text;
    EXPECT_EQ(e.children, c.children) << c.text;
  }
}

TEST(SitemapParse, TakesAtMostTheProtocolBound) {
  std::string text = "<urlset>";
  for (std::size_t i = 0; i < ld::kSitemapMaxUrlsPerFile + 10; ++i) text += "<loc>https://a/" + std::to_string(i) + "</loc>";
  EXPECT_EQ(ld::parse_sitemap(text).pages.size(), ld::kSitemapMaxUrlsPerFile);
}

TEST(S3Listing, EntriesAreUnescapedAndFiltered) {
  const std::string body =
      "<ListBucketResult><Contents><Key>a&amp;b&lt;c&gt;.txt</Key><Size>+12</Size>"
      "<ETag>&quot;abc&quot;</ETag><LastModified>2024-01-01T00:00:00.000Z</LastModified></Contents>"
      "<Contents><Key></Key><Size>1</Size></Contents>"
      "<Contents><Key>bad&entity;</Key></Contents>"
      "<Contents><Key>n.txt</Key><Size>18446744073709551616</Size><ETag>\"\"</ETag></Contents>"
      "<IsTruncated> True </IsTruncated><NextContinuationToken>t&amp;1</NextContinuationToken>"
      "</ListBucketResult>";
  const ld::S3ListingPage page = ld::parse_s3_listing(body);
  ASSERT_EQ(page.entries.size(), 2u);
  EXPECT_EQ(page.entries[0].key, "a&b<c>.txt");
  EXPECT_EQ(page.entries[0].size, 12u);
  EXPECT_EQ(page.entries[0].etag, "abc");
  EXPECT_EQ(page.entries[0].last_modified, "2024-01-01T00:00:00.000Z");
  EXPECT_EQ(page.entries[1].key, "n.txt");
  EXPECT_EQ(page.entries[1].size, 0u);  // overflow reads as 0
  EXPECT_EQ(page.entries[1].etag, "");
  EXPECT_TRUE(page.truncated);
  EXPECT_EQ(page.continuation_token, "t&1");
  // A token that cannot be decoded fails instead of ending the listing early.
  EXPECT_THROW(ld::parse_s3_listing("<IsTruncated>true</IsTruncated><NextContinuationToken>&x;</NextContinuationToken>"),
               ld::LoaderError);
}

TEST(XmlReaders, FuzzCutAndHostileInput) {
  const std::string sitemap =
      "<?xml version=\"1.0\"?><sitemapindex><sitemap><loc>https://a/1?x=1&amp;y=2</loc></sitemap>"
      "<sitemap><loc>https://b/2</loc></sitemap></sitemapindex><urlset><url><loc>https://c/&#x41;</loc></url></urlset>";
  const std::string listing =
      "<ListBucketResult><Contents><Key>k&amp;1</Key><Size>3</Size><ETag>&quot;e&quot;</ETag></Contents>"
      "<Contents><Key>k2</Key><Size>4</Size></Contents><IsTruncated>true</IsTruncated>"
      "<NextContinuationToken>tok</NextContinuationToken></ListBucketResult>";
  const std::string pieces[] = {"<", ">", "</", "<loc>", "</loc>", "<Contents>", "</Contents>", "<Key>", "</Key>",
                                "&", "&amp;", "&#", ";", "\xff", "\xc3", std::string(1, '\0'), "<![CDATA[", "]]>"};
  std::mt19937 rng(1234);
  for (int round = 0; round < qv_fuzz_rounds(3000); ++round) {
    for (const std::string* base : {&sitemap, &listing}) {
      std::string s = *base;
      const int edits = 1 + static_cast<int>(rng() % 6);
      for (int e = 0; e < edits && !s.empty(); ++e) {
        const std::size_t at = rng() % (s.size() + 1);
        switch (rng() % 3) {
          case 0: s.resize(at); break;                                      // cut
          case 1: s.insert(at, pieces[rng() % std::size(pieces)]); break;  // hostile piece
          default: s.erase(at, rng() % 8); break;
        }
      }
      const ld::SitemapEntries e = ld::parse_sitemap(s);
      for (const auto* list : {&e.pages, &e.children})
        for (const std::string& v : *list) EXPECT_FALSE(v.empty());
      try {
        for (const ld::S3Entry& entry : ld::parse_s3_listing(s).entries) EXPECT_FALSE(entry.key.empty());
      } catch (const ld::LoaderError& err) {
        EXPECT_EQ(std::string(err.what()).rfind("s3 list read: ", 0), 0u);
      }
    }
  }
  // Many openings without a close stay bounded. A sanitizer checks the whole
  // range a backward memrchr is given, not the bytes it read, so this text's
  // linear search is quadratic there alone: a shorter text there.
  std::string open_only;
  for (int i = 0; i < qv_fuzz_rounds(200000); ++i) open_only += "<loc>x<Contents><Key>";
  EXPECT_TRUE(ld::parse_sitemap(open_only).pages.empty());
  EXPECT_TRUE(ld::parse_s3_listing(open_only).entries.empty());
}

class BlockingClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    json drip = json::array();
    for (int i = 0; i < 10; ++i) drip.push_back("x"), drip.push_back(0.1);
    json slow = json::array();
    for (int i = 0; i < 20; ++i) slow.push_back("y"), slow.push_back(0.1);
    fake_ = new FakeHttp(json::array({
        {{"method", "GET"}, {"path", "/slow-head"}, {"body", "late"}, {"delay_head", 3}},
        {{"method", "GET"}, {"path", "/head-then-body"}, {"chunks", drip}, {"delay_head", 1.0}},
        {{"method", "GET"}, {"path", "/slow-body"}, {"chunks", slow}},
        {{"method", "GET"}, {"path", "/big"}, {"body", std::string(1000, 'b')}},
        {{"method", "GET"}, {"path", "/s3/b/gone.txt"}, {"status", 404}},
        {{"method", "GET"}, {"path", "/s3/b"},
         {"body", "<ListBucketResult><Contents><Key>gone.txt</Key><Size>1</Size></Contents></ListBucketResult>"}},
        {{"method", "GET"}, {"path", "/sm.xml"},
         {"body", "<sitemapindex><loc>http://127.0.0.1:1/child.xml</loc><loc>ftp://x/y.xml</loc></sitemapindex>"}},
    }));
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  static blocking::Client client(std::chrono::milliseconds timeout, std::size_t cap = blocking::kDefaultMaxBody) {
    blocking::Options o;
    o.timeout = timeout;
    o.max_body_bytes = cap;
    return blocking::Client::create(o);
  }
  static FakeHttp* fake_;
};
FakeHttp* BlockingClient::fake_ = nullptr;

TEST_F(BlockingClient, HeadTimeOut) {
  try {
    client(500ms).get(fake_->url("/slow-head?k=secret"));
    FAIL() << "no time-out";
  } catch (const qv::http::HttpError& e) {
    EXPECT_EQ(e.kind(), qv::http::HttpError::Kind::Timeout);
    EXPECT_EQ(e.text(), "GET " + fake_->url("/slow-head") + ": timed out after 500 ms");
  }
}

TEST_F(BlockingClient, BodyGetsItsOwnTimeOut) {
  // About 1 s for the head and 1 s for the body: each within 1.8 s, the
  // whole exchange not.
  auto reply = client(1800ms).get(fake_->url("/head-then-body"));
  EXPECT_EQ(reply.body(), std::string(10, 'x'));

  auto slow = client(500ms).get(fake_->url("/slow-body"));
  try {
    slow.body();
    FAIL() << "no time-out";
  } catch (const qv::http::HttpError& e) {
    EXPECT_EQ(e.kind(), qv::http::HttpError::Kind::Timeout);
    EXPECT_NE(e.text().find("reading the body of"), std::string::npos) << e.text();
  }
}

TEST_F(BlockingClient, BodyOverTheCapFails) {
  EXPECT_EQ(client(5s, 1000).get(fake_->url("/big")).body().size(), 1000u);
  auto reply = client(5s, 999).get(fake_->url("/big"));
  try {
    reply.body();
    FAIL() << "no failure";
  } catch (const qv::http::HttpError& e) {
    EXPECT_EQ(e.kind(), qv::http::HttpError::Kind::TooLarge);
  }
}

TEST_F(BlockingClient, RedactedUrls) {
  EXPECT_EQ(blocking::redacted_url("https://u:p@h.example:8443/a/b?token=x#f"), "https://h.example:8443/a/b");
  EXPECT_EQ(blocking::redacted_url("http://h/"), "http://h/");
  EXPECT_EQ(blocking::redacted_url("::"), "<invalid URL>");
}

TEST_F(BlockingClient, LoadersWarnThroughTracing) {
  auto capture = std::make_shared<qv::trace::CaptureSubscriber>(qv::trace::Level::Debug);
  qv::trace::ScopedSubscriber scope(capture);

  ld::S3Config c;
  c.credentials = {"A", "S", std::nullopt};
  c.region = "r";
  c.bucket = "b";
  c.base_url = fake_->url("/s3");
  EXPECT_TRUE(ld::S3Loader(c).load().empty());

  ld::SitemapLoader sm(fake_->url("/sm.xml"), ld::kDefaultUserAgent, 5s, nullptr, nullptr, 10);
  EXPECT_TRUE(sm.load().empty());

  std::vector<std::string> seen;
  for (const auto& ev : capture->events()) {
    if (ev.target != "quorvane_loaders::s3" && ev.target != "quorvane_loaders::sitemap") continue;
    std::string line = ev.target + " " + std::string(qv::trace::level_name(ev.level)) + " " + ev.message;
    for (const auto& f : ev.fields) line += " " + f.name + "=" + qv::trace::field_text(f.value);
    seen.push_back(line);
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "quorvane_loaders::s3 WARN s3 get failed; skipping key=gone.txt status=404 Not Found");
  EXPECT_EQ(seen[1].rfind("quorvane_loaders::sitemap WARN sitemap child fetch failed: http://127.0.0.1:1/child.xml: "
                          "http: GET http://127.0.0.1:1/child.xml: ",
                          0),
            0u)
      << seen[1];
  EXPECT_EQ(seen[2], "quorvane_loaders::sitemap WARN sitemap child skipped: not an http(s) URL: ftp://x/y.xml");
}

}  // namespace
