/*
 * Learns by SQL statements, on one connection, the columns and the time unit that ViewRow reads a
 * topic's rows by. schemaOf hands the topic's definition to sourceOf, which finds the table or
 * database it reads; describeInto then fills a single TopicSchema, from that table or from the
 * tables that tablesOf lists. These statements run through textRows, where a failure is an empty
 * optional with its reason in the caller's string. tablesOf also changes the connection's current
 * database, so table names are passed on with their database in front where it is known.
 */
#include "ServerCatalog.h"

#include "ConnectionOptions.h"

#include <taos.h>

#include <QRegularExpression>

#include <cstdio>

namespace {

// A topic over a whole database has no one table; its rows come from every
// table of it. So many tables are described at most.
constexpr int kMostTablesDescribed = 64;

// What a topic's query reads: one table (a SELECT's first table after
// FROM, or a STABLE), a whole database, or nothing that could be read.
struct TopicSource {
  enum class Kind { Table, Database, Unknown } kind = Kind::Unknown;
  // Without backticks and empty for Unknown; a table's name has its database before a dot, unless
  // neither the query nor the listing gave one.
  QString name;
};

// The words and symbols of a query, with quoted texts left out.
QStringList tokensOf(const QString &sql) {
  // Quoted texts come first among the alternatives, so that each matches whole and a FROM inside
  // one never becomes a token. Dots and backticks count as word characters, which keeps a
  // qualified name together: SELECT a, 'x from y' FROM d.`t` gives SELECT, a, a comma, FROM and
  // d.`t`.
  static const QRegularExpression token(QStringLiteral(R"('(?:[^'\\]|\\.)*'|"(?:[^"\\]|\\.)*"|[\w.`]+|\S)"));
  QStringList tokens;
  for (auto match = token.globalMatch(sql); match.hasNext();) {
    const QString text = match.next().captured();
    if (!text.startsWith('\'') && !text.startsWith('"')) tokens << text;
  }
  return tokens;
}

// The source of a topic's query: as the server lists it, the query alone
// ("SELECT ... FROM t") or the whole statement ("CREATE TOPIC n AS ...").
TopicSource sourceOf(const TopicListing &listing) {
  const QString definition = QString::fromStdString(listing.definition);
  const QString database = QString::fromStdString(listing.database);
  const QStringList tokens = tokensOf(definition);
  auto is = [&](int i, const char *word) { return i < tokens.size() && tokens[i].compare(word, Qt::CaseInsensitive) == 0; };
  auto nameAt = [&](int i) {
    QString name = i < tokens.size() ? tokens[i] : QString();
    name.remove('`');
    return name;
  };
  for (int i = 0; i < tokens.size(); ++i) {
    // A query can start only at the first token or after an AS. In CREATE TOPIC n AS SELECT v FROM
    // t, tokens 0 to 3 give nothing, SELECT is token 4 and FROM token 6, so `at` becomes 7; with
    // database d the result is d.t.
    if (i > 0 && !is(i - 1, "AS")) continue;
    if (is(i, "DATABASE")) return {TopicSource::Kind::Database, nameAt(i + 1)};
    int at = -1;
    if (is(i, "STABLE")) at = i + 1;
    if (is(i, "SELECT")) {
      // The first FROM outside parentheses.
      int depth = 0;
      for (int j = i + 1; j < tokens.size() && at < 0; ++j) {
        // A FROM within a function call or a nested query sits at depth 1 or more and is passed
        // over; the loop ends once `at` is set.
        depth += tokens[j] == "(" ? 1 : tokens[j] == ")" ? -1 : 0;
        if (depth == 0 && is(j, "FROM")) at = j + 1;
      }
    }
    if (at < 0) continue;
    QString table = nameAt(at);
    // The query ended after the keyword, or it reads from a subquery, which has no table name to
    // describe.
    if (table.isEmpty() || table == "(") return {};
    if (!table.contains('.') && !database.isEmpty()) table = database + '.' + table;
    return {TopicSource::Kind::Table, table};
  }
  return {};
}

// A precision of "us" gives 1000, so a time of 1500 units is 1.5 ms. Any other text, an empty one
// included, counts as milliseconds.
qint64 unitsPerMsOf(const QString &precision) {
  if (precision == "us") return 1000;
  if (precision == "ns") return 1000000;
  return 1;
}

}  // namespace

ServerCatalog::ServerCatalog(const tagSetup &setup)
    : m_connection(quorvel::adoptConnection(taos_connect(setup.addr.c_str(), setup.user.c_str(),
                                                         setup.password.c_str(), setup.db.c_str(),
                                                         uint16_t(setup.port)))) {
  // There is no connection to ask, so the null argument makes the client library tell of its
  // latest failure.
  if (!m_connection)
    std::fprintf(stderr, "quorvel-view: cannot connect to %s: %s (code 0x%x)\n", connectionText(setup).c_str(),
                 taos_errstr(nullptr), unsigned(taos_errno(nullptr)));
}

std::optional<ServerCatalog::TextRows> ServerCatalog::textRows(const QString &sql, QString *reason) const {
  const quorvel::ResultHandle result(taos_query(m_connection.get(), sql.toUtf8().constData()));
  // Checked before any fetch. A statement that succeeds without rows, such as USE, still returns
  // an empty list, so callers test the optional and not the number of rows.
  if (taos_errno(result.get()) != 0) {
    *reason = QString::fromUtf8(taos_errstr(result.get()));
    return std::nullopt;
  }
  TextRows rows;
  while (TAOS_ROW row = taos_fetch_row(result.get())) {
    // The fields describe the block of the row just fetched.
    const TAOS_FIELD *fields = taos_fetch_fields(result.get());
    const int *lengths = taos_fetch_lengths(result.get());
    const int count = taos_field_count(result.get());
    QHash<QString, QString> cells;
    for (int i = 0; fields && lengths && i < count; ++i) {
      const bool text = fields[i].type == TSDB_DATA_TYPE_VARCHAR || fields[i].type == TSDB_DATA_TYPE_NCHAR;
      // A NULL cell is left out too, and a later value() for it reads as an empty string. The
      // length is passed along because the client library does not end these texts with a zero
      // byte; the text is copied, since the next fetch may reuse the row's memory.
      if (text && row[i])
        cells.insert(QString::fromUtf8(fields[i].name).toLower(),
                     QString::fromUtf8(static_cast<const char *>(row[i]), lengths[i]));
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

std::optional<std::vector<TopicListing>> ServerCatalog::topics() const {
  std::string reason;
  std::optional<std::vector<TopicListing>> topics = quorvel::listTopics(m_connection.get(), &reason);
  if (!topics) std::fprintf(stderr, "quorvel-view: the topics could not be listed: %s\n", reason.c_str());
  return topics;
}

bool ServerCatalog::describeInto(const QString &table, TopicSchema &schema, QString *reason) const {
  static const QSet<QString> integerTypes{"BOOL",
                                          "TINYINT",
                                          "SMALLINT",
                                          "INT",
                                          "BIGINT",
                                          "TINYINT UNSIGNED",
                                          "SMALLINT UNSIGNED",
                                          "INT UNSIGNED",
                                          "BIGINT UNSIGNED"};
  const std::optional<TextRows> rows = textRows(QStringLiteral("DESCRIBE %1").arg(table), reason);
  if (!rows) return false;
  for (const auto &row : *rows) {
    const QString column = row.value("field"), type = row.value("type").toUpper();
    // Over a whole database many tables share column names: a column keeps the place and the type
    // of the first table that has it, and later ones add only names not yet seen.
    if (column.isEmpty() || schema.columns.contains(column)) continue;
    schema.columns << column;
    if (type == "TIMESTAMP") schema.timeColumns << column;
    if (type == "FLOAT") schema.floatColumns.insert(column);
    if (integerTypes.contains(type)) schema.integerColumns.insert(column);
    if (row.value("note").toUpper() == "TAG") schema.tags << column;
  }
  return true;
}

std::optional<QStringList> ServerCatalog::tablesOf(const QString &database, QString *reason) const {
  // SHOW TABLES lists the tables of the connection's database.
  if (!textRows(QStringLiteral("USE %1").arg(database), reason)) return std::nullopt;
  QStringList tables;
  // Super tables come before the other tables, so the cut below drops names from the end of the
  // ordinary tables first.
  for (const auto &[statement, column] : {std::pair("SHOW STABLES", "stable_name"), std::pair("SHOW TABLES", "table_name")}) {
    const std::optional<TextRows> rows = textRows(QString::fromLatin1(statement), reason);
    if (!rows) return std::nullopt;
    for (const auto &row : *rows) tables << database + '.' + row.value(QString::fromLatin1(column));
  }
  if (tables.size() > kMostTablesDescribed) {
    std::fprintf(stderr, "quorvel-view: database %s has %d tables; the time columns are taken from the first %d\n",
                 qPrintable(database), int(tables.size()), kMostTablesDescribed);
    tables = tables.mid(0, kMostTablesDescribed);
  }
  return tables;
}

TopicSchema ServerCatalog::schemaOf(const TopicListing &topic) const {
  TopicSchema schema;
  QString reason;
  const TopicSource read = sourceOf(topic);
  bool described = false;
  if (read.kind == TopicSource::Kind::Table) {
    described = describeInto(read.name, schema, &reason);
  } else if (read.kind == TopicSource::Kind::Database) {
    const std::optional<QStringList> tables = tablesOf(read.name, &reason);
    // A database without tables counts as described: the schema stays empty and no message is
    // printed.
    described = bool(tables);
    // The first DESCRIBE that fails stops the rest, so `reason` still holds that failure when it
    // is printed below.
    for (const QString &table : tables.value_or(QStringList()))
      described = described && describeInto(table, schema, &reason);
  } else {
    reason = QStringLiteral("its query \"%1\" names no table to describe").arg(QString::fromStdString(topic.definition));
  }
  if (!described)
    std::fprintf(stderr, "quorvel-view: topic %s: its columns are not known (%s); its rows are placed at their arrival\n",
                 topic.name.c_str(), qPrintable(reason));

  // Asked even when the columns are unknown. `reason` may be overwritten here, as its earlier text
  // has been printed by now.
  const std::optional<TextRows> databases = textRows(QStringLiteral("SHOW DATABASES"), &reason);
  // When no listed database matches the topic's, unitsPerMs keeps its default of 1, which is
  // milliseconds.
  for (const auto &row : databases.value_or(TextRows()))
    if (row.value("name") == QString::fromStdString(topic.database))
      schema.unitsPerMs = unitsPerMsOf(row.value("precision"));
  if (!databases)
    std::fprintf(stderr, "quorvel-view: the databases could not be listed (%s); topic %s's times are taken as milliseconds\n",
                 qPrintable(reason), topic.name.c_str());
  return schema;
}
