/*
 * Checks that a thread's name is kept whole in the library's own registry while the OS copy is cut
 * to at most 15 bytes. The cut never splits a multi-byte character. The test also checks that the
 * registry entry goes away once its thread has ended.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>

#include <zelk/aio/thread_name.hpp>

namespace aio = zelk::aio;

namespace {

TEST(ThreadNameTest, FullNameInRegistryCutNameInOs) {
  struct Case {
    std::string full;
    std::string os;
  };
  const std::vector<Case> cases = {
      {"short", "short"},
      {"zelk-memory-maintenance-scheduler", "zelk-memory-mai"},
      {"abcdefghijklmn\xC3\xA9-tail", "abcdefghijklmn"},  // a two-byte letter at bytes 15-16 is not split
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full);
    EXPECT_EQ(aio::os_thread_name(c.full), c.os);
    std::string logical, os;
    std::thread::id id;
    std::thread worker([&] {
      aio::set_current_thread_name(c.full);
      logical = aio::current_thread_name();
      char buffer[16] = {};
      // The 16-byte buffer holds the at most 15 bytes the OS keeps, plus the terminating zero.
      pthread_getname_np(pthread_self(), buffer, sizeof buffer);
      os = buffer;
      id = std::this_thread::get_id();
    });
    worker.join();
    EXPECT_EQ(logical, c.full);
    EXPECT_EQ(os, c.os);
    // This runs after join, so the lookup by the dead thread's id shows the entry was dropped when
    // the thread ended.
    EXPECT_EQ(aio::thread_name(id), std::nullopt);  // gone with its thread
  }
}

}  // namespace
