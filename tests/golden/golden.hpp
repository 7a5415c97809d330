#pragma once
// Golden files: what the library sent to the test servers and what it logged during a scripted
// session, compared byte for byte with files checked in under tests/golden/data/. They pin the
// wire bytes, key orders and log texts, so that a change of form only (moved headers, another
// engine interface) shows the moment it changes behaviour too.
//
// ZELK_UPDATE_GOLDEN=1 writes the files instead of comparing them.
#include <string>
#include <vector>

#include <zelk_core/logger.hpp>
#include <zelk_testing/http_server.hpp>
#include <zelk_testing/neo4j_server.hpp>

namespace golden {

// The one normaliser of everything that differs from run to run, applied alike to requests and
// logs, and to nothing else:
//   - UUIDs (8-4-4-4-12 hexadecimal digits) become <uuid-N>, N counting distinct UUIDs in order
//     of first appearance in the text, so that the same memory keeps the same name throughout;
//   - SHA-256 digests (64 hexadecimal digits): the maintenance store's key, derived from the
//     server's address, becomes <sha256>;
//   - ISO 8601 date-times (with or without fraction and zone) become <time>, and times in epoch
//     milliseconds (13 digits standing alone: a scan's sort values) <epoch-ms>;
//   - the point-in-time ids of the Elasticsearch stand-in (random, in Base64) become <pit>;
//   - the maintenance lease's random owner token ("owner_token":"...") becomes <token>;
//   - the tests' temporary folders (<temp>/zelk-test-XXXXXX) become <tmp>;
//   - the port of a loopback address (127.0.0.1:N) becomes <port>.
std::string normalise(const std::string& text);

// One block per request: "<method> <target>" (path with query, as received), then the body's
// bytes as they are, then an empty line.
std::string render_requests(const std::vector<zelk::testing::HttpRequest>& requests);
// One block per statement run: "RUN" with the access mode and database when given, the query
// text, and the parameters as JSON, then an empty line.
std::string render_statements(const std::vector<zelk::testing::Neo4jStatement>& statements);
// One line per record: "<LEVEL> <logger>: <message>".
std::string render_logs(const std::vector<zelk_core::LogRecord>& records);

// Compares normalise(actual) with tests/golden/data/<name>; a mismatch fails the test with the
// first line that differs, from both sides. With ZELK_UPDATE_GOLDEN=1 writes the file instead.
void expect_golden(const std::string& name, const std::string& actual);

}  // namespace golden
