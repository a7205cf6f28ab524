#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

namespace qm::runtime {

// A hash map split into shards, each behind its own reader-writer lock, so
// that tasks touching different keys rarely contend. There is no lock around
// the whole map: operations over all entries (for_each, size) visit the
// shards one after another and see each at its own moment.
//
// Callbacks run with their shard locked: they must be short and must not
// touch the same map again, nor wait.
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class ShardedMap {
 public:
  explicit ShardedMap(std::size_t shard_count = default_shard_count())
      : shard_count_(std::bit_ceil(std::max<std::size_t>(shard_count, 1))),
        shards_(std::make_unique<Shard[]>(shard_count_)) {}

  static std::size_t default_shard_count() {
    return std::bit_ceil(std::max(4u * std::thread::hardware_concurrency(), 4u));
  }

  // Inserts or replaces; true when the key was new.
  bool insert_or_assign(K key, V value) {
    auto& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    return shard.map.insert_or_assign(std::move(key), std::move(value)).second;
  }

  // Inserts unless the key is present; true when inserted.
  bool try_insert(K key, V value) {
    auto& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    return shard.map.try_emplace(std::move(key), std::move(value)).second;
  }

  std::optional<V> get(const K& key) const {
    auto& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    return it->second;
  }

  bool contains(const K& key) const {
    auto& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    return shard.map.contains(key);
  }

  // Removes the entry and hands back its value.
  std::optional<V> remove(const K& key) {
    auto& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    std::optional<V> value(std::move(it->second));
    shard.map.erase(it);
    return value;
  }

  // Removes the entry when pred(value) holds, tested under the same exclusive
  // access as the removal.
  template <class Pred>
  bool remove_if(const K& key, Pred pred) {
    auto& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end() || !pred(std::as_const(it->second))) return false;
    shard.map.erase(it);
    return true;
  }

  // f(V&) under exclusive access, on a default-constructed value when the key
  // is absent; returns what f returns.
  template <class F>
  decltype(auto) update(const K& key, F f) {
    auto& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    return f(shard.map[key]);
  }

  // f(V&) under exclusive access when the key is present; true when it was.
  template <class F>
  bool update_existing(const K& key, F f) {
    auto& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return false;
    f(it->second);
    return true;
  }

  // f(const V&) under shared access when the key is present; true when it was.
  template <class F>
  bool read(const K& key, F f) const {
    auto& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return false;
    f(std::as_const(it->second));
    return true;
  }

  // Removes every entry for which pred(key, value) holds, each shard under
  // exclusive access in turn; returns how many went.
  template <class Pred>
  std::size_t remove_all_if(Pred pred) {
    std::size_t removed = 0;
    for (std::size_t i = 0; i < shard_count_; ++i) {
      std::unique_lock lock(shards_[i].mutex);
      removed += std::erase_if(shards_[i].map, [&](const auto& entry) {
        return pred(entry.first, std::as_const(entry.second));
      });
    }
    return removed;
  }

  // f(const K&, const V&) for every entry, each shard under shared access in
  // turn.
  template <class F>
  void for_each(F f) const {
    for (std::size_t i = 0; i < shard_count_; ++i) {
      std::shared_lock lock(shards_[i].mutex);
      for (const auto& [key, value] : shards_[i].map) f(key, value);
    }
  }

  std::size_t size() const {
    std::size_t total = 0;
    for (std::size_t i = 0; i < shard_count_; ++i) {
      std::shared_lock lock(shards_[i].mutex);
      total += shards_[i].map.size();
    }
    return total;
  }

  bool empty() const { return size() == 0; }

  void clear() {
    for (std::size_t i = 0; i < shard_count_; ++i) {
      std::unordered_map<K, V, Hash, Eq> dropped;
      std::unique_lock lock(shards_[i].mutex);
      dropped.swap(shards_[i].map);
    }
  }

 private:
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<K, V, Hash, Eq> map;
  };

  // std::hash of an integer is the integer itself; mixing spreads
  // neighbouring ids over the shards.
  Shard& shard_for(const K& key) const {
    std::uint64_t h = static_cast<std::uint64_t>(Hash{}(key));
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return shards_[h & (shard_count_ - 1)];
  }

  const std::size_t shard_count_;
  std::unique_ptr<Shard[]> shards_;
};

// A set on the same sharding.
template <class K, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class ShardedSet {
 public:
  explicit ShardedSet(std::size_t shard_count = ShardedMap<K, std::monostate>::default_shard_count())
      : map_(shard_count) {}

  bool insert(K key) { return map_.try_insert(std::move(key), {}); }
  bool remove(const K& key) { return map_.remove(key).has_value(); }
  bool contains(const K& key) const { return map_.contains(key); }
  template <class F>
  void for_each(F f) const {
    map_.for_each([&](const K& key, const std::monostate&) { f(key); });
  }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  void clear() { map_.clear(); }

 private:
  ShardedMap<K, std::monostate, Hash, Eq> map_;
};

}  // namespace qm::runtime
