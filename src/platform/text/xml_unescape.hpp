// Decoding of XML character data: the five predefined entities and decimal
// or hex character references.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::text {

class XmlUnescapeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws XmlUnescapeError for an unknown entity, a reference without its
// ';', or a character reference that names no allowed character.
std::string xml_unescape(std::string_view text);

}  // namespace qv::text
