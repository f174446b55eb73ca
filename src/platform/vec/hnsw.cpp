#include "vec/hnsw.hpp"

#include <cmath>
#include <stdexcept>

#include <hnswlib/hnswlib.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "vec/vec.hpp"

namespace qv::vec {
namespace {

// What the graph stores per point: the row lives in the index's own copy.
struct Record {
  const float* data;
  std::uint32_t width;
  float norm;
  std::span<const float> row() const noexcept { return {data, width}; }
};

float distance_of(float dot, float root_product) noexcept {
  constexpr float kFloor = 1e-12f;
  if (std::isnan(root_product) || root_product < kFloor) root_product = kFloor;
  return 1.0f - dot / root_product;
}

float record_distance(const void* pa, const void* pb, const void*) {
  const auto& a = *static_cast<const Record*>(pa);
  const auto& b = *static_cast<const Record*>(pb);
  // Equal widths (the usual case) reuse the kept norms; otherwise both norms
  // cover the common prefix only.
  if (a.width == b.width) return distance_of(dot(a.row(), b.row()), a.norm * b.norm);
  const DotNorms d = dot_norms(a.row(), b.row());
  return distance_of(d.dot, std::sqrt(d.aa) * std::sqrt(d.bb));
}

class PrefixCosineSpace final : public hnswlib::SpaceInterface<float> {
 public:
  size_t get_data_size() override { return sizeof(Record); }
  hnswlib::DISTFUNC<float> get_dist_func() override { return &record_distance; }
  void* get_dist_func_param() override { return nullptr; }
};

Record record_of(std::span<const float> v) {
  if (v.size() > UINT32_MAX) throw std::length_error("vector too wide");
  return Record{v.data(), static_cast<std::uint32_t>(v.size()), norm(v)};
}

}  // namespace

float prefix_cosine_distance(std::span<const float> a, std::span<const float> b) noexcept {
  const DotNorms d = dot_norms(a, b);
  return distance_of(d.dot, std::sqrt(d.aa) * std::sqrt(d.bb));
}

struct HnswIndex::Impl {
  std::vector<float> data;
  PrefixCosineSpace space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> graph;
  std::size_t ef_search = 1;
};

HnswIndex::HnswIndex(std::span<const std::vector<float>> rows, std::size_t ef_construction, std::size_t ef_search,
                     std::uint64_t seed)
    : impl_(std::make_unique<Impl>()), count_(rows.size()) {
  if (rows.size() > kMaxPoints) throw std::length_error("too many points for the index");
  std::vector<std::size_t> offsets;
  offsets.reserve(rows.size());
  std::size_t total = 0;
  for (const auto& r : rows) {
    offsets.push_back(total);
    total += r.size();
  }
  impl_->data.reserve(total);
  for (const auto& r : rows) impl_->data.insert(impl_->data.end(), r.begin(), r.end());
  impl_->ef_search = ef_search;
  if (rows.empty()) return;
  impl_->graph = std::make_unique<hnswlib::HierarchicalNSW<float>>(&impl_->space, rows.size(), 16, ef_construction,
                                                                   static_cast<std::size_t>(seed));
  impl_->graph->setEf(ef_search);
  auto add = [&](std::size_t i) {
    const Record rec = record_of({impl_->data.data() + offsets[i], rows[i].size()});
    impl_->graph->addPoint(&rec, static_cast<hnswlib::labeltype>(i));
  };
  // The first point becomes the entry; the rest insert concurrently.
  add(0);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(1, rows.size(), 64), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) add(i);
  });
}

HnswIndex::~HnswIndex() = default;

std::vector<std::pair<std::size_t, float>> HnswIndex::search(std::span<const float> query) const {
  std::vector<std::pair<std::size_t, float>> out;
  if (!impl_->graph) return out;
  const Record rec = record_of(query);
  auto heap = impl_->graph->searchKnn(&rec, impl_->ef_search);
  out.resize(heap.size());
  // The heap yields the farthest first.
  for (std::size_t i = out.size(); i-- > 0;) {
    out[i] = {static_cast<std::size_t>(heap.top().second), heap.top().first};
    heap.pop();
  }
  return out;
}

}  // namespace qv::vec
