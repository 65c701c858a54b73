#include "exec/tail_buffer.h"

#include <algorithm>
#include <utility>

namespace zanto {

void TailBuffer::append(std::string_view bytes) {
  total_ += bytes.size();
  if (bytes_.size() < capacity_) {
    const auto fits = std::min(bytes.size(), capacity_ - bytes_.size());
    bytes_.append(bytes.substr(0, fits));
    bytes.remove_prefix(fits);
  }
  if (bytes.empty()) return;
  if (bytes.size() >= capacity_) {
    bytes_.assign(bytes.substr(bytes.size() - capacity_));
    oldest_ = 0;
    return;
  }
  // Overwrite the oldest bytes, wrapping at the end of the ring.
  const auto head = std::min(bytes.size(), capacity_ - oldest_);
  bytes_.replace(oldest_, head, bytes.substr(0, head));
  bytes_.replace(0, bytes.size() - head, bytes.substr(head));
  oldest_ = (oldest_ + bytes.size()) % capacity_;
}

std::string TailBuffer::take() {
  std::rotate(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(oldest_), bytes_.end());
  oldest_ = 0;
  total_ = 0;
  return std::exchange(bytes_, {});
}

}  // namespace zanto
