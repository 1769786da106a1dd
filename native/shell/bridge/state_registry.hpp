#pragma once
// Shared objects created at start-up and handed to command bodies by type.
// Each type is registered at most once; later registrations are refused.

#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace shell {

class StateRegistry {
 public:
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    std::lock_guard lk(mu_);
    return objects_.emplace(std::type_index(typeid(T)), std::move(object)).second;
  }
  // Null when nothing of that type is registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lk(mu_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::any> objects_;
};

}  // namespace shell
