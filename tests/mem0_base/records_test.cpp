// Engine payload records and deleted-memory records.
#include <gtest/gtest.h>

#include <zelk/errors.hpp>
#include "clients/mem0/core/mem0_chunk_creator.hpp"
#include "clients/mem0/core/mem0_schema.hpp"

namespace {

using zelk::Json;
using zelk_memory::clients::mem0::core::Mem0AddParams;
using zelk_memory::clients::mem0::core::Mem0ChunkCreator;
using zelk_memory::clients::mem0::core::Mem0Message;

TEST(Mem0SchemaTest, AddParamsDumpEveryFieldInOrderWithDefaults) {
  // Only messages is given, so the dump shows all six keys in fixed order with their defaults.
  Mem0AddParams params({.messages = {}});
  EXPECT_EQ(params.model_dump().dump(),
            R"({"messages":[],"version":"v2","output_format":"v1.1","infer":true,"prompt":null,)"
            R"("async_mode":false})");

  // Fields that are given replace the defaults, and the messages are kept as they were passed.
  Mem0AddParams given({.messages = {Json{{"role", "user"}, {"content", "hi"}}},
                       .infer = false,
                       .prompt = "keep tea"});
  EXPECT_EQ(given.model_dump()["messages"][0]["content"], "hi");
  EXPECT_EQ(given.model_dump()["infer"], false);
  EXPECT_EQ(given.model_dump()["prompt"], "keep tea");
}

TEST(Mem0SchemaTest, AddParamsRefuseAMessageThatIsNotAMap) {
  // A single message that is not an object fails the whole params, even when an object comes
  // before it.
  EXPECT_THROW(Mem0AddParams({.messages = {Json::object(), Json("text")}}), zelk::ValidationError);
}

// Roles are compared case-sensitively. Only lowercase user, assistant and system pass, and empty
// content is allowed for them.
TEST(Mem0SchemaTest, MessageAcceptsExactlyTheThreeRoles) {
  struct Case {
    std::string role;
    bool accepted;
  };
  for (const auto& c : std::vector<Case>{{"user", true},
                                         {"assistant", true},
                                         {"system", true},
                                         {"USER", false},
                                         {"tool", false},
                                         {"", false}}) {
    SCOPED_TRACE(c.role);
    if (c.accepted) {
      Mem0Message message({.role = c.role, .content = ""});
      EXPECT_EQ(message.model_dump().dump(), R"({"role":")" + c.role + R"(","content":""})");
    } else {
      EXPECT_THROW(Mem0Message({.role = c.role, .content = "x"}), zelk::ValidationError);
    }
  }
}

TEST(Mem0ChunkCreatorTest, OneDeleteChunkPerRecordInOrder) {
  // There is one chunk per record, with no merging of the repeated m1. A numeric id is stringified
  // (42 gives "42"), and an absent or null id gives "". Every chunk gets the same fixed delete
  // metadata and no score, and the records' own metadata is not carried over.
  std::vector<Json> records{
      Json{{"memory_id", "m1"}, {"content", "likes tea"}, {"metadata", {{"source", "u"}}}},
      Json{{"memory_id", 42}, {"content", "numeric id"}},
      Json{{"content", "no id"}},
      Json{{"memory_id", nullptr}, {"content", "null id"}},
      Json{{"memory_id", "m1"}, {"content", "same id again"}},
  };
  auto chunks = Mem0ChunkCreator().create_deleted_chunks(records);
  ASSERT_EQ(chunks.size(), 5u);
  const std::vector<std::string> ids{"m1", "42", "", "", "m1"};
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].id, ids[i]);
    EXPECT_EQ(chunks[i].content, records[i]["content"]);
    EXPECT_EQ(chunks[i].metadata.dump(),
              R"({"message":"Memory deleted successfully","event":"DELETE"})");
    EXPECT_FALSE(chunks[i].score.has_value());
  }
  // Each chunk owns its metadata.
  chunks[0].metadata["event"] = "CHANGED";
  EXPECT_EQ(chunks[1].metadata["event"], "DELETE");
  EXPECT_TRUE(Mem0ChunkCreator().create_deleted_chunks({}).empty());
}

TEST(Mem0ChunkCreatorTest, RefusesRecordsItCannotAnswer) {
  Mem0ChunkCreator creator;
  // A record with no content fails validation, and a value that is not an object fails with
  // TypeError.
  EXPECT_THROW(creator.create_deleted_chunks({Json{{"memory_id", "m1"}}}), zelk::ValidationError);
  EXPECT_THROW(creator.create_deleted_chunks({Json::array()}), zelk::TypeError);
}

}  // namespace
