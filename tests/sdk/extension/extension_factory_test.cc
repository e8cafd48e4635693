#include <gtest/gtest.h>

#include "sdk/extension/quelo_plugins.h"
#include "sdk/extension/rtc_extension_factory.h"
#include "tests/support/log_capture.h"

namespace {

class FakeBeauty : public QueloRtcBeautyManager {
 public:
  bool beautyEnabled() const override { return enabled; }
  void setupWithConfig(const RtcBeautyConfig&) override {}
  void setBeautyEnabled(bool e) override { enabled = e; }
  void setBeautyFeature(uint64_t, std::any) override {}
  void setHumanSegEnabled(bool, const QRTCEffectParams&) override {}
  void processSampleBuffer(std::shared_ptr<RtcSampleBuffer>) override {}
  void setProcessListener(std::weak_ptr<QueloRtcBeautyProcessListener>) override {}
  bool enabled = false;
};

// Registered under a name whose interface it does not implement.
class NotABeauty : public RTCExtension {};

class ExtensionFactory : public ::testing::Test {
 protected:
  void SetUp() override { RTCExtensionRegistry::shared().registerClass<FakeBeauty>(kBeauty); }
  void TearDown() override { RTCExtensionRegistry::shared().unregisterClass(kBeauty); }

  static constexpr const char* kBeauty = kQueloRtcBeautyManager;
  RTCExtensionFactory factory;
  platform::test::LogCapture log;
};

TEST_F(ExtensionFactory, BuildCachesOneInstanceThatGetReturns) {
  EXPECT_EQ(factory.getInstanceForExtType(kBeauty), nullptr);
  EXPECT_TRUE(factory.buildInstanceForExtType(kBeauty));
  auto first = factory.getInstanceForExtType(kBeauty);
  ASSERT_NE(first, nullptr);
  // Building again succeeds without making anything: the getter still returns the same object, and
  // the log line is counted once over both calls.
  EXPECT_TRUE(factory.buildInstanceForExtType(kBeauty));
  EXPECT_EQ(factory.getInstanceForExtType(kBeauty), first);
  EXPECT_EQ(log.count("[Ext] extension built: QueloRtcBeautyManager"), 1u);
  EXPECT_NE(factory.getInstanceAs<QueloRtcBeautyManager>(kBeauty), nullptr);

  factory.destroyInstanceForExtType(kBeauty);
  EXPECT_EQ(factory.getInstanceForExtType(kBeauty), nullptr);
  EXPECT_TRUE(factory.buildInstanceForExtType(kBeauty));
  // The test still holds the old object through first, so its address cannot be reused and a
  // different pointer proves a new instance.
  EXPECT_NE(factory.getInstanceForExtType(kBeauty), first);
  factory.destroyAllInstances();
  EXPECT_TRUE(factory.extDict().empty());
}

TEST_F(ExtensionFactory, CreateMakesAFreshUncachedInstanceEachTime) {
  auto a = factory.createInstanceForExtType(kBeauty);
  auto b = factory.createInstanceForExtType(kBeauty);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(factory.getInstanceForExtType(kBeauty), nullptr);
}

TEST_F(ExtensionFactory, RefusalsCacheNothing) {
  struct Case {
    std::string type;
    const char* line;  // what the refusal logs, if anything
  } cases[] = {
      {"", nullptr},
      {"NoSuchExtension", "[Ext] protocol not found: NoSuchExtension"},
      // The interface is declared but no class was registered for it.
      {kQueloRtcVideoProcessManager, "[Ext] class not found: QueloRtcVideoProcessManager"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(factory.buildInstanceForExtType(c.type)) << c.type;
    EXPECT_EQ(factory.createInstanceForExtType(c.type), nullptr) << c.type;
    EXPECT_EQ(factory.getInstanceForExtType(c.type), nullptr) << c.type;
    // The line is searched for, not counted, because the log spans all three calls above. The
    // empty type names no line, so nothing is checked for it.
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line)) << c.type;
    }
  }
  EXPECT_TRUE(factory.extDict().empty());
}

TEST_F(ExtensionFactory, AClassThatDoesNotImplementItsInterfaceIsNotFound) {
  // This must take the place of the class SetUp registered under the same name, otherwise the
  // build below would succeed. TearDown unregisters by name, so it clears this one too.
  RTCExtensionRegistry::shared().registerClass<NotABeauty>(kBeauty);
  EXPECT_FALSE(factory.buildInstanceForExtType(kBeauty));
  EXPECT_TRUE(log.contains("[Ext] class not found: QueloRtcBeautyManager"));
  EXPECT_TRUE(factory.extDict().empty());
}

}  // namespace
