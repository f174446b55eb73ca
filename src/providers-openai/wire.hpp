// How the OpenAI request bodies carry images: by URL, inline bytes as a data
// URL.
#pragma once

#include <string>

#include "core/model.hpp"

namespace qv::providers::openai {

// "data:{media};base64,{data}".
std::string data_url(const core::ImageSource::Base64& image);
// The URL of an image: its own, or the data URL of its bytes.
std::string image_url(const core::ImageSource& source);

}  // namespace qv::providers::openai
