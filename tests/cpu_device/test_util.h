// Shared by the CPU device's tests.
#pragma once

#include <gtest/gtest.h>

#include "cpu_device/control.h"

namespace qor::cpu::testing {

// Every test starts and ends with a device in its default state.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
};

}  // namespace qor::cpu::testing
