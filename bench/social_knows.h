#pragma once

// The KNOWS relationships of the shared social-graph benchmark, added to a
// store straight from knows.csv (src,dst,since), for the benchmarks that
// need the graph rather than its loading. Node ids must be the persons'
// ids: the persons created first, in file order.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/graph/store.h"

namespace bench_social {

// Returns false when the file cannot be read; aborts on a record the store
// refuses.
inline bool add_knows(core::graph::GraphStore& store, const std::string& path) {
  std::ifstream knows(path);
  if (!knows) return false;
  std::string line;
  std::getline(knows, line);
  while (std::getline(knows, line)) {
    std::istringstream fields(line);
    std::string src, dst, since;
    std::getline(fields, src, ',');
    std::getline(fields, dst, ',');
    std::getline(fields, since, ',');
    if (!store.create_edge(
            core::NodeId{std::stoull(src)}, core::NodeId{std::stoull(dst)}, "KNOWS",
            core::PropertyMap({{"since", core::PropertyValue(static_cast<int64_t>(std::stoll(since)))}})))
      std::abort();
  }
  return true;
}

}  // namespace bench_social
