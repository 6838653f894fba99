// WeakLambda: runs only while its owner lives, and keeps it alive during the call.

#include "common/weak_lambda.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace QZDL {
namespace {

// Checks that a callable wrapped by common::WeakLambda runs while its shared owner exists, turns
// into a no-op afterwards, and holds the owner for the length of a call.
struct Owner : std::enable_shared_from_this<Owner> {
  int calls = 0;
};

TEST(WeakLambdaTest, RunsOncePerCallWhileTheOwnerLives) {
  auto owner = std::make_shared<Owner>();
  std::function<void()> job = common::WeakLambda(owner.get(), [raw = owner.get()] { ++raw->calls; });
  job();
  job();
  EXPECT_EQ(owner->calls, 2);
}

TEST(WeakLambdaTest, DoesNothingOnceTheOwnerIsGone) {
  int calls = 0;
  std::function<void()> job;
  {
    auto owner = std::make_shared<Owner>();
    // The callable touches a local and not the owner, so a count of 0 comes from the wrapper's own
    // check.
    job = common::WeakLambda(owner.get(), [&calls] { ++calls; });
  }
  job();
  EXPECT_EQ(calls, 0);
}

TEST(WeakLambdaTest, PassesItsArgument) {
  auto owner = std::make_shared<Owner>();
  std::vector<bool> got;
  std::function<void(bool)> callback =
      common::WeakLambda(owner.get(), [&got](bool ok) { got.push_back(ok); });
  callback(true);
  callback(false);
  EXPECT_EQ(got, (std::vector<bool>{true, false}));
}

TEST(WeakLambdaTest, OwnerStaysAliveDuringTheCall) {
  auto owner = std::make_shared<Owner>();
  std::weak_ptr<Owner> watch = owner;
  bool alive_inside = false;
  std::function<void()> job = common::WeakLambda(owner.get(), [&] {
    // From here the reference taken by the wrapper is what keeps the owner alive; it is dropped
    // when the call returns, so watch has expired by then.
    owner.reset();  // the last outside reference goes
    alive_inside = !watch.expired();
  });
  job();
  EXPECT_TRUE(alive_inside);
  EXPECT_TRUE(watch.expired());
}

TEST(WeakLambdaTest, OwnerNotHeldBySharedPtrFails) {
  Owner unshared;
  // The failure comes when wrapping, before any call.
  EXPECT_THROW(common::WeakLambda(&unshared, [] {}), std::bad_weak_ptr);
}

}  // namespace
}  // namespace QZDL
