#include "tokenizers/bpe_data.hpp"

// .incbin keeps the 7 MB of rank text out of the compiler's way.
#define QV_EMBED(sym, file)                                                                      \
  asm(".section .rodata\n.balign 16\n.global " #sym "\n.hidden " #sym "\n" #sym ":\n.incbin \"" \
      QV_BPE_DIR "/" file "\"\n.global " #sym "_end\n.hidden " #sym "_end\n" #sym "_end:\n.previous\n")

QV_EMBED(qv_bpe_encodings_json, "encodings.json");
QV_EMBED(qv_bpe_r50k, "r50k_base.tiktoken");
QV_EMBED(qv_bpe_p50k, "p50k_base.tiktoken");
QV_EMBED(qv_bpe_cl100k, "cl100k_base.tiktoken");
QV_EMBED(qv_bpe_o200k, "o200k_base.tiktoken");

extern "C" {
extern const char qv_bpe_encodings_json[], qv_bpe_encodings_json_end[];
extern const char qv_bpe_r50k[], qv_bpe_r50k_end[];
extern const char qv_bpe_p50k[], qv_bpe_p50k_end[];
extern const char qv_bpe_cl100k[], qv_bpe_cl100k_end[];
extern const char qv_bpe_o200k[], qv_bpe_o200k_end[];
}

namespace qv::tokenizers {

std::string_view embedded_bpe_file(std::string_view name) noexcept {
  auto span = [](const char* b, const char* e) { return std::string_view(b, static_cast<std::size_t>(e - b)); };
  if (name == "encodings.json") return span(qv_bpe_encodings_json, qv_bpe_encodings_json_end);
  if (name == "r50k_base.tiktoken") return span(qv_bpe_r50k, qv_bpe_r50k_end);
  if (name == "p50k_base.tiktoken") return span(qv_bpe_p50k, qv_bpe_p50k_end);
  if (name == "cl100k_base.tiktoken") return span(qv_bpe_cl100k, qv_bpe_cl100k_end);
  if (name == "o200k_base.tiktoken") return span(qv_bpe_o200k, qv_bpe_o200k_end);
  return {};
}

}  // namespace qv::tokenizers
