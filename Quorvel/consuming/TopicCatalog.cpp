#include "TopicCatalog.h"

#include "ClientHandles.h"

#include <cctype>
#include <cstring>

namespace quorvel {

namespace {

bool isText(int8_t type) {
  return type == TSDB_DATA_TYPE_VARCHAR || type == TSDB_DATA_TYPE_NCHAR || type == TSDB_DATA_TYPE_VARBINARY;
}

bool namedAs(const TAOS_FIELD &field, const char *name) {
  const size_t length = std::strlen(name);
  for (size_t i = 0; i < length; ++i)
    if (std::tolower(static_cast<unsigned char>(field.name[i])) != name[i]) return false;
  return field.name[length] == '\0';
}

// The cell of column `column` of the row just fetched, as text; empty for a
// NULL cell, a column that is not text, or one the block lacks.
std::string cellText(TAOS_ROW row, const TAOS_FIELD *fields, const int *lengths, int count, int column) {
  if (column < 0 || column >= count || !row[column] || !lengths || !isText(fields[column].type)) return {};
  return std::string(static_cast<const char *>(row[column]), size_t(lengths[column]));
}

}  // namespace

std::optional<std::vector<TopicListing>> listTopics(TAOS *connection, std::string *reason) {
  if (!connection) {
    if (reason) *reason = "no connection";
    return std::nullopt;
  }
  const ResultHandle result(taos_query(connection, "SHOW TOPICS"));
  if (!result || taos_errno(result.get()) != 0) {
    if (reason) *reason = taos_errstr(result.get()) ? taos_errstr(result.get()) : "the server gave no reason";
    return std::nullopt;
  }
  std::vector<TopicListing> topics;
  while (TAOS_ROW row = taos_fetch_row(result.get())) {
    // The fields describe the block of the row just fetched: they are read
    // again for every row, and kept for none.
    const TAOS_FIELD *fields = taos_fetch_fields(result.get());
    const int count = taos_field_count(result.get());
    const int *lengths = taos_fetch_lengths(result.get());
    if (!fields || count <= 0) continue;
    int name = -1, database = -1, definition = -1;
    for (int i = 0; i < count; ++i) {
      if (namedAs(fields[i], "topic_name")) name = i;
      if (namedAs(fields[i], "db_name")) database = i;
      if (namedAs(fields[i], "sql")) definition = i;
    }
    if (name < 0) {
      name = 0;
      database = count > 1 ? 1 : -1;
      definition = count > 2 ? 2 : -1;
    }
    TopicListing topic{cellText(row, fields, lengths, count, name), cellText(row, fields, lengths, count, database),
                       cellText(row, fields, lengths, count, definition)};
    if (!topic.name.empty()) topics.push_back(std::move(topic));
  }
  return topics;
}

std::optional<std::set<std::string>> topicNames(TAOS *connection, std::string *reason) {
  const std::optional<std::vector<TopicListing>> topics = listTopics(connection, reason);
  if (!topics) return std::nullopt;
  std::set<std::string> names;
  for (const TopicListing &topic : *topics) names.insert(topic.name);
  return names;
}

}  // namespace quorvel
