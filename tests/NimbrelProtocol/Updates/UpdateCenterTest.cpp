/*
 * Drives UpdateCenter with a manual clock and executor, so queued work runs only when a test calls
 * runReady or advance. A real ManifestLoader with a scripted transport counts the fetches and
 * keeps its cache in a scratch folder. The seen ids live in the fixture, and observers count
 * notifications per property. A test can therefore step through time and check exactly when a
 * fetch, a save or a notification happens.
 */
#include "NimbrelProtocol/Updates/UpdateCenter.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "Platform/FilesTestSupport.hpp"
#include "Platform/ManualExecutor.hpp"

namespace nimbrel::update_center_test {
namespace {

using Property = UpdateCenter::Property;

const double kStart = 1'800'000'000;
const std::string kOffer =
    R"({"platforms":{"mac":{"latestVersion":"2.0","downloadURL":"https://d.example/a.zip"}}})";
const std::string kNews = R"({"announcements":[{"id":"news","title":"News"}]})";

class UpdateCenterTest : public ::testing::Test {
 protected:
  UpdateCenterTest() {
    std::filesystem::create_directories(folder_.path());
    // The transport reads answer_ at each fetch, so a test can change the reply between refreshes.
    loader_ = std::make_shared<ManifestLoader>(
        *Url::parse("https://updates.example/m.json"), folder_ / "manifest-cache.json",
        [this](const HttpRequest&, std::stop_token) -> TransportResult {
          ++fetches_;
          return answer_;
        });
  }

  // Centers made in one test share the cache file, the seen ids and the queue, so a second one
  // behaves like the app after a restart.
  std::unique_ptr<UpdateCenter> center(bool withLoader = true) {
    UpdateCenter::Setup setup;
    setup.platform = AppPlatform::mac;
    setup.currentVersion = "1.0";
    setup.loader = withLoader ? loader_ : nullptr;
    setup.seen = SeenIdsStore{[this] { return stored_; },
                              [this](const std::set<std::string>& ids) {
                                stored_ = ids;
                                ++saves_;
                              }};
    setup.queue = queue_;
    // Background work shares the queue with everything else, so one runReady call carries a
    // refresh through to its end.
    setup.background = queue_;
    setup.clock = clock_;
    auto made = std::make_unique<UpdateCenter>(std::move(setup));
    // Observers are added after construction, so a decision made from the cache in the constructor
    // is not counted.
    for (auto property : {Property::decision, Property::manifest, Property::lastChecked}) {
      made->observe(property, [this, property] { ++notified_[property]; });
    }
    return made;
  }

