#include "loaders/pdf.hpp"

#include <fmt/format.h>

#include "fs/read.hpp"
#include "trace/trace.hpp"

namespace qv::loaders {

namespace {

constexpr std::string_view kTarget = "quorvane_loaders";

// Builds the documents as the reader hears the pages, and traces what it warns of.
class Collector final : public pdf_reader::Listener {
 public:
  Collector(const std::string& source, bool per_page) : source_(source), per_page_(per_page) {}

  void pages(std::size_t count) override {
    count_ = count;
    if (per_page_) out_.reserve(count);
  }

  void page(std::size_t i, std::string* text, const std::string* why) override {
    if (!text && why && trace::enabled(trace::Level::Warn, kTarget)) {
      trace::event(trace::Level::Warn, kTarget, "pdf page not decoded",
                   {{"source", source_}, {"page", static_cast<std::uint64_t>(i + 1)}, {"why", *why}});
    }
    if (per_page_) {
      Document d;
      d.content = text ? std::move(*text) : std::string();
      d.id = fmt::format("{}#p{}", source_, i + 1);
      d.metadata["source"] = source_;
      d.metadata["page"] = static_cast<std::uint64_t>(i + 1);
      d.metadata["page_count"] = static_cast<std::uint64_t>(count_);
      if (!text) d.metadata["decode_error"] = true;
      out_.push_back(std::move(d));
      return;
    }
    if (i) whole_.content.push_back('\f');
    if (text) {
      whole_.content += *text;
    } else {
      failed_.push_back(i + 1);
    }
  }

  void warning(const std::string& message) override {
    if (trace::enabled(trace::Level::Warn, kTarget)) {
      trace::event(trace::Level::Warn, kTarget, "pdf reader warning", {{"source", source_}, {"message", message}});
    }
  }

  std::vector<Document> take() {
    // A file without pages gives no document, in either mode.
    if (!per_page_ && count_ > 0) {
      whole_.id = source_;
      whole_.metadata["source"] = source_;
      whole_.metadata["page_count"] = static_cast<std::uint64_t>(count_);
      if (!failed_.empty()) whole_.metadata["decode_errors"] = failed_;
      out_.push_back(std::move(whole_));
    }
    return std::move(out_);
  }

 private:
  const std::string& source_;
  bool per_page_;
  std::size_t count_ = 0;
  std::vector<Document> out_;
  Document whole_;
  std::vector<std::uint64_t> failed_;
};

}  // namespace

std::vector<Document> PdfLoader::load() const {
  std::string bytes;
  try {
    bytes = fs::read_file(path_);
  } catch (const fs::IoError& e) {
    throw LoaderError::other(fmt::format("pdf load: IO error: {}", e.what()));
  }
  const std::string source = fs::path_text(path_);
  Collector docs(source, per_page_);
  const pdf_reader::Result r = pdf_reader::read(bytes, source, docs);
  switch (r.outcome) {
    case pdf_reader::Outcome::Read:
      return docs.take();
    case pdf_reader::Outcome::Unrepairable:
      throw LoaderError::other("pdf load: damaged file cannot be repaired within bounds");
    case pdf_reader::Outcome::Failed:
      break;
  }
  throw LoaderError::other(fmt::format("pdf load: {}", r.message));
}

}  // namespace qv::loaders
