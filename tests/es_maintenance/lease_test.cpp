// The maintenance lease: what acquire, renew and release do for each state of the lock document,
// the error rules it reads, and two contenders in two threads and in two processes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <zelk/elasticsearch/errors.hpp>
#include <zelk_testing/manual_env.hpp>

#include "es_maintenance_support.hpp"

namespace {

using zelk::Json;
using zelk::py::DateTime;
using zelk::testing::es_maintenance::Child;
using zelk::testing::es_maintenance::EsStore;
using zelk::testing::es_maintenance::run;
namespace store = zelk_memory::memory_maintenance::store;
namespace es = zelk::elasticsearch;

constexpr std::int64_t kStart = 1767225600;  // 2026-01-01T00:00:00Z
const std::string kLockIndex = "memories-zelk-memory-maintenance-lock";
const std::string kKey = "vector:memories";

std::string at(std::int64_t offset_seconds) {
  return store::_format_elasticsearch_utc_timestamp(DateTime::from_timestamp_us((kStart + offset_seconds) * 1'000'000,
                                                                                zelk::py::UTC));
}

class LeaseFixture : public ::testing::Test {
 protected:
  zelk::testing::ManualEnvGuard env_{zelk::testing::wall_us(kStart * 1'000'000)};
  EsStore es_;
  std::shared_ptr<store::ElasticsearchMemoryMaintenanceScanner> scanner_ = es_.scanner();

