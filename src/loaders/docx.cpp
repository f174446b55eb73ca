#include "loaders/docx.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <zip.h>

#include <fmt/format.h>

#include "fs/read.hpp"
#include "text/unicode.hpp"
#include "text/xml_unescape.hpp"
#include "xml/reader.hpp"

namespace qv::loaders {

namespace {

constexpr const char* kPart = "word/document.xml";

// libzip's codes sorted into the archive reader's error forms.
std::string zip_text(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string detail = zip_error_strerror(&err);
  zip_error_fini(&err);
  switch (code) {
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_CRC:
    case ZIP_ER_COMPRESSED_DATA:
    case ZIP_ER_EOF:
      return "invalid Zip archive: " + detail;
    case ZIP_ER_MULTIDISK:
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
      return "unsupported Zip archive: " + detail;
    case ZIP_ER_NOPASSWD:
      return "unsupported Zip archive: Password required to decrypt file";
    case ZIP_ER_WRONGPASSWD:
      return "The password provided is incorrect";
    case ZIP_ER_NOENT:
      return "specified file not found in archive";
    default:
      return "i/o error: " + detail;
  }
}

std::string zip_text(zip_error_t* err) { return zip_text(zip_error_code_zip(err)); }

struct Archive {
  zip_t* z = nullptr;
  ~Archive() {
    if (z) zip_discard(z);
  }
};

struct EntryFile {
  zip_file_t* f = nullptr;
  ~EntryFile() {
    if (f) zip_fclose(f);
  }
};

[[noreturn]] void too_large() {
  throw LoaderError::io(fmt::format("{} exceeds {} bytes uncompressed", kPart, kDocxPartLimit));
}

std::string read_part(zip_t* z) {
  const zip_int64_t index = zip_name_locate(z, kPart, ZIP_FL_ENC_RAW);
  if (index < 0) throw LoaderError::other(std::string("docx missing word/document.xml: ") + zip_text(ZIP_ER_NOENT));
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, static_cast<zip_uint64_t>(index), 0, &st) != 0) {
    throw LoaderError::other(std::string("docx missing word/document.xml: ") + zip_text(zip_get_error(z)));
  }
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
    throw LoaderError::other(std::string("docx missing word/document.xml: ") + zip_text(ZIP_ER_NOPASSWD));
  }
  if ((st.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(st.comp_method, 0)) {
    throw LoaderError::other(std::string("docx missing word/document.xml: ") + zip_text(ZIP_ER_COMPNOTSUPP));
  }
  // The declared size is refused early; the counting read below holds the
  // cap even when the directory lies.
  if ((st.valid & ZIP_STAT_SIZE) && st.size > kDocxPartLimit) too_large();
  EntryFile file{zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0)};
  if (file.f == nullptr) {
    throw LoaderError::other(std::string("docx missing word/document.xml: ") + zip_text(zip_get_error(z)));
  }
  std::string out;
  if (st.valid & ZIP_STAT_SIZE) out.reserve(static_cast<std::size_t>(st.size));
  char buf[64 * 1024];
  for (;;) {
    const zip_int64_t n = zip_fread(file.f, buf, sizeof buf);
    if (n < 0) throw LoaderError::io(zip_text(zip_file_get_error(file.f)));
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > kDocxPartLimit) too_large();
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::vector<Document> DocxLoader::load() const {
  const std::string source = fs::path_text(path_);
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw LoaderError::other(fmt::format("docx open `{}`: {}", source, fs::IoError::from_errno(errno).what()));
  int code = 0;
  Archive archive{zip_fdopen(fd, ZIP_RDONLY, &code)};
  if (archive.z == nullptr) {
    ::close(fd);
    throw LoaderError::other("docx zip: " + zip_text(code));
  }
  const std::string part = read_part(archive.z);
  if (!text::is_valid_utf8(part)) throw LoaderError::io("stream did not contain valid UTF-8");

  std::string out;
  bool in_text = false;
  xml::Reader reader(part);
  try {
    for (;;) {
      const xml::Event e = reader.next();
      if (e.kind == xml::EventKind::Eof) break;
      switch (e.kind) {
        case xml::EventKind::Start:
          if (e.name == "w:t") in_text = true;
          break;
        case xml::EventKind::End:
          if (e.name == "w:t") {
            in_text = false;
          } else if (e.name == "w:p") {
            out.push_back('\n');
          }
          break;
        case xml::EventKind::Empty:
          if (e.name == "w:br") {
            out.push_back('\n');
          } else if (e.name == "w:tab") {
            out.push_back('\t');
          }
          break;
        case xml::EventKind::Text:
          if (in_text) {
            try {
              out += text::xml_unescape(e.text);
            } catch (const text::XmlUnescapeError& u) {
              throw LoaderError::other(std::string("docx xml unescape: ") + u.what());
            }
          }
          break;
        default: break;
      }
    }
  } catch (const xml::XmlError& x) {
    throw LoaderError::other(std::string("docx xml parse: ") + x.what());
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  Document d;
  d.content = std::move(out);
  d.id = source;
  d.metadata["source"] = source;
  std::vector<Document> docs;
  docs.push_back(std::move(d));
  return docs;
}

}  // namespace qv::loaders
