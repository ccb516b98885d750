#pragma once

// The server's built-in procedures, called through CALL like any other
// procedure of the engine: db.ping (no outputs, no rows), dbms.components
// (the server's name, version and edition), and db.labels,
// db.propertyKeys and db.relationshipTypes (the names in use in the graph
// the query runs on, in ascending byte order, each once). Their names are
// matched without regard to ASCII case.

namespace server::statement {

// Installs the built-in procedures for every thread of the process; later
// calls do nothing. The statement road calls it before it plans.
void install_builtin_procedures();

}  // namespace server::statement
