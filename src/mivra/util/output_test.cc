#include "mivra/util/output.h"

#include <gtest/gtest.h>

#include "mivra/util/interruption.h"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mivra {
namespace {

// Everything the sinks receive, as text, in order.
class OutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetOutputSinks([this](const std::string& line) { seen_.push_back("line " + line); },
                   [this](LogLevel level, const std::string& message) {
                     seen_.push_back("log " + std::to_string(static_cast<int>(level)) + " " +
                                     message);
                   });
    SetTracebackSink([this](const std::exception_ptr& error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        seen_.push_back(std::string("traceback ") + e.what());
      }
    });
  }
  void TearDown() override {
    SetOutputSinks(nullptr, nullptr);
    SetTracebackSink(nullptr);
  }
  std::vector<std::string> seen_;
};

TEST_F(OutputTest, HeldOutputComesOutLaterInItsOwnOrder) {
  HeldOutput outer, inner;
  {
    HoldOutput hold(&outer);
    PrintLine("a");
    Log(LogLevel::kInfo, "b");
    {
      HoldOutput nested(&inner);
      PrintLine("inner");
    }
    PrintTraceback(std::make_exception_ptr(std::runtime_error("c")));
    PrintLine("d");
  }
  PrintLine("now");
  EXPECT_EQ(seen_, std::vector<std::string>{"line now"});
  outer.Emit();
  inner.Emit();
  EXPECT_EQ(seen_, (std::vector<std::string>{"line now", "line a", "log 20 b", "traceback c",
                                             "line d", "line inner"}));
}

// A record of a one-time set-up reaches the sink only when the binding asks for it, from
// whichever thread made it, in order; and once.
TEST_F(OutputTest, LaterRecordsWaitForTheirEmission) {
  static const bool set_up = [] {
    LogLater(LogLevel::kWarning, "first");
    return true;
  }();
  EXPECT_TRUE(set_up);
  std::thread other([] { LogLater(LogLevel::kDebug, "second"); });
  other.join();
  PrintLine("now");
  EXPECT_EQ(seen_, std::vector<std::string>{"line now"});
  EmitLaterRecords();
  EmitLaterRecords();
  EXPECT_EQ(seen_, (std::vector<std::string>{"line now", "log 30 first", "log 10 second"}));
}

// Inside a NoHostCode scope nothing reaches the host's sinks: lines, records and tracebacks
// wait for EmitLaterRecords, in order, on every thread; outside it they go at once.
TEST_F(OutputTest, NoHostCodeKeepsOutputForLater) {
  {
    NoHostCode barred;
    PrintLine("a");
    Log(LogLevel::kInfo, "b");
    PrintTraceback(std::make_exception_ptr(std::runtime_error("c")));
  }
  std::thread other([] {
    NoHostCode barred;
    PrintLine("d");
  });
  other.join();
  PrintLine("now");
  EXPECT_EQ(seen_, std::vector<std::string>{"line now"});
  EmitLaterRecords();
  EXPECT_EQ(seen_, (std::vector<std::string>{"line now", "line a", "log 20 b", "traceback c",
                                             "line d"}));
}

TEST_F(OutputTest, HoldingIsPerThread) {
  HeldOutput held;
  HoldOutput hold(&held);
  std::thread([] { PrintLine("other thread"); }).join();
  PrintLine("held");
  EXPECT_EQ(seen_, std::vector<std::string>{"line other thread"});
  EXPECT_FALSE(held.empty());
}

}  // namespace
}  // namespace mivra
