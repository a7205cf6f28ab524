#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace qm::runtime {

// A map of bounded size that drops its least recently used entry to make
// room. A lookup through get() counts as a use. Not synchronised: guard it.
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class LruMap {
 public:
  // A capacity of 0 keeps nothing.
  explicit LruMap(std::size_t capacity) : capacity_(capacity) {}

  // The value, marked most recently used; the pointer stays valid until the
  // entry is removed or evicted.
  V* get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, it->second);
    return &it->second->second;
  }

  // The same, by a key of another type (a string_view for string keys) when
  // the hash and the equality are transparent: no key object is made.
  template <class Q>
    requires(!std::is_same_v<Q, K> && requires { typename Hash::is_transparent; typename Eq::is_transparent; })
  V* get(const Q& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, it->second);
    return &it->second->second;
  }
  // The value without marking it used.
  const V* peek(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }

  bool contains(const K& key) const { return index_.contains(key); }

  // Inserts or replaces the value and marks it most recently used. Returns
  // the entry evicted to make room, if one was.
  std::optional<std::pair<K, V>> put(K key, V value) {
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      entries_.splice(entries_.begin(), entries_, it->second);
      return std::nullopt;
    }
    if (capacity_ == 0) return std::nullopt;
    std::optional<std::pair<K, V>> evicted;
    if (entries_.size() >= capacity_) {
      index_.erase(entries_.back().first);
      evicted.emplace(std::move(entries_.back()));
      entries_.pop_back();
    }
    entries_.emplace_front(std::move(key), std::move(value));
    index_.emplace(entries_.front().first, entries_.begin());
    return evicted;
  }

  bool erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    entries_.erase(it->second);
    index_.erase(it);
    return true;
  }

  void clear() {
    index_.clear();
    entries_.clear();
  }

  std::size_t size() const { return entries_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  using Entries = std::list<std::pair<K, V>>;
  std::size_t capacity_;
  Entries entries_;  // most recently used first
  std::unordered_map<K, typename Entries::iterator, Hash, Eq> index_;
};

}  // namespace qm::runtime
