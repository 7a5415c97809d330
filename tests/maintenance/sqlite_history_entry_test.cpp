// The entry points of history retention: the history file a configuration names, its scheduler
// key, and a pass over the history of an in-process client's engine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include <zelk/aio/event_loop.hpp>
#include <zelk/errors.hpp>
#include <zelk/mem0/memory/main.hpp>
#include <zelk_inference/message.hpp>
#include <zelk_memory/config.hpp>
#include "clients/mem0.hpp"
#include "memory_maintenance/runtime/registration.hpp"
#include "memory_maintenance/sqlite_history.hpp"
#include <zelk_testing/fake_memory_client.hpp>
#include <zelk_testing/fake_vector_store.hpp>
#include <zelk_testing/log_capture.hpp>
#include <zelk_testing/manual_env.hpp>
#include <zelk_testing/openai_model_server.hpp>
#include <zelk_testing/temp_dir.hpp>

namespace sqlite_history_entry_test {
namespace {

namespace fs = std::filesystem;
namespace mm = zelk_memory::memory_maintenance;
using zelk::Value;
using zelk::ValueList;
using zelk::ValueMap;
using zelk_memory::builder::memory_manager::MemoryManagerConfig;
using zelk_memory::clients::mem0::Mem0SDKClient;

// Each case is read three ways, and all three must agree: the path resolver on its own, a
// registration read from a plain mapping, and one read from a configuration object that carries
// the same mapping as its third constructor argument. Only text counts, and only text that is not
// empty, not all spaces and not exactly ":memory:"; " :memory: " with its padding is kept verbatim
// as a file path.
TEST(SQLiteHistoryPath, OnlyATextThatIsNeitherBlankNorInMemoryIsPersistent) {
  const std::pair<Value, std::optional<std::string>> cases[] = {
      {Value(":memory:"), std::nullopt},
      {Value(""), std::nullopt},
      {Value("   "), std::nullopt},
      {Value(), std::nullopt},
      {Value(7), std::nullopt},
      {Value("data/history.db"), "data/history.db"},
      {Value(" :memory: "), " :memory: "},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path.to_json().dump());
    const ValueMap engine_native{{"history_db_path", path}};
    EXPECT_EQ(mm::resolve_persistent_mem0_history_db_path(engine_native), expected);
    // A registration reads a mapping's root and a configuration object's backend options.
    const auto key = expected ? std::optional(mm::build_sqlite_history_scheduler_key(*expected)) : std::nullopt;
    const auto mapping = mm::runtime::read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(Value(engine_native)));
    // A missing registration and a registration without a persistent path both compare as
    // std::nullopt here, so either meets the non-persistent cases.
    EXPECT_EQ(mapping ? mapping->sqlite_history_scheduler_key : std::nullopt, key);
    const auto object = mm::runtime::read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(
        std::make_shared<const MemoryManagerConfig>(ValueMap{}, "mem0", engine_native)));
    EXPECT_EQ(object ? object->sqlite_history_scheduler_key : std::nullopt, key);
    // A configuration object's sections are not its options.
    EXPECT_FALSE(mm::runtime::read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(std::make_shared<const MemoryManagerConfig>(engine_native))));
  }
  // Configurations without the key, and values that are no configuration at all.
  EXPECT_EQ(mm::resolve_persistent_mem0_history_db_path(ValueMap{}), std::nullopt);
  // None of these is a mapping, so none yields a registration, not even the bare path string that
  // would be persistent under "history_db_path".
  for (const Value& other : {Value(), Value(3), Value(ValueList{Value("data/history.db")}), Value("data/history.db")})
    EXPECT_FALSE(mm::runtime::read_memory_maintenance_config(zelk_memory::config::resolve_memory_config(other)));
}

// The key is "sqlite-history:" followed by the file's resolved absolute path, so a real path, one
// through a folder symlink, one starting with "~" and one with ".." and "." segments all name the
// same scheduler entry.
TEST(SQLiteHistoryPath, OneSchedulerKeyPerFileWhateverTheSpelling) {
  zelk::testing::TempDir dir;
  // The temporary folder may itself lie behind a symlink; canonicalizing it first makes the
  // expected key match the resolved one.
  const fs::path real = fs::canonical(dir.path());
  fs::create_directory(real / "data");
  fs::create_directory_symlink(real / "data", real / "link");
  zelk::testing::ManualEnvGuard env;
  // With HOME at the data folder, "~/history.db" expands to the same file as the first spelling.
  env->set_var("HOME", (real / "data").string());
  const std::string expected = "sqlite-history:" + (real / "data" / "history.db").string();
  for (const std::string& spelling :
       {(real / "data" / "history.db").string(), (real / "link" / "history.db").string(), std::string("~/history.db"),
        (real / "data" / ".." / "link" / "." / "history.db").string()})
    EXPECT_EQ(mm::build_sqlite_history_scheduler_key(spelling), expected) << spelling;
  // A file that does not exist yet, below a folder that does not either, keeps its spelling.
  EXPECT_EQ(mm::build_sqlite_history_scheduler_key((real / "link" / "new" / ".." / "later" / "h.db").string()),
            "sqlite-history:" + (real / "data" / "later" / "h.db").string());
  // A relative path is taken from the current folder.
  const fs::path cwd = fs::current_path();
  // The working folder is process-wide, so it is restored right after the call and before the
  // comparison.
  fs::current_path(real);
  const std::string relative = mm::build_sqlite_history_scheduler_key("link/history.db");
  fs::current_path(cwd);
  EXPECT_EQ(relative, expected);
}

