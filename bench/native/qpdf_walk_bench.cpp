// qpdf's own walk of a PDF file, the floor under the PDF loader: read it
// into memory and open it there, list its pages, decode every page's content streams and
// drop each at once. Prints the time, the pages, and the resident peak above
// the program's own start, after the page list and at the end.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Pl_Discard.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string k(key);
  while (std::getline(in, line))
    if (line.compare(0, k.size(), k) == 0) return std::stol(line.substr(k.size()));
  return 0;
}

void decode(QPDFObjectHandle s) {
  if (!s.isStream()) return;
  Pl_Discard sink;
  s.pipeStreamData(&sink, 0, qpdf_dl_specialized);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_qpdf_walk FILE.pdf\n");
    return 2;
  }
  // The file is held in memory, as the loader holds it.
  const long base = status_kb("VmRSS:");
  const auto t0 = std::chrono::steady_clock::now();
  std::ifstream in(argv[1], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  pdf.processMemoryFile(argv[1], bytes.data(), bytes.size());
  std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
  const long listed = status_kb("VmHWM:") - base;
  for (QPDFPageObjectHelper& page : pages) {
    QPDFObjectHandle contents = page.getObjectHandle().getKey("/Contents");
    if (contents.isArray()) {
      for (int k = 0; k < contents.getArrayNItems(); ++k) decode(contents.getArrayItem(k));
    } else {
      decode(contents);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("{\"seconds\": %.4f, \"pages\": %zu, \"peak_after_page_list\": %ld, \"peak\": %ld}\n", seconds,
              pages.size(), listed * 1024, (status_kb("VmHWM:") - base) * 1024);
  return 0;
}
