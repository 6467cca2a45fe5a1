/*
 * Shares ownership of resources under numeric ids, with one mutex guarding both counter and map.
 */
#include "platform/resource_table.hpp"

#include <utility>

namespace tw::platform {

std::uint32_t ResourceTable::add(std::shared_ptr<void> resource) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint32_t rid = next_++;
    items_[rid] = std::move(resource);
    return rid;
}

std::shared_ptr<void> ResourceTable::get(std::uint32_t rid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = items_.find(rid);
    // The caller gets its own reference, so a concurrent close cannot destroy the object under it.
    return it == items_.end() ? nullptr : it->second;
}

bool ResourceTable::close(std::uint32_t rid) {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.erase(rid) == 1;
}

}  // namespace tw::platform
