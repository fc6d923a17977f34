// Words one thread stores while another reads them: the counters the transfer path's DPC
// advances while a property request reads them, the signal words the monitor thread
// publishes, the settings a property request changes while the encoder's settings pass
// or the DPC reads them. Each access is one whole aligned word, so no reader sees part of
// a store and the compiler neither splits, repeats nor drops one. Nothing orders other
// memory around them: a reader that needs more than one word consistent takes a lock.
#pragma once

template <typename T>
inline T LoadWhole(const T& word) {
  return __atomic_load_n(&word, __ATOMIC_RELAXED);
}

template <typename T, typename V>
inline void StoreWhole(T& word, V value) {
  __atomic_store_n(&word, (T)value, __ATOMIC_RELAXED);
}

// Adds one and returns the new count.
template <typename T>
inline T CountWhole(T& word) {
  return __atomic_add_fetch(&word, (T)1, __ATOMIC_RELAXED);
}
