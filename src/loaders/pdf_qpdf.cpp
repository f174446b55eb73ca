// Every use of qpdf but the fonts' and the repair budget's, built as C++17
// (see pdf_reader.hpp): opening the file, the page list, decoding streams,
// and what a page's resource names stand for.
#include "loaders/pdf_reader.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <zlib.h>

#include "loaders/pdf_budget.hpp"
#include "loaders/pdf_common.hpp"
#include "loaders/pdf_fonts.hpp"
#include "loaders/pdf_text.hpp"
#include "proc/memory.hpp"

namespace qv::loaders {

namespace pdf {

namespace {

constexpr int kMaxFormDepth = 12;
// Files from this size on leave enough freed memory behind to hand it back.
constexpr std::size_t kTrimAfter = std::size_t{1} << 20;

// Collects decoded bytes and refuses more than the cap.
class CappedSink final : public Pipeline {
 public:
  explicit CappedSink(std::string& out) : Pipeline("capped sink", nullptr), out_(out) {}
  void write(unsigned char const* data, size_t len) override {
    if (!make_room(out_, len, kPdfStreamLimit)) {
      over_ = true;
      throw std::length_error("decoded stream exceeds the limit");
    }
    out_.append(reinterpret_cast<const char*>(data), len);
  }
  void finish() override {}
  bool over() const noexcept { return over_; }

 private:
  std::string& out_;
  bool over_ = false;
};

// Inflates through the cap; the stream must end cleanly with its checksum,
// which qpdf's own decoder does not insist on.
void inflate_checked(std::string_view raw, std::string& out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw PageFailure{"zlib init failed"};
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};
  char buf[64 * 1024];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    const int rc = inflate(&z, Z_NO_FLUSH);
    append_within(out, std::string_view(buf, sizeof buf - z.avail_out), kPdfStreamLimit,
                  "decoded stream exceeds the limit");
    if (rc == Z_STREAM_END) return;
    if (rc != Z_OK) throw PageFailure{std::string("flate data damaged: ") + (z.msg ? z.msg : "")};
    if (z.avail_in == 0 && z.avail_out != 0) throw PageFailure{"flate data ends early"};
  }
}

}  // namespace

std::string decode_stream(const QPDFObjectHandle& stream) {
  std::string data;
  decode_stream_into(stream, data);
  return data;
}

void decode_stream_into(const QPDFObjectHandle& handle, std::string& data) {
  QPDFObjectHandle stream = handle;
  QPDFObjectHandle dict = stream.getDict();
  QPDFObjectHandle filter = dict.getKey("/Filter");
  if (filter.isArray() && filter.getArrayNItems() == 1) filter = filter.getArrayItem(0);
  if (filter.isName() && filter.getName() == "/FlateDecode" && !dict.hasKey("/DecodeParms")) {
    std::shared_ptr<Buffer> raw;
    try {
      raw = stream.getRawStreamData();
    } catch (const std::exception& e) {
      throw PageFailure{e.what()};
    }
    inflate_checked(std::string_view(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize()), data);
    return;
  }
  CappedSink sink(data);
  bool attempted = false;
  bool ok = false;
  // A damaged filter shows as a warning even when qpdf reports success.
  QPDF* owner = stream.getOwningQPDF();
  const std::size_t warnings_before = owner ? owner->numWarnings() : 0;
  try {
    ok = stream.pipeStreamData(&sink, &attempted, 0, qpdf_dl_specialized, false, true);
  } catch (const std::exception& e) {
    throw PageFailure{e.what()};
  }
  if (sink.over()) throw PageFailure{"decoded stream exceeds the limit"};
  const bool has_filter = stream.getDict().hasKey("/Filter");
  const bool warned = owner && owner->numWarnings() > warnings_before;
  if (!ok || warned || (has_filter && !attempted)) throw PageFailure{"undecodable stream"};
}

