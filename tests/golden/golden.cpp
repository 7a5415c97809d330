/*
 * Replaces text that changes from run to run with fixed placeholders and compares the result with
 * a checked-in golden file. normalise scans the text once. At each position it tries a series of
 * recognisers in a fixed order, each returning the length it matched or 0, and copies a single
 * byte when none of them matches. The render functions flatten recorded requests, statements and
 * log records into plain text. expect_golden normalises that text, then either writes it as the
 * golden file or reports where it first differs from the file.
 */
#include "golden.hpp"

#include <cctype>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

#include <gtest/gtest.h>
#include <zelk/json.hpp>

#ifndef ZELK_GOLDEN_DIR
#error "ZELK_GOLDEN_DIR names the folder of the golden files (set by the build)"
#endif

namespace golden {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Whether a run of hexadecimal digits may start at `at`: no digit before it, unless that digit
// ends a percent escape ("%3A<digest>" in a path).
bool hex_starts_at(std::string_view text, std::size_t at) {
  // Example: in "%3A" followed by a digest, the character before the digest is 'A', which is
  // hexadecimal, but text[at - 3] is '%', so the digest may still start there.
  return at == 0 || !is_hex(text[at - 1]) || (at >= 3 && text[at - 3] == '%');
}

// Whether `count` digits stand at `at`.
bool digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return false;
  for (std::size_t i = at; i < at + count; ++i)
    if (!is_digit(text[i])) return false;
  return true;
}

// Length of the UUID at `at`, or 0.
std::size_t uuid_at(std::string_view text, std::size_t at) {
  static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  // A preceding '-' refuses the match, so a UUID is never cut from the tail of a longer
  // dash-separated hexadecimal run.
  if (!hex_starts_at(text, at) || (at > 0 && text[at - 1] == '-')) return 0;
  std::size_t i = at;
  for (std::size_t g = 0; g < 5; ++g) {
    if (g > 0) {
      if (i >= text.size() || text[i] != '-') return 0;
      ++i;
    }
    // The groups 8, 4, 4, 4 and 12 make 32 hexadecimal digits, which with the 4 dashes give a
    // length of 36.
    for (std::size_t n = 0; n < kGroups[g]; ++n, ++i)
      if (i >= text.size() || !is_hex(text[i])) return 0;
  }
  // A hexadecimal digit or a dash right after the last group means the UUID is part of a longer
  // token, so nothing is matched.
  if (i < text.size() && (is_hex(text[i]) || text[i] == '-')) return 0;
  return i - at;
}

// Length of the 64-hex-digit digest at `at` (a SHA-256), or 0.
std::size_t digest_at(std::string_view text, std::size_t at) {
  constexpr std::size_t kLength = 64;
  // The length is checked before the loop, so the loop never reads past the end of the text.
  if (!hex_starts_at(text, at) || at + kLength > text.size()) return 0;
  for (std::size_t i = at; i < at + kLength; ++i)
    if (!is_hex(text[i])) return 0;
  // A 65th hexadecimal digit refuses the match, so longer hexadecimal runs stay as they are.
  if (at + kLength < text.size() && is_hex(text[at + kLength])) return 0;
  return kLength;
}

// Length of the epoch-milliseconds number at `at` (13 digits standing alone), or 0.
std::size_t epoch_ms_at(std::string_view text, std::size_t at) {
  if (at > 0 && (is_digit(text[at - 1]) || text[at - 1] == '.')) return 0;
  // A digit or '.' on either side refuses the match, so 13 digits inside a decimal or a longer
  // number are left unchanged.
  if (!digits(text, at, 13) || (at + 13 < text.size() && (is_digit(text[at + 13]) || text[at + 13] == '.'))) return 0;
  return 13;
}

// Length of the ISO 8601 date-time at `at` ("2025-03-08T01:00:05.123+00:00", "... 01:00:05Z"), or 0.
std::size_t time_at(std::string_view text, std::size_t at) {
  if (at > 0 && is_digit(text[at - 1])) return 0;
  // The text must have room for the 19 characters of "YYYY-MM-DDTHH:MM:SS" before any of them are
  // indexed.
  if (!digits(text, at, 4) || at + 19 > text.size()) return 0;
  const std::size_t i = at;
  if (text[i + 4] != '-' || !digits(text, i + 5, 2) || text[i + 7] != '-' || !digits(text, i + 8, 2) ||
      (text[i + 10] != 'T' && text[i + 10] != ' ') || !digits(text, i + 11, 2) || text[i + 13] != ':' ||
      !digits(text, i + 14, 2) || text[i + 16] != ':' || !digits(text, i + 17, 2))
    return 0;
  std::size_t end = i + 19;
  // The fraction is taken only when a digit follows the '.', so a sentence-ending period stays
  // outside the match.
  if (end + 1 < text.size() && text[end] == '.' && is_digit(text[end + 1])) {
    ++end;
    while (end < text.size() && is_digit(text[end])) ++end;
  }
  if (end < text.size() && text[end] == 'Z') {
    ++end;
  } else if (end < text.size() && (text[end] == '+' || text[end] == '-') && digits(text, end + 1, 2)) {
    std::size_t zone = end + 3;
    if (zone < text.size() && text[zone] == ':') ++zone;
    if (digits(text, zone, 2)) end = zone + 2;
  }
  return end - at;
}

constexpr std::string_view kLoopback = "127.0.0.1:";
// The Elasticsearch stand-in's point-in-time ids: "zelk-test-pit\n" and a random part, in Base64.
constexpr std::string_view kPitId = "emVsay10ZXN0LXBpdA";
constexpr std::string_view kOwnerToken = "\"owner_token\":\"";

