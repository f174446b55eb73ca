#include "par/ordered_map.hpp"

#include <algorithm>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>

namespace qv::par {

void detail::for_ranges(std::size_t n, std::size_t& slots,
                        const std::function<void(std::size_t, std::size_t, std::size_t)>& body,
                        const std::function<void(std::size_t)>& prepare) {
  if (n == 0) {
    prepare(0);
    return;
  }
  // Fixed ranges, a few per worker, so stealing evens out uneven documents
  // while the join stays a plain walk over the slots.
  const std::size_t workers = static_cast<std::size_t>(std::max(1, tbb::info::default_concurrency()));
  const std::size_t count = std::min(n, workers * 8);
  slots = count;
  prepare(count);
  if (count == 1) {
    body(0, 0, n);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t s = r.begin(); s != r.end(); ++s) body(s, s * n / count, (s + 1) * n / count);
  });
}

}  // namespace qv::par
