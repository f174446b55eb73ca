// The byte record of a ChatResponse in the persistent response stores.
// Records may come from other processes, so decoding trusts no length or
// count and fails with a text instead of reading past the data.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/model.hpp"

namespace qv::cache {

class RecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string encode_cached_response(const core::ChatResponse& response);
// Bytes after the last field are ignored. Throws RecordError.
core::ChatResponse decode_cached_response(std::string_view record);

}  // namespace qv::cache
