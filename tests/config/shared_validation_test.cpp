/*
 * Tests the shared validation helpers and config resolution. It covers provider-name and
 * guardrail-phrase normalisation, and resolve_memory_config on each input form: nothing, a Value,
 * or a MemoryManagerConfig pointer, from which it reads options and the backend payload. It also
 * covers conversation-store path validation inside a scratch directory made with mkdtemp. Path
 * checks run in the test process, except the read-only case: there a forked child makes its
 * current directory read-only and sends one result line per path back through a pipe. Failures are
 * compared as outcome's "Type: message" text.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config_test_support.hpp"
#include <zelk/errors.hpp>
#include <zelk_memory/config.hpp>
#include "builder/memory_manager/shared.hpp"
#include "config/resolved.hpp"

namespace {

namespace fs = std::filesystem;
namespace mm = zelk_memory::builder::memory_manager;
using config_test::outcome;
using zelk::Value;
using zelk::ValueList;
using zelk::ValueMap;


TEST(NormalizeProviderNameTest, TrimsAndKeepsCase) {
  // Any surrounding whitespace, including tabs and newlines, is trimmed and case is kept. Blank
  // text, non-strings and null all fail with the given label in the message.
  EXPECT_EQ(mm::normalize_provider_name(" \tElasticSearch\n ", "memory store"), "ElasticSearch");
  for (const Value& bad : {Value(""), Value("   "), Value(5), Value()})
    EXPECT_EQ(outcome([&] { mm::normalize_provider_name(bad, "reranker LLM"); }),
              "ValueError: reranker LLM provider must be provided");
}

TEST(GuardrailPhraseTest, NormalisesCaseAndWhitespace) {
  // Lower-casing is full Unicode, so "İ" becomes "i" plus a combining dot. Non-breaking and em
  // spaces count as whitespace and collapse to one space.
  const std::pair<std::string, std::string> cases[] = {
      {"  Say\tThe   OPPOSITE \n", "say the opposite"},
      {"İstanbul\u00a0ÀB\u2003c", "i\u0307stanbul àb c"},  // full lower-casing, Unicode blanks
      {"x", "x"},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(mm::normalize_guardrail_phrase_text(raw), expected);
  // The ideographic space also counts as blank, so that value is rejected.
  for (const Value& bad : {Value(""), Value(" \t\u3000"), Value(3), Value()})
    EXPECT_EQ(outcome([&] { mm::normalize_guardrail_phrase_text(bad); }),
              "ValueError: guardrail phrase must be a non-empty string");
}

TEST(GuardrailPhraseTest, ListKeepsFirstOccurrenceOfEachNormalisedPhrase) {
  // Duplicates are found after normalisation and the first occurrence keeps its place: "B" then
  // "b" gives one "b".
  EXPECT_TRUE(mm::normalize_guardrail_phrase_list(std::nullopt).empty());
  EXPECT_TRUE(mm::normalize_guardrail_phrase_list(std::vector<std::string>{}).empty());
  EXPECT_EQ(mm::normalize_guardrail_phrase_list(std::vector<std::string>{"B", " a ", "b", "A"}),
            (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(outcome([] { mm::normalize_guardrail_phrase_list(std::vector<std::string>{"ok", "  "}); }),
            "ValueError: guardrail phrase must be a non-empty string");

  // The form read from configuration values.
  EXPECT_TRUE(mm::normalize_guardrail_phrase_list(Value()).empty());
  // The Value form is normalised the same way. Null gives an empty list, while a non-list, or a
  // list holding a non-string, fails with the phrase error.
  EXPECT_EQ(mm::normalize_guardrail_phrase_list(Value(ValueList{"Keep  This", "keep this"})),
            (std::vector<std::string>{"keep this"}));
  for (const Value& bad : {Value(ValueList{"ok", 1}), Value("abc"), Value(ValueMap{{"a", "b"}})})
    EXPECT_EQ(outcome([&] { mm::normalize_guardrail_phrase_list(bad); }),
              "ValueError: guardrail phrase must be a non-empty string");
}

// The caller's two shapes, read once into the slices the components take.
TEST(ResolvedConfigTest, ReadsOnlyMappingOptionsOfEachForm) {
  using Option = ValueMap zelk_memory::config::ResolvedMemoryConfig::*;
  // Member pointers let one loop body check both option slices.
  const std::pair<std::string, Option> options[] = {
      {"knowledge_graph", &zelk_memory::config::ResolvedMemoryConfig::knowledge_graph},
      {"memory_input_guardrail", &zelk_memory::config::ResolvedMemoryConfig::memory_input_guardrail},
  };
  const auto resolve = [](zelk_memory::backends::MemoryConfigInput config) {
    return zelk_memory::config::resolve_memory_config(config);
  };
  for (const auto& [key, option] : options) {
    SCOPED_TRACE(key);
    // Only a non-empty mapping stored directly under the key is read. Non-mappings, empty mappings
    // and mappings nested under "options" all give an empty slice.
    for (const Value& empty : {Value(), Value(3), Value(ValueList{1}), Value(ValueMap{}),
                               Value(ValueMap{{key, "text"}}), Value(ValueMap{{key, ValueList{}}}),
                               Value(ValueMap{{"options", ValueMap{{key, ValueMap{{"a", 1}}}}}})})
      EXPECT_TRUE((resolve(empty).*option).empty());
    EXPECT_EQ(resolve(Value(ValueMap{{key, ValueMap{{"a", 1}}}})).*option, (ValueMap{{"a", 1}}));

    // A configuration object is read through its backend options, not its sections.
    auto config = std::make_shared<const mm::MemoryManagerConfig>(
        ValueMap{{key, ValueMap{{"section", 1}}}}, "mem0", ValueMap{{key, ValueMap{{"option", 2}}}});
    EXPECT_EQ(resolve(config).*option, (ValueMap{{"option", 2}}));
  }
  // A null configuration pointer resolves to empty slices.
  EXPECT_TRUE(resolve(std::shared_ptr<const mm::MemoryManagerConfig>()).knowledge_graph.empty());
}

TEST(ResolvedConfigTest, ConfigurationObjectSharesOnlyTheTextToGraphInvoker) {
  auto invoker = std::make_shared<config_test::FakeLMInvoker>();
  auto config = std::make_shared<const mm::MemoryManagerConfig>(
      ValueMap{}, "mem0",
      ValueMap{{"knowledge_graph", ValueMap{{"text_to_graph", ValueMap{{"lm_invoker", invoker}}}}}});
  ValueMap kg = zelk_memory::config::resolve_memory_config(config).knowledge_graph;
  // The resolved slice holds the same invoker object as the configuration's options.
  EXPECT_EQ(config_test::object_at(kg.at("text_to_graph").as_map().at("lm_invoker")), invoker.get());
}

// What the backend adapters see: the form, and for a configuration object its key, sections and
// options; none, a null object and an empty mapping leave the client to the environment.
TEST(ResolvedConfigTest, BackendFormAndPayload) {
  using zelk_memory::config::BackendConfig;
  using zelk_memory::config::resolve_memory_config;
  // All three inputs give no backend and a null payload.
  for (const zelk_memory::backends::MemoryConfigInput& none :
       {zelk_memory::backends::MemoryConfigInput(), zelk_memory::backends::MemoryConfigInput(Value(ValueMap{})),
        zelk_memory::backends::MemoryConfigInput(std::shared_ptr<const mm::MemoryManagerConfig>())}) {
    EXPECT_FALSE(resolve_memory_config(none).backend);
    EXPECT_EQ(resolve_memory_config(none).payload(), nullptr);
  }

  // A non-mapping Value still yields a backend, of form other, but it has no payload.
  const auto other = resolve_memory_config(Value("llm"));
  ASSERT_TRUE(other.backend);
  EXPECT_EQ(other.backend->form, BackendConfig::Form::other);
  EXPECT_EQ(other.payload(), nullptr);

  const ValueMap mapping{{"llm", 1}, {"memory_input_guardrail", ValueMap{{"a", 1}}}};
  // The mapping form uses the whole mapping as payload, with its key order and option keys
  // included.
  const auto plain = resolve_memory_config(Value(mapping));
  ASSERT_TRUE(plain.backend);
  EXPECT_EQ(plain.backend->form, BackendConfig::Form::mapping);
  ASSERT_NE(plain.payload(), nullptr);
  EXPECT_EQ(*plain.payload(), mapping);
  EXPECT_EQ(plain.backend->payload.keys(), mapping.keys());

  const ValueMap sections{{"memory_store", 1}, {"embedding", 2}, {"llm", 3}};
  // The object form carries the backend key and options separately, and its payload is the
  // sections map.
  const auto object = resolve_memory_config(
      std::make_shared<const mm::MemoryManagerConfig>(sections, "other", ValueMap{{"version", "v2"}}));
  ASSERT_TRUE(object.backend);
  EXPECT_EQ(object.backend->form, BackendConfig::Form::object);
  EXPECT_EQ(object.backend->backend_key, "other");
  EXPECT_EQ(object.backend->payload, sections);
  EXPECT_EQ(object.backend->backend_options, (ValueMap{{"version", "v2"}}));
  ASSERT_NE(object.payload(), nullptr);
  EXPECT_EQ(*object.payload(), sections);
}

class ConversationStorePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place. The file and subdirectory give the cases a non-directory
    // parent and an existing one.
    char pattern[] = "/tmp/zelk-config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ / "file.txt") << "x";
    fs::create_directory(dir_ / "existing");
  }
  void TearDown() override {
    std::error_code ignored;
    // Makes "ro" writable again, in case a child left it at 0555, so remove_all can delete it.
    // Errors are ignored because "ro" may not exist.
    fs::permissions(dir_ / "ro", fs::perms::owner_all, ignored);
    fs::remove_all(dir_, ignored);
  }

  // A sorted recursive listing, compared before and after to prove validation created nothing.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) names.push_back(entry.path());
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string validate(const Value& path) {
    return outcome([&] { mm::validate_conversation_store_path(path); });
  }

  // Runs the check for each path in a child process whose current directory is read-only: as
  // root, a read-only mount in a private mount namespace (permission bits do not stop root).
  // Nothing when such a directory cannot be made here.
  std::optional<std::vector<std::string>> outcomes_in_read_only_cwd(
      const std::vector<std::string>& names) {
    const fs::path ro = dir_ / "ro";
    // Created before the fork so that parent and child see the same directory.
    fs::create_directory(ro);
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      // Permission bits do not stop root, so as root the child makes mounts private in its own
      // namespace and mounts a read-only tmpfs over "ro". Otherwise it drops write permission with
      // chmod.
      const bool ready =
          ::geteuid() == 0
              ? ::unshare(CLONE_NEWNS) == 0 &&
                    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    ::mount("tmpfs", ro.c_str(), "tmpfs", MS_RDONLY, nullptr) == 0
              : ::chmod(ro.c_str(), 0555) == 0;
      // Exit codes 2 and 3 mark setup failure and a short write. The parent turns any non-zero
      // status into nullopt.
      if (!ready || ::chdir(ro.c_str()) != 0) ::_exit(2);
      std::string out;
      for (const auto& name : names) out += validate(name) + "\n";
      if (::write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) ::_exit(3);
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[512];
    // Reads until end of file, which comes only once the child exits. The parent must already have
    // closed its own write end for that to happen.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that exited with an error or did not exit normally means no read-only directory, so
    // the caller skips the test.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
  }

  fs::path dir_;
};

TEST_F(ConversationStorePathTest, ValidatesTheDirectoryThatWouldHoldTheDatabase) {
  const std::string d = dir_.string();
  const std::vector<std::string> before = listing();
  // Whitespace is trimmed, and missing nested parents are allowed when the nearest existing
  // ancestor is a directory. A ".." inside a name is allowed; only a whole ".." segment is
  // rejected, in absolute and relative paths alike. A file as parent is rejected even several
  // levels up, and blank or non-string paths are rejected.
  const std::pair<Value, std::string> cases[] = {
      {"  " + d + "/db.sqlite \t", "ok"},
      {d + "/missing/deeper/db.sqlite", "ok"},
      {d + "/a..b/db.sqlite", "ok"},
      {d + "/existing", "ok"},
      {d + "//existing/./db.sqlite", "ok"},
      {"  :memory: ", "ok"},
      {d + "/existing/../db.sqlite",
       "ValueError: conversation_store_path must not contain path traversal segments"},
      {"relative/../db.sqlite",
       "ValueError: conversation_store_path must not contain path traversal segments"},
      {d + "/file.txt/db.sqlite", "ValueError: conversation_store_path parent must be a directory"},
      {d + "/file.txt/sub/db.sqlite",
       "ValueError: conversation_store_path parent must be a directory"},
      {"", "ValueError: conversation_store_path must be a non-empty string"},
      {" \n ", "ValueError: conversation_store_path must be a non-empty string"},
      {Value(1), "ValueError: conversation_store_path must be a non-empty string"},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(zelk::Value(path).is_string() ? path.as_string() : "non-text");
    EXPECT_EQ(validate(path), expected);
  }
  // The returned path is the trimmed input.
  EXPECT_EQ(mm::validate_conversation_store_path("  " + d + "/db.sqlite \t"), d + "/db.sqlite");
  EXPECT_EQ(mm::validate_conversation_store_path("  :memory: "), ":memory:");
  EXPECT_EQ(listing(), before);  // nothing was created
}

TEST_F(ConversationStorePathTest, TildeIsCheckedExpandedButReturnedAsGiven) {
  zelk::testing::EnvGuard env;
  // HOME ends with a slash, yet "~" expands to the directory without it. "~" is expanded only at
  // the start, "~user" is looked up by user name, and an unknown user raises RuntimeError.
  env.set("HOME", dir_.string() + "/");
  EXPECT_EQ(mm::expand_conversation_store_path("~"), dir_.string());
  EXPECT_EQ(mm::expand_conversation_store_path("~/sub/db.sqlite"), dir_.string() + "/sub/db.sqlite");
  EXPECT_EQ(mm::expand_conversation_store_path("/abs/~/db"), "/abs/~/db");
  EXPECT_EQ(mm::expand_conversation_store_path("~root/db"), "/root/db");
  EXPECT_EQ(outcome([] { mm::expand_conversation_store_path("~no-such-user-zelk/db"); }),
            "RuntimeError: Could not determine home directory.");

  // The tilde is expanded for the check but the path is returned as given. Pointing HOME at a file
  // then makes the parent check fail.
  EXPECT_EQ(mm::validate_conversation_store_path(" ~/db.sqlite "), "~/db.sqlite");
  env.set("HOME", (dir_ / "file.txt").string());
  EXPECT_EQ(validate("~/db.sqlite"), "ValueError: conversation_store_path parent must be a directory");
}

TEST_F(ConversationStorePathTest, ReadOnlyParentIsNotWritableAndMissingOneNotCreatable) {
  // Bare names are checked in the current directory; only the exact marker skips the check.
  auto outcomes =
      outcomes_in_read_only_cwd({"db.sqlite", "missing/db.sqlite", ":MEMORY:", " :memory: "});
  if (!outcomes) GTEST_SKIP() << "no read-only directory can be made here (needs a mount namespace as root)";
  EXPECT_EQ(*outcomes,
            (std::vector<std::string>{
                "ValueError: conversation_store_path parent directory is not writable",
                "ValueError: conversation_store_path parent directory is not creatable",
                "ValueError: conversation_store_path parent directory is not writable", "ok"}));
}

TEST_F(ConversationStorePathTest, FindExistingParentDirectoryWalksUpLexically) {
  // The walk goes up from a path that does not exist to dir_, and returns an existing directory
  // unchanged. A file met on the way fails with the parent error.
  EXPECT_EQ(mm::find_existing_parent_directory(dir_ / "a" / "b" / "c"), dir_);
  EXPECT_EQ(mm::find_existing_parent_directory(dir_ / "existing"), dir_ / "existing");
  EXPECT_EQ(outcome([&] { mm::find_existing_parent_directory(dir_ / "file.txt" / "x"); }),
            "ValueError: conversation_store_path parent must be a directory");
}

}  // namespace