namespace {

// What the pages of one file share: its fonts, loaded once each, and the
// forms being drawn, which no form may draw again inside itself.
struct Shared {
  std::map<QPDFObjGen, Font> fonts;
  std::string content;  // the decoded content of the page being read
  std::set<QPDFObjGen> visiting;
};

// Resource names as one resource dictionary gives them.
class DictResources final : public Resources {
 public:
  DictResources(Shared& shared, QPDFObjectHandle dict, int depth)
      : shared_(shared), dict_(std::move(dict)), depth_(depth) {}

  const Font* font(std::string_view name) override {
    // A stream names few fonts and selects them often.
    for (const auto& [seen, font] : named_)
      if (seen == name) return font;
    const Font* f = lookup_font(name);
    named_.emplace_back(std::string(name), f);
    return f;
  }

  void form(std::string_view name, const TextState& at, PageText& page) override {
    if (!dict_.isDictionary()) return;
    QPDFObjectHandle xobjects = dict_.getKey("/XObject");
    if (!xobjects.isDictionary()) return;
    QPDFObjectHandle x = xobjects.getKey(std::string(name));
    if (!x.isStream()) return;
    QPDFObjectHandle dict = x.getDict();
    if (!dict.getKey("/Subtype").isName() || dict.getKey("/Subtype").getName() != "/Form") return;
    const QPDFObjGen id = x.getObjGen();
    // A form that draws itself (directly or through others), or forms nested
    // past the limit, make the page's text unknowable: the page fails.
    if (shared_.visiting.count(id)) throw PageFailure{"form draws itself"};
    if (depth_ >= kMaxFormDepth) throw PageFailure{"forms nested too deeply"};
    shared_.visiting.insert(id);
    page.new_line();
    QPDFObjectHandle res = dict.getKey("/Resources");
    TextState inner_state = at;
    QPDFObjectHandle m = dict.getKey("/Matrix");
    if (m.isArray() && m.getArrayNItems() == 6) {
      double v[6] = {1, 0, 0, 1, 0, 0};
      for (int k = 0; k < 6; ++k)
        if (m.getArrayItem(k).isNumber()) v[k] = finite_or_zero(m.getArrayItem(k).getNumericValue());
      inner_state.ctm = Matrix{v[0], v[1], v[2], v[3], v[4], v[5]}.then(at.ctm);
    }
    const std::string data = decode_stream(x);
    DictResources inner(shared_, res.isDictionary() ? res : dict_, depth_ + 1);
    show_content(data, inner_state, inner, page);
    shared_.visiting.erase(id);
    page.pen.moved = true;
  }

 private:
  const Font* lookup_font(std::string_view name) {
    if (!dict_.isDictionary()) return nullptr;
    QPDFObjectHandle fonts = dict_.getKey("/Font");
    if (!fonts.isDictionary()) return nullptr;
    QPDFObjectHandle f = fonts.getKey(std::string(name));
    if (!f.isDictionary()) return nullptr;
    const QPDFObjGen id = f.getObjGen();
    // A font written inside the resources has no number to share it by.
    if (id.getObj() == 0) return &direct_.emplace_back(load_font(f));
    auto it = shared_.fonts.find(id);
    if (it == shared_.fonts.end()) it = shared_.fonts.emplace(id, load_font(f)).first;
    return &it->second;
  }

