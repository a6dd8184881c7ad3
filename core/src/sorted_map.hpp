#pragma once
// The object type of planner values: a flat vector of (key, value) pairs kept
// in ascending byte order of the keys.
//
// Planner objects are small and built once: one allocation for all members
// beats one tree node per member, and iteration stays in byte order like
// std::map's. As with any vector, inserting a member invalidates references
// to the other members of the same object.

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace velmora {

template <class Key, class T, class IgnoredLess = std::less<>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class SortedMap : public std::vector<std::pair<Key, T>> {
 public:
  using Container = std::vector<std::pair<Key, T>>;
  using key_type = Key;
  using mapped_type = T;
  using key_compare = std::less<>;
  using typename Container::const_iterator;
  using typename Container::iterator;
  using typename Container::size_type;
  using typename Container::value_type;

  SortedMap() = default;
  explicit SortedMap(const Allocator&) {}
  template <class It>
  SortedMap(It first, It last, const Allocator& = Allocator()) {
    insert(first, last);
  }
  SortedMap(std::initializer_list<value_type> init, const Allocator& = Allocator()) { insert(init.begin(), init.end()); }

  template <class K>
  iterator lower_bound(const K& key) {
    return std::lower_bound(this->begin(), this->end(), key, KeyLess{});
  }
  template <class K>
  const_iterator lower_bound(const K& key) const {
    return std::lower_bound(this->begin(), this->end(), key, KeyLess{});
  }

  template <class K>
  iterator find(const K& key) {
    auto it = lower_bound(key);
    return it != this->end() && it->first == key ? it : this->end();
  }
  template <class K>
  const_iterator find(const K& key) const {
    auto it = lower_bound(key);
    return it != this->end() && it->first == key ? it : this->end();
  }
  template <class K>
  size_type count(const K& key) const {
    return find(key) == this->end() ? 0 : 1;
  }
  template <class K>
  bool contains(const K& key) const {
    return find(key) != this->end();
  }

  // Inserts when the key is new; an existing member is left as it is.
  template <class K, class... Args>
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
    // Members often arrive in order: appending needs no search.
    if (this->empty() || this->back().first < key) {
      this->emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                         std::forward_as_tuple(std::forward<Args>(args)...));
      return {std::prev(this->end()), true};
    }
    auto it = lower_bound(key);
    if (it != this->end() && it->first == key) return {it, false};
    it = Container::emplace(it, std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                            std::forward_as_tuple(std::forward<Args>(args)...));
    return {it, true};
  }
  template <class K, class... Args>
  std::pair<iterator, bool> emplace(K&& key, Args&&... args) {
    return try_emplace(std::forward<K>(key), std::forward<Args>(args)...);
  }
  std::pair<iterator, bool> emplace(value_type&& item) {
    return try_emplace(std::move(item.first), std::move(item.second));
  }
  template <class K, class... Args>
  iterator emplace_hint(const_iterator, K&& key, Args&&... args) {
    return try_emplace(std::forward<K>(key), std::forward<Args>(args)...).first;
  }
  template <class K, class V>
  std::pair<iterator, bool> insert_or_assign(K&& key, V&& value) {
    auto [it, inserted] = try_emplace(std::forward<K>(key), std::forward<V>(value));
    if (!inserted) it->second = std::forward<V>(value);
    return {it, inserted};
  }

  std::pair<iterator, bool> insert(const value_type& item) { return try_emplace(item.first, item.second); }
  std::pair<iterator, bool> insert(value_type&& item) {
    return try_emplace(std::move(item.first), std::move(item.second));
  }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) try_emplace(first->first, first->second);
  }

  template <class K>
  T& operator[](K&& key) {
    return try_emplace(std::forward<K>(key)).first->second;
  }
  template <class K>
  const T& operator[](const K& key) const {
    return at(key);
  }
  template <class K>
  T& at(const K& key) {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }
  template <class K>
  const T& at(const K& key) const {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }

  // Appends without keeping order; `restore_order` must follow before the
  // map is used. Lets a builder take members in any order in O(n log n),
  // where inserting them one at a time into the vector costs O(n^2).
  template <class K, class V>
  void append_unordered(K&& key, V&& value) {
    this->emplace_back(std::forward<K>(key), std::forward<V>(value));
  }
  // Which of several members appended with one key `restore_order` keeps:
  // the last, as assignment would, or the first, as `try_emplace` would.
  enum class Keep : bool { Last, First };
  // Sorts the members and drops the duplicates `keep` does not keep.
  static constexpr size_t kInsertionSortMax = 24;
  void restore_order(Keep keep = Keep::Last) {
    const auto sorted_end = std::is_sorted_until(this->begin(), this->end(), PairLess{});
    if (sorted_end == this->end()) {
      if (std::adjacent_find(this->begin(), this->end(), SameKey{}) == this->end()) return;
    } else if (this->size() <= kInsertionSortMax) {
      // Objects are mostly small: an insertion sort is stable without the
      // scratch buffer that stable_sort allocates.
      for (auto it = sorted_end; it != this->end(); ++it) {
        auto slot = std::upper_bound(this->begin(), it, *it, PairLess{});
        if (slot != it) std::rotate(slot, it, std::next(it));
      }
    } else {
      // Members appended to an ordered map: only the new ones need sorting.
      // Both steps are stable, so equal keys stay in the order appended.
      std::stable_sort(sorted_end, this->end(), PairLess{});
      std::inplace_merge(this->begin(), sorted_end, this->end(), PairLess{});
    }
    auto out = this->begin();
    for (auto it = this->begin(); it != this->end(); ++it) {
      if (keep == Keep::Last) {
        auto next = std::next(it);
        if (next != this->end() && next->first == it->first) continue;
      } else if (out != this->begin() && std::prev(out)->first == it->first) {
        continue;
      }
      if (out != it) *out = std::move(*it);
      ++out;
    }
    Container::erase(out, this->end());
  }

  using Container::erase;
  template <class K, std::enable_if_t<!std::is_convertible_v<K, const_iterator> &&
                                          !std::is_convertible_v<K, iterator>, int> = 0>
  size_type erase(const K& key) {
    auto it = find(key);
    if (it == this->end()) return 0;
    Container::erase(it);
    return 1;
  }

 private:
  struct PairLess {
    bool operator()(const value_type& a, const value_type& b) const { return a.first < b.first; }
  };
  struct SameKey {
    bool operator()(const value_type& a, const value_type& b) const { return a.first == b.first; }
  };
  struct KeyLess {
    template <class K>
    bool operator()(const value_type& item, const K& key) const {
      return item.first < key;
    }
  };
};

}  // namespace velmora
