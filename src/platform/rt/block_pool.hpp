// Fixed-size items handed out from blocks that grow with demand: 1, 2, 4 ...
// items a block, up to about kMaxBlockBytes. A block of 2 MiB or more asks
// the kernel for huge pages, so a fast-growing backlog faults once per 2 MiB
// instead of once per page. A block goes back once all its items are free
// and another block has room, so a backlog that drained returns its memory.
// Every call takes one lock: meant for items that each serve many values.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace qv::rt::detail {

template <class Item>
class BlockPool {
 public:
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  static constexpr std::size_t kMaxBlockBytes = std::size_t{4} << 20;

  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool() {
    for (auto& b : blocks_) free_block(*b);
  }

  // A default-constructed item (a reused one as its last user left it);
  // throws std::bad_alloc.
  Item* acquire() {
    std::lock_guard lk(mu_);
    for (auto& b : blocks_) {
      if (!b->free.empty()) return take(*b);
    }
    const std::size_t max_items = std::max<std::size_t>(1, kMaxBlockBytes / sizeof(Item));
    const std::size_t count = std::min(max_items, std::max<std::size_t>(1, items_));
    blocks_.reserve(blocks_.size() + 1);
    auto block = std::make_unique<Block>();
    block->count = count;
    block->bytes = count * sizeof(Item);
    block->free.reserve(count);
    if (block->bytes >= kHugePage) {
      block->bytes = (block->bytes + kHugePage - 1) / kHugePage * kHugePage;
      block->mem = std::aligned_alloc(kHugePage, block->bytes);
      if (!block->mem) throw std::bad_alloc();
      madvise(block->mem, block->bytes, MADV_HUGEPAGE);
      block->huge = true;
    } else {
      block->mem = ::operator new(block->bytes, std::align_val_t(alignof(Item)));
    }
    Item* first = static_cast<Item*>(block->mem);
    for (std::size_t i = count; i-- > 0;) block->free.push_back(::new (static_cast<void*>(first + i)) Item());
    items_ += count;
    blocks_.push_back(std::move(block));
    return take(*blocks_.back());
  }

  // Blocks held now.
  std::size_t blocks() {
    std::lock_guard lk(mu_);
    return blocks_.size();
  }

  // `item` came from acquire() of this pool.
  void release(Item* item) noexcept {
    std::lock_guard lk(mu_);
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      Block& b = *blocks_[i];
      Item* first = static_cast<Item*>(b.mem);
      if (item < first || item >= first + b.count) continue;
      b.free.push_back(item);  // room was reserved for every item
      if (b.free.size() == b.count && room_elsewhere(b)) {
        items_ -= b.count;
        free_block(b);
        blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i));
      }
      return;
    }
  }

 private:
  struct Block {
    void* mem = nullptr;
    std::size_t count = 0;
    std::size_t bytes = 0;
    bool huge = false;
    std::vector<Item*> free;
  };

  static Item* take(Block& b) {
    Item* it = b.free.back();
    b.free.pop_back();
    return it;
  }
  bool room_elsewhere(const Block& b) const noexcept {
    return std::any_of(blocks_.begin(), blocks_.end(), [&](const auto& o) { return o.get() != &b && !o->free.empty(); });
  }
  static void free_block(Block& b) noexcept {
    Item* first = static_cast<Item*>(b.mem);
    for (std::size_t i = 0; i < b.count; ++i) first[i].~Item();
    if (b.huge) {
      std::free(b.mem);
    } else {
      ::operator delete(b.mem, std::align_val_t(alignof(Item)));
    }
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<Block>> blocks_;
  std::size_t items_ = 0;  // in every block
};

}  // namespace qv::rt::detail