// An in-process client whose engine keeps its history in `history_db_path`.
std::shared_ptr<Mem0SDKClient> sdk_client(const zelk::testing::OpenAIModelServer& models, Value history_db_path,
                                          std::string vector_store = "fake") {
  // The configuration names the vector store provider "fake", which must be registered before the
  // client is built; an unknown name such as "no-such-store" below makes the build raise.
  zelk::testing::register_fake_vector_store();
  // Both the chat model and the embedder use the local model server's base URL.
  const ValueMap model{{"model", "gpt-4o-mini"}, {"api_key", "test-key"}, {"openai_base_url", models.base_url()}};
  return std::make_shared<Mem0SDKClient>(zelk_memory::clients::mem0::sdk::Mem0SDKClientOptions{
      .config = ValueMap{
          {"vector_store", ValueMap{{"provider", std::move(vector_store)}, {"config", ValueMap{}}}},
          {"llm", ValueMap{{"provider", "openai"}, {"config", model}}},
          {"embedder", ValueMap{{"provider", "openai"},
                                {"config", ValueMap{{"model", "text-embedding-3-small"},
                                                    {"api_key", "test-key"},
                                                    {"embedding_dims", 64},
                                                    {"openai_base_url", models.base_url()}}}}},
          {"history_db_path", std::move(history_db_path)},
      }});
}

class RetentionEntry : public ::testing::Test {
 protected:
  // Drives one retention coroutine to completion on the fixture's loop; the base client type lets
  // the tests pass an SDK client, a fake client or nullptr.
  mm::SQLiteHistoryRetentionRunResult run(std::shared_ptr<zelk_memory::clients::BaseMemoryClient> client, std::int64_t days) {
    return loop_.run_until_complete(mm::run_mem0_sqlite_history_retention(std::move(client), days));
  }

  zelk::testing::OpenAIModelServer models_;
  zelk::testing::TempDir dir_;
  zelk::aio::EventLoop loop_;
};

TEST_F(RetentionEntry, BuildsTheEngineAndRunsAPassOnItsOwnHistoryFile) {
  const std::string path = (dir_.path() / "history.db").string();
  auto client = sdk_client(models_, Value(path));
  // No engine exists before the pass, so the pass itself builds it from the client's configuration
  // and then works on its history file.
  ASSERT_FALSE(client->async_memory());
  const auto first = run(client, 30);
  ASSERT_TRUE(client->async_memory());
  EXPECT_EQ(client->async_memory()->db()->db_path(), path);
  EXPECT_TRUE(first.initialized_lifecycle);
  EXPECT_FALSE(first.skipped);
  // The page count comes from the real file, so it is above zero.
  EXPECT_GT(first.page_count, 0);

  // The engine writes on; its rows are stamped as they come and stay within the window.
  loop_.run_until_complete(client->add(
      "u1", "a1", {.messages = std::vector{zelk_inference::Message::user("Likes tea")}, .infer = false}));
  // With a one-day window the row just added is neither backfilled, since the insert trigger
  // stamped it on write, nor old enough to delete.
  const auto second = run(client, 1);
  EXPECT_EQ(second.backfilled_history_rows, 0);
  EXPECT_EQ(second.deleted_history_rows, 0);
  auto& history = *client->async_memory()->db();
  // Reads on the engine's connection take the engine's own lock, as its writes do.
  std::lock_guard guard(history._lock());
  // Exactly one lifecycle row: the stamp of the one history row the add wrote.
  EXPECT_EQ(history.connection().execute("SELECT count(*) FROM zelk_memory_history_lifecycle", {}).fetchone()->at(0), Value(1));
  EXPECT_FALSE(history.connection().in_transaction());
}

TEST_F(RetentionEntry, SkipsAnInMemoryHistoryAndClientsWithoutAnEngineHistory) {
  zelk::testing::LogCapture logs;
  // Skipped before the retention period is looked at.
  EXPECT_EQ(run(sdk_client(models_, Value(":memory:")), 0), mm::SQLiteHistoryRetentionRunResult{.skipped = true});
  // The in-memory skip logs at DEBUG; the two skips that follow log at WARNING with no database
  // path.
  EXPECT_EQ(logs.messages("DEBUG").back(), "mem0_sqlite_history_retention_skipped reason=in_memory_database");
  EXPECT_EQ(run(std::make_shared<zelk::testing::FakeMemoryClient>(), 30), mm::SQLiteHistoryRetentionRunResult{.skipped = true});
  EXPECT_EQ(run(nullptr, 30), mm::SQLiteHistoryRetentionRunResult{.skipped = true});
  EXPECT_EQ(logs.messages("WARNING"),
            std::vector<std::string>(2, "mem0_sqlite_history_retention_skipped reason=unsupported_database database_path=None"));
}

TEST_F(RetentionEntry, PassesOnTheErrorsOfTheBuildAndOfThePass) {
  // Errors are raised, not turned into skipped results. Unlike the in-memory case above, a real
  // file with zero days gets past the skip decision and fails the retention check.
  EXPECT_THROW(run(sdk_client(models_, Value((dir_.path() / "h.db").string()), "no-such-store"), 30), zelk::ValueError);
  try {
    run(sdk_client(models_, Value((dir_.path() / "h.db").string())), 0);
    ADD_FAILURE();
  } catch (const zelk::ValueError& e) {
    EXPECT_STREQ(e.what(), "retention_days must be at least 1");
  }
}

}  // namespace
}  // namespace sqlite_history_entry_test