  Shared& shared_;
  QPDFObjectHandle dict_;
  int depth_;
  std::vector<std::pair<std::string, const Font*>> named_;
  std::deque<Font> direct_;
};

// A page's decoded content this large is not kept for the next page.
constexpr std::size_t kKeptContent = std::size_t{16} << 20;

std::string page_text(QPDFPageObjectHelper& page, Shared& shared, std::size_t text_limit) {
  QPDFObjectHandle resources = page.getAttribute("/Resources", false);
  QPDFObjectHandle contents = page.getObjectHandle().getKey("/Contents");
  // One buffer serves every page, so a page's content costs no allocation
  // once the pages before it have grown it.
  std::string& data = shared.content;
  data.clear();
  if (data.capacity() > kKeptContent) std::string().swap(data);
  // Streams are joined by a line break.
  bool first = true;
  auto add = [&](QPDFObjectHandle s) {
    if (!s.isStream()) return;
    if (!first) append_within(data, "\n", kPdfStreamLimit, "decoded stream exceeds the limit");
    first = false;
    decode_stream_into(s, data);
  };
  if (contents.isArray()) {
    for (int k = 0; k < contents.getArrayNItems(); ++k) add(contents.getArrayItem(k));
  } else {
    add(contents);
  }
  PageText text(text_limit);
  DictResources names(shared, resources, 0);
  show_content(data, TextState{}, names, text);
  std::string ordered = reading_order(std::move(text.out), text.pen);
  if (ordered.size() > text_limit) throw PageFailure{"page text exceeds the limit"};
  return ordered;
}

void report_warnings(QPDF& pdf, pdf_reader::Listener& to) {
  for (const QPDFExc& w : pdf.getWarnings()) to.warning(w.what());
}

}  // namespace
}  // namespace pdf

namespace pdf_reader {

using namespace pdf;

Result read(std::string_view bytes, const std::string& source, Listener& to) {
  // An intact file opens without repair. A damaged one is opened again with
  // qpdf's repair, which on hostile damage costs time and memory far beyond
  // the file's size, so it reads under a budget and the file is refused once
  // that is spent. Pages of an intact file that point at broken objects fail
  // on their own instead of starting a repair.
  auto pdf = std::make_unique<QPDF>();
  pdf->setSuppressWarnings(true);
  pdf->setAttemptRecovery(false);
  std::shared_ptr<BudgetedSource> budgeted;
  std::vector<QPDFPageObjectHelper> pages;
  try {
    pdf->processMemoryFile(source.c_str(), bytes.data(), bytes.size());
    pages = QPDFPageDocumentHelper(*pdf).getAllPages();
  } catch (const std::exception&) {
    pages.clear();
    pdf = std::make_unique<QPDF>();
    pdf->setSuppressWarnings(true);
    budgeted = std::make_shared<BudgetedSource>(
        source, bytes, std::max(kRepairReadsFloor, kRepairReadsPerByte * bytes.size()), *pdf);
    try {
      pdf->processInputSource(budgeted);
      pages = QPDFPageDocumentHelper(*pdf).getAllPages();
    } catch (const std::exception& e) {
      report_warnings(*pdf, to);
      if (budgeted->exhausted()) return Result{Outcome::Unrepairable, {}};
      return Result{Outcome::Failed, e.what()};
    }
    if (budgeted->exhausted()) {
      report_warnings(*pdf, to);
      return Result{Outcome::Unrepairable, {}};
    }
  }
  to.pages(pages.size());
  if (pages.empty()) return Result{};
  Shared shared;
  // Pages may share one content stream, so the whole file's text is held to
  // the stream limit too; a page past what is left fails.
  std::size_t text_left = kPdfStreamLimit;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::string text;
    std::string why;
    bool ok = false;
    bool known = false;
    try {
      text = page_text(pages[i], shared, text_left);
      text_left -= text.size();
      ok = true;
    } catch (const PageFailure& f) {
      why = f.why;
      known = true;
    } catch (const std::exception&) {
    }
    to.page(i, ok ? &text : nullptr, known ? &why : nullptr);
  }
  report_warnings(*pdf, to);
  // A repaired file reads its pages under the same budget: pages cut short
  // by it are no partial success, the file is refused.
  const bool cut_short = budgeted && budgeted->exhausted();
  // qpdf's objects of a large file are freed between the pages' texts, which
  // stay: the freed pages stay resident unless handed back.
  pdf.reset();
  budgeted.reset();
  if (bytes.size() >= kTrimAfter) proc::return_free_pages();
  if (cut_short) return Result{Outcome::Unrepairable, {}};
  return Result{};
}

}  // namespace pdf_reader
}  // namespace qv::loaders
