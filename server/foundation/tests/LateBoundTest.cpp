#include "server/foundation/util/LateBound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

using QorMisc::LateBound;

namespace {

struct LateBoundTarget {
  std::string name;
};

// A user built before its target, holding the edge by reference.
class LateBoundUser {
 public:
  explicit LateBoundUser(const LateBound<LateBoundTarget>& target) : target_(target) {}
  std::string Call() const {
    const auto* target = target_.Get();
    return target == nullptr ? "absent" : target->name;
  }

 private:
  const LateBound<LateBoundTarget>& target_;
};

}  // namespace

TEST(LateBoundTest, UsersSeeTheTargetOnlyWhileItIsBound) {
  LateBound<LateBoundTarget> edge;
  const LateBoundUser first(edge);
  const LateBoundUser second(edge);
  EXPECT_EQ(first.Call(), "absent");

  LateBoundTarget target{"built later"};
  edge.Bind(target);
  EXPECT_EQ(edge.Get(), &target);
  EXPECT_EQ(first.Call(), "built later");
  EXPECT_EQ(second.Call(), "built later");  // one Bind reaches every holder

  edge.Unbind();
  EXPECT_EQ(first.Call(), "absent");
  edge.Unbind();  // again: nothing
  EXPECT_EQ(edge.Get(), nullptr);

  LateBoundTarget rebuilt{"rebuilt"};
  edge.Bind(rebuilt);  // after Unbind a new target may come
  EXPECT_EQ(first.Call(), "rebuilt");
}

TEST(LateBoundTest, BindingASecondTargetIsAWiringFault) {
  LateBound<LateBoundTarget> edge;
  LateBoundTarget target{"first"};
  LateBoundTarget other{"second"};
  edge.Bind(target);
  EXPECT_NO_THROW(edge.Bind(target));
  EXPECT_THROW(edge.Bind(other), AssertionFailedException);
  EXPECT_EQ(edge.Get(), &target);
}

// What the assembly did to the target before Bind is what a user on another
// thread sees once it gets the target.
TEST(LateBoundTest, BindPublishesTheBuiltTarget) {
  LateBound<LateBoundTarget> edge;
  std::unique_ptr<LateBoundTarget> target;
  std::atomic<bool> sawIt{false};
  std::thread user([&] {
    const LateBoundTarget* seen = nullptr;
    while ((seen = edge.Get()) == nullptr) std::this_thread::yield();
    sawIt = seen->name == std::string(4096, 'x');
  });
  target = std::make_unique<LateBoundTarget>(LateBoundTarget{std::string(4096, 'x')});
  edge.Bind(*target);
  user.join();
  EXPECT_TRUE(sawIt);
}
