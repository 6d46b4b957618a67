// The server's topics as SHOW TOPICS lists them: the one reader of that
// statement, for the module's missing-topic check and for the tools.
#pragma once

#include <taos.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel {

// A topic as SHOW TOPICS lists it.
struct TopicListing {
  std::string name;
  std::string database;    // empty when the server gives none
  std::string definition;  // the query (or statement) the topic was made with
};

// The topics on the server that `connection` reaches; nothing, with the
// server's reason in `reason` (when given), when they cannot be listed.
// The columns are found by their names (topic_name, db_name, sql); a
// listing without those names is read by position, the name first.
std::optional<std::vector<TopicListing>> listTopics(TAOS *connection, std::string *reason = nullptr);

// The names alone.
std::optional<std::set<std::string>> topicNames(TAOS *connection, std::string *reason = nullptr);

}  // namespace quorvel
