/*
 * Logs through a session logger and through the controller, and checks that a handler added to the
 * controller receives both, formatted as time, level and message.
 */
#include <gtest/gtest.h>

#include <regex>

#include "server/log.h"

using namespace veralume;

TEST(Log, ChildRecordsReachParentHandlersInTheLineFormat) {
  std::vector<std::string> lines;
  log::controller().set_level(log::Level::Info);
  log::controller().add_handler([&](const log::Record& r) { lines.push_back(log::format_record(r)); });
  log::session().info("127.0.0.1:5000 hello");
  log::controller().error("server crashed", "Traceback line");
  // This handler throws on the warning below, yet the first handler must still record it as the
  // third line.
  log::controller().add_handler([](const log::Record&) { throw std::runtime_error("ignored"); });
  log::controller().warning(log::format("%s:%d", "a", 7));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d\d:\d\d:\d\d INFO 127\.0\.0\.1:5000 hello)")));
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\d\d:\d\d:\d\d ERROR server crashed\nTraceback line)")));
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\d\d:\d\d:\d\d WARNING a:7)")));
}
