// quorvane.embeddings: the provider classes (thin owners of one shared
// Embeddings each), the Python-function provider, the wrappers that race,
// fall back, time out, retry and pace, the presets and the chunked
// concurrent embedding. Other areas take an embeddings object's
// provider with embeddings_from_py and never test classes themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/embeddings.hpp"
#include "py/frame/cls.hpp"

namespace qv::py {

// What every provider object holds, fixed at construction: the model text
// (shown by `name` and __repr__), its embedder and the reported width.
struct EmbeddingsFields {
  std::string model;
  core::EmbeddingsPtr inner;
  std::uint64_t dimensions = 0;
};

struct OpenAIEmbeddingsObject : EmbeddingsFields {};
struct CohereEmbeddingsObject : EmbeddingsFields {};
struct VoyageEmbeddingsObject : EmbeddingsFields {};
struct GeminiEmbeddingsObject : EmbeddingsFields {};
struct BedrockEmbeddingsObject : EmbeddingsFields {};
struct JinaEmbeddingsObject : EmbeddingsFields {};

// A Python callable as an embeddings provider. It is called with one list of
// str and answers a list of rows of numbers. It runs to completion with the
// interpreter lock on the thread that waits for the call, also under a
// deadline (which then returns its answer, however late); in a race, or
// from a runtime worker, it runs on the blocking pool.
class FunctionEmbedder final : public core::Embeddings, public std::enable_shared_from_this<FunctionEmbedder> {
 public:
  FunctionEmbedder(std::string name, Ref func, std::uint64_t dimensions)
      : name_(std::move(name)), func_(std::move(func)), dimensions_(dimensions) {}

  std::string_view name() const noexcept override { return name_; }
  std::size_t dimensions() const noexcept override { return static_cast<std::size_t>(dimensions_); }
  boost::asio::awaitable<core::Vector> embed_query(std::string text) const override;
  boost::asio::awaitable<std::vector<core::Vector>> embed_documents(std::vector<std::string> texts) const override;

  PyObject* func() const noexcept { return func_.get(); }

 private:
  std::string name_;
  Ref func_;
  std::uint64_t dimensions_;
};

struct FunctionEmbeddingsObject {
  std::shared_ptr<FunctionEmbedder> inner;
};

// The wrappers keep only the native wrapper they built.
struct FallbackEmbeddingsObject {
  core::EmbeddingsPtr inner;
};
struct RaceEmbeddingsObject {
  core::EmbeddingsPtr inner;
};
struct TimeoutEmbeddingsObject {
  core::EmbeddingsPtr inner;
};
struct RetryingEmbeddingsObject {
  core::EmbeddingsPtr inner;
};
struct RateLimitedEmbeddingsObject {
  core::EmbeddingsPtr inner;
};

template <>
ClassDef& class_def<OpenAIEmbeddingsObject>();
template <>
ClassDef& class_def<CohereEmbeddingsObject>();
template <>
ClassDef& class_def<VoyageEmbeddingsObject>();
template <>
ClassDef& class_def<GeminiEmbeddingsObject>();
template <>
ClassDef& class_def<BedrockEmbeddingsObject>();
template <>
ClassDef& class_def<JinaEmbeddingsObject>();
template <>
ClassDef& class_def<FunctionEmbeddingsObject>();
template <>
ClassDef& class_def<FallbackEmbeddingsObject>();
template <>
ClassDef& class_def<RaceEmbeddingsObject>();
template <>
ClassDef& class_def<TimeoutEmbeddingsObject>();
template <>
ClassDef& class_def<RetryingEmbeddingsObject>();
template <>
ClassDef& class_def<RateLimitedEmbeddingsObject>();

PyMethodDef* tei_embeddings_def();
PyMethodDef* together_embeddings_def();
PyMethodDef* embed_documents_concurrent_def();

// The provider `obj` holds (the same handle, not a copy). Classes are tried
// in a fixed order, subclasses included; any other object raises TypeError
// naming the accepted classes. Needs the lock.
core::EmbeddingsPtr embeddings_from_py(PyObject* obj);

}  // namespace qv::py