  files_test::ScratchFolder folder_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kStart);
  std::shared_ptr<ManualExecutor> queue_ = std::make_shared<ManualExecutor>(clock_);
  std::shared_ptr<ManifestLoader> loader_;
  TransportResult answer_ = HttpResponse{200, kOffer, {}};
  int fetches_ = 0;
  std::set<std::string> stored_;
  int saves_ = 0;
  std::map<Property, int> notified_;
};

TEST_F(UpdateCenterTest, DecidesFromTheCacheAtOnce) {
  // Has to be written before the center is built, because that is when the cache is read.
  files_test::putFile(folder_ / "manifest-cache.json", kOffer);
  auto subject = center();
  ASSERT_TRUE(subject->softUpdate());
  EXPECT_EQ(subject->softUpdate()->seenId, "update:2.0");
  // Reading the cache is not a check, so no time is recorded.
  EXPECT_FALSE(subject->lastChecked());
  EXPECT_EQ(fetches_, 0);
  subject->refreshIfStale(300);  // never checked: refreshes
  queue_->runReady();
  EXPECT_EQ(fetches_, 1);
  EXPECT_EQ(subject->lastChecked(), Date{kStart});
}

TEST_F(UpdateCenterTest, PeriodicRefreshWaitsAtLeastAMinute) {
  auto subject = center();
  // Ten seconds are raised to sixty: fetches fall at 0, 60 and 120 seconds. After stop() even 600
  // seconds bring none.
  subject->start(10);
  subject->start(3600);  // ignored while running
  queue_->runReady();
  EXPECT_EQ(fetches_, 1);
  EXPECT_TRUE(subject->softUpdate());
  queue_->advance(59);
  EXPECT_EQ(fetches_, 1);
  queue_->advance(1);
  EXPECT_EQ(fetches_, 2);
  queue_->advance(60);
  EXPECT_EQ(fetches_, 3);
  subject->stop();
  queue_->advance(600);
  EXPECT_EQ(fetches_, 3);
  // A new start fetches at once, the fourth time, and now keeps its own interval: nothing at 3599
  // seconds, the fifth at 3600.
  subject->start(3600);
  queue_->runReady();
  queue_->advance(3599);
  EXPECT_EQ(fetches_, 4);
  queue_->advance(1);
  EXPECT_EQ(fetches_, 5);
}

TEST_F(UpdateCenterTest, IntervalsBeyondTheClockDoNotBreakTheLoop) {
  for (double every :
       {std::numeric_limits<double>::infinity(), 1e300, std::numeric_limits<double>::quiet_NaN()}) {
    auto subject = center();
    subject->start(every);
    queue_->runReady();
    // Infinity, 1e300 and NaN must all still end in a timer that is set.
    EXPECT_TRUE(queue_->nextTimerIn()) << every;
    // The queue is shared with the next round's center, so this loop has to end first.
    subject->stop();
  }
  // One immediate fetch for each of the three intervals.
  EXPECT_EQ(fetches_, 3);
}

TEST_F(UpdateCenterTest, OverlappingRefreshesCollapse) {
  auto subject = center();
  int done = 0;
  subject->refresh([&] { ++done; });
  subject->refresh([&] { ++done; });  // one is in flight: returns at once
  // This is the second callback. The first one waits for the fetch, which has not run yet.
  EXPECT_EQ(done, 1);
  subject->refreshIfStale(300);
  queue_->runReady();
  EXPECT_EQ(fetches_, 1);
  EXPECT_EQ(done, 2);
}

TEST_F(UpdateCenterTest, AFailedRefreshStillCountsAsACheck) {
  files_test::putFile(folder_ / "manifest-cache.json", kNews);
  auto subject = center();
  // With the file gone, the manifest checked below can only come from the center's memory.
  std::filesystem::remove(folder_ / "manifest-cache.json");
  answer_ = TransportError{7, "could not connect"};
  subject->refresh();
  queue_->runReady();
  EXPECT_EQ(subject->manifest(), AppManifest::decode(kNews));  // kept
  EXPECT_EQ(subject->announcements().size(), 1u);
  EXPECT_EQ(subject->lastChecked(), Date{kStart});
}

TEST_F(UpdateCenterTest, RefreshIfStaleHonoursTheAge) {
  auto subject = center();
  subject->refresh();
  queue_->runReady();
  // An age of 299 is still fresh, while one of exactly 300 counts as stale.
  queue_->advance(299);
  subject->refreshIfStale(300);
  queue_->runReady();
  EXPECT_EQ(fetches_, 1);
  queue_->advance(1);
  subject->refreshIfStale(300);
  queue_->runReady();
  EXPECT_EQ(fetches_, 2);
}

TEST_F(UpdateCenterTest, MarkSeenSavesOnceAndHidesTheOffer) {
  auto subject = center();
  subject->refresh();
  queue_->runReady();
  ASSERT_TRUE(subject->softUpdate());
  subject->markSeen("update:2.0");
  subject->markSeen("update:2.0");
  // The second call changes nothing in the set, so it does not save again.
  EXPECT_EQ(saves_, 1);
  EXPECT_EQ(stored_, std::set<std::string>{"update:2.0"});
  EXPECT_FALSE(subject->softUpdate());
  // The refresh left the offer in the cache, so only the loaded seen id can hide it here.
  EXPECT_EQ(center()->decision(), UpdateDecision::none());  // a new center loads the dismissal
}

TEST_F(UpdateCenterTest, AnEqualManifestNotifiesOnlyTheCheckTime) {
  auto subject = center();
  subject->refresh();
  queue_->runReady();
  EXPECT_EQ(notified_,
            (std::map<Property, int>{
                {Property::decision, 1}, {Property::manifest, 1}, {Property::lastChecked, 1}}));
  answer_ = HttpResponse{200, " " + kOffer, {}};  // other bytes, the same manifest
  // Moves the clock so that the second check has a different time to report.
  queue_->advance(5);
  subject->refresh();
  queue_->runReady();
  EXPECT_EQ(notified_,
            (std::map<Property, int>{
                {Property::decision, 1}, {Property::manifest, 1}, {Property::lastChecked, 2}}));
}

TEST_F(UpdateCenterTest, WithoutALoaderNothingIsFetched) {
  auto subject = center(false);
  subject->start(60);
  EXPECT_FALSE(queue_->nextTimerIn());
  int done = 0;
  subject->refresh([&] { ++done; });
  // With nothing to fetch, the callback runs at once, without the queue.
  EXPECT_EQ(done, 1);
  subject->refreshIfStale(0);
  queue_->runReady();
  EXPECT_EQ(fetches_, 0);
  EXPECT_FALSE(subject->lastChecked());

  // A preview takes its manifest directly, so it shows an offer without loader or cache.
  auto preview =
      UpdateCenter::preview(AppManifest::decode(kOffer), AppPlatform::mac, "1.0", queue_);
  EXPECT_TRUE(preview->softUpdate());
}

}  // namespace
}  // namespace nimbrel::update_center_test
