// The values of shared words in a row (a channel family, a record), each read whole, for
// a test to compare at once.
#pragma once

#include <cstddef>
#include <vector>

#include "driver/core/whole_word.h"

namespace test_support {

template <typename T>
std::vector<T> LoadAll(const Shared<T>* words, size_t count) {
  std::vector<T> values;
  for (size_t i = 0; i < count; i++) values.push_back(words[i].Load());
  return values;
}

}  // namespace test_support
