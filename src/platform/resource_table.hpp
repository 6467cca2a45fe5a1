// Objects that services hand out to the page by numeric id; the page releases them through the
// resource service ("resources|close").
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace tw::platform {

// Thread-safe. Ids start at 1 and are never reused within a run.
class ResourceTable {
public:
    std::uint32_t add(std::shared_ptr<void> resource);
    std::shared_ptr<void> get(std::uint32_t rid) const;
    bool close(std::uint32_t rid);  // false when rid names nothing

private:
    mutable std::mutex mutex_;
    std::uint32_t next_ = 1;
    std::map<std::uint32_t, std::shared_ptr<void>> items_;
};

}  // namespace tw::platform