  std::shared_ptr<store::ElasticsearchMaintenanceLease> lease() {
    return std::static_pointer_cast<store::ElasticsearchMaintenanceLease>(scanner_->create_maintenance_lease(kKey));
  }
  void lock(Json source) {
    run(lease()->acquire());  // creates the lock index
    es_.server.write_document(kLockIndex, kKey, std::move(source));
  }
  std::optional<Json> stored() const { return es_.server.document(kLockIndex, kKey); }
};

TEST_F(LeaseFixture, AcquireOnEmptyClusterThenOthersAreRefused) {
  auto first = lease();
  EXPECT_EQ(first->owner_token().size(), 32u);
  EXPECT_EQ(first->owner_token().find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_TRUE(run(first->acquire()));
  EXPECT_EQ(stored(), Json({{"owner_token", first->owner_token()}, {"expires_at", at(300)}}));
  EXPECT_EQ(es_.server.mapping(kLockIndex),
            Json::parse(R"({"properties": {"owner_token": {"type": "keyword"}, "expires_at": {"type": "date"}}})"));
  auto second = lease();
  EXPECT_NE(second->owner_token(), first->owner_token());
  EXPECT_FALSE(run(second->acquire()));
  EXPECT_FALSE(run(second->renew()));
  EXPECT_FALSE(run(second->release()));
  EXPECT_TRUE(stored());
  EXPECT_TRUE(run(first->release()));
  EXPECT_FALSE(stored());
  EXPECT_FALSE(run(first->release()));
  EXPECT_TRUE(run(second->acquire()));
}

TEST_F(LeaseFixture, ExpiredOrMalformedLocksAreTakenOver) {
  const std::vector<Json> expiries = {at(0), at(-1), Json(), Json(12345), Json("2026-01-01"), Json("2026-01-01T00:10:00")};
  for (const Json& expires_at : expiries) {
    Json source = {{"owner_token", "someone-else"}};
    if (!expires_at.is_null()) source["expires_at"] = expires_at;
    lock(source);
    auto contender = lease();
    EXPECT_TRUE(run(contender->acquire())) << expires_at;
    EXPECT_EQ((*stored())["owner_token"], contender->owner_token());
  }
  lock({{"owner_token", "someone-else"}, {"expires_at", at(1)}});
  EXPECT_FALSE(run(lease()->acquire()));
}

TEST_F(LeaseFixture, RenewWritesOnlyInTheLastMinute) {
  auto held = lease();
  ASSERT_TRUE(run(held->acquire()));
  env_->advance(std::chrono::seconds(239));  // 61 s left
  es_.server.clear_requests();
  EXPECT_TRUE(run(held->renew()));
  EXPECT_TRUE(es_.sent("PUT", kLockIndex).empty());
  EXPECT_EQ((*stored())["expires_at"], at(300));

  env_->advance(std::chrono::seconds(1));  // 60 s left
  EXPECT_TRUE(run(held->renew()));
  EXPECT_EQ((*stored())["expires_at"], at(540));
  const auto writes = es_.sent("PUT", kLockIndex);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_TRUE(writes[0].query_value("if_seq_no"));
  EXPECT_EQ(writes[0].query_value("refresh"), "wait_for");

  // Expired but not taken over: still ours, renewed.
  env_->advance(std::chrono::seconds(1000));
  EXPECT_TRUE(run(held->renew()));
  EXPECT_EQ((*stored())["expires_at"], at(1540));
}

TEST_F(LeaseFixture, TheOldHolderLosesATakenOverLock) {
  auto old_holder = lease();
  ASSERT_TRUE(run(old_holder->acquire()));
  env_->advance(std::chrono::seconds(300));
  auto next = lease();
  EXPECT_TRUE(run(next->acquire()));
  EXPECT_FALSE(run(old_holder->renew()));
  EXPECT_FALSE(run(old_holder->release()));
  EXPECT_EQ((*stored())["owner_token"], next->owner_token());

  // A lock that vanished, or its whole index: nothing to renew.
  es_.server.write_document(kLockIndex, "other", {{"owner_token", "x"}});
  EXPECT_TRUE(run(next->release()));
  EXPECT_FALSE(run(next->renew()));
  zelk::elasticsearch::Elasticsearch(zelk::elasticsearch::ClientOptions{.hosts = {es_.server.base_url()}})
      .indices()
      .delete_(kLockIndex);
  EXPECT_FALSE(run(next->renew()));
  EXPECT_FALSE(run(next->release()));
}

TEST_F(LeaseFixture, ConflictsAnswerFalseAndOtherErrorsPropagate) {
  auto holder = lease();
  ASSERT_TRUE(run(holder->acquire()));
  env_->advance(std::chrono::seconds(250));
  // Another process rewrites the lock between the read and the renewal's write.
  es_.server.inject({.method = "PUT", .path = kLockIndex, .before = [&] {
                       es_.server.write_document(kLockIndex, kKey,
                                                 {{"owner_token", holder->owner_token()}, {"expires_at", at(9999)}});
                     }});
  EXPECT_FALSE(run(holder->renew()));

  es_.server.inject({.method = "PUT", .path = kLockIndex, .status = 403, .error_type = "security_exception"});
  EXPECT_THROW(run(lease()->acquire()), es::AuthorizationException);
  es_.server.inject({.method = "GET", .path = kLockIndex, .status = 500});
  EXPECT_THROW(run(holder->renew()), es::ApiError);
}

TEST_F(LeaseFixture, ALockReadWithoutAUsableVersionIsUnreadable) {
  // Elasticsearch takes a primary term of 0 as none and refuses a negative sequence number: a
  // write on such a version would be refused (400), not lose a race (409).
  auto holder = lease();
  ASSERT_TRUE(run(holder->acquire()));
  env_->advance(std::chrono::seconds(300));  // expired: open to a takeover and due for renewal
  const std::vector<std::pair<std::string, Json>> versions = {{"_primary_term", 0}, {"_seq_no", -1}, {"_seq_no", -2}};
  for (const auto& [key, value] : versions) {
    es_.server.inject({.method = "GET", .path = kLockIndex, .count = 3, .rewrite = [key = key, value = value](Json body) {
                         body[key] = value;
                         return body;
                       }});
    es_.server.clear_requests();
    EXPECT_FALSE(run(lease()->acquire())) << key << value;
    EXPECT_FALSE(run(holder->renew())) << key << value;
    EXPECT_FALSE(run(holder->release())) << key << value;
    for (const auto& request : es_.server.requests()) EXPECT_FALSE(request.query_value("if_seq_no")) << request.target;
    EXPECT_EQ((*stored())["owner_token"], holder->owner_token());
    es_.server.clear_faults();
  }
}

TEST(LeaseErrors, AlreadyExistsNeedsStatus400AndAnErrorMap) {
  const Json exists = {{"error", {{"type", "resource_already_exists_exception"}}}, {"status", 400}};
  EXPECT_TRUE(store::_is_resource_already_exists_error(es::BadRequestError(400, "x", exists)));
  EXPECT_FALSE(store::_is_resource_already_exists_error(es::ConflictError(409, "x", exists)));
  EXPECT_FALSE(store::_is_resource_already_exists_error(
      es::BadRequestError(400, "x", {{"error", "resource_already_exists_exception"}})));
  EXPECT_FALSE(store::_is_resource_already_exists_error(es::BadRequestError(400, "x", "text body")));
}

// Contenders that each build their own client, as separate processes would.
TEST(LeaseContention, ThreadsNeverHoldTheLeaseTogether) {
  EsStore es;
  constexpr int kThreads = 6;
  constexpr int kRounds = 15;
  std::atomic<int> holders{0};
  std::atomic<int> most{0};
  std::atomic<int> acquired{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      auto scanner = es.scanner();
      for (int round = 0; round < kRounds; ++round) {
        auto lease = scanner->create_maintenance_lease(kKey);
        if (!run(lease->acquire())) continue;
        const int now = ++holders;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        ++acquired;
        --holders;
        run(lease->release());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_GE(acquired.load(), 1);
}

// ---- two processes ------------------------------------------------------------------------------

// Run by the parent test in a child process: takes a lease on the parent's server and says so on
// its standard output; in "hold" mode it keeps the lease until a line arrives on its standard input.
TEST(LeaseChildProcess, Contender) {
  const char* url = std::getenv("ZELK_LEASE_CHILD_URL");
  const char* mode = std::getenv("ZELK_LEASE_CHILD_MODE");
  if (url == nullptr || mode == nullptr) GTEST_SKIP() << "runs only as the child of LeaseContention.TwoProcesses";
  store::ElasticsearchMemoryMaintenanceScanner scanner(store::read_elasticsearch_maintenance_connection(
      {{"config", zelk::ValueMap{{"host", url}, {"collection_name", "memories"}}}}));
  auto lease = scanner.create_maintenance_lease(kKey);
  const bool acquired = run(lease->acquire());
  std::printf("LEASE:%s\n", acquired ? "acquired" : "refused");
  std::fflush(stdout);
  if (acquired && std::string(mode) == "hold") {
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
      std::printf("LEASE:no-signal\n");
    }
    run(lease->release());
    std::printf("LEASE:released\n");
    std::fflush(stdout);
  }
}

TEST(LeaseContention, TwoProcessesNeverHoldTheLeaseTogether) {
  EsStore es;
  auto scanner = es.scanner();
  auto mine = scanner->create_maintenance_lease(kKey);
  ASSERT_TRUE(run(mine->acquire()));
  {
    Child refused(es.server.base_url(), "try");
    EXPECT_EQ(refused.next(), "refused");
    EXPECT_EQ(refused.wait(), 0);
  }
  EXPECT_TRUE(run(mine->release()));
  Child holder(es.server.base_url(), "hold");
  EXPECT_EQ(holder.next(), "acquired");
  EXPECT_FALSE(run(scanner->create_maintenance_lease(kKey)->acquire()));
  holder.signal();
  EXPECT_EQ(holder.next(), "released");
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_TRUE(run(scanner->create_maintenance_lease(kKey)->acquire()));
}

}  // namespace
