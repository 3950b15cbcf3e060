// The run meter's counts per step and the text of its progress line, with
// the display off (nothing is drawn; the counts are kept all the same).
#include "support/runmeter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(RunMeter, StepsKeepTheirOwnCountsAndTheLineShowsTheCurrentOne) {
  RunMeter::Configure(PROGRESS_OFF, 0);
  RunMeter::Step("Reading");
  for (int i = 0; i < 3; i++) RunMeter::Read(7, "db.rev");
  RunMeter::Written(7, "db.rev");
  EXPECT_EQ(RunMeter::LineText().substr(RunMeter::LineText().find(']')),
            "] Reading (db.rev): 3 records read, 1 written");

  RunMeter::Step("Copying");
  RunMeter::FilesTotal(2500);
  // Counted from several threads at once, as the archive copy workers do.
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; w++)
    workers.emplace_back([] {
      for (int i = 0; i < 250; i++) {
        RunMeter::FilesDone(1);
        RunMeter::Bytes(1000);
      }
    });
  for (std::thread& t : workers) t.join();
  std::string line = RunMeter::LineText();
  EXPECT_EQ(line.rfind("[0:00:00] Copying: 1,000/2,500 files, 1.0 MB", 0), 0u) << line;
  RunMeter::EndStep();

  const std::vector<RunMeter::StepRecord>& steps = RunMeter::Steps();
  ASSERT_GE(steps.size(), 2u);
  const RunMeter::StepRecord& reading = steps[steps.size() - 2];
  const RunMeter::StepRecord& copying = steps.back();
  EXPECT_EQ(reading.name, "Reading");
  ASSERT_EQ(reading.tables.size(), 1u);
  EXPECT_EQ(reading.tables[0].table, "db.rev");
  EXPECT_EQ(reading.tables[0].read, 3);
  EXPECT_EQ(reading.tables[0].written, 1);
  EXPECT_EQ(reading.filesTotal, -1);
  EXPECT_EQ(copying.name, "Copying");
  EXPECT_TRUE(copying.tables.empty());
  EXPECT_EQ(copying.files, 1000);
  EXPECT_EQ(copying.filesTotal, 2500);
  EXPECT_EQ(copying.bytes, 1000000);
  // A guard with the display off takes no lock and writes nothing.
  { RunMeter::Printing p; }
  RunMeter::StopDisplay();
}

}  // namespace
