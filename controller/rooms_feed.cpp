#include "controller/rooms_feed.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/glib_sources.h"
#include "base/unique_fd.h"

namespace {

// Events handed over per pass of the loop; more wait for the next pass, so a flood of state
// messages cannot keep the window from drawing.
constexpr size_t kEventsPerPass = 64;

void Wake(int fd) {
  const uint64_t one = 1;
  if (::write(fd, &one, sizeof one) < 0) {
    // Only a counter at its ceiling refuses, and then a wake-up is pending anyway.
  }
}

class BrokerRoomsFeed final : public RoomsFeed {
 public:
  explicit BrokerRoomsFeed(RoomsEvents onEvents) : onEvents_(std::move(onEvents)) {}

  ~BrokerRoomsFeed() override {
    // The thread goes first: it may still write to the descriptor until it has ended.
    broker_.reset();
    wakeSource_.Reset();
  }

  bool Start(BrokerOptions options, std::string& error) {
    wakeFd_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeFd_.valid()) {
      error = "no event descriptor for the broker link";
      return false;
    }
    wakeSource_.Reset(g_unix_fd_add(wakeFd_.get(), G_IO_IN, OnWake, this));
    const int fd = wakeFd_.get();
    broker_ = std::make_unique<BrokerClient>(std::move(options), [fd] { Wake(fd); });
    if (!broker_->Start(error)) {
      broker_.reset();
      return false;
    }
    return true;
  }

 private:
  static gboolean OnWake(gint fd, GIOCondition, gpointer data) {
    uint64_t count = 0;
    if (::read(fd, &count, sizeof count) < 0) {
      // EAGAIN: drained by an earlier round; TakeEvents sees what is left.
    }
    auto* feed = static_cast<BrokerRoomsFeed*>(data);
    if (!feed->broker_) return G_SOURCE_CONTINUE;
    std::vector<BrokerEvent> events = feed->broker_->TakeEvents(kEventsPerPass);
    // The rest waits for the next pass of the loop.
    if (events.size() == kEventsPerPass) Wake(fd);
    if (!events.empty() && feed->onEvents_) feed->onEvents_(std::move(events));
    return G_SOURCE_CONTINUE;
  }

  RoomsEvents onEvents_;
  UniqueFd wakeFd_;
  SourceId wakeSource_;
  std::unique_ptr<BrokerClient> broker_;
};

}  // namespace

RoomsFeedMaker BrokerRoomsFeeds() {
  return [](BrokerOptions options, RoomsEvents onEvents,
            std::string& error) -> std::unique_ptr<RoomsFeed> {
    auto feed = std::make_unique<BrokerRoomsFeed>(std::move(onEvents));
    if (!feed->Start(std::move(options), error)) return nullptr;
    return feed;
  };
}
