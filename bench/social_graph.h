#pragma once

// The 100k-person social graph of the shared benchmark, loaded once per
// benchmark program: gen_social.py --scale 100k --out DIR, DIR from the
// environment variable SKELVORN_SOCIAL_DIR (default /tmp/social100k).
// persons.csv (id,name,email,age,city,score,joined) gives one node per
// line, with the labels and properties the program picks; knows.csv
// (src,dst,since) one KNOWS relationship per line with its since
// (social_knows.h). The
// adjacency is then packed, as a load leaves it. A missing file stops the
// program with a message. The pool's thread count comes from
// SKELVORN_THREADS (0 or unset: one per hardware thread).

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/social_knows.h"
#include "core/graph/store.h"
#include "core/parallel/parallel.h"

namespace bench {

inline void configure_pool_from_environment() {
  const char* threads = std::getenv("SKELVORN_THREADS");
  core::parallel::configure_global_pool(threads ? static_cast<unsigned>(std::atoi(threads)) : 0);
}

struct SocialGraph {
  core::graph::GraphStore store;
  core::NodeId hub;  // the node with the most outgoing KNOWS
  uint64_t hub_degree = 0;
};

// A person's labels and properties from its line number and CSV fields.
using PersonNode = std::function<void(uint64_t line, const std::vector<std::string>& fields,
                                      std::vector<std::string_view>& labels, core::PropertyMap& props)>;

inline std::vector<std::string> csv_fields(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  std::string field;
  while (std::getline(in, field, ',')) fields.push_back(field);
  return fields;
}

inline std::unique_ptr<SocialGraph> load_social_graph(const PersonNode& person_node) {
  auto out = std::make_unique<SocialGraph>();
  const char* dir = std::getenv("SKELVORN_SOCIAL_DIR");
  const std::string base = dir ? dir : "/tmp/social100k";
  auto missing = [&] {
    fmt::print(stderr, "no social graph in {} (run gen_social.py --scale 100k --out {})\n", base, base);
    std::abort();
  };
  std::ifstream persons(base + "/persons.csv");
  if (!persons) missing();
  std::string line;
  std::getline(persons, line);
  uint64_t n = 0;
  while (std::getline(persons, line)) {
    std::vector<std::string_view> labels;
    core::PropertyMap props;
    person_node(n, csv_fields(line), labels, props);
    if (!out->store.create_node(labels, std::move(props))) std::abort();
    ++n;
  }
  if (!bench_social::add_knows(out->store, base + "/knows.csv")) missing();
  out->store.compact_adjacency();
  for (core::NodeId id : out->store.all_node_ids()) {
    const uint64_t d = out->store.degree(id, core::graph::Direction::Outgoing).value();
    if (d > out->hub_degree) {
      out->hub_degree = d;
      out->hub = id;
    }
  }
  fmt::print(stderr, "social graph: {} nodes, {} relationships, hub out-degree {}, {} hardware threads\n", n,
             out->store.edge_count(), out->hub_degree, std::thread::hardware_concurrency());
  return out;
}

}  // namespace bench
