// Shared runs of one piece of work: calls that ask for the same work (the same key) while it runs
// wait for that run and receive its result, instead of each starting the work again.
#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace tw {

// The first call for a key runs the work on its own thread; calls for the same key that arrive
// before it has ended wait for it and each receive a copy of its result (or its exception). A
// run is forgotten the moment it ends: the next call for the key runs the work again, so nothing
// is ever served from an earlier run. Safe to use from many threads at once.
template <class Value>
class SharedRuns {
public:
    // on_join is called (outside the lock) when this call joins a run that is already going.
    template <class Work, class OnJoin = void (*)()>
    Value run(const std::string& key, Work&& work, OnJoin&& on_join = [] {}) {
        std::promise<Value> outcome;
        std::shared_ptr<Flight> flight;
        {
            std::unique_lock lock(mutex_);
            if (auto it = flights_.find(key); it != flights_.end()) {
                ++it->second->callers;
                std::shared_future<Value> running = it->second->result;
                lock.unlock();
                on_join();
                return running.get();
            }
            flight = std::make_shared<Flight>();
            flight->result = outcome.get_future().share();
            flights_.emplace(key, flight);
        }
        // The run is forgotten before its result is published: a call that comes after a
        // waiting caller got its answer starts a new run rather than joining this one.
        const auto forget = [&] {
            std::lock_guard lock(mutex_);
            flights_.erase(key);
        };
        try {
            Value value = std::forward<Work>(work)();
            forget();
            outcome.set_value(value);
            return value;
        } catch (...) {
            forget();
            outcome.set_exception(std::current_exception());
            throw;
        }
    }

    // The calls sharing the run of key now, the one running it included; 0 when none runs.
    std::size_t callers(const std::string& key) const {
        std::lock_guard lock(mutex_);
        auto it = flights_.find(key);
        return it == flights_.end() ? 0 : it->second->callers;
    }

private:
    struct Flight {
        std::shared_future<Value> result;
        std::size_t callers = 1;
    };

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace tw
