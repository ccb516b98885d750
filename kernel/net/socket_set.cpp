/*
 * Keeps the sockets in an array that owns them. Removal leaves a hole instead of shifting the
 * rest, so the other handles stay valid, and add fills the first hole before it grows the array.
 */
#include "kernel/net/socket_set.h"

#include <utility>

namespace kernel::net {

SocketSet& SocketSet::operator=(SocketSet&& other) noexcept {
  // Without this test, a self-move would destroy the set's own sockets.
  if (this != &other) {
    clear();
    slots_ = std::move(other.slots_);
  }
  return *this;
}

bool SocketSet::add(Socket* socket, SocketHandle* handle) {
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i] == nullptr) {
      slots_[i] = socket;
      *handle = i;
      return true;
    }
  }
  if (slots_.size() == slots_.capacity()) {
    // Capacity goes from 0 to 4, then 8, then 16.
    size_t grown = slots_.capacity() < kMinimumCapacity ? kMinimumCapacity : slots_.capacity() * 2;
    if (!slots_.reserve(grown)) return false;
  }
  if (!slots_.push_back(socket)) return false;
  *handle = slots_.size() - 1;
  return true;
}

Socket* SocketSet::get(SocketHandle handle) const {
  return handle < slots_.size() ? slots_[handle] : nullptr;
}

void SocketSet::remove(SocketHandle handle) {
  if (handle >= slots_.size() || slots_[handle] == nullptr) return;
  Socket* s = slots_[handle];
  // Emptied before the delete, so the slot never holds a destroyed socket.
  slots_[handle] = nullptr;
  delete s;
}

void SocketSet::clear() {
  for (Socket*& s : slots_) {
    delete s;
    s = nullptr;
  }
  slots_ = lib::Vector<Socket*>();
}

size_t SocketSet::socket_count() const {
  size_t n = 0;
  for (Socket* s : slots_) n += s != nullptr ? 1 : 0;
  return n;
}

}  // namespace kernel::net
