// Words one thread stores while another reads them: the counters the transfer path's DPC
// advances while a property request reads them, the signal words the monitor thread
// publishes, the settings a property request changes while the encoder's settings pass,
// the DPC or a filter's close read them. Such a word is a Shared<T>: it has the size and
// alignment of T, so every layout and offset stays, but it has no conversion to or from
// T and takes no assignment from one, so the only way to reach its value is a whole
// access by name.
// Each access is one whole aligned word: no reader sees part of a store and the compiler
// neither splits, repeats nor drops one. Nothing orders other memory around them unless
// the access asks for it; a reader that needs several words consistent takes a lock.
#pragma once

#include "platform/kernel/ntdef.h"

// A value that converts to T without narrowing: a wider type, a negative number or a
// pointer of another type does not.
template <typename V, typename T>
concept WholeValueOf = requires(V v) {
  T{v};
};

template <typename T>
class Shared {
 public:
  Shared() = default;
  // A record that holds shared words may be copied or assigned whole (an identity handed
  // around by value): each word is then read whole and stored whole. A copy of one word
  // into a new one is never implicit.
  explicit Shared(const Shared& other) : m_value(other.Load()) {}
  Shared& operator=(const Shared& other) {
    Store(other.Load());
    return *this;
  }

  T Load(int order = __ATOMIC_RELAXED) const { return __atomic_load_n(&m_value, order); }

  template <WholeValueOf<T> V>
  void Store(V value, int order = __ATOMIC_RELAXED) {
    __atomic_store_n(&m_value, T{value}, order);
  }

  // Adds n and returns the new value.
  template <WholeValueOf<T> V = T>
  T Add(V n = 1, int order = __ATOMIC_RELAXED) {
    return __atomic_add_fetch(&m_value, T{n}, order);
  }

  // Each returns the value the word held before.
  template <WholeValueOf<T> V>
  T Exchange(V value, int order = __ATOMIC_RELAXED) {
    return __atomic_exchange_n(&m_value, T{value}, order);
  }
  template <WholeValueOf<T> V>
  T FetchAnd(V mask, int order = __ATOMIC_RELAXED) {
    return __atomic_fetch_and(&m_value, T{mask}, order);
  }
  template <WholeValueOf<T> V>
  T FetchOr(V mask, int order = __ATOMIC_RELAXED) {
    return __atomic_fetch_or(&m_value, T{mask}, order);
  }

  // Stores desired if the word still holds *expected; otherwise *expected becomes what it
  // holds. TRUE when the store was made.
  template <WholeValueOf<T> V>
  BOOLEAN CompareExchange(T* expected, V desired) {
    return __atomic_compare_exchange_n(&m_value, expected, T{desired}, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
  }

  // The shared word of type T at byte offset of a record that holds one there (the
  // settings table reaches its members by offset).
  static Shared& At(void* base, ULONG offset) { return *reinterpret_cast<Shared*>(static_cast<UCHAR*>(base) + offset); }
  static const Shared& At(const void* base, ULONG offset) {
    return *reinterpret_cast<const Shared*>(static_cast<const UCHAR*>(base) + offset);
  }

 private:
  T m_value;
};

// Stores zero in each shared word of an array (of arrays) of them.
template <typename T>
inline void StoreZero(Shared<T>& word) {
  word.Store(T{});
}
template <typename W, auto N>
inline void StoreZero(W (&words)[N]) {
  for (W& word : words) StoreZero(word);
}

// A shared word lays out exactly as the plain word it stands for.
#define VORLIX_SHARED_LAYOUT(T)                  \
  static_assert(sizeof(Shared<T>) == sizeof(T)); \
  static_assert(alignof(Shared<T>) == alignof(T));
VORLIX_SHARED_LAYOUT(UCHAR)
VORLIX_SHARED_LAYOUT(USHORT)
VORLIX_SHARED_LAYOUT(ULONG)
VORLIX_SHARED_LAYOUT(LONG)
VORLIX_SHARED_LAYOUT(ULONGLONG)
VORLIX_SHARED_LAYOUT(LONGLONG)
#undef VORLIX_SHARED_LAYOUT
