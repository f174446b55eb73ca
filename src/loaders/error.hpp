// The one failure of every document loader: a kind and the payload text;
// what() is the display text "io: ...", "csv: ...", or a message alone.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace qv::loaders {

class LoaderError : public std::exception {
 public:
  enum class Kind : std::uint8_t { Io, Json, Glob, Utf8, Http, Csv, Other };

  static LoaderError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static LoaderError json(std::string text) { return {Kind::Json, std::move(text)}; }
  static LoaderError glob(std::string text) { return {Kind::Glob, std::move(text)}; }
  static LoaderError utf8(std::string text) { return {Kind::Utf8, std::move(text)}; }
  static LoaderError http(std::string text) { return {Kind::Http, std::move(text)}; }
  static LoaderError csv(std::string text) { return {Kind::Csv, std::move(text)}; }
  static LoaderError other(std::string text) { return {Kind::Other, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& payload() const noexcept { return payload_; }
  const std::string& display() const noexcept { return display_; }
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  LoaderError(Kind kind, std::string payload);

  Kind kind_;
  std::string payload_;
  std::string display_;
};

}  // namespace qv::loaders
