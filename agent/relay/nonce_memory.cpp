#include "relay/nonce_memory.h"

#include <cstring>

namespace wendloft::relay::secure {
namespace {

constexpr std::size_t kSize = 12;

}  // namespace

std::size_t NonceMemory::NonceHash::operator()(const Nonce& n) const {
  // The four leading bytes are random and the counter below them is distinct per envelope:
  // mixing both halves is enough for a hash table.
  std::uint64_t low = 0;
  std::uint32_t high = 0;
  std::memcpy(&high, n.data(), 4);
  std::memcpy(&low, n.data() + 4, 8);
  return std::hash<std::uint64_t>()(low ^
                                    (static_cast<std::uint64_t>(high) * 0x9E3779B97F4A7C15ULL));
}

NonceMemory::NonceMemory(std::size_t recentLimit, std::size_t startLimit)
    : recentLimit_(recentLimit), startLimit_(startLimit) {
  index_.reserve(recentLimit + startLimit);
}

bool NonceMemory::contains(std::string_view nonce) const {
  if (nonce.size() != kSize) return false;
  Nonce n;
  std::memcpy(n.data(), nonce.data(), kSize);
  return index_.contains(n);
}

void NonceMemory::push(std::deque<Nonce>& list, std::size_t limit, const Nonce& n,
                       std::unordered_set<Nonce, NonceHash>& index) {
  if (limit == 0 || index.contains(n)) return;
  if (list.size() < limit) {
    index.insert(n);
  } else {
    // Full: the oldest nonce's node takes the new one, saving an allocation per envelope.
    auto node = index.extract(list.front());
    list.pop_front();
    node.value() = n;
    index.insert(std::move(node));
  }
  list.push_back(n);
}

void NonceMemory::remember(std::string_view nonce, std::uint64_t counter) {
  if (nonce.size() != kSize) return;
  Nonce n;
  std::memcpy(n.data(), nonce.data(), kSize);
  if (counter == 0) {
    push(starts_, startLimit_, n, index_);
  } else {
    push(recent_, recentLimit_, n, index_);
  }
}

std::string NonceMemory::concat(const std::deque<Nonce>& list) {
  std::string out;
  out.reserve(list.size() * kSize);
  for (const Nonce& n : list) out.append(reinterpret_cast<const char*>(n.data()), kSize);
  return out;
}

std::string NonceMemory::recentBytes() const { return concat(recent_); }
std::string NonceMemory::startBytes() const { return concat(starts_); }

void NonceMemory::restore(std::string_view recent, std::string_view starts) {
  recent_.clear();
  starts_.clear();
  index_.clear();
  const auto load = [&](std::string_view bytes, std::uint64_t counter) {
    if (bytes.size() % kSize != 0) return;
    for (std::size_t at = 0; at < bytes.size(); at += kSize)
      remember(bytes.substr(at, kSize), counter);
  };
  // Counter 1 stands for "not a first envelope": only the list it lands in matters.
  load(recent, 1);
  load(starts, 0);
}

}  // namespace wendloft::relay::secure
