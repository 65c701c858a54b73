// The server's replies as the agent reads them.
#include "agent/server_records.h"

#include <gtest/gtest.h>

#include <string>

namespace zanto {
namespace {

TEST(EnrollReplyJson, KeysMatchExactlyOrWithoutRegardToCase) {
  EnrollReply reply;
  ASSERT_TRUE(json::decode(R"({"agentid":"wrong","AGENT_ID":"a-1","Secret":"s3"})", reply));
  EXPECT_EQ(reply.agentId, "a-1");
  EXPECT_EQ(reply.secret, "s3");
}

TEST(CheckinRespJson, FillsTheCommandsIntervalAndFlag) {
  CheckinResp reply;
  ASSERT_TRUE(json::decode(
      R"({"commands":[{"id":3,"kind":"script","shell":"bash","body":"echo hi"},{"id":4,"kind":"reboot"}],)"
      R"("interval":60,"inventory_due":true,"extra":{"x":[1,2]}})",
      reply));
  ASSERT_EQ(reply.commands.size(), 2u);
  EXPECT_EQ(reply.commands[0].id, 3);
  EXPECT_EQ(reply.commands[0].kind, "script");
  EXPECT_EQ(reply.commands[0].shell, "bash");
  EXPECT_EQ(reply.commands[0].body, "echo hi");
  EXPECT_EQ(reply.commands[1].id, 4);
  EXPECT_EQ(reply.commands[1].shell, "");
  EXPECT_EQ(reply.interval, 60);
  EXPECT_TRUE(reply.inventoryDue);
}

TEST(CheckinRespJson, IntegersAreSigned32Bit) {
  for (const char* text : {R"({"interval":1.5})", R"({"interval":2147483648})",
                           R"({"commands":[{"id":-2147483649}]})", R"({"commands":null,"interval":"60"})"}) {
    CheckinResp reply;
    EXPECT_FALSE(json::decode(text, reply)) << text;
  }
  CheckinResp reply;
  ASSERT_TRUE(json::decode(R"({"commands":null,"interval":-2147483648})", reply));
  EXPECT_TRUE(reply.commands.empty());
  EXPECT_EQ(reply.interval, -2147483647 - 1);
}

}  // namespace
}  // namespace zanto
