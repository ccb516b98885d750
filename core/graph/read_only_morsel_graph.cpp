/*
 * Instantiates the forwarding template here once, matching the header's extern template
 * declaration.
 */
#include "core/graph/read_only_morsel_graph.h"

#include "core/graph/forwarding_graph_access_impl.h"

template class core::graph::ForwardingGraphAccess<core::graph::ReadOnlyMorselGraph,
                                                  core::graph::ReadOnlyGraphAccess>;
