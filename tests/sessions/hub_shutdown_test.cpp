// Shutdown of the hub with work in flight: a pass over queued messages that `stop`
// interrupts, and close() waiting for the hub's own threads.
#include <future>
#include <thread>

#include "hub_fixture.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

class HubStopping : public Hub {
 protected:
  // One idle session per message, so that a whole pass would deliver every one.
  void queue_messages(int count) {
    for (int i = 1; i <= count; ++i) {
      add_session("s" + std::to_string(i));
      hub().enqueue("s" + std::to_string(i), "work " + std::to_string(i), uuid(i));
    }
  }
  int reads() { return static_cast<int>(vault_rows("SELECT * FROM reads WHERE operation='message-delivery'").size()); }
};

TEST_F(HubStopping, StopDuringAPassLeavesEveryUnclaimedMessageQueued) {
  start();
  queue_messages(4);
  // The delivery in flight sees the service stop, as the terminal bridge's does.
  link_->on_send = [this](const Json&) {
    hub().stop.set();
    throw Unavailable("The service is stopping.");
  };
  road().dispatch_pass();
  // Deliveries run side by side: the pass may have claimed others before the stop came.
  // Each claimed one was sent and refused; none claimed after it, none left sending.
  EXPECT_EQ(message_status(uuid(1)), "uncertain");
  int claimed = 0;
  for (int i = 1; i <= 4; ++i) {
    auto status = message_status(uuid(i));
    EXPECT_TRUE(status == "uncertain" || status == "queued") << i << " " << status;
    claimed += status == "uncertain";
  }
  EXPECT_EQ(link_->sent.size(), static_cast<std::size_t>(claimed));
  EXPECT_EQ(reads(), claimed);  // no receipt for a candidate the pass never examined
}

TEST_F(HubStopping, APassAfterStopTouchesNothing) {
  start();
  queue_messages(2);
  hub().stop.set();
  road().dispatch_pass();
  EXPECT_TRUE(link_->sent.empty());
  EXPECT_EQ(message_status(uuid(1)), "queued");
  EXPECT_EQ(message_status(uuid(2)), "queued");
  EXPECT_EQ(reads(), 0);
}

TEST_F(HubStopping, CloseReturnsOnlyAfterTheDispatchLoopHasEnded) {
  start(true);
  std::promise<void> sending;
  link_->on_send = [this, &sending](const Json&) {
    sending.set_value();
    hub().stop.wait(10s);  // a delivery that holds on until shutdown
    std::this_thread::sleep_for(200ms);  // and takes a moment to give up
    throw Unavailable("The service is stopping.");
  };
  queue_messages(1);
  ASSERT_EQ(sending.get_future().wait_for(10s), std::future_status::ready);
  road().close();
  // The loop's own failure handling ran before close() returned.
  EXPECT_EQ(message_status(uuid(1)), "uncertain");
  EXPECT_TRUE(link_->ended);
}

}  // namespace
}  // namespace quorvel::testing
