// Live progress of several engines at once: one row per engine with a bar and its current
// step, redrawn in place on a terminal. On anything else a plain line is printed at each tenth
// of a row's bar and at most once a second for a changed step, so that logs stay short.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace velto {

class ProgressBoard {
 public:
  ProgressBoard(std::FILE* out, bool terminal, int columns);

  // Adds a row; its index.
  size_t AddRow(const std::string& name);
  // percent < 0: unknown (the bar shows activity, not a share).
  void Update(size_t row, int percent, const std::string& step);
  void Finish(size_t row, const std::string& outcome);
  // Draws what changed (terminal: every row in place).
  void Draw();
  // Leaves the board: the cursor goes below it.
  void Close();

 private:
  struct Row {
    std::string name;
    int percent = -1;
    std::string step;
    bool done = false;
    int shownTenth = -2;        // plain output: the last tenth of the bar printed
    std::string shownStep;      // plain output: the last step printed
    bool shownDone = false;
    int64_t shownAtMs = 0;      // plain output: when the row was last printed
  };
  std::string Line(const Row& row) const;

  std::FILE* m_out;
  bool m_bTerminal;
  int m_nColumns;
  std::vector<Row> m_rows;
  size_t m_nDrawnRows = 0;
  unsigned m_nFrame = 0;
};

}  // namespace velto
