// What the tools set up in their process before the module's first
// conversion, and the password of the demo's embedded server.
#pragma once

#include <optional>
#include <string>

// The variable by which the module chooses the column types it writes.
constexpr const char *kColumnTypesVariable = "QUORVEL_COLUMN_TYPES";

// The tools write every column type ("all") unless `sixTypes` (--six-types)
// keeps the module's default six; a value the user set in the environment
// is left as it is without --six-types. Before the first row is converted.
void chooseColumnTypes(bool sixTypes);

// The root password of the client library stand-in's embedded server, as
// scripts/demo gives it (QUORVEL_STANDIN_ROOT_PASSWORD, else "taosdata"),
// for --demo when the user gave no password. Only where the client library
// in the process is the stand-in, whose embedded server is the only server
// it reaches, so that the password is never sent to any other server;
// nothing otherwise.
std::optional<std::string> embeddedServerPassword();
