#include "providers-openai/wire.hpp"

namespace qv::providers::openai {

std::string data_url(const core::ImageSource::Base64& image) {
  std::string out = "data:";
  out += image.media_type;
  out += ";base64,";
  out += image.data;
  return out;
}

std::string image_url(const core::ImageSource& source) {
  if (const auto* u = source.as_url()) return u->url;
  if (const auto* b = source.as_base64()) return data_url(*b);
  return {};
}

}  // namespace qv::providers::openai