// Length of the path of a test's temporary folder (testing::TempDir: "<temp>/zelk-test-XXXXXX") at
// `at`, or 0.
std::size_t temp_dir_at(std::string_view text, std::size_t at) {
  // The prefix is computed once per process from the system temporary folder.
  static const std::string prefix = (std::filesystem::temp_directory_path() / "zelk-test-").string();
  constexpr std::size_t kRandom = 6;
  // Only the presence of six characters after the prefix is checked, not what those characters
  // are.
  if (text.substr(at, prefix.size()) != prefix || at + prefix.size() + kRandom > text.size()) return 0;
  return prefix.size() + kRandom;
}

std::string golden_path(const std::string& name) { return std::string(ZELK_GOLDEN_DIR) + "/" + name; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

std::string normalise(const std::string& text) {
  std::map<std::string, std::size_t, std::less<>> uuids;
  std::string out;
  out.reserve(text.size());
  const std::string_view view(text);
  // The order of the tries decides which placeholder wins when several could match at the same
  // position.
  for (std::size_t at = 0; at < view.size();) {
    if (std::size_t n = uuid_at(view, at)) {
      std::string uuid(view.substr(at, n));
      // Lowercasing lets the upper-case and lower-case spellings of one UUID share one number.
      for (char& c : uuid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // emplace leaves an existing entry untouched, so a repeated UUID keeps its first number. A
      // new UUID gets the count of distinct UUIDs seen so far plus one.
      auto [it, added] = uuids.emplace(uuid, uuids.size() + 1);
      out += "<uuid-" + std::to_string(it->second) + ">";
      at += n;
    } else if (std::size_t d = digest_at(view, at)) {
      out += "<sha256>";
      at += d;
    } else if (std::size_t p = temp_dir_at(view, at)) {
      out += "<tmp>";
      at += p;
    } else if (std::size_t t = time_at(view, at)) {
      out += "<time>";
      at += t;
    } else if (std::size_t e = epoch_ms_at(view, at)) {
      out += "<epoch-ms>";
      at += e;
    } else if (view.substr(at, kLoopback.size()) == kLoopback && at + kLoopback.size() < view.size() &&
               is_digit(view[at + kLoopback.size()])) {
      out += kLoopback;
      out += "<port>";
      at += kLoopback.size();
      while (at < view.size() && is_digit(view[at])) ++at;
    } else if (view.substr(at, kPitId.size()) == kPitId) {
      out += "<pit>";
      // The id runs up to the next quote, '&', '/' or newline. When none follows, find returns
      // npos, and min clamps it so the rest of the text is consumed.
      at = std::min(view.find_first_of("\"&/\n", at), view.size());
    } else if (view.substr(at, kOwnerToken.size()) == kOwnerToken) {
      out += kOwnerToken;
      out += "<token>";
      // at stops on the closing quote, which the next pass copies as an ordinary byte.
      at = std::min(view.find('"', at + kOwnerToken.size()), view.size());
    } else {
      // When nothing matches, exactly one byte is copied and the scan moves on by one.
      out += view[at++];
    }
  }
  return out;
}

std::string render_requests(const std::vector<zelk::testing::HttpRequest>& requests) {
  std::string out;
  for (const auto& request : requests) {
    out += request.method + " " + request.target + "\n";
    // An empty body adds no line, so a block is then just the request line followed by the blank
    // line.
    if (!request.body.empty()) out += request.body + "\n";
    out += "\n";
  }
  return out;
}

std::string render_statements(const std::vector<zelk::testing::Neo4jStatement>& statements) {
  std::string out;
  for (const auto& statement : statements) {
    out += "RUN";
    if (statement.mode) out += " mode=" + *statement.mode;
    if (statement.database) out += " db=" + *statement.database;
    // The parameters are written with the JSON library's dump on a single line.
    out += "\n" + statement.query + "\n" + statement.parameters.dump() + "\n\n";
  }
  return out;
}

std::string render_logs(const std::vector<zelk_core::LogRecord>& records) {
  std::string out;
  for (const auto& record : records) out += record.level + " " + record.logger + ": " + record.message + "\n";
  return out;
}

void expect_golden(const std::string& name, const std::string& actual) {
  const std::string text = normalise(actual);
  const std::string path = golden_path(name);
  // Only the exact value "1" switches to writing. Any other value, or an unset variable, compares
  // instead.
  if (const char* update = std::getenv("ZELK_UPDATE_GOLDEN"); update && std::string_view(update) == "1") {
    // The normalised text is written, not the raw text, so the file holds placeholders.
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "no golden file " << path << " (ZELK_UPDATE_GOLDEN=1 writes it)";
    return;
  }
  const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (expected == text) return;
  const auto want = lines_of(expected), got = lines_of(text);
  std::size_t line = 0;
  while (line < want.size() && line < got.size() && want[line] == got[line]) ++line;
  const std::string none = "<end of file>";
  const std::string& a = line < want.size() ? want[line] : none;
  const std::string& b = line < got.size() ? got[line] : none;
  std::size_t column = 0;
  while (column < a.size() && column < b.size() && a[column] == b[column]) ++column;
  // Request bodies can be long lines (vectors): show the neighbourhood of the first difference.
  const std::size_t from = column > 60 ? column - 60 : 0;
  auto excerpt = [from](const std::string& s) {
    std::string shown = (from > 0 ? "..." : "") + s.substr(std::min(from, s.size()), 200);
    return from + 200 < s.size() ? shown + "..." : shown;
  };
  // The line and column are reported 1-based.
  ADD_FAILURE() << name << " differs from its golden file at line " << line + 1 << ", column " << column + 1
                << ":\n  expected: " << excerpt(a) << "\n  actual:   " << excerpt(b)
                << "\n(ZELK_UPDATE_GOLDEN=1 rewrites the golden files after an intended change)";
}

}  // namespace golden
