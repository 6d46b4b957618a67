// What the viewer asks the server on a connection of its own, through the
// client library (the module's objTD.exec returns no rows): the topics
// there are, and what each topic's columns are (TopicSchema).
#pragma once

#include "ClientHandles.h"
#include "TopicCatalog.h"
#include "TopicSchema.h"
#include "ZIdevInterface.h"

#include <QHash>
#include <QString>

#include <optional>
#include <vector>

using quorvel::TopicListing;

class ServerCatalog {
 public:
  // Connects with `setup`; connected() is false, with the client
  // library's reason on standard error, when it cannot.
  explicit ServerCatalog(const tagSetup &setup);

  bool connected() const { return bool(m_connection); }

  // The server's topics; nothing, with the server's reason on standard
  // error, when they cannot be listed.
  std::optional<std::vector<TopicListing>> topics() const;

  // The schema of `topic`: the columns, their kinds and the tags of the
  // table its query reads (DESCRIBE of the table after the query's first top-level
  // FROM, or of its STABLE; of the database's tables for a topic over a
  // whole database) and the database's precision (SHOW DATABASES). What
  // cannot be learnt is said on standard error; the rows are then placed
  // at their arrival, their numbers shown as the JSON text wrote them.
  TopicSchema schemaOf(const TopicListing &topic) const;

 private:
  // A statement's rows, each cell of a text column by its column's name in
  // lower case (other cells are left out); nothing, with the server's
  // reason in `reason`, when the statement fails.
  using TextRows = std::vector<QHash<QString, QString>>;
  std::optional<TextRows> textRows(const QString &sql, QString *reason) const;
  // The columns of `table` (DESCRIBE), added to `schema`.
  bool describeInto(const QString &table, TopicSchema &schema, QString *reason) const;
  // The tables of a topic over a whole database, at most a bounded number.
  std::optional<QStringList> tablesOf(const QString &database, QString *reason) const;

  quorvel::ConnectionHandle m_connection;
};
