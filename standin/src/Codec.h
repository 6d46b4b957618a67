// The data file's binary forms: the catalog (databases, tables, topics)
// and a message (its blocks, fields and cells) as one text each, and back,
// and a list of topic names as one text. Numbers are in native byte order
// (the file is shared by programs on one machine), texts behind their
// length; a damaged record is an SqlError.
#pragma once

#include "Catalog.h"
#include "taos_standin.h"

#include <cstddef>
#include <string>
#include <vector>

namespace standin {

// The catalog's databases, tables and topics as one text, and back; the
// accounts and the connection stay as they are. False for a damaged text,
// and then the catalog is left as it was.
std::string encodeCatalog(const Catalog &catalog);
bool decodeCatalog(const std::string &text, Catalog &catalog);

std::string encodeMessage(const Message &message);
// Throws an SqlError for a damaged record.
Message decodeMessage(const char *data, size_t size);

// Names joined by commas, and split again (names hold no comma).
std::string joinedNames(const std::vector<std::string> &names);
std::vector<std::string> splitNames(const std::string &text);

}  // namespace standin
