/*
 * A ProgressBoard keeps one row per task, each with a name, a percent (negative when unknown), a
 * step and a done flag. Callers add rows, feed Update and Finish, call Draw periodically and Close
 * once at the end. On a terminal each Draw moves the cursor up over the rows drawn last time and
 * rewrites them all. Otherwise a row is printed only when its tenth changes, when its step changed
 * and a second has passed, or once when it is done. The frame counter advances on every Draw and
 * moves the marker of rows with an unknown share.
 */
#include "apps/velto/progress.h"

#include <chrono>

namespace velto {
namespace {

constexpr int kBarWidth = 24;
constexpr size_t kNameWidth = 20;

// Cuts a UTF-8 text to at most `width` characters (not bytes), on a character boundary.
std::string Fit(const std::string& text, size_t width) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == width) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

// A steady clock, so changes to the wall clock cannot disturb the one-second throttle.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ProgressBoard::ProgressBoard(std::FILE* out, bool terminal, int columns)
    : m_out(out), m_bTerminal(terminal), m_nColumns(columns) {}

size_t ProgressBoard::AddRow(const std::string& name) {
  Row row;
  row.name = name;
  m_rows.push_back(row);
  return m_rows.size() - 1;
}

void ProgressBoard::Update(size_t row, int percent, const std::string& step) {
  if (row >= m_rows.size() || m_rows[row].done) return;
  // Only the top is clamped; negative values stay, meaning unknown. A finished row ignores
  // updates.
  m_rows[row].percent = percent > 100 ? 100 : percent;
  m_rows[row].step = step;
}

void ProgressBoard::Finish(size_t row, const std::string& outcome) {
  if (row >= m_rows.size()) return;
  m_rows[row].done = true;
  m_rows[row].percent = 100;
  m_rows[row].step = outcome;
}

std::string ProgressBoard::Line(const Row& row) const {
  std::string bar(kBarWidth, ' ');
  if (row.percent >= 0) {
    // For example, 50% fills 50*24/100 = 12 of the 24 cells.
    const int filled = row.percent * kBarWidth / 100;
    for (int i = 0; i < filled; ++i) bar[i] = '#';
  } else {
    // Unknown share: a marker that moves, so that the row shows life.
    const int at = static_cast<int>(m_nFrame % kBarWidth);
    // At frame 23 the marker covers cells 23, 0 and 1, wrapping around the bar.
    for (int i = 0; i < 3; ++i) bar[(at + i) % kBarWidth] = '=';
  }
  std::string name = Fit(row.name, kNameWidth);
  name.resize(kNameWidth, ' ');
  char percent[16];
  if (row.percent >= 0) {
    std::snprintf(percent, sizeof percent, "%3d%%", row.percent);
  } else {
    std::snprintf(percent, sizeof percent, "  ..");
  }
  std::string line = name + " [" + bar + "] " + percent + "  ";
  // The fixed part is 20+2+24+2+4+2 = 54 bytes, so 80 columns leave 25 for the step, with one
  // column spared.
  const int room = m_nColumns - static_cast<int>(line.size()) - 1;
  if (room > 0) line += Fit(row.step, static_cast<size_t>(room));
  return line;
}

void ProgressBoard::Draw() {
  ++m_nFrame;
  if (m_bTerminal) {
    // ESC[nA moves the cursor up n rows, and ESC[2K clears each row before it is rewritten, so
    // shorter text leaves no remnants.
    if (m_nDrawnRows > 0) std::fprintf(m_out, "\x1b[%zuA", m_nDrawnRows);  // back to the first row
    for (const Row& row : m_rows) std::fprintf(m_out, "\r\x1b[2K%s\n", Line(row).c_str());
    m_nDrawnRows = m_rows.size();
    std::fflush(m_out);
    return;
  }
  for (Row& row : m_rows) {
    if (row.shownDone) continue;
    // For example, 37% is tenth 3 and unknown is -1. shownTenth starts at -2, so the first Draw
    // prints every row.
    const int tenth = row.percent < 0 ? -1 : row.percent / 10;
    if (row.done) {
      std::fprintf(m_out, "%s: %s\n", row.name.c_str(), row.step.c_str());
      row.shownDone = true;
    } else if (tenth != row.shownTenth || (row.step != row.shownStep && Now() - row.shownAtMs >= 1000)) {
      if (row.percent >= 0) {
        std::fprintf(m_out, "%s: %d%% %s\n", row.name.c_str(), row.percent, row.step.c_str());
      } else {
        std::fprintf(m_out, "%s: %s\n", row.name.c_str(), row.step.c_str());
      }
      row.shownTenth = tenth;
      row.shownStep = row.step;
      row.shownAtMs = Now();
    }
  }
  std::fflush(m_out);
}

// In terminal mode each row ends with a newline, so after this last redraw the cursor sits below
// the board.
void ProgressBoard::Close() { Draw(); }

}  // namespace velto
