// The bounds of an exchange in each build of the shared code. Deskbridge asks
// the broker on its listener thread, which serves one client at a time: a
// broker that trickles its reply may hold that thread no longer than the
// bound of one exchange. This file is built into one test program per build.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "meeting/common/QnBrokerPages.h"
#include "meeting/common/QnJspResponse.h"
#include "meeting/common/QnNetUtil.h"
#include "meeting/common/tests/net_support.h"
#include "tests/peers/hostile.h"

namespace {

using VariantBoundsTest = NetTest;

TEST_F(VariantBoundsTest, ABrokerThatTricklesItsReplyHoldsGetUrlDataNoLongerThanTheBound) {
  // Four times this for the whole reply.
  WriteNetSettings({"RecvTimeout=1"});
  vmk_peers::HostilePeer broker(vmk_peers::HostilePeer::Act::kTrickle,
                                "HTTP/1.0 200 OK\r\n\r\n" + vmk_peers::BrokerBody("200", "a=b"));
  ASSERT_TRUE(broker.start()) << broker.error();
  std::string path = std::string(QnPagePath(QnPage::kSharedDesktopStart)) + "userSID=u1";
  QnNetUtil util;
  QnJspResponse reply;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-1, util.GetUrlData("127.0.0.1", broker.port(), path.c_str(), &reply, false));
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took.count(), 4 + 2);
  EXPECT_FALSE(reply.IsStatusOk());
}

}  // namespace
